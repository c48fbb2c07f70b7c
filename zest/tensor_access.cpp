// Data access of the tensor: every accessor converts whatever storage holds
// the current values (`kind`) into its own storage and the requested layout,
// in place, and makes that storage current. When the values cannot be had
// (allocation, device read, layout move) it logs and returns NULL with kind
// and layout unchanged.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "format_trans.h"
#include "half.h"
#include "ocl_mgr.h"
#include "quant.h"
#include "vtensor.h"
#include "zest_log.h"
#include "zest_memp.h"

ZEST_LOG_SOURCE("zest/libzest");

namespace {

int round_up4(int c) { return (c + 3) / 4 * 4; }

// The storage that `kind` names (host_f32 falls back to the adoptable
// alt_f32). `known` is false for a value that names no storage at all.
const void* storage_of_kind(const _vtensor_* t, bool* known) {
  *known = true;
  switch (t->kind) {
    case KIND_HOST_F32:
      return t->host_f32 ? t->host_f32 : t->alt_f32;
    case KIND_HOST_U8:
      return t->host_u8;
    case KIND_HOST_U8_COPY:
      return t->host_q8;
    case KIND_HOST_F16:
      return t->host_f16;
    case KIND_HOST_I32:
      return t->host_i32;
    case KIND_CL_BUFFER_F32:
      return t->cl_f32;
    case KIND_CL_BUFFER_F16:
      return t->cl_f16;
    case KIND_CL_BUFFER_U8:
      return t->cl_u8;
    case KIND_CL_IMAGE_F16:
      return t->cl_image;
    default:
      *known = t->kind == 0;
      return nullptr;
  }
}

// Kind 0 has nothing to convert. Otherwise the storage that `kind` names
// must exist: an unknown kind or a missing storage is broken labelling, and
// converting from it would relabel stale or uninitialised bytes as values.
bool current_storage_ok(const _vtensor_* t) {
  if (t->kind == 0) return true;
  bool known = false;
  if (storage_of_kind(t, &known) != nullptr) return true;
  if (known) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": kind 0x%x without its storage", t->name.c_str(), t->kind);
  } else {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": unknown kind 0x%x", t->name.c_str(), t->kind);
  }
  return false;
}

// What every accessor checks first: a shape whose count fits, a layout code
// that exists, and the storage its kind names. The element count, or -1
// after an ERROR line.
int accessor_count(const _vtensor_* t, const char* accessor, int req) {
  const int cnt = t->checked_count();
  if (cnt < 0 || req < 0 || req > LAYOUT_CHWN) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": %s(%d) on shape %d x %d x %d x %d", t->name.c_str(), accessor, req,
              t->n, t->c, t->h, t->w);
    return -1;
  }
  return current_storage_ok(t) ? cnt : -1;
}

// (q - zero_point) in 32-bit two's complement, as a float.
inline float q_minus_zp(int32_t q, int32_t zp) {
  return static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(q) -
                                                 static_cast<uint32_t>(zp)));
}

// Rounds half away from zero and saturates to the int32 range; NaN gives 0.
inline int32_t round_to_i32(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  if (r >= 2147483648.0f) return INT32_MAX;
  if (r < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(r);
}

void i32_to_f32(const int32_t* src, float* dst, int count, float scale, int32_t zp) {
  for (int i = 0; i < count; ++i) dst[i] = q_minus_zp(src[i], zp) * scale;
}

void f32_to_i32(const float* src, int32_t* dst, int count, float scale, int32_t zp) {
  const float r = 1.0f / scale;
  const float z = static_cast<float>(zp);
  for (int i = 0; i < count; ++i) dst[i] = round_to_i32(std::fmaf(src[i], r, z));
}

void u8_to_f16_elementwise(const uint8_t* src, uint16_t* dst, int count, float scale,
                           int32_t zp) {
  for (int i = 0; i < count; ++i) dst[i] = float_to_half_one(q_minus_zp(src[i], zp) * scale);
}

void i32_to_f16(const int32_t* src, uint16_t* dst, int count, float scale, int32_t zp) {
  for (int i = 0; i < count; ++i) dst[i] = float_to_half_one(q_minus_zp(src[i], zp) * scale);
}

void u8_to_f16(const uint8_t* src, uint16_t* dst, int count, float scale, int32_t zp) {
  if (count <= 256) {
    u8_to_f16_elementwise(src, dst, count, scale, zp);
  } else {
    u8_to_f16_table(dst, src, zp, count, scale);
  }
}


}  // namespace

