// The tensor record: construction, ownership, release and the quantisation
// setters. Data access and conversions live in tensor_access.cpp.
#include "vtensor.h"

#include <cstdlib>
#include <utility>

#include "ocl_mgr.h"
#include "workspace.h"
#include "zest_log.h"
#include "zest_memp.h"

ZEST_LOG_SOURCE("zest/libzest");

// ---- OpenCL seam ------------------------------------------------------------------

namespace {

// Each wrapper forwards to the manager, but with a NULL manager returns a failure value
// (CL_INVALID_CONTEXT, false or NULL) or does nothing, so a tensor with no owner or runtime never
// reaches a null manager.
cl_int mgr_release_mem(nnnOCLMgr_t* mgr, cl_mem obj) {
  return mgr ? mgr->ReleaseMemObject(obj) : CL_INVALID_CONTEXT;
}
void mgr_recycle_image(nnnOCLMgr_t* mgr, cl_mem image, int width, int height) {
  if (mgr) mgr->RecycleImage(image, width, height);
}
bool mgr_read_buffer(nnnOCLMgr_t* mgr, cl_mem buffer, void* dst, int size) {
  return mgr && mgr->ReadBuffer(buffer, dst, size);
}
bool mgr_read_image(nnnOCLMgr_t* mgr, cl_mem image, void* dst, int width, int height) {
  return mgr && mgr->ReadImage(image, dst, width, height);
}
cl_mem mgr_create_buffer(nnnOCLMgr_t* mgr, int size, cl_mem_flags flags) {
  return mgr ? mgr->CreateBuffer(size, flags) : nullptr;
}
bool mgr_copy_buffer(nnnOCLMgr_t* mgr, int size, cl_mem src, cl_mem dst, size_t offset) {
  return mgr && mgr->CopyBuffer(size, src, dst, offset);
}
cl_mem mgr_create_image(nnnOCLMgr_t* mgr, int width, int height, cl_mem_flags flags, void* host,
                        bool reuse) {
  return mgr ? mgr->CreateImage(width, height, flags, host, reuse) : nullptr;
}
bool mgr_copy_image(nnnOCLMgr_t* mgr, int width, int height, cl_mem src, cl_mem dst,
                    size_t offset) {
  return mgr && mgr->CopyImage(width, height, src, dst, offset);
}

bool mgr_finish(nnnOCLMgr_t* mgr) { return mgr && mgr->Finish(); }

// Aggregate initialisation is positional: this order must stay the order of the members declared
// in vtensor_ocl_ops.
const vtensor_ocl_ops kManagerOps = {
    mgr_release_mem,   mgr_recycle_image, mgr_read_buffer, mgr_read_image, mgr_create_buffer,
    mgr_copy_buffer,   mgr_create_image,  mgr_copy_image,  mgr_finish,
};

// Read by every vtensor_ocl call; it is never NULL, because the setter maps NULL back to
// kManagerOps.
const vtensor_ocl_ops* g_ocl_ops = &kManagerOps;

}  // namespace

// The returned table lets a caller put back whatever was installed before, and NULL restores the
// manager calls.
const vtensor_ocl_ops* vtensor_set_ocl_ops(const vtensor_ocl_ops* ops) {
  const vtensor_ocl_ops* previous = g_ocl_ops;
  g_ocl_ops = ops ? ops : &kManagerOps;
  return previous;
}

const vtensor_ocl_ops& vtensor_ocl() { return *g_ocl_ops; }

// A missing link anywhere in tensor, owner, runtime gives NULL, which the wrappers above turn into
// a failure result.
nnnOCLMgr_t* vtensor_ocl_mgr(const _vtensor_* t) {
  if (t == nullptr || t->owner == nullptr || t->owner->runtime == nullptr) return nullptr;
  return t->owner->runtime->ocl_mgr;
}

// ---- Construction -------------------------------------------------------------------

_vtensor_::_vtensor_(_workspace_* owner_ws) : owner(owner_ws) {}

_vtensor_::_vtensor_(_workspace_* owner_ws, int n_, int c_, int h_, int w_)
    : n(n_), c(c_), h(h_), w(w_), owner(owner_ws) {}

_vtensor_::_vtensor_(_workspace_* owner_ws, float* data, const char* name_)
    : owner(owner_ws), kind(KIND_HOST_F32), layout(LAYOUT_NCHW), host_f32(data),
      f32_external(1) {
  if (name_) name = name_;
}

