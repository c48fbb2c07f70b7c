// Kernels of the "cl_image16" backend, built at run time into one program.
//
// Activations are RGBA half-float images: texel (x * C4 + c4, y) holds
// channels 4*c4 .. 4*c4+3 of pixel (y, x), C4 = ceil(C / 4). A work item
// (c4, x, y) of a texel-per-item kernel takes C4 from global size 0.
//
// All arithmetic is single precision: images are read with read_imagef and
// written with write_imagef (the image format rounds to half), and half
// parameters are widened with vload_half from __constant memory. Devices
// without half arithmetic build this source, so nothing here computes in half
// or loads half through a __global pointer.
//
// Argument records are passed by value and mirror the host's byte layouts,
// padding members included.

__constant sampler_t SAMPLER_ZERO =
    CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST;
__constant sampler_t SAMPLER_EDGE =
    CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

typedef struct {
  ushort in_c4;
  ushort kernel_w;
  ushort kernel_h;
  ushort pad_w;
  ushort pad_h;
  ushort stride_w;
  ushort stride_h;
  ushort out_w;
  ushort relu;
  ushort unused0;
  float relu_max;
  ushort fusion_mode;
  ushort unused1;
} RGB_CONV_ARGS;

typedef struct {
  ushort in_c4;
  ushort out_c4;
  ushort out_w;
  ushort unused0;
  ushort kernel_w;
  ushort kernel_h;
  ushort pad_w;
  ushort pad_h;
  ushort stride_w;
  ushort stride_h;
  int relu;
  float relu_max;
  ushort fusion_mode;
  ushort unused1;
} COMPACT_CONV_ARGS;

typedef struct {
  ushort in_c4;
  ushort out_c4;
  ushort out_w;
  ushort unused0;
  int relu;
  float relu_max;
  ushort fusion_mode;
  ushort unused1;
} SPECIAL_COMPACT_CONV_ARGS;

typedef struct {
  ushort in_w;
  ushort in_h;
  ushort kernel_w;
  ushort kernel_h;
  ushort stride_w;
  ushort stride_h;
  short offset_w;
  short offset_h;
} POOLING_MAX_ARGS;

// ---- Shared helpers --------------------------------------------------------------

inline float4 clip_activation(float4 v, int relu, float relu_max) {
  if ((relu & 0xFFFF) != 0) {
    v = fmax(v, 0.0f);
    if (relu_max > 0.0f) v = fmin(v, relu_max);
  }
  return v;
}

inline float lane_of(float4 v, int l) {
  return l == 0 ? v.x : (l == 1 ? v.y : (l == 2 ? v.z : v.w));
}

// Fusion modes: -1 writes `output` only; 0 also the clipped value to
// `output_relu`; 1 adds the `input_esum` texel and writes the sum to
// `output_esum`; 2 adds, writes the sum and its clipped value. `output` is
// always written first, so an `output_relu` that is the same image ends up
// holding the clipped value.
inline void store_fused(__write_only image2d_t output, __read_only image2d_t input_esum,
                        __write_only image2d_t output_esum, __write_only image2d_t output_relu,
                        int2 pos, float4 v, int fusion_mode, int relu, float relu_max) {
  write_imagef(output, pos, v);
  if (fusion_mode == 1 || fusion_mode == 2) {
    v += read_imagef(input_esum, SAMPLER_ZERO, pos);
    write_imagef(output_esum, pos, v);
  }
  if (fusion_mode == 0 || fusion_mode == 2) {
    write_imagef(output_relu, pos, clip_activation(v, relu, relu_max));
  }
}

inline float4 dot4x4(float4 v, float4 w0, float4 w1, float4 w2, float4 w3, float4 acc) {
  acc.x = fma(v.x, w0.x, fma(v.y, w0.y, fma(v.z, w0.z, fma(v.w, w0.w, acc.x))));
  acc.y = fma(v.x, w1.x, fma(v.y, w1.y, fma(v.z, w1.z, fma(v.w, w1.w, acc.y))));
  acc.z = fma(v.x, w2.x, fma(v.y, w2.y, fma(v.z, w2.z, fma(v.w, w2.w, acc.z))));
  acc.w = fma(v.x, w3.x, fma(v.y, w3.y, fma(v.z, w3.z, fma(v.w, w3.w, acc.w))));
  return acc;
}

