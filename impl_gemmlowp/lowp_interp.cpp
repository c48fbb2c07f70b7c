// The interp entries: bilinear resize to the output's height and width, NCHW
// one plane at a time, NHWC with the images of a batch split over threads.
#include "lowp_interp.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "lowp_interp_kernel.h"
#include "lowp_scratch.h"
#include "op_entry.h"
#include "opp_params.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_interp");

namespace {

// The same limit keeps the kernel's empty-cache marker out of reach of any real source index.
constexpr int kMaxExtent = 65535;  // source indices are 16-bit, 65535 marks "no row"

// Checks, the requantisation decision and the scratch layout shared by both
// entries. Returns 0 to compute, 1 when the call is complete, or an error.
struct interp_plan {
  lowp_interp_geometry g;
  lowp_interp_requant requant;
  // These tables point into the scratch block carved by plan_interp and are shared read-only by
  // all slices.
  lowp_interp_axis cols, rows;
  uint16_t* row_buffers;  // 2 * out_w * channels per slice
};

// channels is 1 for NCHW planes and c for NHWC images. slices is the number of row-buffer pairs
// reserved, one per thread.
int plan_interp(const char* name, _vtensor_* in, _vtensor_* out, const opp_interp* param, int channels,
                int slices, interp_plan* plan) {
  const char* layer = name ? name : "";
  if (!in || !out || !param) {
    ZLOG(ZEST_LOG_ERROR, "%s: missing input %p, output %p or parameters %p", layer, (void*)in, (void*)out,
         (const void*)param);
    return ERR_LOWP_PARAM;
  }
  if (!op_pair_usable(zest_log_source, layer, in, out)) return ERR_LOWP_PARAM;
  if (out->n != in->n || out->c != in->c)
    return op_shape_mismatch(zest_log_source, layer, in, out, 0, ERR_LOWP_PARAM);
  if (in->h > kMaxExtent || in->w > kMaxExtent || out->h > kMaxExtent || out->w > kMaxExtent) {
    ZLOG(ZEST_LOG_ERROR, "%s: %dx%d to %dx%d exceeds the resize limit %d", layer, in->h, in->w, out->h,
         out->w, kMaxExtent);
    return ERR_LOWP_PARAM;
  }
  // Equal sizes return before any requantisation decision, so differing quantisations are copied,
  // not converted.
  if (in->h == out->h && in->w == out->w) return 1;

  plan->g = lowp_interp_geometry{channels, in->h, in->w, out->h, out->w};
  plan->requant = lowp_interp_requant{false, 1, 0, 0};
  // The target is out = (s_in*v + B)/s_out with B = (z_out + 0.5)*s_out - s_in*z_in, so truncation
  // rounds. For example, s_in 0.5, z_in 10, s_out 0.25 and z_out 3 give B -4.125; v 20 gives (10 -
  // 4.125)/0.25 = 23.5, so the code is 23.
  if (in->scale != out->next_scale || in->zero_point != out->next_zero_point) {
    const float s_in = in->scale, s_out = out->next_scale;
    const float rounding = (static_cast<float>(out->next_zero_point) + 0.5f) * s_out;
    const float B = std::fmaf(-s_in, static_cast<float>(in->zero_point), rounding);
    requant_params p;
    if (!requant_fit_affine(s_in, B, s_out, &p)) {
      ZLOG(ZEST_LOG_ERROR, "%s: cannot requantise scale %g zero point %d into scale %g zero point %d", layer,
           s_in, in->zero_point, s_out, out->next_zero_point);
      return ERR_LOWP_PARAM;
    }
    plan->requant = lowp_interp_requant{true, p.mult, p.offset, p.shift};
  }

  // Three arrays per axis (i0, i1, w) come first, then the row buffers of each slice. For example,
  // a 4x6 output with 3 channels and 2 slices needs 3*(6+4) = 30 table values plus 2*36 row
  // values, 102 uint16 in all.
  const size_t table = 3 * (static_cast<size_t>(out->w) + out->h);
  const size_t row_values = 2 * static_cast<size_t>(out->w) * channels;
  auto* scratch = static_cast<uint16_t*>(
      lowp_thread_scratch((table + row_values * static_cast<size_t>(slices)) * sizeof(uint16_t)));
  if (!scratch) {
    ZLOG(ZEST_LOG_ERROR, "%s: no memory for the resize tables", layer);
    return ERR_LOWP_PARAM;
  }
  plan->cols = lowp_interp_axis{scratch, scratch + out->w, scratch + 2 * out->w};
  uint16_t* r = scratch + 3 * static_cast<size_t>(out->w);
  plan->rows = lowp_interp_axis{r, r + out->h, r + 2 * out->h};
  plan->row_buffers = scratch + table;
  // Any nonzero align_corners selects the (in - 1)/(out - 1) step for both axes.
  const bool align = param->align_corners != 0;
  lowp_interp_fill_axis(in->w, out->w, align, plan->cols);
  lowp_interp_fill_axis(in->h, out->h, align, plan->rows);
  return 0;
}

// Equal sizes: the output becomes a copy of the input, quantisation included.
int copy_through(_vtensor_* in, _vtensor_* out) {
  // A negative copy result is returned as the error, and any other result becomes 0.
  const int32_t r = in->copy_to(out);
  return r < 0 ? r : 0;
}

}  // namespace