_vtensor_::_vtensor_(_workspace_* owner_ws, uint8_t* data, const char* name_)
    : owner(owner_ws), kind(KIND_HOST_U8), layout(LAYOUT_NCHW), host_u8(data), u8_external(1) {
  if (name_) name = name_;
}

_vtensor_::_vtensor_(_workspace_* owner_ws, int32_t* data, const char* name_)
    : owner(owner_ws), kind(KIND_HOST_I32), layout(LAYOUT_NCHW), host_i32(data),
      i32_external(1) {
  if (name_) name = name_;
}

// Unlike the other three bindings, half-float data is labelled NHWC.
_vtensor_::_vtensor_(_workspace_* owner_ws, uint16_t* data, const char* name_)
    : owner(owner_ws), kind(KIND_HOST_F16), layout(LAYOUT_NHWC), host_f16(data),
      f16_external(1) {
  if (name_) name = name_;
}

// drop_storage frees the owned host areas, the image and the OpenCL buffers; bound data is left to
// its caller.
_vtensor_::~_vtensor_() { drop_storage(); }

namespace {

// The record's fields but the name, in two lists that together name each
// field once; f is called with that field of every tensor given.
//
// Storage fields: who holds them owns (or borrows) the data, so they never
// travel with a copy.
template <typename F, typename... T>
void storage_fields(F&& f, T&... t) {
  // Each line expands over the tensors given: with one tensor f(t.kind), with two f(d.kind,
  // s.kind), which is how one list serves both clearing and copying.
  f(t.kind...);
  f(t.layout...);
  f(t.host_f32...);
  f(t.host_f16...);
  f(t.f32_external...);
  f(t.f16_external...);
  f(t.host_u8...);
  f(t.u8_external...);
  f(t.host_i32...);
  f(t.i32_external...);
  f(t.cl_f32...);
  f(t.cl_f16...);
  f(t.cl_u8...);
  f(t.cl_image...);
  f(t.image_recycled...);
  f(t.image_w...);
  f(t.image_h...);
  f(t.host_q8...);
  f(t.q8_external...);
  f(t.alt_f32...);
  f(t.aux_f32...);
}

// Shape, owner, hand-shake and quantisation: what a copy takes.
template <typename F, typename... T>
void metadata_fields(F&& f, T&... t) {
  f(t.n...);
  f(t.c...);
  f(t.h...);
  f(t.w...);
  f(t.ref_n...);
  f(t.ref_c...);
  f(t.ref_h...);
  f(t.ref_w...);
  f(t.owner...);
  f(t.weights_nonzero...);
  f(t.fused_output...);
  f(t.fused_addend...);
  f(t.act_max...);
  f(t.fuse_state...);
  f(t.producer_index...);
  f(t.act_fused...);
  f(t.fused_bn_var...);
  f(t.fused_bn_mean...);
  f(t.fused_scale_w...);
  f(t.fused_scale_b...);
  f(t.min...);
  f(t.max...);
  f(t.scale...);
  f(t.zero_point...);
  f(t.next_min...);
  f(t.next_max...);
  f(t.next_scale...);
  f(t.next_zero_point...);
}

// Sets every pointer to NULL and every flag, kind and layout to 0 but frees nothing, so the
// storage must already be dropped or handed over.
void clear_storage_fields(_vtensor_& t) {
  storage_fields([](auto& field) { field = {}; }, t);
}

// Every field but the name.
void copy_plain_fields(_vtensor_& d, const _vtensor_& s) {
  // Pointers are copied as they are; the copy paths then clear the storage fields so no two
  // tensors free the same area.
  auto copy = [](auto& to, const auto& from) { to = from; };
  metadata_fields(copy, d, s);
  storage_fields(copy, d, s);
}

// Follows release's rules: an f32 area that is alt_f32 and a recycled image are not owned, while
// aux_f32 and the OpenCL buffers always are.
bool owns_storage(const _vtensor_& t) {
  return (t.host_f32 && !t.f32_external && t.host_f32 != t.alt_f32) || (t.host_u8 && !t.u8_external) ||
         (t.host_i32 && !t.i32_external) || (t.host_f16 && !t.f16_external) ||
         (t.host_q8 && !t.q8_external) || t.aux_f32 || t.cl_f32 || t.cl_f16 || t.cl_u8 ||
         (t.cl_image && !t.image_recycled);
}

void log_dropped_copy(const _vtensor_& src) {
  // A source holding only bound or external data copies without an error line.
  if (owns_storage(src)) {
    ZLOG(ZEST_LOG_ERROR, "tensor \"%s\" copied with its storage: the copy starts empty", src.name.c_str());
  }
}

}  // namespace

