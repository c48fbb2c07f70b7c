#include "img_input.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("zest/libzest");


namespace {

// The tensor must be 1 x c x h x w; the first mismatch is logged.
bool dims_match(const _vtensor_* t, int w, int h, int c) {
  if (t->n != 1) {
    ZLOG(ZEST_LOG_ERROR, "tensor_img->n = %d, n = %d", t->n, 1);
    return false;
  }
  if (t->c != c) {
    ZLOG(ZEST_LOG_ERROR, "tensor_img->c = %d, c = %d", t->c, c);
    return false;
  }
  if (t->h != h) {
    ZLOG(ZEST_LOG_ERROR, "tensor_img->h = %d, h = %d", t->h, h);
    return false;
  }
  if (t->w != w) {
    ZLOG(ZEST_LOG_ERROR, "tensor_img->w = %d, w = %d", t->w, w);
    return false;
  }
  return true;
}

uint8_t* destination(_vtensor_* t, int layout) {
  const _workspace_* ws = t->owner;
  if (ws && ws->runtime && ws->runtime->q8_input) return t->q8_data(layout, false);
  return t->u8_data(layout, false);
}

// Checks of both fills. 0 with *dst the tensor's buffer in `layout`, or with
// *dst NULL when the image is empty; otherwise an error code, nothing written.
int32_t fill_target(_vtensor_* t, const uint8_t* data, int w, int h, int stride, int c,
                    int layout, uint8_t** dst) {
  *dst = nullptr;
  if (!t || !data) return ERR_CORE_NULL_ARG;
  if (!dims_match(t, w, h, c)) return ERR_CORE_PARAM;
  if (c <= 0 || h <= 0 || w <= 0) return 0;
  // Rows closer than one row of pixels (or a negative stride) would read
  // before or past the caller's image.
  if (h > 1 && static_cast<int64_t>(stride) < static_cast<int64_t>(w) * c) {
    ZLOG(ZEST_LOG_ERROR, "stride = %d, w * c = %lld", stride,
            static_cast<long long>(static_cast<int64_t>(w) * c));
    return ERR_CORE_PARAM;
  }
  *dst = destination(t, layout);
  if (!*dst) {
    ZLOG(ZEST_LOG_ERROR, "no buffer for the input tensor");
    return ERR_CORE_NULL_ARG;
  }
  return 0;
}

}  // namespace

int32_t img2tensor(_vtensor_* tensor_img, const uint8_t* data, int w, int h, int stride, int c) {
  uint8_t* dst = nullptr;
  const int32_t r = fill_target(tensor_img, data, w, h, stride, c, LAYOUT_NCHW, &dst);
  if (r != 0) return r;
  if (dst) {
    for (int k = 0; k < c; ++k) {
      for (int y = 0; y < h; ++y) {
        const uint8_t* row = data + static_cast<size_t>(y) * stride;
        uint8_t* out = dst + (static_cast<size_t>(k) * h + y) * w;
        for (int x = 0; x < w; ++x) out[x] = row[static_cast<size_t>(x) * c + k];
      }
    }
  }
  tensor_img->layout = LAYOUT_NCHW;
  return 0;
}

int32_t img2tensor_nhwc(_vtensor_* tensor_img, const uint8_t* data, int w, int h, int stride,
                        int c) {
  uint8_t* dst = nullptr;
  const int32_t r = fill_target(tensor_img, data, w, h, stride, c, LAYOUT_NHWC, &dst);
  if (r != 0) return r;
  if (dst) {
    const size_t row_bytes = static_cast<size_t>(w) * c;
    for (int y = 0; y < h; ++y) {
      std::memcpy(dst + y * row_bytes, data + static_cast<size_t>(y) * stride, row_bytes);
    }
  }
  tensor_img->layout = LAYOUT_NHWC;
  return 0;
}

namespace {

_vtensor_* new_filled(_workspace_* ws, const uint8_t* data, int w, int h, int stride, int c,
                      int32_t (*fill)(_vtensor_*, const uint8_t*, int, int, int, int)) {
  _vtensor_* t = new (std::nothrow) _vtensor_(ws, 1, c, h, w);
  if (!t) {
    ZLOG(ZEST_LOG_ERROR, "tensor allocation failed");
    return nullptr;
  }
  if (fill(t, data, w, h, stride, c) != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

}  // namespace

_vtensor_* img2tensor_new(_workspace_* ws, const uint8_t* data, int w, int h, int stride, int c) {
  return new_filled(ws, data, w, h, stride, c, img2tensor);
}

_vtensor_* img2tensor_nhwc_new(_workspace_* ws, const uint8_t* data, int w, int h, int stride,
                               int c) {
  return new_filled(ws, data, w, h, stride, c, img2tensor_nhwc);
}