void u8_to_f16_table(uint16_t* dst, const uint8_t* src, int32_t zero_point, int count,
                     float scale) {
  if (dst == nullptr || src == nullptr || count < 1) return;
  uint16_t table[256];
  for (int v = 0; v < 256; ++v) table[v] = float_to_half_one(q_minus_zp(v, zero_point) * scale);
  for (int i = 0; i < count; ++i) dst[i] = table[src[i]];
}

// ---- Buffers -------------------------------------------------------------------------

namespace {

template <typename T>
T* alloc_elems(_vtensor_* t, int count) {
  // At least one element, so that an empty tensor still gets a valid pointer.
  const int64_t elems = count > 0 ? count : 1;
  const int64_t bytes = elems * static_cast<int64_t>(sizeof(T));
  if (bytes > INT32_MAX) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": %lld bytes is too large", t->name.c_str(),
              static_cast<long long>(bytes));
    return nullptr;
  }
  T* p = static_cast<T*>(ws_malloc_round32(t->owner, static_cast<int>(bytes)));
  if (p == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": allocation of %d bytes failed", t->name.c_str(),
              static_cast<int>(bytes));
  }
  return p;
}

// Makes `buf` a buffer the tensor may write: a caller's buffer is never
// written, so it is replaced by one of the tensor's own (its contents are
// about to be overwritten, so nothing is copied). `alias` is another field
// that must not share the buffer either (NULL when none).
template <typename T>
bool make_writable(_vtensor_* t, T*& buf, int32_t& external, int count, const void* alias) {
  if (buf != nullptr && !external && buf != alias) return true;
  T* own = alloc_elems<T>(t, count);
  if (own == nullptr) return false;
  buf = own;
  external = 0;
  return true;
}

template <typename T>
void free_elems(_vtensor_* t, T* p) {
  ws_free(t->owner, p);
}

// Brings the accessor's buffer from the tensor's layout to the requested one.
// External data are copied into a buffer of the tensor's own first.
template <typename T>
bool move_layout(_vtensor_* t, T*& buf, int32_t& external, int count, int to, bool keep, int a,
                 int b, int d) {
  if (keep || t->layout == 0 || t->layout == to) return true;
  T* target = buf;
  bool fresh = false;
  if (external) {
    target = alloc_elems<T>(t, count);
    if (target == nullptr) return false;
    std::memcpy(target, buf, static_cast<size_t>(count) * sizeof(T));
    fresh = true;
  }
  if (!format_trans<T>(t->layout, to, target, t->n, t->c, t->h, t->w, a, b, d)) {
    if (fresh) free_elems(t, target);
    return false;
  }
  if (fresh) {
    buf = target;
    external = 0;
  }
  return true;
}

}  // namespace

// ---- Reads from the device ----------------------------------------------------------------

namespace {

bool read_cl_buffer(_vtensor_* t, cl_mem buffer, void* dst, int bytes) {
  if (buffer == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": no OpenCL buffer to read", t->name.c_str());
    return false;
  }
  if (!vtensor_ocl().read_buffer(vtensor_ocl_mgr(t), buffer, dst, bytes)) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": reading its OpenCL buffer failed", t->name.c_str());
    return false;
  }
  return true;
}