// ---- Input normalisation -------------------------------------------------------------

__kernel void const_mean_half(__global uchar* input, int inputWidth, int inputHeight, int widStep,
                              __constant half* mean, __write_only image2d_t output, float norm) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  __global const uchar* p = input + y * widStep + x * 3;
  const float m = vload_half(0, mean);
  const float4 v = (float4)(((float)p[0] - m) * norm, ((float)p[1] - m) * norm,
                            ((float)p[2] - m) * norm, 0.0f);
  write_imagef(output, (int2)(x, y), v);
}

__kernel void const_mean_bgra_half(__global uchar* input, int inputWidth, int inputHeight,
                                   int widStep, __constant half* mean,
                                   __write_only image2d_t output, float norm) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  __global const uchar* p = input + y * widStep + x * 4;
  const float m = vload_half(0, mean);
  const float4 v = (float4)(((float)p[0] - m) * norm, ((float)p[1] - m) * norm,
                            ((float)p[2] - m) * norm, ((float)p[3] - m) * norm);
  write_imagef(output, (int2)(x, y), v);
}

__kernel void const_mean_half_gray(__global uchar* input, int inputWidth, int inputHeight,
                                   int widStep, __constant half* mean,
                                   __write_only image2d_t output, float norm) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  __global const uchar* p = input + y * widStep + x;
  const float m = vload_half(0, mean);
  write_imagef(output, (int2)(x, y), (float4)(((float)p[0] - m) * norm, 0.0f, 0.0f, 0.0f));
}

// ---- Activations ---------------------------------------------------------------------

__kernel void relu_half(__read_only image2d_t input, __write_only image2d_t output,
                        float maxvalue) {
  const int c4 = get_global_id(0);
  const int2 pos = (int2)(get_global_id(1) * get_global_size(0) + c4, get_global_id(2));
  float4 v = fmax(read_imagef(input, SAMPLER_ZERO, pos), 0.0f);
  if (maxvalue > 0.0f) v = fmin(v, maxvalue);
  write_imagef(output, pos, v);
}

__kernel void prelu_half(__read_only image2d_t input, __write_only image2d_t output,
                         __global float* slope) {
  const int c4 = get_global_id(0);
  const int2 pos = (int2)(get_global_id(1) * get_global_size(0) + c4, get_global_id(2));
  const float4 v = read_imagef(input, SAMPLER_ZERO, pos);
  const float4 k = (float4)(slope[4 * c4], slope[4 * c4 + 1], slope[4 * c4 + 2], slope[4 * c4 + 3]);
  write_imagef(output, pos, fma(k, fmin(v, 0.0f), fmax(v, 0.0f)));
}

__kernel void scale_bias_half(__read_only image2d_t input, __write_only image2d_t output,
                              __constant half* weight, __constant half* bias) {
  const int c4 = get_global_id(0);
  const int2 pos = (int2)(get_global_id(1) * get_global_size(0) + c4, get_global_id(2));
  const float4 v = read_imagef(input, SAMPLER_ZERO, pos);
  write_imagef(output, pos, fma(vload_half4(c4, weight), v, vload_half4(c4, bias)));
}

// ---- Layout operators ----------------------------------------------------------------

__kernel void pad_half(__read_only image2d_t input, __write_only image2d_t output, int front_c,
                       int back_c, int top_h, int bottom_h, int left_w, int right_w, int outCh) {
  const int c4 = get_global_id(0);
  const int x = get_global_id(1);
  const int y = get_global_id(2);
  const int C4 = get_global_size(0);
  const int2 pos = (int2)(x * C4 + c4, y);
  float4 v = (float4)(0.0f);
  if (x >= left_w && x < (int)get_global_size(1) - right_w && y >= top_h &&
      y < (int)get_global_size(2) - bottom_h) {
    v = read_imagef(input, SAMPLER_ZERO, (int2)((x - left_w) * C4 + c4, y - top_h));
  }
  write_imagef(output, pos, v);
}

