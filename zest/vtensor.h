// The engine's tensor record: shape, the storages holding its values, which of
// them is current, quantisation, and the fused-activation hand-shake fields.
#pragma once

#include <CL/cl.h>

#include <cstdint>
#include <string>

struct _workspace_;
class nnnOCLMgr_t;

// Storage holding the current values: class in the upper 16 bits (1 host,
// 2 OpenCL, 4 quantised working copy), storage within the class below.
constexpr int32_t KIND_HOST_F32 = 0x10001;
constexpr int32_t KIND_HOST_U8 = 0x10002;
constexpr int32_t KIND_HOST_F16 = 0x10003;
constexpr int32_t KIND_HOST_I32 = 0x10004;
constexpr int32_t KIND_CL_BUFFER_F32 = 0x20001;
constexpr int32_t KIND_CL_BUFFER_F16 = 0x20002;
constexpr int32_t KIND_CL_IMAGE_F16 = 0x20003;
constexpr int32_t KIND_CL_BUFFER_U8 = 0x20004;
constexpr int32_t KIND_HOST_U8_COPY = 0x40001;

// Layout codes; 0 means none (the next accessor adopts the requested one).
constexpr int32_t LAYOUT_NCHW = 1;
constexpr int32_t LAYOUT_NHWC = 2;
constexpr int32_t LAYOUT_INDEX_NCHW = 3;
constexpr int32_t LAYOUT_INDEX_NHWC = 4;
constexpr int32_t LAYOUT_HWCN = 5;
constexpr int32_t LAYOUT_CHWN = 6;

struct _vtensor_ {
  int32_t n = 0, c = 0, h = 0, w = 0;
  // Shape of the tensor an index tensor points into.
  int32_t ref_n = 0, ref_c = 0, ref_h = 0, ref_w = 0;
  std::string name;
  _workspace_* owner = nullptr;
  int32_t kind = 0;
  int32_t layout = 0;
  float* host_f32 = nullptr;
  uint16_t* host_f16 = nullptr;
  int32_t f32_external = 0;
  int32_t f16_external = 0;
  uint8_t* host_u8 = nullptr;
  int32_t u8_external = 0;
  int32_t weights_nonzero = 0;
  int32_t* host_i32 = nullptr;
  int32_t i32_external = 0;
  cl_mem cl_f32 = nullptr;
  cl_mem cl_f16 = nullptr;
  cl_mem cl_u8 = nullptr;
  cl_mem cl_image = nullptr;
  int32_t image_recycled = 0;
  _vtensor_* fused_output = nullptr;  // borrowed
  _vtensor_* fused_addend = nullptr;  // borrowed
  float act_max = 0.0f;
  int32_t fuse_state = -1;
  int32_t producer_index = 0;
  int32_t act_fused = 0;
  cl_mem fused_bn_var = nullptr;   // borrowed
  cl_mem fused_bn_mean = nullptr;  // borrowed
  cl_mem fused_scale_w = nullptr;  // borrowed
  cl_mem fused_scale_b = nullptr;  // borrowed
  int32_t image_w = 0;
  int32_t image_h = 0;
  uint8_t* host_q8 = nullptr;
  int32_t q8_external = 0;
  float* alt_f32 = nullptr;  // never freed by the tensor
  float min = 0.0f;
  float max = 0.0f;
  float scale = 0.0f;
  int32_t zero_point = 0;
  float next_min = 0.0f;
  float next_max = 0.0f;
  float next_scale = 0.0f;
  int32_t next_zero_point = 0;
  float* aux_f32 = nullptr;  // from malloc, freed with free

  explicit _vtensor_(_workspace_* owner);
  _vtensor_(_workspace_* owner, int n, int c, int h, int w);
  // Bindings of caller-owned data; the name is copied when not NULL.
  _vtensor_(_workspace_* owner, float* data, const char* name);
  _vtensor_(_workspace_* owner, uint8_t* data, const char* name);
  _vtensor_(_workspace_* owner, int32_t* data, const char* name);
  _vtensor_(_workspace_* owner, uint16_t* data, const char* name);
  ~_vtensor_();

  // A copy never shares storage: it takes the metadata only (shape, name,
  // owner, quantisation, hand-shake state) and starts with no buffers, kind 0
  // and layout 0. Deep copies are clone/copy_to. A move hands storage over.
  _vtensor_(const _vtensor_& other);
  _vtensor_& operator=(const _vtensor_& other);
  _vtensor_(_vtensor_&& other) noexcept;
  _vtensor_& operator=(_vtensor_&& other) noexcept;

  // Back to the state of the owner-only constructor; name and owner stay.
  void reset();
  // Gives back the owned host storage and the image; the tensor stays usable.
  void release();

  void bind_u8(uint8_t* data, int n, int c, int h, int w);
  void bind_u8_nchw(uint8_t* data, int n, int c, int h, int w);
  void bind_f32(float* data, int n, int c, int h, int w);
  void bind_f32_nchw(float* data, int n, int c, int h, int w);

  void set_quant(float min, float max, float scale, int32_t zero_point);
  void set_next_quant(float min, float max, float scale, int32_t zero_point);
  void copy_quant_to_next(const _vtensor_* other);
  void apply_next_quant();