// Reads the tensor's image as NHWC halves, `c` channels per pixel (the image
// holds them padded to a multiple of 4).
bool read_cl_image_f16(_vtensor_* t, uint16_t* dst, int count) {
  const int c4 = round_up4(t->c);
  const int64_t padded = static_cast<int64_t>(t->n) * t->h * t->w * c4;
  if (t->cl_image == nullptr || t->image_w < 1 || t->image_h < 1 ||
      static_cast<int64_t>(t->image_w) * t->image_h * 4 != padded) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": image %p of %d x %d texels does not hold %d x %d x %d x %d",
              t->name.c_str(), static_cast<void*>(t->cl_image), t->image_w, t->image_h, t->n,
              t->c, t->h, t->w);
    return false;
  }
  nnnOCLMgr_t* mgr = vtensor_ocl_mgr(t);
  if (c4 == t->c) {
    if (!vtensor_ocl().read_image(mgr, t->cl_image, dst, t->image_w, t->image_h)) {
      ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": reading its image failed", t->name.c_str());
      return false;
    }
    return true;
  }
  uint16_t* tmp = alloc_elems<uint16_t>(t, static_cast<int>(padded));
  if (tmp == nullptr) return false;
  const bool ok = vtensor_ocl().read_image(mgr, t->cl_image, tmp, t->image_w, t->image_h);
  if (ok) {
    const int rows = count / (t->c > 0 ? t->c : 1);
    copy_half_2d(dst, tmp, rows, t->c, t->c, c4);
  } else {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": reading its image failed", t->name.c_str());
  }
  free_elems(t, tmp);
  return ok;
}

}  // namespace

// ---- Accessors -------------------------------------------------------------------------------

float* _vtensor_::f32_data(int req, bool keep) {
  const int cnt = accessor_count(this, "f32_data", req);
  if (cnt < 0) return nullptr;
  // Sources the table does not list come through the storage that can be read.
  if (kind == KIND_CL_BUFFER_U8 && u8_data(layout, true) == nullptr) return nullptr;

  if (host_f32 == nullptr && alt_f32 != nullptr) host_f32 = alt_f32;
  if (host_f32 == nullptr) {
    host_f32 = alloc_elems<float>(this, cnt);
    if (host_f32 == nullptr) return nullptr;
    f32_external = 0;
  }
  const bool converts = kind != 0 && kind != KIND_HOST_F32;
  if (converts && !make_writable(this, host_f32, f32_external, cnt, nullptr)) return nullptr;

  switch (kind) {
    case KIND_CL_BUFFER_F32:
      if (!read_cl_buffer(this, cl_f32, host_f32, cnt * 4)) return nullptr;
      break;
    case KIND_CL_BUFFER_F16:
    case KIND_CL_IMAGE_F16: {
      if (host_f16 == nullptr || f16_external) {
        uint16_t* own = alloc_elems<uint16_t>(this, cnt);
        if (own == nullptr) return nullptr;
        host_f16 = own;
        f16_external = 0;
      }
      const bool ok = kind == KIND_CL_BUFFER_F16 ? read_cl_buffer(this, cl_f16, host_f16, cnt * 2)
                                                 : read_cl_image_f16(this, host_f16, cnt);
      if (!ok) return nullptr;
      half_to_float(host_f32, host_f16, cnt);
      break;
    }
    case KIND_HOST_U8:
    case KIND_HOST_U8_COPY: {
      const uint8_t* src = kind == KIND_HOST_U8 ? host_u8 : host_q8;
      dequantize_u8_to_f32(src, scale, zero_point, host_f32, cnt);
      break;
    }
    case KIND_HOST_F16:
      half_to_float(host_f32, host_f16, cnt);
      break;
    case KIND_HOST_I32:
      i32_to_f32(host_i32, host_f32, cnt, scale, zero_point);
      break;
    default:
      break;
  }
  if (!move_layout(this, host_f32, f32_external, cnt, req, keep, ref_c, ref_h, ref_w)) {
    return nullptr;
  }
  layout = req;
  kind = KIND_HOST_F32;
  return host_f32;
}

