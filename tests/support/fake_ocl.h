// A fake OpenCL device behind the tensor record's manager seam: memory objects
// are host byte arrays, and every creation, read, copy, recycle and release
// is counted, so tests can check GPU read-back, copies and that no object
// leaks or is handed back twice. Header-only: it installs itself in the
// tensor code of whichever program includes it.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "ocl_mgr.h"
#include "vtensor.h"

namespace testsupport {

// Test double for the OpenCL operations the tensor code calls; only one instance works at a time,
// since the static operations reach it through a single shared pointer.
class FakeOcl {
 public:
  // One memory object: a host copy of its bytes, with images stored as eight bytes per texel.
  struct Mem {
    std::vector<uint8_t> bytes;
    bool image = false;
    int width = 0, height = 0;  // texels, for images
  };

  int buffers_created = 0;
  int images_created = 0;
  int images_from_pool = 0;
  int releases = 0;
  int bad_releases = 0;  // unknown or already released handles
  int recycles = 0;
  int reads = 0;
  int copies = 0;
  int finishes = 0;
  // When set, every buffer and image read fails, though it is still counted.
  bool fail_reads = false;
  // When set, new buffers and images fail with a null handle; images served from the pool are
  // still returned.
  bool fail_creates = false;
  // Recycled images keyed by ocl_image_key(width, height); create_image takes from here before
  // making a new one.
  std::multimap<uint32_t, cl_mem> pool;

  // Installs the fake operations and keeps the ones they replace, which the destructor puts back.
  FakeOcl() {
    instance() = this;
    previous_ = vtensor_set_ocl_ops(&kOps);
  }
  ~FakeOcl() {
    vtensor_set_ocl_ops(previous_);
    instance() = nullptr;
    // Frees every object, live or released, so no handle may be used once the fake is gone.
    for (auto& m : live_) delete m.second;
    for (Mem* m : dead_) delete m;
  }
  FakeOcl(const FakeOcl&) = delete;
  FakeOcl& operator=(const FakeOcl&) = delete;

  cl_mem make_buffer(const void* data, size_t bytes) {
    Mem* m = new Mem;
    m->bytes.assign(bytes, 0);
    if (data && bytes) std::memcpy(m->bytes.data(), data, bytes);
    return track(m);
  }
  // `halves` holds width * height texels of four halves, rows packed.
  cl_mem make_image(const uint16_t* halves, int width, int height) {
    Mem* m = new Mem;
    m->image = true;
    m->width = width;
    m->height = height;
    m->bytes.assign(static_cast<size_t>(width) * height * 8, 0);
    if (halves) std::memcpy(m->bytes.data(), halves, m->bytes.size());
    return track(m);
  }

  bool live(cl_mem h) const { return live_.count(h) != 0; }
  size_t live_count() const { return live_.size(); }
  std::vector<uint8_t>& bytes(cl_mem h) { return live_.at(h)->bytes; }
  const Mem& mem(cl_mem h) const { return *live_.at(h); }
  // How many times h sits in the pool; more than one means the same image was recycled twice.
  size_t pooled(cl_mem h) const {
    size_t k = 0;
    for (const auto& e : pool) k += e.second == h;
    return k;
  }

 private:
  std::map<cl_mem, Mem*> live_;
  // Released objects are kept so that a handle is never handed out twice.
  std::vector<Mem*> dead_;
  const vtensor_ocl_ops* previous_ = nullptr;

  static FakeOcl*& instance() {
    static FakeOcl* p = nullptr;
    return p;
  }
  cl_mem track(Mem* m) {
    // The handle is the object's own address; as released objects stay allocated until
    // destruction, no address is reused.
    cl_mem h = reinterpret_cast<cl_mem>(m);
    live_[h] = m;
    return h;
  }
  Mem* find(cl_mem h) {
    auto it = live_.find(h);
    return it == live_.end() ? nullptr : it->second;
  }

