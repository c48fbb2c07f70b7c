/*
 * Float implementations of the graph operators on CHW tensors, which ref_forward calls once per
 * layer. Convolution leaves out taps that fall outside the input, which amounts to zero padding;
 * pooling clips each window to the input; interpolation clamps at the last pixel. Max and average
 * pooling share one window loop through pool, each supplying only the reduction of a clipped
 * window. Inner product, average pooling and softmax accumulate in double before storing floats.
 */
#include "net_reference.h"

#include <algorithm>
#include <cmath>

namespace {

// The pooled map (sizes rounded up); `reduce(ch, y0, y1, x0, x1)` gives the
// value of one window, clipped to the input.
template <typename Reduce>
ref_tensor pool(const ref_tensor& in, const opp_pooling& p, Reduce reduce) {
  ref_tensor out;
  out.c = in.c;
  // Output size rounds up: in.h 8, kernel 3, stride 2, no padding gives (8 - 3 + 1) / 2 + 1 = 4,
  // where rounding down would give 3; the last window starts at row 6 and is clipped to rows 6 and
  // 7.
  out.h = (in.h + p.pad_top + p.pad_bottom - p.kernel_h + p.stride_h - 1) / p.stride_h + 1;
  out.w = (in.w + p.pad_left + p.pad_right - p.kernel_w + p.stride_w - 1) / p.stride_w + 1;
  out.v.resize(static_cast<size_t>(out.c) * out.h * out.w);
  for (int32_t ch = 0; ch < out.c; ++ch) {
    for (int32_t oy = 0; oy < out.h; ++oy) {
      for (int32_t ox = 0; ox < out.w; ++ox) {
        // Window bounds are clipped to the input, so a window reaching into padding or past the
        // edge reduces only real pixels.
        const int32_t y0 = std::max(oy * p.stride_h - p.pad_top, 0);
        const int32_t x0 = std::max(ox * p.stride_w - p.pad_left, 0);
        const int32_t y1 = std::min(oy * p.stride_h - p.pad_top + p.kernel_h, in.h);
        const int32_t x1 = std::min(ox * p.stride_w - p.pad_left + p.kernel_w, in.w);
        out.v[(static_cast<size_t>(ch) * out.h + oy) * out.w + ox] = reduce(ch, y0, y1, x0, x1);
      }
    }
  }
  return out;
}

}  // namespace

ref_tensor ref_data(const uint8_t* rgb, int32_t h, int32_t w, const float* mean, float scale) {
  ref_tensor t;
  t.c = 3;
  t.h = h;
  t.w = w;
  t.v.resize(static_cast<size_t>(3) * h * w);
  for (int32_t ch = 0; ch < 3; ++ch) {
    for (int32_t i = 0; i < h * w; ++i) {
      // Input is interleaved, with channel ch of pixel i at rgb[i * 3 + ch]; output is planar,
      // each value shifted by mean[ch] and then multiplied by scale.
      t.v[static_cast<size_t>(ch) * h * w + i] = (static_cast<float>(rgb[i * 3 + ch]) - mean[ch]) * scale;
    }
  }
  return t;
}