uint8_t* _vtensor_::u8_data(int req, bool keep) {
  const int cnt = accessor_count(this, "u8_data", req);
  if (cnt < 0) return nullptr;
  // Unlisted sources go through float, then quantise.
  if (kind != 0 && kind != KIND_HOST_F32 && kind != KIND_HOST_U8 && kind != KIND_HOST_U8_COPY &&
      kind != KIND_CL_BUFFER_U8 && f32_data(layout, true) == nullptr) {
    return nullptr;
  }

  if (host_u8 == nullptr && host_q8 != nullptr) {
    // The adopted working copy keeps its owner's flag.
    host_u8 = host_q8;
    u8_external = q8_external;
  }
  if (host_u8 == nullptr) {
    host_u8 = alloc_elems<uint8_t>(this, cnt);
    if (host_u8 == nullptr) return nullptr;
    u8_external = 0;
  }
  const bool writes = kind == KIND_CL_BUFFER_U8 || kind == KIND_HOST_F32 ||
                      (kind == KIND_HOST_U8_COPY && host_u8 != host_q8);
  if (writes && !make_writable(this, host_u8, u8_external, cnt, nullptr)) {
    return nullptr;
  }

  switch (kind) {
    case KIND_CL_BUFFER_U8:
      if (!read_cl_buffer(this, cl_u8, host_u8, cnt)) return nullptr;
      break;
    case KIND_HOST_U8_COPY:
      if (host_q8 != host_u8) std::memcpy(host_u8, host_q8, static_cast<size_t>(cnt));
      break;
    case KIND_HOST_F32:
      quantize_f32_to_u8(host_f32, scale, zero_point, host_u8, cnt);
      break;
    default:
      break;
  }
  if (!move_layout(this, host_u8, u8_external, cnt, req, keep, 1, 1, 1)) return nullptr;
  layout = req;
  kind = KIND_HOST_U8;
  return host_u8;
}

uint8_t* _vtensor_::q8_data(int req, bool keep) {
  const int cnt = accessor_count(this, "q8_data", req);
  if (cnt < 0) return nullptr;
  if (kind == KIND_CL_BUFFER_U8) {
    if (u8_data(layout, true) == nullptr) return nullptr;
  } else if (kind != 0 && kind != KIND_HOST_F32 && kind != KIND_HOST_U8 &&
             kind != KIND_HOST_U8_COPY) {
    if (f32_data(layout, true) == nullptr) return nullptr;
  }

  if (host_q8 == nullptr) {
    host_q8 = alloc_elems<uint8_t>(this, cnt);
    if (host_q8 == nullptr) return nullptr;
    q8_external = 0;
  }
  const bool writes = kind == KIND_HOST_F32 || (kind == KIND_HOST_U8 && host_u8 != host_q8);
  if (writes && !make_writable(this, host_q8, q8_external, cnt, nullptr)) {
    return nullptr;
  }

  switch (kind) {
    case KIND_HOST_F32:
      quantize_f32_to_u8(host_f32, scale, zero_point, host_q8, cnt);
      break;
    case KIND_HOST_U8:
      if (host_u8 != host_q8) std::memcpy(host_q8, host_u8, static_cast<size_t>(cnt));
      break;
    default:
      break;
  }
  if (!move_layout(this, host_q8, q8_external, cnt, req, keep, 1, 1, 1)) return nullptr;
  layout = req;
  kind = KIND_HOST_U8_COPY;
  return host_q8;
}

uint16_t* _vtensor_::f16_data(int req, bool keep) {
  const int cnt = accessor_count(this, "f16_data", req);
  if (cnt < 0) return nullptr;
  if (kind == KIND_CL_BUFFER_U8) {
    if (u8_data(layout, true) == nullptr) return nullptr;
  } else if (kind == KIND_CL_BUFFER_F32) {
    if (f32_data(layout, true) == nullptr) return nullptr;
  }

  if (host_f16 == nullptr) {
    host_f16 = alloc_elems<uint16_t>(this, cnt);
    if (host_f16 == nullptr) return nullptr;
    f16_external = 0;
  }
  const bool converts = kind != 0 && kind != KIND_HOST_F16;
  if (converts && !make_writable(this, host_f16, f16_external, cnt, nullptr)) return nullptr;

  switch (kind) {
    case KIND_HOST_F32:
      float_to_half(host_f16, host_f32, cnt);
      break;
    case KIND_HOST_U8:
    case KIND_HOST_U8_COPY: {
      const uint8_t* src = kind == KIND_HOST_U8 ? host_u8 : host_q8;
      u8_to_f16(src, host_f16, cnt, scale, zero_point);
      break;
    }
    case KIND_HOST_I32:
      i32_to_f16(host_i32, host_f16, cnt, scale, zero_point);
      break;
    case KIND_CL_BUFFER_F16:
      if (!read_cl_buffer(this, cl_f16, host_f16, cnt * 2)) return nullptr;
      break;
    case KIND_CL_IMAGE_F16:
      if (!read_cl_image_f16(this, host_f16, cnt)) return nullptr;
      break;
    default:
      break;
  }
  if (!move_layout(this, host_f16, f16_external, cnt, req, keep, ref_c, ref_h, ref_w)) {
    return nullptr;
  }
  layout = req;
  kind = KIND_HOST_F16;
  return host_f16;
}