// out[k * g + j] = in[j * (C / g) + k] over the whole pixel, any g dividing C.
__kernel void shuffle_channel_half(__read_only image2d_t input, __write_only image2d_t output,
                                   int groups, int inputC) {
  const int x = get_global_id(1);
  const int y = get_global_id(2);
  const int C4 = (inputC + 3) / 4;
  const int per_group = inputC / groups;
  for (int t = 0; t < C4; ++t) {
    float lanes[4];
    for (int l = 0; l < 4; ++l) {
      const int oc = 4 * t + l;
      float v = 0.0f;
      if (oc < inputC) {
        const int ic = (oc % groups) * per_group + oc / groups;
        v = lane_of(read_imagef(input, SAMPLER_ZERO, (int2)(x * C4 + ic / 4, y)), ic % 4);
      }
      lanes[l] = v;
    }
    write_imagef(output, (int2)(x * C4 + t, y), (float4)(lanes[0], lanes[1], lanes[2], lanes[3]));
  }
}

__kernel void space2depth_half_fltbuf2fltimg(__global float* input, __write_only image2d_t output,
                                             int scale_down, int iw, int oc, int ic) {
  const int c4 = get_global_id(0);
  const int x = get_global_id(1);
  const int y = get_global_id(2);
  const int b = scale_down;
  float lanes[4];
  for (int l = 0; l < 4; ++l) {
    const int k = 4 * c4 + l;
    float v = 0.0f;
    if (k < oc) {
      const int dy = k / (ic * b);
      const int dx = k / ic - dy * b;
      const int ci = k % ic;
      v = input[((y * b + dy) * iw + x * b + dx) * ic + ci];
    }
    lanes[l] = v;
  }
  write_imagef(output, (int2)(x * get_global_size(0) + c4, y),
               (float4)(lanes[0], lanes[1], lanes[2], lanes[3]));
}

__kernel void tf_split_half(__read_only image2d_t input, __write_only image2d_t output1,
                            __write_only image2d_t output2, __write_only image2d_t output3,
                            __write_only image2d_t output4, int PkoutC1, int PkoutC2,
                            int PkoutC3, int PkoutC4, int Pkgroups) {
  const int c4 = get_global_id(0);
  const int x = get_global_id(1);
  const int y = get_global_id(2);
  const float4 v = read_imagef(input, SAMPLER_ZERO, (int2)(x * get_global_size(0) + c4, y));
  const int e1 = PkoutC1;
  const int e2 = e1 + PkoutC2;
  const int e3 = e2 + PkoutC3;
  const int e4 = e3 + PkoutC4;
  if (c4 < e1) {
    write_imagef(output1, (int2)(x * PkoutC1 + c4, y), v);
  } else if (c4 < e2) {
    write_imagef(output2, (int2)(x * PkoutC2 + c4 - e1, y), v);
  } else if (c4 < e3) {
    write_imagef(output3, (int2)(x * PkoutC3 + c4 - e2, y), v);
  } else if (c4 < e4) {
    write_imagef(output4, (int2)(x * PkoutC4 + c4 - e3, y), v);
  }
}

// ---- Interpolation and pooling --------------------------------------------------------

