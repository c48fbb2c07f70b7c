// Convolution on the GPU: weights packed once into a read-only half-float
// image, one of eight kernels chosen by input channels, group, kernel size,
// pads and strides, and the following activation (and, for a depthwise
// convolution, an in-place batch norm plus scale) folded in.
#include "cl_conv_args.h"
#include "cl_op_common.h"
#include "cl_ops.h"
#include "cl_weights.h"
#include "geometry.h"
#include "zest_memp.h"

ZEST_LOG_SOURCE("impl_cl/cl_conv");

namespace {

enum class ConvKernel {
  kRgb,
  k3x3,
  k5x1,
  k1x5,
  k1x1,
  kGeneral,
  kDepthwiseBnScale,
  kDepthwise,
};

const char* kernel_name_of(ConvKernel k) {
  switch (k) {
    case ConvKernel::kRgb:
      return "gemm_group_rgb_half";
    case ConvKernel::k3x3:
      return "gemm_bias_group_compact_half_3x3_stride1x1_padding_same";
    case ConvKernel::k5x1:
      return "gemm_bias_group_compact_half_5x1_stride1x1_padding_same";
    case ConvKernel::k1x5:
      return "gemm_bias_group_compact_half_1x5_stride1x1_padding_same";
    case ConvKernel::k1x1:
      return "gemm_bias_group_compact_half_1x1_stride1x1_padding_same";
    case ConvKernel::kGeneral:
      return "gemm_bias_group_compact_half";
    case ConvKernel::kDepthwiseBnScale:
      return "depthwise_conv_bachnorm_scale_relu_compact_half";
    case ConvKernel::kDepthwise:
      return "depthwise_conv_compact_half";
  }
  return "gemm_empty";
}

// First matching row wins. Only the top and left pads are examined. The rgb
// kernel packs its weights like any group-1 convolution, so it serves group 1
// only.
ConvKernel choose_kernel(int c_in, int group, int kh, int kw, const opp_conv& p, bool fused_all) {
  const bool stride1 = p.stride_h == 1 && p.stride_w == 1;
  if (group == 1) {
    if (c_in == 3) return ConvKernel::kRgb;
    if (kh == 3 && kw == 3 && p.pad_top == 1 && p.pad_left == 1 && stride1) return ConvKernel::k3x3;
    if (kh == 5 && kw == 1 && p.pad_top == 2 && p.pad_left == 0 && stride1) return ConvKernel::k5x1;
    if (kh == 1 && kw == 5 && p.pad_top == 0 && p.pad_left == 2 && stride1) return ConvKernel::k1x5;
    if (kh == 1 && kw == 1 && p.pad_top == 0 && p.pad_left == 0 && stride1) return ConvKernel::k1x1;
    return ConvKernel::kGeneral;
  }
  return fused_all ? ConvKernel::kDepthwiseBnScale : ConvKernel::kDepthwise;
}

bool fits_u16(int v) { return v >= 0 && v <= 65535; }

// The fields the three argument records share, whatever their layout.
template <typename Args>
void set_window(Args* a, const _vtensor_& weight, const opp_conv& p) {
  a->kernel_w = static_cast<uint16_t>(weight.w);
  a->kernel_h = static_cast<uint16_t>(weight.h);
  a->pad_w = static_cast<uint16_t>(p.pad_left);
  a->pad_h = static_cast<uint16_t>(p.pad_top);
  a->stride_w = static_cast<uint16_t>(p.stride_w);
  a->stride_h = static_cast<uint16_t>(p.stride_h);
}
template <typename Args>
void set_channels(Args* a, int in_c, int out_c4, int out_w) {
  a->in_c4 = static_cast<uint16_t>(cl_c4(in_c));
  a->out_c4 = static_cast<uint16_t>(out_c4);
  a->out_w = static_cast<uint16_t>(out_w);
}
template <typename Args>
void set_activation(Args* a, int relu, float relu_max, uint16_t fusion) {
  a->relu = static_cast<decltype(a->relu)>(relu);
  a->relu_max = relu_max;
  a->fusion_mode = fusion;
}

}  // namespace

// ---- Weights --------------------------------------------------------------------------------