int lowp_ops_interp(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                    const opp_interp* param) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  // An empty batch succeeds before any check, and the output and its pending quantisation are left
  // as they are.
  if (input && input->n == 0) return 0;
  interp_plan plan;
  // Planes run one after another on one thread, so a single row-buffer pair is enough.
  const int planned = plan_interp(name, input, output, param, 1, 1, &plan);
  if (planned < 0) return planned;
  if (planned == 1) return copy_through(input, output);

  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (!op_u8_buffers(zest_log_source, name, input, output, LAYOUT_NCHW, &src, &dst)) return ERR_LOWP_PARAM;
  for (int b = 0; b < input->n; ++b) {
    for (int k = 0; k < input->c; ++k) {
      lowp_interp_image_u8(src + input->offset_nchw(b, k), dst + output->offset_nchw(b, k), plan.g, plan.cols,
                           plan.rows, plan.row_buffers, plan.requant);
    }
  }
  output->apply_next_quant();
  return 0;
}

int lowp_ops_interp_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         const opp_interp* param) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  if (input && input->n == 0) return 0;
  const int slices = input ? std::max(1, std::min(ws->nthread, input->n)) : 1;
  interp_plan plan;
  // A null input passes 0 channels. plan_interp then rejects the call before using them.
  const int planned = plan_interp(name, input, output, param, input ? input->c : 0, slices, &plan);
  if (planned < 0) return planned;
  if (planned == 1) return copy_through(input, output);

  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (!op_u8_buffers(zest_log_source, name, input, output, LAYOUT_NHWC, &src, &dst)) return ERR_LOWP_PARAM;
  // The offset of image 1 is used as the stride between whole images.
  const int64_t in_image = input->offset_nchw(1);
  const int64_t out_image = output->offset_nchw(1);
  const int n = input->n;
  // The last slice also takes the remainder. For example, nthread 4 and n 10 give per 2, so slices
  // 0 to 2 take two images each and slice 3 takes images 6 to 9.
  const int per = n / slices;
  const size_t row_values = 2 * static_cast<size_t>(output->w) * input->c;
  auto run_slice = [&](int s) {
    const int first = s * per;
    const int end = s == slices - 1 ? n : first + per;
    // Each slice has its own row-buffer pair, so threads never share cached rows.
    uint16_t* rows = plan.row_buffers + row_values * s;
    for (int b = first; b < end; ++b) {
      lowp_interp_image_u8(src + b * in_image, dst + b * out_image, plan.g, plan.cols, plan.rows, rows,
                           plan.requant);
    }
  };

  // A slice whose thread cannot be started runs on the calling thread, and so
  // do the slices after it.
  std::vector<std::thread> workers;
  // The count starts at 1 because slice 0 always runs on the calling thread.
  int started = 1;
  try {
    // If reserve throws, started stays 1 and every slice runs inline.
    workers.reserve(slices - 1);
    for (; started < slices; ++started) workers.emplace_back(run_slice, started);
  } catch (...) {
  }
  run_slice(0);
  // The joins come after the inline slices, so all images are written before the quantisation is
  // committed.
  for (int s = started; s < slices; ++s) run_slice(s);
  for (std::thread& t : workers) t.join();
  output->apply_next_quant();
  return 0;
}