__kernel void interp2_half(__read_only image2d_t input, __write_only image2d_t output,
                           float rwidth, float rheight, int iw, int ih, float s) {
  const int c4 = get_global_id(0);
  const int x = get_global_id(1);
  const int y = get_global_id(2);
  const int C4 = get_global_size(0);
  const float sx = fma(rwidth, (float)x + s, -s);
  const float sy = fma(rheight, (float)y + s, -s);
  // Clamped to the last pixel: the edge sampler clamps texels, not pixels.
  const int x0 = clamp((int)floor(sx), 0, iw - 1);
  const int y0 = clamp((int)floor(sy), 0, ih - 1);
  const int x1 = x0 + 1 < iw ? x0 + 1 : iw - 1;
  const int y1 = y0 + 1 < ih ? y0 + 1 : ih - 1;
  const float fx = sx - (float)x0;
  const float fy = sy - (float)y0;
  const float4 a = read_imagef(input, SAMPLER_EDGE, (int2)(x0 * C4 + c4, y0));
  const float4 b = read_imagef(input, SAMPLER_EDGE, (int2)(x1 * C4 + c4, y0));
  const float4 c = read_imagef(input, SAMPLER_EDGE, (int2)(x0 * C4 + c4, y1));
  const float4 d = read_imagef(input, SAMPLER_EDGE, (int2)(x1 * C4 + c4, y1));
  const float4 top = fma(a, (float4)(1.0f - fx), b * fx);
  const float4 bottom = fma(c, (float4)(1.0f - fx), d * fx);
  write_imagef(output, (int2)(x * C4 + c4, y), fma(top, (float4)(1.0f - fy), bottom * fy));
}

// The output pixel's window clipped to the input: (x start, y start, x end,
// y end), ends exclusive.
inline int4 pool_window(POOLING_MAX_ARGS args, int ox, int oy) {
  const int x = ox * (int)args.stride_w + (int)args.offset_w;
  const int y = oy * (int)args.stride_h + (int)args.offset_h;
  return (int4)(max(x, 0), max(y, 0), min(x + (int)args.kernel_w, (int)args.in_w),
                min(y + (int)args.kernel_h, (int)args.in_h));
}

__kernel void pooling_max_half(__read_only image2d_t input, __write_only image2d_t output,
                               POOLING_MAX_ARGS args) {
  const int c4 = get_global_id(0);
  const int ox = get_global_id(1);
  const int oy = get_global_id(2);
  const int C4 = get_global_size(0);
  const int4 win = pool_window(args, ox, oy);
  const float lowest = -3.4028235e38f;
  float4 m = (float4)(lowest);
  for (int y = win.y; y < win.w; ++y) {
    for (int x = win.x; x < win.z; ++x) {
      m = fmax(m, read_imagef(input, SAMPLER_ZERO, (int2)(x * C4 + c4, y)));
    }
  }
  m = select(m, (float4)(0.0f), m == (float4)(lowest));
  write_imagef(output, (int2)(ox * C4 + c4, oy), m);
}

__kernel void pooling_avg_half(__read_only image2d_t input, __write_only image2d_t output,
                               POOLING_MAX_ARGS args) {
  const int c4 = get_global_id(0);
  const int ox = get_global_id(1);
  const int oy = get_global_id(2);
  const int C4 = get_global_size(0);
  const int4 win = pool_window(args, ox, oy);
  float4 sum = (float4)(0.0f);
  for (int y = win.y; y < win.w; ++y) {
    for (int x = win.x; x < win.z; ++x) {
      sum += read_imagef(input, SAMPLER_ZERO, (int2)(x * C4 + c4, y));
    }
  }
  write_imagef(output, (int2)(ox * C4 + c4, oy),
               sum / (float)((int)args.kernel_w * (int)args.kernel_h));
}

// ---- Softmax (the host normalises) and the mask -----------------------------------------

__kernel void softmax(__read_only image2d_t input, __write_only image2d_t output) {
  const int2 pos = (int2)(get_global_id(1) * get_global_size(0) + get_global_id(0),
                          get_global_id(2));
  write_imagef(output, pos, read_imagef(input, SAMPLER_ZERO, pos));
}

// Lead of the winning channel over the runner-up, clamped to [-5, 5], as
// v * 320 with the first product rounded and the sum fused.
inline int mask_ramp(float d) {
  const float v = (fmin(fmax(d, -5.0f), 5.0f) + 5.0f) / 10.0f;
  return (int)fma(v, 160.0f, v * 160.0f);
}