void cl_conv_weights_to_image(_workspace_* ws, nnnOCLMgr_t* mgr, _vtensor_* weight, _vtensor_* bias,
                              bool depthwise) {
  (void)ws;
  if (mgr == nullptr || weight == nullptr) return;
  const int n = weight->n, kh = weight->h, kw = weight->w;
  const int64_t width = depthwise ? int64_t{cl_c4(n)} * kw : int64_t{kh} * kw * cl_c4(weight->c) + 1;
  const int64_t height = depthwise ? kh + 1 : n;
  if (width < 1 || height < 1 || width > 65535 || height > 65535) {
    ZLOG(ZEST_LOG_ERROR, "weight \"%s\": image %lld x %lld unsupported", weight->name.c_str(),
         static_cast<long long>(width), static_cast<long long>(height));
    return;
  }
  if (weight->kind != KIND_HOST_F16) {
    // fp16 network data come packed already; anything else is packed here.
    uint16_t* wdata;
    if (depthwise) {
      // Viewed as 1 x N x KH x KW, NHWC is [KH][KW][N].
      const int c = weight->c;
      weight->c = n;
      weight->n = 1;
      wdata = weight->f16_data(LAYOUT_NHWC, false);
      weight->n = n;
      weight->c = c;
    } else {
      wdata = weight->f16_data(LAYOUT_NHWC, false);
    }
    const uint16_t* bdata = bias != nullptr ? bias->f16_data(LAYOUT_NHWC, false) : nullptr;
    if (wdata == nullptr || (bias != nullptr && bdata == nullptr)) {
      ZLOG(ZEST_LOG_ERROR, "weight \"%s\": no fp16 data to pack", weight->name.c_str());
      return;
    }
    // The packed texels replace the tensor's fp16 area, so they come from its owner.
    uint16_t* packed = pack_weights_half4(weight->owner, weight, bias, wdata, bdata, depthwise);
    if (packed == nullptr) return;
    if (weight->host_f16 != nullptr && !weight->f16_external) ws_free(weight->owner, weight->host_f16);
    weight->host_f16 = packed;
    weight->f16_external = 0;
  }
  weight->image_w = static_cast<int>(width);
  weight->image_h = static_cast<int>(height);
  cl_mem image;
  if (mgr->IsAdrenoGpu()) {
    // The image uses the packed host area in place; it lives with the tensor.
    image = mgr->CreateImage(weight->image_w, weight->image_h, CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR,
                             weight->host_f16, false);
  } else {
    image = mgr->CreateImage(weight->image_w, weight->image_h, CL_MEM_READ_ONLY, nullptr, false);
    if (image != nullptr && !mgr->WriteImage(image, weight->host_f16, weight->image_w, weight->image_h)) {
      mgr->ReleaseMemObject(image);
      image = nullptr;
    }
  }
  if (image == nullptr) return;
  weight->cl_image = image;
  weight->image_recycled = 0;
  weight->kind = KIND_CL_IMAGE_F16;
}

// ---- Kernel ---------------------------------------------------------------------------------