int32_t* _vtensor_::i32_data(int req, bool keep) {
  const int cnt = accessor_count(this, "i32_data", req);
  if (cnt < 0) return nullptr;
  // Widened bytes or float values, already in the requested layout.
  const uint8_t* bytes = nullptr;
  const float* floats = nullptr;
  switch (kind) {
    case KIND_HOST_U8:
    case KIND_HOST_U8_COPY:
    case KIND_CL_BUFFER_U8:
      bytes = u8_data(req, keep);
      if (bytes == nullptr) return nullptr;
      break;
    case KIND_HOST_F16:
    case KIND_CL_BUFFER_F32:
    case KIND_CL_BUFFER_F16:
    case KIND_CL_IMAGE_F16:
      floats = f32_data(req, false);
      if (floats == nullptr) return nullptr;
      break;
    case KIND_HOST_F32:
      floats = host_f32 ? host_f32 : alt_f32;
      break;
    default:
      break;
  }

  if (host_i32 == nullptr) {
    host_i32 = alloc_elems<int32_t>(this, cnt);
    if (host_i32 == nullptr) return nullptr;
    i32_external = 0;
  }
  if ((bytes || floats) && !make_writable(this, host_i32, i32_external, cnt, nullptr)) {
    return nullptr;
  }
  if (bytes) {
    for (int i = 0; i < cnt; ++i) host_i32[i] = bytes[i];
  } else if (floats) {
    f32_to_i32(floats, host_i32, cnt, scale, zero_point);
  }
  if (!move_layout(this, host_i32, i32_external, cnt, req, keep, ref_c, ref_h, ref_w)) {
    return nullptr;
  }
  layout = req;
  kind = KIND_HOST_I32;
  return host_i32;
}

float* _vtensor_::f32_data_nchw() { return f32_data(LAYOUT_NCHW, false); }

// ---- Quantisation helpers ----------------------------------------------------------------------

namespace {
int clamp_count(const _vtensor_* t, int count) {
  const int cnt = t->checked_count();
  if (count < 1 || cnt < 1) return 0;
  return count < cnt ? count : cnt;
}
}  // namespace

void _vtensor_::dequant_u8(float* dst, int cnt) {
  // The uint8 storage that kind names holds the values; the other may be
  // stale. Without a uint8 kind the working copy goes first.
  const uint8_t* src = host_q8 ? host_q8 : host_u8;
  if (kind == KIND_HOST_U8) src = host_u8;
  if (kind == KIND_HOST_U8_COPY) src = host_q8;
  cnt = clamp_count(this, cnt);
  if (dst == nullptr || src == nullptr || cnt == 0) return;
  dequantize_u8_to_f32(src, scale, zero_point, dst, cnt);
}

void _vtensor_::quant_u8(uint8_t* dst, int cnt) {
  cnt = clamp_count(this, cnt);
  if (dst == nullptr || host_f32 == nullptr || cnt == 0) return;
  quantize_f32_to_u8(host_f32, scale, zero_point, dst, cnt);
}

void _vtensor_::dequant_i32(const int32_t* src, float* dst, int cnt) {
  if (src == nullptr || dst == nullptr || cnt < 1) return;
  i32_to_f32(src, dst, cnt, scale, zero_point);
}

void _vtensor_::quant_i32(int32_t* dst, int cnt) {
  cnt = clamp_count(this, cnt);
  if (dst == nullptr || host_f32 == nullptr || cnt == 0) return;
  f32_to_i32(host_f32, dst, cnt, scale, zero_point);
}

// ---- Checksum and extremes ---------------------------------------------------------------------

double _vtensor_::checksum() {
  const float* data = f32_data(LAYOUT_NHWC, false);
  if (data == nullptr) return 0.0;
  const int cnt = count();
  double sum = 0.0;
  for (int i = 0; i < cnt; ++i) sum += static_cast<double>(data[i]);
  return sum;
}