__kernel void mask_half(__read_only image2d_t input, __global uchar* output, int ow, int oh) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= ow || y >= oh) return;
  const float4 s = read_imagef(input, SAMPLER_ZERO, (int2)(x, y));
  const float a = s.x, b = s.y, c = s.z;
  uchar byte = 255;
  if (b > a || c > a) {
    byte = c > b ? 128 : 0;
  } else {
    const float d = b > c ? b - a : c - a;
    const int k = min(mask_ramp(d) / 2, 127);
    byte = (uchar)(int)(255.0f - (float)k);
  }
  output[y * ow + x] = byte;
}

__kernel void mask_half_2(__read_only image2d_t input, __global uchar* output, int ow, int oh) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= ow || y >= oh) return;
  const float4 s = read_imagef(input, SAMPLER_ZERO, (int2)(x, y));
  const float d = s.y - s.x;
  uchar byte = 255;
  if (d < 0.0f || isnan(d)) byte = (uchar)mask_ramp(d);
  output[y * ow + x] = byte;
}

// ---- Convolution ---------------------------------------------------------------------

// Three input channels (one texel per input pixel), 4 output channels x 8
// pixels per work item; the output channel-group count is global size 0.
__kernel void gemm_group_rgb_half(__read_only image2d_t input, __read_only image2d_t input_esum,
                                  __read_only image2d_t weights, __write_only image2d_t output,
                                  __write_only image2d_t output_esum,
                                  __write_only image2d_t output_relu, RGB_CONV_ARGS args) {
  const int g = get_global_id(0);
  const int x0 = get_global_id(1) * 8;
  const int y = get_global_id(2);
  const int out_c4 = get_global_size(0);
  const int in_c4 = args.in_c4;
  const int kw = args.kernel_w, kh = args.kernel_h;
  const int pad_w = args.pad_w, pad_h = args.pad_h;
  const int sw = args.stride_w, sh = args.stride_h;
  float4 acc[8];
  for (int k = 0; k < 8; ++k) acc[k] = (float4)(0.0f);
  for (int ky = 0; ky < kh; ++ky) {
    const int iy = y * sh - pad_h + ky;
    for (int kx = 0; kx < kw; ++kx) {
      for (int q = 0; q < in_c4; ++q) {
        const int col = (ky * kw + kx) * in_c4 + q;
        const float4 w0 = read_imagef(weights, SAMPLER_ZERO, (int2)(col, 4 * g));
        const float4 w1 = read_imagef(weights, SAMPLER_ZERO, (int2)(col, 4 * g + 1));
        const float4 w2 = read_imagef(weights, SAMPLER_ZERO, (int2)(col, 4 * g + 2));
        const float4 w3 = read_imagef(weights, SAMPLER_ZERO, (int2)(col, 4 * g + 3));
        for (int k = 0; k < 8; ++k) {
          const int ix = (x0 + k) * sw - pad_w + kx;
          const float4 v = read_imagef(input, SAMPLER_ZERO, (int2)(ix * in_c4 + q, iy));
          acc[k] = dot4x4(v, w0, w1, w2, w3, acc[k]);
        }
      }
    }
  }
  const float4 bias = read_imagef(weights, SAMPLER_ZERO, (int2)(kh * kw * in_c4, 4 * g));
  const int mode = (short)args.fusion_mode;
  for (int k = 0; k < 8; ++k) {
    if (x0 + k >= args.out_w) break;
    store_fused(output, input_esum, output_esum, output_relu,
                (int2)((x0 + k) * out_c4 + g, y), acc[k] + bias, mode, args.relu, args.relu_max);
  }
}