int init_conv_kernel(const char* name, nnnOCLMgr_t* mgr, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
                     _vtensor_* bias, const opp_conv* p) {
  (void)bias;
  const int group = conv_unit_if_zero(p->group);
  const bool depthwise = group != 1;
  const bool fused_all = out->fused_bn_var != nullptr && out->fused_bn_mean != nullptr &&
                         out->fused_scale_w != nullptr && out->fused_scale_b != nullptr;
  const bool fused_any = out->fused_bn_var != nullptr || out->fused_bn_mean != nullptr ||
                         out->fused_scale_w != nullptr || out->fused_scale_b != nullptr;
  const ConvKernel choice = choose_kernel(in->c, group, weight->h, weight->w, *p, depthwise && fused_all);

  cl_mem in_image = in->cl_image;
  cl_mem out_image = out->cl_image;
  cl_mem relu_image = out_image;
  int relu = 0;
  float relu_max = -1.0f;
  uint16_t fusion = kFusionNone;
  if (fused_any && choice != ConvKernel::kDepthwiseBnScale) {
    // A batch norm or scale this kernel cannot apply runs by itself, and so
    // must every activation after it: no fold at all, and no tag that would
    // let the layers after this one fold.
    out->fuse_state = -1;
  } else if (out->fused_output != nullptr) {
    _vtensor_* link = out->fused_output;
    if (link->fuse_state == 6) {
      relu = 1;
      relu_max = link->act_max;
      fusion = kFusionActivation;
      relu_image = cl_tensor_image(link, CL_MEM_READ_WRITE);
    }
  } else if (out->act_fused != 0) {
    relu = 1;
    relu_max = out->act_max;
    fusion = kFusionActivation;
  }

  cl_int st = CL_SUCCESS;
  oclKernelInfo* record = cl_layer_record(mgr, name, kernel_name_of(choice), &st);
  if (record == nullptr || st != CL_SUCCESS) {
    ZLOG(ZEST_LOG_ERROR, "%s, kernel arguments set failed, ocl_status = %d.", name, st);
    return ERR_CL_KERNEL;
  }
  const int out_c4 = cl_c4(out->c);
  size_t global_w = 0;
  cl_args args(record->kernel);
  // Every kernel but the depthwise batch-norm one takes the same operands
  // before its record.
  auto bind_plain = [&](const auto& a) {
    args.mem(in_image).mem(in_image).mem(weight->cl_image).mem(out_image).mem(out_image);
    args.mem(relu_image).value(a);
  };
  switch (choice) {
    case ConvKernel::kRgb: {
      RGB_CONV_ARGS a = {};
      a.in_c4 = static_cast<uint16_t>(cl_c4(in->c));
      set_window(&a, *weight, *p);
      a.out_w = static_cast<uint16_t>(out->w);
      set_activation(&a, relu, relu_max, fusion);
      bind_plain(a);
      global_w = (static_cast<size_t>(out->w) + 7) / 8;
      break;
    }
    case ConvKernel::k3x3:
    case ConvKernel::k5x1:
    case ConvKernel::k1x5:
    case ConvKernel::k1x1: {
      SPECIAL_COMPACT_CONV_ARGS a = {};
      set_channels(&a, in->c, out_c4, out->w);
      set_activation(&a, relu, relu_max, fusion);
      bind_plain(a);
      global_w = (static_cast<size_t>(out->w) + 3) / 4;
      break;
    }
    case ConvKernel::kGeneral:
    case ConvKernel::kDepthwiseBnScale:
    case ConvKernel::kDepthwise: {
      COMPACT_CONV_ARGS a = {};
      set_channels(&a, in->c, out_c4, out->w);
      set_window(&a, *weight, *p);
      set_activation(&a, relu, relu_max, fusion);
      if (choice == ConvKernel::kDepthwiseBnScale) {
        args.mem(in_image).mem(weight->cl_image);
        args.mem(out->fused_bn_var).mem(out->fused_bn_mean).mem(out->fused_scale_w).mem(out->fused_scale_b);
        args.mem(out_image).mem(relu_image).value(a);
      } else {
        bind_plain(a);
      }
      global_w = choice == ConvKernel::kGeneral ? (static_cast<size_t>(out->w) + 3) / 4
                                                : static_cast<size_t>(out->w);
      break;
    }
  }
  st = args.status();
  if (st != CL_SUCCESS) return CL_KERNEL_STATUS(st, CL_ARGS_FAILED, name);
  cl_record_launch(mgr, record, name, out_c4, global_w, out->h);
  return 0;
}

int ly_conv_nhwc_float(const char* name, nnnOCLMgr_t* mgr) {
  return CL_KERNEL_STATUS(cl_enqueue_layer(mgr, name), "%s conv kernel enqueue set failed, ocl_status = %d.",
                          name);
}

// ---- Entry ----------------------------------------------------------------------------------

