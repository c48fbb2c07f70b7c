// Strong pointer over objects that carry their own reference count (RefBase).
#pragma once

#include <cstddef>
#include <utility>

namespace android {

// Each non-null sp holds exactly one strong count on its object, taken in acquire() and given back
// in release().
template <typename T>
class sp {
 public:
  sp() = default;
  sp(std::nullptr_t) {}
  // Wrapping a raw pointer takes a reference, so an object whose count was 0 is deleted when this
  // sp and any copies of it are gone.
  sp(T* other) : mPtr(other) { acquire(); }
  sp(const sp& other) : mPtr(other.mPtr) { acquire(); }
  // The reference moves along with the pointer and the count is left unchanged.
  sp(sp&& other) noexcept : mPtr(other.mPtr) { other.mPtr = nullptr; }
  template <typename U>
  sp(const sp<U>& other) : mPtr(other.get()) {
    acquire();
  }
  template <typename U>
  sp(sp<U>&& other) noexcept : mPtr(other.get()) {
    acquire();
    other.clear();
  }
  ~sp() { release(); }

  // The new reference is taken before the old one is dropped, so self-assignment is harmless. For
  // example, a = a at count 1 goes to 2 and then back to 1, and the object is never deleted.
  sp& operator=(const sp& other) {
    T* old = mPtr;
    mPtr = other.mPtr;
    acquire();
    if (old) old->decStrong(this);
    return *this;
  }
  // The current reference is released first, then the incoming pointer is taken without touching
  // its count.
  sp& operator=(sp&& other) noexcept {
    if (this != &other) {
      release();
      mPtr = other.mPtr;
      other.mPtr = nullptr;
    }
    return *this;
  }
  sp& operator=(T* other) {
    T* old = mPtr;
    mPtr = other;
    acquire();
    if (old) old->decStrong(this);
    return *this;
  }
  sp& operator=(std::nullptr_t) {
    clear();
    return *this;
  }

  void clear() { release(); }

  T* get() const { return mPtr; }
  T& operator*() const { return *mPtr; }
  T* operator->() const { return mPtr; }
  explicit operator bool() const { return mPtr != nullptr; }

 private:
  void acquire() {
    if (mPtr) mPtr->incStrong(this);
  }
  // mPtr is cleared before decStrong, so if the object is deleted and its teardown reaches this sp
  // again, it reads null instead of a freed pointer.
  void release() {
    if (mPtr) {
      T* p = mPtr;
      mPtr = nullptr;
      p->decStrong(this);
    }
  }

  T* mPtr = nullptr;
};

// Comparison is by address only, so two sp of different static types are equal when they point at
// the same object.
template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) {
  return a.get() == b.get();
}
template <typename T, typename U>
bool operator!=(const sp<T>& a, const sp<U>& b) {
  return a.get() != b.get();
}
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}
template <typename T>
bool operator!=(const sp<T>& a, std::nullptr_t) {
  return a.get() != nullptr;
}
template <typename T>
bool operator==(std::nullptr_t, const sp<T>& a) {
  return a.get() == nullptr;
}
template <typename T>
bool operator!=(std::nullptr_t, const sp<T>& a) {
  return a.get() != nullptr;
}

}  // namespace android