// General group-1 convolution, 4 output channels x 4 pixels per work item.
// The special shapes reuse the body with constant bounds.
#define CONV_COMPACT_BODY(KW, KH, PAD_W, PAD_H, SW, SH)                                      \
  const int g = get_global_id(0);                                                          \
  const int x0 = get_global_id(1) * 4;                                                     \
  const int y = get_global_id(2);                                                          \
  const int in_c4 = args.in_c4;                                                            \
  const int out_c4 = args.out_c4;                                                          \
  float4 acc0 = (float4)(0.0f), acc1 = (float4)(0.0f);                                     \
  float4 acc2 = (float4)(0.0f), acc3 = (float4)(0.0f);                                     \
  for (int ky = 0; ky < (KH); ++ky) {                                                      \
    const int iy = y * (SH) - (PAD_H) + ky;                                                \
    for (int kx = 0; kx < (KW); ++kx) {                                                    \
      const int ix = x0 * (SW) - (PAD_W) + kx;                                             \
      for (int q = 0; q < in_c4; ++q) {                                                    \
        const int col = (ky * (KW) + kx) * in_c4 + q;                                      \
        const float4 w0 = read_imagef(weights, SAMPLER_ZERO, (int2)(col, 4 * g));          \
        const float4 w1 = read_imagef(weights, SAMPLER_ZERO, (int2)(col, 4 * g + 1));      \
        const float4 w2 = read_imagef(weights, SAMPLER_ZERO, (int2)(col, 4 * g + 2));      \
        const float4 w3 = read_imagef(weights, SAMPLER_ZERO, (int2)(col, 4 * g + 3));      \
        acc0 = dot4x4(read_imagef(input, SAMPLER_ZERO, (int2)(ix * in_c4 + q, iy)), w0, w1, \
                      w2, w3, acc0);                                                       \
        acc1 = dot4x4(read_imagef(input, SAMPLER_ZERO,                                     \
                                  (int2)((ix + (SW)) * in_c4 + q, iy)),                    \
                      w0, w1, w2, w3, acc1);                                               \
        acc2 = dot4x4(read_imagef(input, SAMPLER_ZERO,                                     \
                                  (int2)((ix + 2 * (SW)) * in_c4 + q, iy)),                \
                      w0, w1, w2, w3, acc2);                                               \
        acc3 = dot4x4(read_imagef(input, SAMPLER_ZERO,                                     \
                                  (int2)((ix + 3 * (SW)) * in_c4 + q, iy)),                \
                      w0, w1, w2, w3, acc3);                                               \
      }                                                                                    \
    }                                                                                      \
  }                                                                                        \
  const float4 bias = read_imagef(weights, SAMPLER_ZERO, (int2)((KH) * (KW) * in_c4, 4 * g)); \
  const int mode = (short)args.fusion_mode;                                                \
  const float4 accs[4] = {acc0, acc1, acc2, acc3};                                         \
  for (int k = 0; k < 4; ++k) {                                                            \
    if (x0 + k >= args.out_w) break;                                                       \
    store_fused(output, input_esum, output_esum, output_relu,                              \
                (int2)((x0 + k) * out_c4 + g, y), accs[k] + bias, mode, args.relu,         \
                args.relu_max);                                                            \
  }

#define CONV_IMAGES                                                                          \
  __read_only image2d_t input, __read_only image2d_t input_esum, __read_only image2d_t weights, \
      __write_only image2d_t output, __write_only image2d_t output_esum,                     \
      __write_only image2d_t output_relu

__kernel void gemm_bias_group_compact_half(CONV_IMAGES, COMPACT_CONV_ARGS args) {
  CONV_COMPACT_BODY((int)args.kernel_w, (int)args.kernel_h, (int)args.pad_w, (int)args.pad_h,
                    (int)args.stride_w, (int)args.stride_h)
}

__kernel void gemm_bias_group_compact_half_3x3_stride1x1_padding_same(
    CONV_IMAGES, SPECIAL_COMPACT_CONV_ARGS args) {
  CONV_COMPACT_BODY(3, 3, 1, 1, 1, 1)
}

__kernel void gemm_bias_group_compact_half_5x1_stride1x1_padding_same(
    CONV_IMAGES, SPECIAL_COMPACT_CONV_ARGS args) {
  CONV_COMPACT_BODY(1, 5, 0, 2, 1, 1)
}

