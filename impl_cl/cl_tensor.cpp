// GPU storage of a tensor: buffers, the activation image, uploads, weight
// packing and the fp16 weight dump.
#include "cl_tensor.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "cl_weights.h"
#include "format_trans.h"
#include "half.h"
#include "ocl_mgr.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"
#include "zest_memp.h"

ZEST_LOG_SOURCE("impl_cl/libzest_cl");

namespace {

// Rounds a count up to whole groups of four, in 64 bits so that a count near INT_MAX cannot
// overflow the +3: 10 gives 3, 8 gives 2, 0 gives 0.
int64_t quads(int count) { return (static_cast<int64_t>(count) + 3) / 4; }

// Makes the buffer in `*field` when missing; `bytes_per_quad` per group of
// four elements (u8 buffers are exactly count bytes).
cl_mem ensure_buffer(_vtensor_* t, cl_mem* field, int bytes_per_quad, cl_mem_flags flags) {
  // An existing buffer is returned as it is, without comparing its size to the tensor's current
  // count.
  if (*field != nullptr) return *field;
  nnnOCLMgr_t* mgr = vtensor_ocl_mgr(t);
  const int cnt = t->checked_count();
  // The buffer is sized in whole quads so that kernels may read a full last group: 10 f32 elements
  // give 3 * 16 = 48 bytes (12 floats, two of them padding), while u8 passes 0 and gets exactly 10
  // bytes.
  const int64_t bytes = bytes_per_quad > 0 ? quads(cnt) * bytes_per_quad : cnt;
  // A negative checked count, a missing manager or a size past int all fail before any allocation,
  // leaving `*field` NULL for a later retry.
  if (mgr == nullptr || cnt < 0 || bytes > INT_MAX) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": no OpenCL buffer for shape %d x %d x %d x %d", t->name.c_str(), t->n,
         t->c, t->h, t->w);
    return nullptr;
  }
  *field = mgr->CreateBuffer(static_cast<int>(bytes), flags);
  return *field;
}

// The tensor's buffer in `field` (made when missing), which then holds its
// current values (`kind`).
cl_mem tensor_buffer(_vtensor_* t, cl_mem _vtensor_::*field, int bytes_per_quad, cl_mem_flags flags,
                     int32_t kind) {
  if (t == nullptr) return nullptr;
  // The member pointer lets the f32, f16 and u8 wrappers share one path; `kind` changes only when
  // a buffer exists.
  cl_mem b = ensure_buffer(t, &(t->*field), bytes_per_quad, flags);
  if (b != nullptr) t->kind = kind;
  return b;
}

// The elements between count and the next group of four, which kernels read
// as the padding lanes of their last texel, are zero rather than stale.
bool write_zero_tail(nnnOCLMgr_t* mgr, cl_mem buffer, int count, int elem_bytes) {
  // Sixteen zero bytes cover the largest tail: at most 3 padding elements of at most 4 bytes.
  static const uint8_t kZeros[16] = {0};
  // For 10 halves: quads(10) * 4 - 10 = 2 padding elements, written as 4 bytes at byte offset 20,
  // right after the values.
  const int pad = static_cast<int>(quads(count) * 4 - count);
  if (pad == 0) return true;
  return mgr->WriteBuffer(buffer, const_cast<uint8_t*>(kZeros), pad * elem_bytes, count * elem_bytes);
}

// The tensor's `elem_bytes`-wide host values written into its buffer `b`,
// the tail up to the next group of four zeroed; `b`, then current (`kind`),
// or NULL.
cl_mem write_padded(_vtensor_* t, cl_mem b, const void* data, int elem_bytes, int32_t kind) {
  // A conversion that produced no data, or a missing buffer, returns NULL with `kind` unchanged.
  if (data == nullptr || b == nullptr) return nullptr;
  nnnOCLMgr_t* mgr = vtensor_ocl_mgr(t);
  const int cnt = t->count();
  // Values go first at offset 0, then the zero tail; if either write fails, `kind` stays as it
  // was.
  if (!mgr->WriteBuffer(b, const_cast<void*>(data), cnt * elem_bytes, 0) ||
      !write_zero_tail(mgr, b, cnt, elem_bytes)) {
    return nullptr;
  }
  t->kind = kind;
  return b;
}