// The source keeps its storage; the copy gets kind 0, layout 0 and no buffers, but the same owner
// and quantisation.
_vtensor_::_vtensor_(const _vtensor_& other) : name(other.name) {
  copy_plain_fields(*this, other);
  clear_storage_fields(*this);
  log_dropped_copy(other);
}

_vtensor_& _vtensor_::operator=(const _vtensor_& other) {
  // Without this, drop_storage would free the tensor's own storage and then copy from the emptied
  // record.
  if (this == &other) return *this;
  // Frees what this tensor owned before its pointers are overwritten; clearing alone would only
  // forget them.
  drop_storage();
  name = other.name;
  copy_plain_fields(*this, other);
  clear_storage_fields(*this);
  log_dropped_copy(other);
  return *this;
}

// After the pointers are copied the source's storage fields are cleared, so only this tensor frees
// them; the source keeps its shape and metadata.
_vtensor_::_vtensor_(_vtensor_&& other) noexcept : name(std::move(other.name)) {
  copy_plain_fields(*this, other);
  clear_storage_fields(other);
}

_vtensor_& _vtensor_::operator=(_vtensor_&& other) noexcept {
  if (this == &other) return *this;
  drop_storage();
  name = std::move(other.name);
  copy_plain_fields(*this, other);
  clear_storage_fields(other);
  return *this;
}

// release handles the host areas and the image; the buffers are released here through the owner's
// manager, and nulling them makes a second call do nothing.
void _vtensor_::drop_storage() {
  release();
  nnnOCLMgr_t* mgr = vtensor_ocl_mgr(this);
  cl_mem* buffers[] = {&cl_f32, &cl_f16, &cl_u8};
  for (cl_mem* b : buffers) {
    if (*b) {
      vtensor_ocl().release_mem(mgr, *b);
      *b = nullptr;
    }
  }
}

// Unlike drop_storage alone, this also forgets bound pointers and the recycled image handle.
void _vtensor_::detach_storage() {
  drop_storage();
  clear_storage_fields(*this);
}

void _vtensor_::reset() {
  // The state of a fresh tensor, without leaking what this one owned.
  drop_storage();
  // The fresh tensor's all-zero storage fields are copied over this one's, so bound pointers and
  // the recycled image handle are forgotten too; fresh's destructor has nothing to free.
  _workspace_* keep_owner = owner;
  std::string keep_name = std::move(name);
  _vtensor_ fresh(keep_owner);
  copy_plain_fields(*this, fresh);
  name = std::move(keep_name);
}

// ---- Release ------------------------------------------------------------------------

void _vtensor_::release() {
  // The GPU uploads write from these host areas without waiting; they must
  // have read them before the areas go back.
  const bool owns_host = (host_f32 && !f32_external && host_f32 != alt_f32) ||
                         (host_u8 && !u8_external) || (host_i32 && !i32_external) ||
                         (host_f16 && !f16_external) || (host_q8 && !q8_external);
  // The queue is waited on only when owned host memory exists alongside some OpenCL object and the
  // table provides finish; its result is not checked.
  if (owns_host && (cl_f32 || cl_f16 || cl_u8 || cl_image) && vtensor_ocl().finish) {
    vtensor_ocl().finish(vtensor_ocl_mgr(this));
  }
  // An area that is also alt_f32 is left alone, since the tensor never frees alt_f32.
  if (host_f32 && !f32_external && host_f32 != alt_f32) {
    ws_free(owner, host_f32);
    host_f32 = nullptr;
  }
  // When host_u8 is the same area as host_q8 it is skipped here, so the q8 branch below frees it
  // once.
  if (host_u8 && !u8_external && host_u8 != host_q8) {
    ws_free(owner, host_u8);
    host_u8 = nullptr;
  }
  if (host_i32 && !i32_external) {
    ws_free(owner, host_i32);
    host_i32 = nullptr;
  }
  if (host_f16 && !f16_external) {
    ws_free(owner, host_f16);
    host_f16 = nullptr;
  }
  if (host_q8 && !q8_external) {
    ws_free(owner, host_q8);
    // Example: host_u8 == host_q8 == p with u8_external set and q8_external 0: the u8 branch
    // skipped p, this one frees it and nulls both fields.
    if (host_u8 == host_q8) host_u8 = nullptr;
    host_q8 = nullptr;
  }
  if (aux_f32) {
    std::free(aux_f32);
    aux_f32 = nullptr;
  }
  // image_recycled 1 makes a later release skip the image; the handle stays for the recorded
  // kernels unless it was released below.
  if (cl_image && !image_recycled) {
    nnnOCLMgr_t* mgr = vtensor_ocl_mgr(this);
    // A width or height below 1 counts as unknown size.
    if (image_w >= 1 && image_h >= 1) {
      // The pool hands it to the next tensor of this size; the handle stays
      // in the field (marked recycled) for the recorded kernels.
      vtensor_ocl().recycle_image(mgr, cl_image, image_w, image_h);
    } else {
      // The pool cannot take an image of unknown size: release it instead.
      vtensor_ocl().release_mem(mgr, cl_image);
      cl_image = nullptr;
    }
    image_recycled = 1;
  }
  // Bound pointers and OpenCL buffers may remain, but kind 0 marks none of them as holding the
  // current values.
  kind = 0;
  layout = 0;
}