namespace {
template <bool kMax>
double extreme(_vtensor_* t) {
  const int32_t old_kind = t->kind;
  const int32_t old_layout = t->layout;
  double best = kMax ? -1.7976931348623157e308 : 1.7976931348623157e308;
  const float* data = t->f32_data(LAYOUT_NCHW, false);
  if (data == nullptr) return best;
  const int cnt = t->count();
  for (int i = 0; i < cnt; ++i) {
    const double v = data[i];
    if (kMax ? v > best : v < best) best = v;
  }
  // The original storage was not touched: it is current again, in its layout.
  if (old_kind != KIND_HOST_F32) {
    t->kind = old_kind;
    t->layout = old_layout;
  }
  return best;
}
}  // namespace

double _vtensor_::max_value() { return extreme<true>(this); }
double _vtensor_::min_value() { return extreme<false>(this); }

// ---- Deep copies -----------------------------------------------------------------------------------

namespace {

template <typename T>
bool copy_host(_vtensor_* dst, T*& dbuf, int32_t& dext, const T* src, int count,
               const void* alias) {
  if (src == nullptr) return true;
  if (!make_writable(dst, dbuf, dext, count, alias)) return false;
  std::memcpy(dbuf, src, static_cast<size_t>(count) * sizeof(T));
  return true;
}

// Gives back a device buffer the destination is about to lose.
void drop_cl_buffer(_vtensor_* t, cl_mem& buf) {
  if (buf) vtensor_ocl().release_mem(vtensor_ocl_mgr(t), buf);
  buf = nullptr;
}

// The new buffer has the size the GPU backend gives such buffers (whole
// groups of 4 values); the copy moves the tensor's `bytes`.
bool copy_cl_buffer(const _vtensor_* src, cl_mem sbuf, _vtensor_* dst, cl_mem& dbuf, int size,
                    int bytes) {
  if (sbuf == nullptr) return true;
  drop_cl_buffer(dst, dbuf);
  const vtensor_ocl_ops& ocl = vtensor_ocl();
  nnnOCLMgr_t* mgr = vtensor_ocl_mgr(dst);
  dbuf = ocl.create_buffer(mgr, size, CL_MEM_READ_WRITE);
  if (dbuf == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": no OpenCL buffer of %d bytes for the copy", src->name.c_str(), bytes);
    return false;
  }
  if (!ocl.copy_buffer(mgr, bytes, sbuf, dbuf, 0)) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": copying its OpenCL buffer failed", src->name.c_str());
    return false;
  }
  return true;
}

bool copy_cl_image(const _vtensor_* src, _vtensor_* dst) {
  // An image handed back to the pool may already serve another tensor.
  if (src->cl_image == nullptr || src->image_recycled) return true;
  const vtensor_ocl_ops& ocl = vtensor_ocl();
  nnnOCLMgr_t* mgr = vtensor_ocl_mgr(dst);
  if (dst->cl_image && !dst->image_recycled) {
    if (dst->image_w >= 1 && dst->image_h >= 1) {
      ocl.recycle_image(mgr, dst->cl_image, dst->image_w, dst->image_h);
    } else {
      ocl.release_mem(mgr, dst->cl_image);
    }
  }
  dst->cl_image = nullptr;
  dst->image_recycled = 0;
  dst->image_w = 0;
  dst->image_h = 0;
  // The image keeps its recorded size (weights are packed to other sizes).
  int width = src->image_w, height = src->image_h;
  if (width < 1 || height < 1) {
    width = (src->c + 3) / 4 * src->w;
    height = src->h;
  }
  cl_mem image = ocl.create_image(mgr, width, height, CL_MEM_READ_WRITE, nullptr, true);
  if (image == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": no image of %d x %d for the copy", src->name.c_str(), width, height);
    return false;
  }
  dst->cl_image = image;
  dst->image_w = width;
  dst->image_h = height;
  if (!ocl.copy_image(mgr, width, height, src->cl_image, image, 0)) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": copying its image failed", src->name.c_str());
    return false;
  }
  return true;
}