  // Shape arithmetic is 32-bit and wraps (unsigned) rather than being
  // undefined on an absurd shape.
  int plane() const { return s32(u32(h) * u32(w)); }
  int count() const { return s32(u32(n) * u32(c) * u32(h) * u32(w)); }
  // Element count, or -1 when a dimension is negative or the count does not
  // fit the 32-bit counts the kernels take.
  int checked_count() const;
  int offset_nchw(int i) const { return s32(u32(c) * u32(h) * u32(w) * u32(i)); }
  int offset_nchw(int i, int j) const { return s32((u32(i) * u32(c) + u32(j)) * u32(h) * u32(w)); }
  int offset_nchw(int i, int j, int k) const {
    return s32(((u32(i) * u32(c) + u32(j)) * u32(h) + u32(k)) * u32(w));
  }
  int offset_nchw(int i, int j, int k, int l) const {
    return s32(((u32(i) * u32(c) + u32(j)) * u32(h) + u32(k)) * u32(w) + u32(l));
  }
  int offset_nhwc(int i) const { return s32(u32(c) * u32(h) * u32(w) * u32(i)); }
  int offset_nhwc(int i, int k) const { return s32((u32(i) * u32(h) + u32(k)) * u32(w) * u32(c)); }
  int offset_nhwc(int i, int k, int l) const {
    return s32(((u32(i) * u32(h) + u32(k)) * u32(w) + u32(l)) * u32(c));
  }
  int offset_nhwc(int i, int k, int l, int j) const {
    return s32(((u32(i) * u32(h) + u32(k)) * u32(w) + u32(l)) * u32(c) + u32(j));
  }

  // Unsupported tensor form: logs and returns NULL.
  void* acl_cl_tensor();

  // ---- Data access (tensor_access.cpp) -----------------------------------
  // Each returns the storage of its type holding the current values in
  // `layout` (keep = true only relabels, for outputs about to be
  // overwritten), or NULL after an ERROR line when the values cannot be had;
  // kind and layout are then unchanged.
  float* f32_data(int layout, bool keep);
  uint8_t* u8_data(int layout, bool keep);
  uint8_t* q8_data(int layout, bool keep);
  uint16_t* f16_data(int layout, bool keep);
  int32_t* i32_data(int layout, bool keep);
  float* f32_data_nchw();

  void dequant_u8(float* dst, int count);
  void quant_u8(uint8_t* dst, int count);
  void dequant_i32(const int32_t* src, float* dst, int count);
  void quant_i32(int32_t* dst, int count);

  double checksum();
  double max_value();
  double min_value();

  // Deep copies. copy_clone needs a destination of the same shape; copy_to
  // reshapes the destination. Both return 0 or a negative error code.
  int32_t copy_clone(_vtensor_* t2);
  _vtensor_* clone();
  int32_t copy_to(_vtensor_* dst);

 private:
  static uint32_t u32(int v) { return static_cast<uint32_t>(v); }
  static int s32(uint32_t v) { return static_cast<int>(v); }
  // Frees every storage the tensor owns, OpenCL buffers included.
  void drop_storage();
  // drop_storage, then forgets every storage field, bound ones included
  // (kind and layout 0): for a tensor about to take another shape.
  void detach_storage();
};

// dst[i] = half of (src[i] - zero_point) * scale through a 256-entry table.
void u8_to_f16_table(uint16_t* dst, const uint8_t* src, int32_t zero_point, int count,
                     float scale);

// How the tensor code reaches the OpenCL manager. Tests install a fake that
// stands in for the device; the default calls the owner's manager.
struct vtensor_ocl_ops {
  cl_int (*release_mem)(nnnOCLMgr_t* mgr, cl_mem obj);
  void (*recycle_image)(nnnOCLMgr_t* mgr, cl_mem image, int width, int height);
  bool (*read_buffer)(nnnOCLMgr_t* mgr, cl_mem buffer, void* dst, int size);
  bool (*read_image)(nnnOCLMgr_t* mgr, cl_mem image, void* dst, int width, int height);
  cl_mem (*create_buffer)(nnnOCLMgr_t* mgr, int size, cl_mem_flags flags);
  bool (*copy_buffer)(nnnOCLMgr_t* mgr, int size, cl_mem src, cl_mem dst, size_t offset);
  cl_mem (*create_image)(nnnOCLMgr_t* mgr, int width, int height, cl_mem_flags flags,
                         void* host, bool reuse);
  bool (*copy_image)(nnnOCLMgr_t* mgr, int width, int height, cl_mem src, cl_mem dst,
                     size_t offset);
  // Waits for the queue: host areas may be read by writes still queued.
  bool (*finish)(nnnOCLMgr_t* mgr);
};

// NULL restores the manager calls. Returns the previous table.
const vtensor_ocl_ops* vtensor_set_ocl_ops(const vtensor_ocl_ops* ops);
// The table in use, and the manager of a tensor's owner (NULL when none).
const vtensor_ocl_ops& vtensor_ocl();
nnnOCLMgr_t* vtensor_ocl_mgr(const _vtensor_* t);