// The product is checked after each multiply, so it stays below 2^62 in int64; for example 2,
// 1024, 1024, 1024 reaches 2^31 and returns -1, and a zero dimension gives 0 while a later
// negative one still gives -1.
int _vtensor_::checked_count() const {
  const int64_t dims[4] = {n, c, h, w};
  int64_t total = 1;
  for (int64_t d : dims) {
    if (d < 0) return -1;
    total *= d;
    if (total > INT32_MAX) return -1;
  }
  return static_cast<int>(total);
}

// ---- Bindings ---------------------------------------------------------------------------

void _vtensor_::bind_u8(uint8_t* data, int n_, int c_, int h_, int w_) {
  // release frees the owned host areas and the image but not the OpenCL buffers; the default label
  // is NHWC.
  release();
  n = n_;
  c = c_;
  h = h_;
  w = w_;
  host_u8 = data;
  u8_external = 1;
  kind = KIND_HOST_U8;
  layout = LAYOUT_NHWC;
}

void _vtensor_::bind_u8_nchw(uint8_t* data, int n_, int c_, int h_, int w_) {
  // Binds as NHWC, then only relabels; the data is not reordered.
  bind_u8(data, n_, c_, h_, w_);
  layout = LAYOUT_NCHW;
}

void _vtensor_::bind_f32(float* data, int n_, int c_, int h_, int w_) {
  release();
  n = n_;
  c = c_;
  h = h_;
  w = w_;
  host_f32 = data;
  f32_external = 1;
  kind = KIND_HOST_F32;
  layout = LAYOUT_NHWC;
}

void _vtensor_::bind_f32_nchw(float* data, int n_, int c_, int h_, int w_) {
  bind_f32(data, n_, c_, h_, w_);
  layout = LAYOUT_NCHW;
}

// ---- Quantisation ---------------------------------------------------------------------

void _vtensor_::set_quant(float min_, float max_, float scale_, int32_t zero_point_) {
  min = min_;
  max = max_;
  scale = scale_;
  zero_point = zero_point_;
}

void _vtensor_::set_next_quant(float min_, float max_, float scale_, int32_t zero_point_) {
  next_min = min_;
  next_max = max_;
  next_scale = scale_;
  next_zero_point = zero_point_;
}

// A NULL source leaves next_* unchanged; the source's current values, not its staged ones, are
// copied.
void _vtensor_::copy_quant_to_next(const _vtensor_* other) {
  if (other == nullptr) return;
  set_next_quant(other->min, other->max, other->scale, other->zero_point);
}

// The staged values become current; next_* keeps them, so a second call changes nothing.
void _vtensor_::apply_next_quant() { set_quant(next_min, next_max, next_scale, next_zero_point); }

// The layout is set to NCHW before the error, so a caller sees the label changed even though NULL
// comes back.
void* _vtensor_::acl_cl_tensor() {
  layout = LAYOUT_NCHW;
  ZLOG(ZEST_LOG_ERROR, "branch run error");
  return nullptr;
}