// Copies every storage `src` has into the same storage of `dst` (same shape),
// each into a buffer of dst's own; then dst takes src's kind and layout.
int32_t copy_storages(const _vtensor_* src, _vtensor_* dst) {
  const int cnt = src->checked_count();
  if (cnt < 0) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": cannot copy shape %d x %d x %d x %d", src->name.c_str(), src->n,
              src->c, src->h, src->w);
    return ERR_CORE_PARAM;
  }
  const float* f32 = src->host_f32 ? src->host_f32 : src->alt_f32;
  bool host_ok = copy_host(dst, dst->host_f32, dst->f32_external, f32, cnt, dst->alt_f32) &&
                 copy_host(dst, dst->host_f16, dst->f16_external, src->host_f16, cnt, nullptr) &&
                 copy_host(dst, dst->host_i32, dst->i32_external, src->host_i32, cnt, nullptr) &&
                 copy_host(dst, dst->host_q8, dst->q8_external, src->host_q8, cnt, nullptr) &&
                 copy_host(dst, dst->host_u8, dst->u8_external, src->host_u8, cnt, dst->host_q8);
  if (!host_ok) return ERR_CL_MALLOC;
  const int64_t quads = (static_cast<int64_t>(cnt) + 3) / 4;
  if (quads * 16 > INT32_MAX) return ERR_CL_MALLOC;
  const int f32_size = static_cast<int>(quads * 16), f16_size = static_cast<int>(quads * 8);
  if (!copy_cl_buffer(src, src->cl_f32, dst, dst->cl_f32, f32_size, cnt * 4) ||
      !copy_cl_buffer(src, src->cl_f16, dst, dst->cl_f16, f16_size, cnt * 2) ||
      !copy_cl_buffer(src, src->cl_u8, dst, dst->cl_u8, cnt, cnt) || !copy_cl_image(src, dst)) {
    return ERR_CL_MALLOC;
  }
  dst->kind = src->kind;
  dst->layout = src->layout;
  return 0;
}

void copy_quant(const _vtensor_* src, _vtensor_* dst) {
  dst->set_quant(src->min, src->max, src->scale, src->zero_point);
  dst->set_next_quant(src->next_min, src->next_max, src->next_scale, src->next_zero_point);
}

}  // namespace

int32_t _vtensor_::copy_clone(_vtensor_* t2) {
  if (t2 == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "copy_clone: destination is NULL");
    return ERR_CORE_NULL_ARG;
  }
  if (t2 == this) return 0;
  if (t2->n != n) {
    ZLOG(ZEST_LOG_ERROR, "t2->n = %d, n = %d", t2->n, n);
    return ERR_CORE_PARAM;
  }
  if (t2->c != c) {
    ZLOG(ZEST_LOG_ERROR, "t2->c = %d, c = %d", t2->c, c);
    return ERR_CORE_PARAM;
  }
  if (t2->h != h) {
    ZLOG(ZEST_LOG_ERROR, "t2->h = %d, h = %d", t2->h, h);
    return ERR_CORE_PARAM;
  }
  if (t2->w != w) {
    ZLOG(ZEST_LOG_ERROR, "t2->w = %d, w = %d", t2->w, w);
    return ERR_CORE_PARAM;
  }
  const int32_t rc = copy_storages(this, t2);
  if (rc != 0) return rc;
  copy_quant(this, t2);
  return 0;
}

_vtensor_* _vtensor_::clone() {
  _vtensor_* t = new (std::nothrow) _vtensor_(owner, n, c, h, w);
  if (t == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\": no memory for a clone", name.c_str());
    return nullptr;
  }
  if (copy_clone(t) != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

int32_t _vtensor_::copy_to(_vtensor_* dst) {
  if (dst == nullptr) {
    ZLOG(ZEST_LOG_ERROR, "copy_to: destination is NULL");
    return ERR_CORE_NULL_ARG;
  }
  if (dst == this) return 0;
  if (dst->n != n || dst->c != c || dst->h != h || dst->w != w) {
    // Buffers of the old shape, its own or bound, must not survive the reshape.
    dst->detach_storage();
    dst->n = n;
    dst->c = c;
    dst->h = h;
    dst->w = w;
  }
  const int32_t rc = copy_storages(this, dst);
  if (rc != 0) return rc;
  if (kind == KIND_HOST_U8 || kind == KIND_HOST_U8_COPY) copy_quant(this, dst);
  return 0;
}