// These host kinds have an fp16 conversion for the f16 buffer and image uploads; KIND_HOST_I32 is
// not among them, so those paths upload nothing for it.
bool is_host_kind(int kind) {
  return kind == KIND_HOST_F32 || kind == KIND_HOST_U8 || kind == KIND_HOST_U8_COPY || kind == KIND_HOST_F16;
}

}  // namespace

// ---- Objects -------------------------------------------------------------------------------

cl_mem cl_tensor_buffer_f32(_vtensor_* t, cl_mem_flags flags) {
  // 16 bytes per quad is four floats.
  return tensor_buffer(t, &_vtensor_::cl_f32, 16, flags, KIND_CL_BUFFER_F32);
}

cl_mem cl_tensor_buffer_f16(_vtensor_* t, cl_mem_flags flags) {
  // 8 bytes per quad is four halves.
  return tensor_buffer(t, &_vtensor_::cl_f16, 8, flags, KIND_CL_BUFFER_F16);
}

cl_mem cl_tensor_buffer_u8(_vtensor_* t, cl_mem_flags flags) {
  // 0 sizes the u8 buffer to exactly count bytes, with no padding.
  return tensor_buffer(t, &_vtensor_::cl_u8, 0, flags, KIND_CL_BUFFER_U8);
}

cl_mem cl_tensor_image(_vtensor_* t, cl_mem_flags flags) {
  if (t == nullptr) return nullptr;
  nnnOCLMgr_t* mgr = vtensor_ocl_mgr(t);
  // Each pixel takes ceil(c/4) texels in a row: c = 10 and w = 7 give 3 * 7 = 21 texels wide and h
  // high.
  const int64_t width = static_cast<int64_t>(cl_c4(t->c)) * t->w;
  const int64_t height = t->h;
  // Only single-image tensors get an image, and neither side may pass 65535 texels.
  const bool shape_ok = t->n == 1 && t->c > 0 && t->w > 0 && height > 0 && width <= 65535 && height <= 65535;
  // `image_recycled` marks an image already returned to the pool, so it is never recycled twice.
  if (t->cl_image != nullptr && (!shape_ok || t->image_w != width || t->image_h != height)) {
    // The tensor took another shape since: its image cannot hold it.
    if (!t->image_recycled && mgr != nullptr) mgr->RecycleImage(t->cl_image, t->image_w, t->image_h);
    t->cl_image = nullptr;
    t->image_recycled = 0;
  }
  if (t->cl_image == nullptr) {
    if (!shape_ok || mgr == nullptr) return nullptr;
    // The recorded size is what later calls compare against to notice a shape change.
    t->image_w = static_cast<int>(width);
    t->image_h = static_cast<int>(height);
    t->cl_image = mgr->CreateImage(t->image_w, t->image_h, flags, nullptr, true);
    t->image_recycled = 0;
  }
  // `kind` is marked only when an image exists, so a failed creation leaves it unchanged.
  if (t->cl_image != nullptr) t->kind = KIND_CL_IMAGE_F16;
  return t->cl_image;
}

// ---- Uploads -------------------------------------------------------------------------------

cl_mem cl_upload_buffer_f32(_vtensor_* t, cl_mem_flags flags) {
  if (t == nullptr) return nullptr;
  const int source = t->kind;
  const float* data = nullptr;
  // Host floats are read in the tensor's own layout, and u8 sources are converted to planar NCHW
  // floats.
  if (source == KIND_HOST_F32) {
    data = t->f32_data(t->layout, true);
  } else if (source == KIND_HOST_U8 || source == KIND_HOST_U8_COPY) {
    data = t->f32_data(LAYOUT_NCHW, false);
  } else {
    // Any other source gets a buffer with nothing written, and `kind` stays as it was.
    return ensure_buffer(t, &t->cl_f32, 16, flags);
  }
  // Four bytes per element, with the tail past count zeroed up to the next group of four.
  return write_padded(t, ensure_buffer(t, &t->cl_f32, 16, flags), data, 4, KIND_CL_BUFFER_F32);
}

