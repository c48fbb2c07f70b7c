// Value types of HIDL interfaces: strings, vectors, fixed arrays, handles and
// shared-memory descriptors. hidl_string, hidl_handle and hidl_memory keep the
// wire sizes (16, 16 and 40 bytes) so records embedding them keep their offsets.
#pragma once

#include <cutils/native_handle.h>
#include <hidl/Status.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace android {
namespace hardware {

// mBuffer is never null: an empty string points at one shared static byte, so c_str() always
// returns a terminated string.
class hidl_string {
 public:
  hidl_string();
  hidl_string(const char* s);  // NULL gives the empty string
  // Exactly length bytes are copied, embedded NULs included, and a null s gives the empty string.
  hidl_string(const char* s, size_t length);
  hidl_string(const std::string& s);
  hidl_string(const hidl_string& other);
  hidl_string(hidl_string&& other) noexcept;
  ~hidl_string();

  hidl_string& operator=(const hidl_string& other);
  hidl_string& operator=(hidl_string&& other) noexcept;
  hidl_string& operator=(const char* s);
  hidl_string& operator=(const std::string& s);

  const char* c_str() const;
  size_t size() const { return mSize; }
  bool empty() const { return mSize == 0; }
  // The conversion uses mSize, not strlen, so embedded NUL bytes survive it.
  operator std::string() const { return std::string(c_str(), mSize); }
  void clear();

 private:
  void assign(const char* s, size_t length);

  char* mBuffer;  // NUL-terminated, owned unless it is the shared empty string
  uint32_t mSize;
  bool mOwnsBuffer;
};

bool operator==(const hidl_string& a, const hidl_string& b);
bool operator!=(const hidl_string& a, const hidl_string& b);
bool operator==(const hidl_string& a, const char* b);
bool operator!=(const hidl_string& a, const char* b);

// hidl_vec is a thin owner over std::vector, so copying it copies every element.
template <typename T>
class hidl_vec {
 public:
  hidl_vec() = default;
  explicit hidl_vec(size_t n) : mItems(n) {}
  hidl_vec(std::initializer_list<T> items) : mItems(items) {}
  hidl_vec(const std::vector<T>& items) : mItems(items) {}
  hidl_vec(std::vector<T>&& items) : mItems(std::move(items)) {}
  template <typename It>
  hidl_vec(It first, It last) : mItems(first, last) {}

  size_t size() const { return mItems.size(); }
  void resize(size_t n) { mItems.resize(n); }
  T* data() { return mItems.data(); }
  const T* data() const { return mItems.data(); }
  T& operator[](size_t i) { return mItems[i]; }
  const T& operator[](size_t i) const { return mItems[i]; }
  // These are raw pointers; for an empty vector data() may be null, but begin() still equals
  // end().
  T* begin() { return mItems.data(); }
  T* end() { return mItems.data() + mItems.size(); }
  const T* begin() const { return mItems.data(); }
  const T* end() const { return mItems.data() + mItems.size(); }
  // This returns a full copy of the elements, not a view.
  operator std::vector<T>() const { return mItems; }
  bool operator==(const hidl_vec& o) const { return mItems == o.mItems; }
  bool operator!=(const hidl_vec& o) const { return mItems != o.mItems; }

 private:
  std::vector<T> mItems;
};

// Fixed-size array with no header: exactly N elements, as in the wire record.
template <typename T, size_t N>
class hidl_array {
 public:
  static constexpr size_t kSize = N;

  hidl_array() = default;
  // Exactly N elements are read from source, so source must hold at least N of them.
  explicit hidl_array(const T* source) {
    for (size_t i = 0; i < N; ++i) mBuffer[i] = source[i];
  }

  T* data() { return mBuffer; }
  const T* data() const { return mBuffer; }
  T& operator[](size_t i) { return mBuffer[i]; }
  const T& operator[](size_t i) const { return mBuffer[i]; }
  static constexpr size_t size() { return N; }
  bool operator==(const hidl_array& o) const {
    for (size_t i = 0; i < N; ++i)
      if (!(mBuffer[i] == o.mBuffer[i])) return false;
    return true;
  }
  bool operator!=(const hidl_array& o) const { return !(*this == o); }

 private:
  // The brace initialiser zero-fills a default-constructed array, so unset wire fields read as 0.
  T mBuffer[N] = {};
};

// mOwnsHandle decides whether destruction closes and deletes the native_handle. A copy always owns
// cloned descriptors, even when the source only borrowed its handle.
class hidl_handle {
 public:
  hidl_handle() = default;
  // Borrows `handle`; the caller keeps it alive and closes it.
  hidl_handle(const native_handle_t* handle);
  // Copies own duplicates of the descriptors.
  hidl_handle(const hidl_handle& other);
  hidl_handle(hidl_handle&& other) noexcept;
  ~hidl_handle();

  hidl_handle& operator=(const hidl_handle& other);
  hidl_handle& operator=(hidl_handle&& other) noexcept;
  hidl_handle& operator=(const native_handle_t* handle);

  // Takes `handle` over: it is closed and deleted with this object.
  void setTo(native_handle_t* handle, bool shouldOwn);
  const native_handle_t* getNativeHandle() const { return mHandle; }
  operator const native_handle_t*() const { return mHandle; }
  const native_handle_t* operator->() const { return mHandle; }

 private:
  // Closing and deleting happen only for an owned handle, and afterwards the object is empty
  // either way.
  void freeHandle();

  const native_handle_t* mHandle = nullptr;
  bool mOwnsHandle = false;
};

// Copying copies mHandle, which duplicates the descriptors, while moving passes the same
// descriptors along. If the clone fails, the copy is left with no handle and valid() is false.
class hidl_memory {
 public:
  hidl_memory() = default;
  hidl_memory(const hidl_string& name, const hidl_handle& handle, uint64_t size);
  hidl_memory(const hidl_string& name, hidl_handle&& handle, uint64_t size);

  const native_handle_t* handle() const { return mHandle.getNativeHandle(); }
  uint64_t size() const { return mSize; }
  const hidl_string& name() const { return mName; }
  // This checks only for a handle; mSize and mName are not looked at.
  bool valid() const { return mHandle.getNativeHandle() != nullptr; }

 private:
  hidl_handle mHandle;
  uint64_t mSize = 0;
  hidl_string mName;
};

static_assert(sizeof(hidl_string) == 16, "hidl_string wire size");
static_assert(sizeof(hidl_handle) == 16, "hidl_handle wire size");
static_assert(sizeof(hidl_memory) == 40, "hidl_memory wire size");

}  // namespace hardware
}  // namespace android