__kernel void gemm_bias_group_compact_half_1x5_stride1x1_padding_same(
    CONV_IMAGES, SPECIAL_COMPACT_CONV_ARGS args) {
  CONV_COMPACT_BODY(5, 1, 2, 0, 1, 1)
}

__kernel void gemm_bias_group_compact_half_1x1_stride1x1_padding_same(
    CONV_IMAGES, SPECIAL_COMPACT_CONV_ARGS args) {
  CONV_COMPACT_BODY(1, 1, 0, 0, 1, 1)
}

// Depthwise: one texel (4 channels of one pixel) per work item. Weights are
// KW * C4 texels wide and KH + 1 rows high, the biases in the last row.
inline float4 depthwise_sum(__read_only image2d_t input, __read_only image2d_t weights,
                            COMPACT_CONV_ARGS args, int g, int x, int y) {
  const int c4 = args.in_c4;
  float4 acc = (float4)(0.0f);
  for (int ky = 0; ky < (int)args.kernel_h; ++ky) {
    const int iy = y * (int)args.stride_h - (int)args.pad_h + ky;
    for (int kx = 0; kx < (int)args.kernel_w; ++kx) {
      const int ix = x * (int)args.stride_w - (int)args.pad_w + kx;
      const float4 v = read_imagef(input, SAMPLER_ZERO, (int2)(ix * c4 + g, iy));
      const float4 w = read_imagef(weights, SAMPLER_ZERO, (int2)(kx * (int)args.out_c4 + g, ky));
      acc = fma(v, w, acc);
    }
  }
  return acc + read_imagef(weights, SAMPLER_ZERO, (int2)(g, (int)args.kernel_h));
}

__kernel void depthwise_conv_compact_half(CONV_IMAGES, COMPACT_CONV_ARGS args) {
  const int g = get_global_id(0);
  const int x = get_global_id(1);
  const int y = get_global_id(2);
  const float4 v = depthwise_sum(input, weights, args, g, x, y);
  store_fused(output, input_esum, output_esum, output_relu,
              (int2)(x * (int)args.out_c4 + g, y), v, (short)args.fusion_mode, args.relu,
              args.relu_max);
}

__kernel void depthwise_conv_bachnorm_scale_relu_compact_half(
    __read_only image2d_t input, __read_only image2d_t weights,
    __constant half* bach_norm_variance, __constant half* bach_norm_mean,
    __constant half* scale_weight, __constant half* scale_bias, __write_only image2d_t output,
    __write_only image2d_t output_relu, COMPACT_CONV_ARGS args) {
  const int g = get_global_id(0);
  const int x = get_global_id(1);
  const int y = get_global_id(2);
  float4 v = depthwise_sum(input, weights, args, g, x, y);
  v = (v - vload_half4(g, bach_norm_mean)) * (1.0f / vload_half4(g, bach_norm_variance));
  v = fma(vload_half4(g, scale_weight), v, vload_half4(g, scale_bias));
  const int2 pos = (int2)(x * (int)args.out_c4 + g, y);
  write_imagef(output, pos, v);
  if ((short)args.fusion_mode == 0) {
    write_imagef(output_relu, pos, clip_activation(v, args.relu, args.relu_max));
  }
}

// Never created by the host; kept so the program has every kernel name.
__kernel void gemm_empty(__global float* unused) {}

// ---- Element-wise sum, concat, batch norm ----------------------------------------------

__kernel void elewise_sum_compact_half(__read_only image2d_t a, __read_only image2d_t b,
                                       __read_only image2d_t c, __write_only image2d_t output,
                                       __write_only image2d_t output_relu, short nInputs,
                                       short relu_type, float relu_maxvalue) {
  const int2 pos = (int2)(get_global_id(1) * get_global_size(0) + get_global_id(0),
                          get_global_id(2));
  float4 s = read_imagef(a, SAMPLER_ZERO, pos) + read_imagef(b, SAMPLER_ZERO, pos);
  if (nInputs == 3) s += read_imagef(c, SAMPLER_ZERO, pos);
  write_imagef(output, pos, s);
  if (relu_type != 0) write_imagef(output_relu, pos, clip_activation(s, 1, relu_maxvalue));
}