cl_mem cl_upload_buffer_u8(_vtensor_* t, cl_mem_flags flags) {
  if (t == nullptr) return nullptr;
  const int source = t->kind;
  // Non-u8 sources only get the buffer; nothing is uploaded.
  if (source != KIND_HOST_U8 && source != KIND_HOST_U8_COPY) {
    return ensure_buffer(t, &t->cl_u8, 0, flags);
  }
  // The bytes go up in NHWC order at their exact count; the u8 buffer has no padding to zero.
  uint8_t* data = t->u8_data(LAYOUT_NHWC, false);
  cl_mem b = ensure_buffer(t, &t->cl_u8, 0, flags);
  if (data == nullptr || b == nullptr) return nullptr;
  nnnOCLMgr_t* mgr = vtensor_ocl_mgr(t);
  if (!mgr->WriteBuffer(b, data, t->count(), 0)) return nullptr;
  // The frame is the caller's and may be freed as soon as this returns.
  mgr->Finish();
  // `kind` changes only after the write was queued successfully and finished.
  t->kind = KIND_CL_BUFFER_U8;
  return b;
}

cl_mem cl_upload_buffer_f16(_vtensor_* t, cl_mem_flags flags, int layout) {
  if (t == nullptr) return nullptr;
  // Device-side kinds and KIND_HOST_I32 only get the buffer; every host kind in is_host_kind is
  // converted through f16_data in the caller's layout.
  if (!is_host_kind(t->kind)) return ensure_buffer(t, &t->cl_f16, 8, flags);
  const uint16_t* data = t->f16_data(layout, false);
  return write_padded(t, ensure_buffer(t, &t->cl_f16, 8, flags), data, 2, KIND_CL_BUFFER_F16);
}

cl_mem cl_upload_image(_vtensor_* t, cl_mem_flags flags, int layout) {
  if (t == nullptr) return nullptr;
  // cl_tensor_image sets `kind` to the image kind, so the source kind is saved here and restored
  // below, and a failed upload leaves the tensor as it was.
  const int source = t->kind;
  cl_mem image = cl_tensor_image(t, flags);
  if (image == nullptr) return nullptr;
  // Already on the device, or nothing to send: the image as it is.
  t->kind = source;
  if (!is_host_kind(source)) return image;
  const uint16_t* halves = t->f16_data(layout, false);
  if (halves == nullptr) return nullptr;
  nnnOCLMgr_t* mgr = vtensor_ocl_mgr(t);
  bool ok;
  // With whole texels per pixel, the halves are written to the image unchanged.
  if (t->c % 4 == 0) {
    ok = mgr->WriteImage(image, const_cast<uint16_t*>(halves), t->image_w, t->image_h);
  } else {
    // Each pixel's channel run widened to whole texels, padding lanes zero.
    const int pitch = cl_c4(t->c) * 4;
    const int64_t staged = static_cast<int64_t>(pitch) * t->h * t->w;
    // Staging is refused when its byte size does not fit in int, since the allocator takes an int.
    uint16_t* staging =
        staged * 2 <= INT_MAX
            ? static_cast<uint16_t*>(ws_malloc_round32(t->owner, static_cast<int>(staged * 2)))
            : nullptr;
    if (staging == nullptr) {
      ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": no staging area for its image", t->name.c_str());
      return nullptr;
    }
    std::memset(staging, 0, static_cast<size_t>(staged) * 2);
    // Each of the h * w pixels' c halves is copied into its own pitch-wide slot.
    copy_half_2d(staging, halves, t->h * t->w, t->c, pitch, t->c);
    ok = mgr->WriteImage(image, staging, t->image_w, t->image_h);
    // The staging area is released only once the write has read it.
    mgr->Finish();
    ws_free(t->owner, staging);
  }
  if (!ok) return nullptr;
  // Only a successful write marks the image as the tensor's current values.
  t->kind = KIND_CL_IMAGE_F16;
  return image;
}

// ---- Weight packing ----------------------------------------------------------------------------