  // An unknown or already released handle counts as a bad release; a release does not remove the
  // handle from the pool.
  static cl_int release_mem(nnnOCLMgr_t*, cl_mem obj) {
    FakeOcl& f = *instance();
    auto it = f.live_.find(obj);
    if (it == f.live_.end()) {
      ++f.bad_releases;
      return CL_INVALID_MEM_OBJECT;
    }
    f.dead_.push_back(it->second);
    f.live_.erase(it);
    ++f.releases;
    return CL_SUCCESS;
  }
  static void recycle_image(nnnOCLMgr_t*, cl_mem image, int width, int height) {
    FakeOcl& f = *instance();
    ++f.recycles;
    // Every call is counted, but only a non-null image with a positive size enters the pool;
    // whether the handle is live is not checked.
    if (image && width >= 1 && height >= 1) f.pool.insert({ocl_image_key(width, height), image});
  }
  // Counts every attempt, failed ones included, and copies the first size bytes of a live,
  // non-image buffer no shorter than size.
  static bool read_buffer(nnnOCLMgr_t*, cl_mem buffer, void* dst, int size) {
    FakeOcl& f = *instance();
    ++f.reads;
    Mem* m = f.find(buffer);
    if (f.fail_reads || !m || m->image || size < 0 || static_cast<size_t>(size) > m->bytes.size())
      return false;
    std::memcpy(dst, m->bytes.data(), static_cast<size_t>(size));
    return true;
  }
  static bool read_image(nnnOCLMgr_t*, cl_mem image, void* dst, int width, int height) {
    FakeOcl& f = *instance();
    ++f.reads;
    Mem* m = f.find(image);
    if (f.fail_reads || !m || !m->image || width != m->width || height != m->height) return false;
    std::memcpy(dst, m->bytes.data(), m->bytes.size());
    return true;
  }
  static cl_mem create_buffer(nnnOCLMgr_t*, int size, cl_mem_flags) {
    FakeOcl& f = *instance();
    // Failed creations are not counted in buffers_created.
    if (f.fail_creates || size < 0) return nullptr;
    ++f.buffers_created;
    return f.make_buffer(nullptr, static_cast<size_t>(size));
  }
  static bool copy_buffer(nnnOCLMgr_t*, int size, cl_mem src, cl_mem dst, size_t offset) {
    FakeOcl& f = *instance();
    Mem* s = f.find(src);
    Mem* d = f.find(dst);
    // Source and destination use the same offset, so both must hold offset + size bytes: offset 4
    // and size 8 need 12 in each.
    if (!s || !d || size < 0 || offset + size > s->bytes.size() || offset + size > d->bytes.size())
      return false;
    ++f.copies;
    std::memcpy(d->bytes.data() + offset, s->bytes.data() + offset, static_cast<size_t>(size));
    return true;
  }
  static cl_mem create_image(nnnOCLMgr_t*, int width, int height, cl_mem_flags flags, void* host,
                             bool reuse) {
    FakeOcl& f = *instance();
    // Only read-write requests that allow reuse take a pooled image, and only one whose key
    // matches exactly; the host data is then ignored.
    if (flags == CL_MEM_READ_WRITE && reuse) {
      auto it = f.pool.lower_bound(ocl_image_key(width, height));
      if (it != f.pool.end() && it->first == ocl_image_key(width, height)) {
        cl_mem h = it->second;
        f.pool.erase(it);
        ++f.images_from_pool;
        return h;
      }
    }
    if (f.fail_creates || width < 1 || height < 1) return nullptr;
    ++f.images_created;
    return f.make_image(static_cast<const uint16_t*>(host), width, height);
  }
  static bool copy_image(nnnOCLMgr_t*, int width, int height, cl_mem src, cl_mem dst, size_t) {
    FakeOcl& f = *instance();
    Mem* s = f.find(src);
    Mem* d = f.find(dst);
    if (!s || !d || !s->image || !d->image || width > s->width || width > d->width ||
        height > s->height || height > d->height)
      return false;
    ++f.copies;
    // Copies the top-left width by height texels, stepping rows by each image's own width times
    // eight bytes.
    for (int y = 0; y < height; ++y) {
      std::memcpy(d->bytes.data() + static_cast<size_t>(y) * d->width * 8,
                  s->bytes.data() + static_cast<size_t>(y) * s->width * 8,
                  static_cast<size_t>(width) * 8);
    }
    return true;
  }

  static bool finish(nnnOCLMgr_t*) {
    ++instance()->finishes;
    return true;
  }

  // Positional initialisation: the order must follow the fields of vtensor_ocl_ops.
  static constexpr vtensor_ocl_ops kOps = {release_mem,  recycle_image, read_buffer,
                                          read_image,   create_buffer, copy_buffer,
                                          create_image, copy_image,    finish};
};

}  // namespace testsupport