ref_tensor ref_conv(const ref_tensor& in, const opp_conv& p, const float* weight, const float* bias) {
  ref_tensor out;
  out.c = p.num_output;
  // Output size rounds down: in 8, kernel 3, stride 2, padding 1 on each side gives (8 + 2 - 3) /
  // 2 + 1 = 4.
  out.h = (in.h + p.pad_top + p.pad_bottom - p.kernel_h) / p.stride_h + 1;
  out.w = (in.w + p.pad_left + p.pad_right - p.kernel_w) / p.stride_w + 1;
  out.v.assign(static_cast<size_t>(out.c) * out.h * out.w, 0.0f);
  // A group of 0 is treated as 1. Each output channel reads only the in.c / group input channels
  // of its own group, and weights are indexed output x in_per_group x kh x kw, so with group equal
  // to the channel count every output reads exactly one input channel.
  const int32_t group = std::max(p.group, 1);
  const int32_t in_per_group = in.c / group;
  const int32_t out_per_group = out.c / group;
  for (int32_t oc = 0; oc < out.c; ++oc) {
    float* o = &out.v[static_cast<size_t>(oc) * out.h * out.w];
    const int32_t g = oc / out_per_group;
    for (int32_t icg = 0; icg < in_per_group; ++icg) {
      const int32_t ic = g * in_per_group + icg;
      const float* x = &in.v[static_cast<size_t>(ic) * in.h * in.w];
      for (int32_t ky = 0; ky < p.kernel_h; ++ky) {
        for (int32_t kx = 0; kx < p.kernel_w; ++kx) {
          const float wv =
              weight[((static_cast<size_t>(oc) * in_per_group + icg) * p.kernel_h + ky) * p.kernel_w + kx];
          // A zero weight adds nothing, so its whole pass over the output plane is skipped; sparse
          // weight sets therefore run quickly.
          if (wv == 0.0f) continue;
          for (int32_t oy = 0; oy < out.h; ++oy) {
            const int32_t iy = oy * p.stride_h + ky - p.pad_top;
            // Rows and columns outside the input are left out, which gives the result of zero
            // padding without storing a padded copy.
            if (iy < 0 || iy >= in.h) continue;
            const float* row = x + static_cast<size_t>(iy) * in.w;
            float* orow = o + static_cast<size_t>(oy) * out.w;
            for (int32_t ox = 0; ox < out.w; ++ox) {
              const int32_t ix = ox * p.stride_w + kx - p.pad_left;
              if (ix >= 0 && ix < in.w) orow[ox] += wv * row[ix];
            }
          }
        }
      }
    }
    // The bias is added once per output pixel, after all taps have been summed.
    for (int32_t i = 0; i < out.h * out.w; ++i) o[i] += bias[oc];
  }
  return out;
}

void ref_relu(ref_tensor& t, float max_value) {
  for (float& v : t.v) {
    v = std::max(v, 0.0f);
    // Negative values always become 0; a max_value of 0 or below means no upper clip.
    if (max_value > 0.0f) v = std::min(v, max_value);
  }
}

ref_tensor ref_esum(const std::vector<const ref_tensor*>& in) {
  // Sums elementwise into a copy of the first input, which fixes the shape; every other input must
  // have at least as many values.
  ref_tensor out = *in[0];
  for (size_t k = 1; k < in.size(); ++k) {
    for (size_t i = 0; i < out.v.size(); ++i) out.v[i] += in[k]->v[i];
  }
  return out;
}

ref_tensor ref_maxpool(const ref_tensor& in, const opp_pooling& p) {
  return pool(in, p, [&in](int32_t ch, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    // The maximum starts from the window's first element, so the result is always a value from the
    // window; the window must not be empty.
    float m = in.at(ch, y0, x0);
    for (int32_t y = y0; y < y1; ++y) {
      for (int32_t x = x0; x < x1; ++x) m = std::max(m, in.at(ch, y, x));
    }
    return m;
  });
}