uint16_t* pack_weights_half4(_workspace_* ws, _vtensor_* weight, _vtensor_* bias, const uint16_t* wdata,
                             const uint16_t* bdata, bool depthwise) {
  if (weight == nullptr || wdata == nullptr) return nullptr;
  const int n = weight->n, kh = weight->h, kw = weight->w;
  // In a depthwise layer each of the n filters has one channel, so the packed channel count is n.
  const int c = depthwise ? n : weight->c;
  // A bias tensor without bias data is refused, so the packer never reads a bias it was not given.
  if (n < 1 || kh < 1 || kw < 1 || c < 1 || (bias != nullptr && bdata == nullptr)) {
    ZLOG(ZEST_LOG_ERROR, "weight \"%s\" of %d x %d x %d x %d cannot be packed", weight->name.c_str(),
         weight->n, weight->c, weight->h, weight->w);
    return nullptr;
  }
  const int64_t c4 = cl_c4(c);
  // General 3x3 with c = 10 and n = 16: c4 = 3, so the image is 3 * 3 * 3 + 1 = 28 texels wide and
  // 16 high, 28 * 16 * 8 = 3584 bytes. Depthwise 3x3 with n = 10: 9 wide and 4 high.
  const int64_t width = depthwise ? kw * c4 : static_cast<int64_t>(kh) * kw * c4 + 1;
  const int64_t height = depthwise ? kh + 1 : n;
  const int64_t bytes = width * height * 8;
  if (width > 65535 || height > 65535 || bytes > INT_MAX) {
    ZLOG(ZEST_LOG_ERROR, "weight \"%s\": packed image %lld x %lld is too large", weight->name.c_str(),
         static_cast<long long>(width), static_cast<long long>(height));
    return nullptr;
  }
  uint16_t* out = static_cast<uint16_t*>(ws_malloc_round32(ws, static_cast<int>(bytes)));
  if (out == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "weight \"%s\": packing needs %lld bytes", weight->name.c_str(),
         static_cast<long long>(bytes));
    return nullptr;
  }
  // Zeroing first makes every padding lane zero, along with the whole bias texel or row when no
  // bias is given.
  std::memset(out, 0, static_cast<size_t>(bytes));
  // One run is the c channel halves of one tap, in bytes.
  const size_t run = static_cast<size_t>(c) * 2;
  if (depthwise) {
    for (int ky = 0; ky < kh; ++ky) {
      for (int kx = 0; kx < kw; ++kx) {
        // Tap (ky, kx) of a depthwise filter fills row ky from texel kx * c4; its n channels are
        // contiguous, and lanes past n stay zero.
        std::memcpy(out + (ky * width + kx * c4) * 4, wdata + (static_cast<int64_t>(ky) * kw + kx) * n, run);
      }
    }
    // The bias row is the extra row kh; its first n halves are the biases.
    if (bdata != nullptr) std::memcpy(out + kh * width * 4, bdata, run);
  } else {
    const int64_t positions = static_cast<int64_t>(kh) * kw;
    for (int o = 0; o < n; ++o) {
      uint16_t* row = out + o * width * 4;
      for (int64_t p = 0; p < positions; ++p) {
        // Tap p of output o starts at texel p * c4 of row o, so every tap begins on a texel
        // boundary.
        std::memcpy(row + p * c4 * 4, wdata + (o * positions + p) * c, run);
      }
      if (bdata != nullptr) {
        uint16_t* texel = row + (width - 1) * 4;
        // The last texel of row o holds the biases of o's group of four filters, clamped at n - 1:
        // with n = 6, row 5 gets bdata[4], bdata[5], bdata[5], bdata[5].
        for (int m = 0; m < 4; ++m) texel[m] = bdata[std::min(4 * (o / 4) + m, n - 1)];
      }
    }
  }
  // Callers read the packed size from these fields; the returned array holds image_w * image_h * 4
  // halves.
  weight->image_w = static_cast<int>(width);
  weight->image_h = static_cast<int>(height);
  return out;
}

// ---- Dequantisation --------------------------------------------------------------------------