int cl_ops_conv_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
                         _vtensor_* bias, const opp_conv* p) {
  if (ws == nullptr || p == nullptr || weight == nullptr || !cl_image_shape_ok(in) ||
      !cl_image_shape_ok(out) || in == out) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: conv needs distinct single-image tensors, weights and a record", name);
  }
  // Group 1, or depthwise with one filter per channel: the kernels have no
  // other grouping.
  const int group = conv_unit_if_zero(p->group);
  const bool depthwise = group != 1;
  if (depthwise && (group != in->c || out->c != in->c)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: group %d with %d input and %d output channels unsupported", name,
              group, in->c, out->c);
  }
  if (!fits_u16(weight->h) || !fits_u16(weight->w) || weight->h < 1 || weight->w < 1 ||
      !fits_u16(p->pad_top) || !fits_u16(p->pad_left) || p->stride_h < 1 || p->stride_w < 1 ||
      !fits_u16(p->stride_h) || !fits_u16(p->stride_w) || !fits_u16(out->w) || !fits_u16(in->c)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: kernel %d x %d, pads %d, %d, strides %d, %d unsupported", name,
              weight->h, weight->w, p->pad_top, p->pad_left, p->stride_h, p->stride_w);
  }
  // No kernel dilates: a dilated layer computed with adjacent taps would be
  // wrong everywhere.
  const int dilation_h = conv_unit_if_zero(p->dilation_h), dilation_w = conv_unit_if_zero(p->dilation_w);
  if ((weight->h > 1 && dilation_h != 1) || (weight->w > 1 && dilation_w != 1)) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: dilation %d x %d unsupported", name, dilation_h, dilation_w);
  }
  _vtensor_* real_bias = bias == ws->dummy_tensor ? nullptr : bias;
  // The kernels take the window from the filters.
  conv_geometry g = conv_geometry_of(*p, *in, *out);
  g.kernel_h = weight->h;
  g.kernel_w = weight->w;
  if (!g.weights_fit(*weight) || (real_bias != nullptr && real_bias->checked_count() < out->c)) {
    CL_REFUSE(ERR_CL_SHAPE, "%s: weight %d x %d x %d x %d, bias of %d for %d -> %d channels", name, weight->n,
              weight->c, weight->h, weight->w, real_bias ? real_bias->checked_count() : 0, in->c, out->c);
  }
  nnnOCLMgr_t* mgr = cl_mgr_of(ws);
  // The output's layout is set when the launch is recorded.
  return cl_layer_pass(
      CL_LOG_SITE, ws, nullptr,
      [&] {
        out->fuse_state = 2;
        if (!cl_recording(ws)) {
          // The layers after this one mark it again in this pass.
          out->act_fused = 0;
          out->fused_output = nullptr;
          out->fused_bn_var = nullptr;
          out->fused_bn_mean = nullptr;
          out->fused_scale_w = nullptr;
          out->fused_scale_b = nullptr;
        }
        if (weight->cl_image == nullptr) cl_conv_weights_to_image(ws, mgr, weight, real_bias, depthwise);
        if (!cl_recording(ws)) return 0;
        cl_tensor_image(in, CL_MEM_READ_WRITE);
        cl_tensor_image(out, CL_MEM_READ_WRITE);
        out->layout = LAYOUT_NHWC;
        return init_conv_kernel(name, mgr, in, out, weight, real_bias, p);
      },
      [&](const cl_log_site& site) {
        return cl_run_layer(site, name, &in, 1, out, [&] { return ly_conv_nhwc_float(name, mgr); });
      });
}

int cl_ops_innerproduct_gpu_fp16(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out,
                                 _vtensor_* weight, _vtensor_* bias) {
  if (ws == nullptr || in == nullptr || out == nullptr || weight == nullptr) {
    CL_REFUSE(ERR_CL_UNSUPPORTED, "%s: innerproduct needs its tensors", name);
  }
  opp_conv p = {};
  p.num_output = out->c;
  p.kernel_h = p.kernel_w = 1;
  p.stride_h = p.stride_w = 1;
  p.dilation_h = p.dilation_w = 1;
  p.group = 1;
  p.extra0 = 0;
  p.extra1 = 1;
  p.extra2 = 0;
  p.extra3 = -1.0f;
  // The weight arrives as a matrix (h input features, w outputs) and becomes
  // an N x C_in x 1 x 1 filter set once; a second preparation finds it so.
  if (cl_setup(ws) && !cl_recording(ws) && weight->n == 1 && weight->h == in->c &&
      weight->cl_image == nullptr) {
    const int outputs = weight->w;
    weight->c = weight->h;
    weight->h = 1;
    weight->layout = LAYOUT_NCHW;
    if (weight->f32_data(LAYOUT_NHWC, false) == nullptr) {
      CL_REFUSE(ERR_CL_KERNEL, "%s: weight cannot be transposed", name);
    }
    weight->n = outputs;
    weight->w = 1;
  }
  return cl_ops_conv_gpu_fp16(name, ws, in, out, weight, bias, &p);
}