ref_tensor ref_interp(const ref_tensor& in, int32_t out_h, int32_t out_w, bool align_corners) {
  // Equal sizes return the input unchanged, whatever align_corners says.
  if (in.h == out_h && in.w == out_w) return in;
  ref_tensor out;
  out.c = in.c;
  out.h = out_h;
  out.w = out_w;
  out.v.resize(static_cast<size_t>(out.c) * out_h * out_w);
  auto step = [align_corners](int32_t from, int32_t to) {
    // With one output row or column, every output samples input position 0.
    if (to <= 1) return 0.0f;
    return align_corners ? static_cast<float>(from - 1) / static_cast<float>(to - 1)
                         : static_cast<float>(from) / static_cast<float>(to);
  };
  // From 4 to 8 without alignment the step is 0.5, so output 7 samples 3.5, x0 is 3 and x1 is
  // clamped to 3, repeating the edge pixel; with alignment the step is 3/7 and output 7 lands
  // exactly on 3.
  const float sh = step(in.h, out_h);
  const float sw = step(in.w, out_w);
  for (int32_t ch = 0; ch < out.c; ++ch) {
    for (int32_t oy = 0; oy < out_h; ++oy) {
      const float fy = oy * sh;
      const int32_t y0 = std::min(static_cast<int32_t>(fy), in.h - 1);
      const int32_t y1 = std::min(y0 + 1, in.h - 1);
      const float ly = fy - y0;
      for (int32_t ox = 0; ox < out_w; ++ox) {
        const float fx = ox * sw;
        const int32_t x0 = std::min(static_cast<int32_t>(fx), in.w - 1);
        const int32_t x1 = std::min(x0 + 1, in.w - 1);
        const float lx = fx - x0;
        const float top = in.at(ch, y0, x0) * (1.0f - lx) + in.at(ch, y0, x1) * lx;
        const float bottom = in.at(ch, y1, x0) * (1.0f - lx) + in.at(ch, y1, x1) * lx;
        out.v[(static_cast<size_t>(ch) * out_h + oy) * out_w + ox] = top * (1.0f - ly) + bottom * ly;
      }
    }
  }
  return out;
}

ref_tensor ref_avgpool(const ref_tensor& in, const opp_pooling& p) {
  return pool(in, p, [&in](int32_t ch, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    double sum = 0.0;
    for (int32_t y = y0; y < y1; ++y) {
      for (int32_t x = x0; x < x1; ++x) sum += in.at(ch, y, x);
    }
    // Divides by the number of real pixels in the clipped window, not by the kernel area, so
    // padding does not pull edge averages toward zero; the max with 1 keeps an empty window from
    // dividing by zero.
    const int32_t n = std::max((y1 - y0) * (x1 - x0), 1);
    return static_cast<float>(sum / n);
  });
}

ref_tensor ref_innerproduct(const ref_tensor& in, int32_t out_c, const float* weight, const float* bias) {
  ref_tensor out;
  out.c = out_c;
  out.h = out.w = 1;
  out.v.resize(static_cast<size_t>(out_c));
  // The input is flattened in its CHW order, and element i multiplies weight[i * out_c + o].
  const size_t count = in.v.size();
  for (int32_t o = 0; o < out_c; ++o) {
    double sum = bias[o];
    for (size_t i = 0; i < count; ++i) sum += static_cast<double>(in.v[i]) * weight[i * out_c + o];
    out.v[static_cast<size_t>(o)] = static_cast<float>(sum);
  }
  return out;
}

ref_tensor ref_softmax(const ref_tensor& in) {
  ref_tensor out = in;
  const size_t plane = static_cast<size_t>(in.h) * in.w;
  for (size_t i = 0; i < plane; ++i) {
    float top = in.v[i];
    // The largest score at each pixel is subtracted before exp, so large scores do not overflow;
    // the probabilities are the same as without the shift.
    for (int32_t ch = 1; ch < in.c; ++ch) top = std::max(top, in.v[ch * plane + i]);
    double sum = 0.0;
    for (int32_t ch = 0; ch < in.c; ++ch) sum += std::exp(static_cast<double>(in.v[ch * plane + i] - top));
    for (int32_t ch = 0; ch < in.c; ++ch) {
      out.v[ch * plane + i] =
          static_cast<float>(std::exp(static_cast<double>(in.v[ch * plane + i] - top)) / sum);
    }
  }
  return out;
}

ref_tensor ref_mask(const ref_tensor& in) {
  ref_tensor out;
  out.c = 1;
  out.h = in.h;
  out.w = in.w;
  const size_t plane = static_cast<size_t>(in.h) * in.w;
  out.v.assign(plane, 0.0f);
  for (size_t i = 0; i < plane; ++i) {
    const float a = in.v[i], b = in.v[plane + i];
    // Class 1 must beat class 0 strictly, and with three or more channels must not fall strictly
    // below channel 2; ties go to 0, and channels beyond 2 are never read.
    const bool third_leads = in.c > 2 && in.v[2 * plane + i] > b;
    out.v[i] = b > a && !third_leads ? 1.0f : 0.0f;
  }
  return out;
}