void dequantize_u8_to_half(uint16_t* dst, const uint8_t* src, int zero_point, int count, float scale) {
  if (dst == nullptr || src == nullptr || count < 1) return;
  if (count > 256) {
    u8_to_f16_table(dst, src, zero_point, count, scale);
    return;
  }
  for (int i = 0; i < count; ++i) {
    // The unsigned subtraction, read back as int32, gives the signed difference: src 3 with zero
    // point 128 gives -125.
    const int32_t q = static_cast<int32_t>(static_cast<uint32_t>(src[i]) - static_cast<uint32_t>(zero_point));
    dst[i] = float_to_half_one(static_cast<float>(q) * scale);
  }
}

void dequantize_u8_to_half_2d(uint16_t* dst, const uint8_t* src, int zero_point, int rows, int cols,
                              int dst_stride, int src_stride, float scale) {
  // Each row is dequantized on its own with its own strides, so the padding between rows is never
  // touched.
  for (int r = 0; r < rows; ++r) {
    dequantize_u8_to_half(dst + static_cast<int64_t>(r) * dst_stride,
                          src + static_cast<int64_t>(r) * src_stride, zero_point, cols, scale);
  }
}

// ---- Weight dump ---------------------------------------------------------------------------------

bool write_cl_half_array(FILE* f, const std::string& name, const uint16_t* halves, int count) {
  // Each half is printed as the decimal value of its 16-bit pattern; a count of 0 prints an empty
  // initialiser.
  std::fprintf(f, "cl_half %s[%d] = {\n", name.c_str(), count);
  for (int i = 0; i < count; ++i) {
    if (i == 0) {
      std::fprintf(f, "%d", halves[i]);
    } else if (i % 32 == 0) {
      std::fprintf(f, ",\n%d", halves[i]);
    } else {
      std::fprintf(f, ", %d", halves[i]);
    }
  }
  std::fprintf(f, "};\n");
  return true;
}

namespace {

// The tensor's values as count halves from the workspace allocator, in the
// order they are stored; NULL for a kind without a conversion.
uint16_t* dump_halves(_workspace_* ws, _vtensor_* t, int count) {
  // At least one half is allocated, so a count of 0 still gets a valid area.
  const int64_t bytes = static_cast<int64_t>(count > 0 ? count : 1) * 2;
  if (bytes > INT_MAX) return nullptr;
  uint16_t* h = static_cast<uint16_t*>(ws_malloc_round32(ws, static_cast<int>(bytes)));
  if (h == nullptr) return nullptr;
  // host_f32 is preferred; alt_f32 is used only when host_f32 is NULL.
  const float* floats = t->host_f32 ? t->host_f32 : t->alt_f32;
  switch (t->kind) {
    case KIND_HOST_F32:
      float_to_half(h, floats, count);
      return h;
    case KIND_HOST_U8:
    case KIND_HOST_U8_COPY:
      dequantize_u8_to_half(h, t->kind == KIND_HOST_U8 ? t->host_u8 : t->host_q8, t->zero_point, count,
                            t->scale);
      return h;
    case KIND_HOST_F16:
      std::memcpy(h, t->host_f16, static_cast<size_t>(count) * 2);
      return h;
    case KIND_HOST_I32:
      // Int32 values are dequantized like the u8 path: a wrapped signed difference times scale.
      for (int i = 0; i < count; ++i) {
        const int32_t q = static_cast<int32_t>(static_cast<uint32_t>(t->host_i32[i]) -
                                               static_cast<uint32_t>(t->zero_point));
        h[i] = float_to_half_one(static_cast<float>(q) * t->scale);
      }
      return h;
    default:
      // The area is released before NULL is returned, so callers free only non-NULL results.
      ws_free(ws, h);
      return nullptr;
  }
}

bool has_values(const _vtensor_* t) {
  // The cases mirror dump_halves, so a tensor that passes here has the pointer that dump_halves
  // reads.
  switch (t->kind) {
    case KIND_HOST_F32:
      return t->host_f32 != nullptr || t->alt_f32 != nullptr;
    case KIND_HOST_U8:
      return t->host_u8 != nullptr;
    case KIND_HOST_U8_COPY:
      return t->host_q8 != nullptr;
    case KIND_HOST_F16:
      return t->host_f16 != nullptr;
    case KIND_HOST_I32:
      return t->host_i32 != nullptr;
    default:
      return false;
  }
}

// Data not already in NHWC order are reordered from NCHW.
bool dump_reorder(_vtensor_* t, uint16_t* h, int n, int c, int hh, int w) {
  if (t->layout == LAYOUT_NHWC) return true;
  // The halves in `h` are reordered from NCHW to NHWC.
  return format_trans<uint16_t>(LAYOUT_NCHW, LAYOUT_NHWC, h, n, c, hh, w, 0, 0, 0);
}

}  // namespace