__kernel void elewise_sum_compact_half_4(__read_only image2d_t a, __read_only image2d_t b,
                                         __read_only image2d_t c, __read_only image2d_t d,
                                         __write_only image2d_t output,
                                         __write_only image2d_t output_relu, short nInputs,
                                         short relu_type, float relu_maxvalue) {
  const int2 pos = (int2)(get_global_id(1) * get_global_size(0) + get_global_id(0),
                          get_global_id(2));
  const float4 s = read_imagef(a, SAMPLER_ZERO, pos) + read_imagef(b, SAMPLER_ZERO, pos) +
                   read_imagef(c, SAMPLER_ZERO, pos) + read_imagef(d, SAMPLER_ZERO, pos);
  write_imagef(output, pos, s);
  if (relu_type != 0) write_imagef(output_relu, pos, clip_activation(s, 1, relu_maxvalue));
}

__kernel void concat_channels_half(__read_only image2d_t input_0, __read_only image2d_t input_1,
                                   __read_only image2d_t input_2, __read_only image2d_t input_3,
                                   __write_only image2d_t output, short packedInputChannels) {
  const int g = get_global_id(0);
  const int x = get_global_id(1);
  const int y = get_global_id(2);
  const int P = packedInputChannels;
  const int k = g / P;
  const int2 src = (int2)(x * P + g % P, y);
  float4 v;
  if (k == 0) {
    v = read_imagef(input_0, SAMPLER_ZERO, src);
  } else if (k == 1) {
    v = read_imagef(input_1, SAMPLER_ZERO, src);
  } else if (k == 2) {
    v = read_imagef(input_2, SAMPLER_ZERO, src);
  } else {
    v = read_imagef(input_3, SAMPLER_ZERO, src);
  }
  write_imagef(output, (int2)(x * get_global_size(0) + g, y), v);
}

__kernel void batch_norm_half(__read_only image2d_t input, __write_only image2d_t output,
                              __constant half* variance, __constant half* mean) {
  const int c4 = get_global_id(0);
  const int2 pos = (int2)(get_global_id(1) * get_global_size(0) + c4, get_global_id(2));
  const float4 v = read_imagef(input, SAMPLER_ZERO, pos);
  write_imagef(output, pos, (v - vload_half4(c4, mean)) * (1.0f / vload_half4(c4, variance)));
}

// ---- Depth-to-space into a single-channel plane ----------------------------------------

__kernel void depth2space_half_fltimg2u8buf(__read_only image2d_t input, __global uchar* Output,
                                            int scale_up, int ow, int ic) {
  const int g = get_global_id(0);
  const int x = get_global_id(1);
  const int y = get_global_id(2);
  const float4 v = read_imagef(input, SAMPLER_ZERO, (int2)(x * get_global_size(0) + g, y));
  for (int m = 0; m < 4; ++m) {
    const int c = 4 * g + m;
    if (c >= ic) break;
    const int index = (y * scale_up + c / scale_up) * ow + x * scale_up + c % scale_up;
    Output[index] = convert_uchar_sat(lane_of(v, m) * 255.0f);
  }
}

__kernel void depth2space_half_fltimg2fltbuf(__read_only image2d_t input, __global float* Output,
                                             int scale_up, int ow, int ic) {
  const int g = get_global_id(0);
  const int x = get_global_id(1);
  const int y = get_global_id(2);
  const float4 v = read_imagef(input, SAMPLER_ZERO, (int2)(x * get_global_size(0) + g, y));
  for (int m = 0; m < 4; ++m) {
    const int c = 4 * g + m;
    if (c >= ic) break;
    Output[(y * scale_up + c / scale_up) * ow + x * scale_up + c % scale_up] = lane_of(v, m);
  }
}
