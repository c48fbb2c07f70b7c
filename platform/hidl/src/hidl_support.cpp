/*
 * Implements the strong count, hidl_string, hidl_handle and hidl_memory, plus IBase's default
 * methods. A string owns a malloc'd NUL-terminated copy, or points at one shared static byte when
 * it is empty. A handle closes and deletes its native_handle only when it owns it, and copying a
 * handle clones the descriptors. hidl_memory copies therefore carry descriptors of their own,
 * while moves pass the same ones along.
 */
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace android {

RefBase::~RefBase() = default;

// The increment needs only relaxed order because it does not publish anything.
void RefBase::incStrong(const void*) const { mStrong.fetch_add(1, std::memory_order_relaxed); }

void RefBase::decStrong(const void*) const {
  // acq_rel makes every other holder's writes visible before the delete. Deletion happens when the
  // previous count was 1, that is, when this was the last strong reference.
  if (mStrong.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

namespace hardware {
namespace {

// This buffer is never freed, because strings pointing at it always have mOwnsBuffer false. It is
// a writable array because mBuffer is a char*.
char g_empty[1] = {'\0'};

}  // namespace

hidl_string::hidl_string() : mBuffer(g_empty), mSize(0), mOwnsBuffer(false) {}

hidl_string::hidl_string(const char* s) : hidl_string() {
  if (s) assign(s, strlen(s));
}

hidl_string::hidl_string(const char* s, size_t length) : hidl_string() {
  if (s) assign(s, length);
}

hidl_string::hidl_string(const std::string& s) : hidl_string() { assign(s.data(), s.size()); }

hidl_string::hidl_string(const hidl_string& other) : hidl_string() { assign(other.c_str(), other.size()); }

// The source is reset to the shared empty buffer, so its destructor frees nothing that this string
// now owns.
hidl_string::hidl_string(hidl_string&& other) noexcept
    : mBuffer(other.mBuffer), mSize(other.mSize), mOwnsBuffer(other.mOwnsBuffer) {
  other.mBuffer = g_empty;
  other.mSize = 0;
  other.mOwnsBuffer = false;
}

hidl_string::~hidl_string() { clear(); }

hidl_string& hidl_string::operator=(const hidl_string& other) {
  if (this != &other) assign(other.c_str(), other.size());
  return *this;
}

// clear() first frees any buffer this string owns, and then the other string's buffer and
// ownership flag are taken over.
hidl_string& hidl_string::operator=(hidl_string&& other) noexcept {
  if (this != &other) {
    clear();
    mBuffer = other.mBuffer;
    mSize = other.mSize;
    mOwnsBuffer = other.mOwnsBuffer;
    other.mBuffer = g_empty;
    other.mSize = 0;
    other.mOwnsBuffer = false;
  }
  return *this;
}

// A null pointer empties the string instead of calling strlen on it.
hidl_string& hidl_string::operator=(const char* s) {
  if (s) {
    assign(s, strlen(s));
  } else {
    clear();
  }
  return *this;
}

hidl_string& hidl_string::operator=(const std::string& s) {
  assign(s.data(), s.size());
  return *this;
}

const char* hidl_string::c_str() const { return mBuffer; }

// The shared empty byte is never passed to free, because mOwnsBuffer is false whenever mBuffer
// points at it.
void hidl_string::clear() {
  if (mOwnsBuffer) free(mBuffer);
  mBuffer = g_empty;
  mSize = 0;
  mOwnsBuffer = false;
}

// The copy is made before clear(), so s may point into this string's own buffer. For example,
// assign("abc", 3) mallocs 4 bytes, stores a NUL at index 3 and sets mSize to 3, while a length of
// 0 leaves the shared empty buffer.
void hidl_string::assign(const char* s, size_t length) {
  // The wire format counts in 32 bits; a failed allocation leaves an empty string.
  if (length > UINT32_MAX - 1) length = 0;
  char* copy = length ? static_cast<char*>(malloc(length + 1)) : nullptr;
  if (copy) {
    memcpy(copy, s, length);
    copy[length] = '\0';
  }
  clear();
  if (copy) {
    mBuffer = copy;
    mSize = static_cast<uint32_t>(length);
    mOwnsBuffer = true;
  }
}

bool operator==(const hidl_string& a, const hidl_string& b) {
  // Sizes are compared first, then memcmp checks every byte, embedded NULs included.
  return a.size() == b.size() && memcmp(a.c_str(), b.c_str(), a.size()) == 0;
}
bool operator!=(const hidl_string& a, const hidl_string& b) { return !(a == b); }
// A temporary hidl_string is built, so a null b compares equal to an empty string.
bool operator==(const hidl_string& a, const char* b) { return a == hidl_string(b); }
bool operator!=(const hidl_string& a, const char* b) { return !(a == b); }

hidl_handle::hidl_handle(const native_handle_t* handle) : mHandle(handle), mOwnsHandle(false) {}

// The default member initialisers have already set mHandle to null, so the operator= call below
// starts from an empty handle.
hidl_handle::hidl_handle(const hidl_handle& other) { *this = other; }

hidl_handle::hidl_handle(hidl_handle&& other) noexcept
    : mHandle(other.mHandle), mOwnsHandle(other.mOwnsHandle) {
  other.mHandle = nullptr;
  other.mOwnsHandle = false;
}

hidl_handle::~hidl_handle() { freeHandle(); }

hidl_handle& hidl_handle::operator=(const hidl_handle& other) {
  if (this == &other) return *this;
  // A failed clone leaves an empty handle, which every user treats as "no memory".
  native_handle_t* copy = other.mHandle ? native_handle_clone(other.mHandle) : nullptr;
  // setTo frees this object's old handle only after the clone is made, and it takes ownership of
  // that clone.
  setTo(copy, true);
  return *this;
}

hidl_handle& hidl_handle::operator=(hidl_handle&& other) noexcept {
  if (this != &other) {
    freeHandle();
    mHandle = other.mHandle;
    mOwnsHandle = other.mOwnsHandle;
    other.mHandle = nullptr;
    other.mOwnsHandle = false;
  }
  return *this;
}

hidl_handle& hidl_handle::operator=(const native_handle_t* handle) {
  freeHandle();
  mHandle = handle;
  mOwnsHandle = false;
  return *this;
}

void hidl_handle::setTo(native_handle_t* handle, bool shouldOwn) {
  freeHandle();
  mHandle = handle;
  // A null handle is never marked owned, so freeHandle has nothing to close.
  mOwnsHandle = handle && shouldOwn;
}

void hidl_handle::freeHandle() {
  if (mOwnsHandle && mHandle) {
    native_handle_t* h = const_cast<native_handle_t*>(mHandle);
    native_handle_close(h);
    native_handle_delete(h);
  }
  mHandle = nullptr;
  mOwnsHandle = false;
}

// Copying the handle here clones its descriptors, so this memory and the source can be closed
// independently.
hidl_memory::hidl_memory(const hidl_string& name, const hidl_handle& handle, uint64_t size)
    : mHandle(handle), mSize(size), mName(name) {}

// The moved-in handle keeps its descriptors, so no dup is needed.
hidl_memory::hidl_memory(const hidl_string& name, hidl_handle&& handle, uint64_t size)
    : mHandle(std::move(handle)), mSize(size), mName(name) {}

}  // namespace hardware

namespace hidl {
namespace base {
namespace V1_0 {

IBase::~IBase() = default;

::android::hardware::Return<void> IBase::interfaceDescriptor(interfaceDescriptor_cb cb) {
  if (cb) cb(descriptor);
  return ::android::hardware::Void();
}

::android::hardware::Return<void> IBase::ping() { return ::android::hardware::Void(); }

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