bool _workspace_::DumpFP16WeightBiasToFile(const char* prefix) {
  if (!bDumpWeightBias) {
    ZLOG(ZEST_LOG_WARNING, "bDumpWeightBias is null");
    return false;
  }
  // A NULL prefix names the file "_netdata_fp16_merged.dat" on its own.
  const std::string path = std::string(prefix ? prefix : "") + "_netdata_fp16_merged.dat";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    ZLOG(ZEST_LOG_WARNING, "cannot open file %s", path.c_str());
    return false;
  }
  for (size_t i = 0; i < weights.size(); ++i) {
    _vtensor_* t = weights[i];
    // Missing tensors, and tensors with no count or no values, are skipped; the dump goes on with
    // the rest.
    if (t == nullptr) continue;
    const int count = t->checked_count();
    if (count < 0 || !has_values(t)) {
      ZLOG(ZEST_LOG_WARNING, "tensor \"%s\" has no host values to dump", t->name.c_str());
      continue;
    }
    uint16_t* h = dump_halves(this, t, count);
    if (h == nullptr) {
      ZLOG(ZEST_LOG_WARNING, "tensor \"%s\" cannot be converted to fp16", t->name.c_str());
      continue;
    }
    // Whether a tensor is a weight is decided only by its name containing "weight".
    const bool weight = t->name.find("weight") != std::string::npos;
    // fp16 weights are network data stored packed already.
    if (weight && t->kind == KIND_HOST_F16) {
      write_cl_half_array(f, t->name, h, count);
      ws_free(this, h);
      continue;
    }
    // Non-weight tensors, including a bias that does not follow a weight, are written whole in
    // NHWC order.
    if (!weight) {
      if (dump_reorder(t, h, t->n, t->c, t->h, t->w)) write_cl_half_array(f, t->name, h, count);
      ws_free(this, h);
      continue;
    }
    const bool depthwise = t->name.find("depthwise") != std::string::npos;
    // General weights become [N][KH][KW][C]; depthwise [N][1][KH][KW] becomes [KH][KW][N].
    const bool reordered =
        depthwise ? dump_reorder(t, h, 1, t->n, t->h, t->w) : dump_reorder(t, h, t->n, t->c, t->h, t->w);
    // Only the very next tensor can be the bias, and only if its name contains "bias".
    _vtensor_* bias = i + 1 < weights.size() ? weights[i + 1] : nullptr;
    if (bias != nullptr && bias->name.find("bias") == std::string::npos) bias = nullptr;
    uint16_t* b = nullptr;
    if (bias != nullptr && has_values(bias) && bias->checked_count() >= 0) {
      b = dump_halves(this, bias, bias->checked_count());
    }
    // Without usable bias values the bias entry is packed as zero.
    uint16_t* packed = reordered ? pack_weights_half4(this, t, b ? bias : nullptr, h, b, depthwise) : nullptr;
    if (packed != nullptr) {
      // The entry holds the whole packed image, padding lanes and bias texels included.
      write_cl_half_array(f, t->name, packed, t->image_w * t->image_h * 4);
      ws_free(this, packed);
    } else {
      ZLOG(ZEST_LOG_WARNING, "weight \"%s\" cannot be packed", t->name.c_str());
    }
    // A paired bias is already inside the packed weight, so it gets a one-zero placeholder entry
    // and is skipped by the loop.
    if (bias != nullptr) {
      const uint16_t zero = 0;
      write_cl_half_array(f, bias->name, &zero, 1);
      ++i;
    }
    if (b != nullptr) ws_free(this, b);
    ws_free(this, h);
  }
  ZLOG(ZEST_LOG_INFO, "DumpWeightBias to %s successfully!", path.c_str());
  std::fclose(f);
  return true;
}
