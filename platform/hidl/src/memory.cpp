/*
 * Allocates memfd-backed shared memory and maps such memory into this process. allocateMemfdMemory
 * sizes a memfd to whole pages and hands its descriptor over to an owned handle. mapMemory checks
 * the kind name and the file size, reserves an inaccessible range with one extra page on each
 * side, and maps the file into the middle of it. It returns an IMemory whose pointer is placed so
 * the region's last byte sits just before the trailing guard page. The mapping lives as long as
 * the returned sp, and dropping the last reference unmaps the whole reservation.
 */
#include <fcntl.h>
#include <hidlmemory/mapping.h>
#include <hidlmemory/memfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace android {
namespace hardware {
namespace {

using ::android::hidl::memory::V1_0::IMemory;

// Larger regions than this are refused rather than risking overflow in page arithmetic.
constexpr uint64_t kMaxRegionBytes = uint64_t(1) << 40;

uint64_t pageSize() {
  long p = sysconf(_SC_PAGESIZE);
  // A 4096-byte page is used when sysconf reports nothing usable.
  return p > 0 ? static_cast<uint64_t>(p) : 4096;
}

uint64_t roundUpToPages(uint64_t size) {
  uint64_t page = pageSize();
  // For example, with 4096-byte pages a size of 5000 becomes 8192 and a size of 4096 stays 4096.
  // The 2^40 cap elsewhere keeps the addition from overflowing.
  return (size + page - 1) / page * page;
}

class MemfdMapping : public IMemory {
 public:
  MemfdMapping(void* reservation, size_t reservationBytes, uint8_t* data, uint64_t size)
      : mReservation(reservation), mReservationBytes(reservationBytes), mData(data), mSize(size) {}

  // These calls do nothing and report success, because the region is a MAP_SHARED mapping and
  // writes land in the file directly.
  Return<void> update() override { return Void(); }
  Return<void> updateRange(uint64_t, uint64_t) override { return Void(); }
  Return<void> read() override { return Void(); }
  Return<void> readRange(uint64_t, uint64_t) override { return Void(); }
  Return<void> commit() override { return Void(); }
  Return<void*> getPointer() override { return static_cast<void*>(mData); }
  Return<uint64_t> getSize() override { return mSize; }

 protected:
  // A single munmap over the whole reservation removes both guard pages and the file mapping
  // placed inside them.
  ~MemfdMapping() override { munmap(mReservation, mReservationBytes); }

 private:
  void* mReservation;
  size_t mReservationBytes;
  uint8_t* mData;
  uint64_t mSize;
};

}  // namespace

hidl_memory allocateMemfdMemory(uint64_t size) {
  if (size == 0 || size > kMaxRegionBytes) return hidl_memory();
  int fd = memfd_create("hidl_memfd", MFD_CLOEXEC);
  if (fd < 0) return hidl_memory();
  // On failure the descriptor is closed here, because no handle owns it yet.
  if (ftruncate(fd, static_cast<off_t>(roundUpToPages(size))) != 0) {
    close(fd);
    return hidl_memory();
  }
  native_handle_t* nh = native_handle_create(1, 0);
  if (!nh) {
    close(fd);
    return hidl_memory();
  }
  nh->data[0] = fd;
  hidl_handle handle;
  // From here on the handle owns fd, and it closes fd when the last hidl_memory holding it is
  // destroyed.
  handle.setTo(nh, true);
  return hidl_memory(kMemfdMemoryName, std::move(handle), size);
}

sp<IMemory> mapMemory(const hidl_memory& memory) {
  const native_handle_t* nh = memory.handle();
  uint64_t size = memory.size();
  // Only the first descriptor is used, and it must exist.
  if (!nh || nh->numFds < 1 || size == 0 || size > kMaxRegionBytes) return nullptr;
  if (strcmp(memory.name().c_str(), kMemfdMemoryName) != 0) return nullptr;

  int fd = nh->data[0];
  uint64_t dataPages = roundUpToPages(size);
  struct stat st;
  // A descriptor claiming more than the file holds would fault on access instead of failing here.
  if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < dataPages) return nullptr;

  uint64_t page = pageSize();
  // The total is the data pages plus one guard page in front and one behind.
  size_t total = static_cast<size_t>(dataPages + 2 * page);
  void* reservation = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reservation == MAP_FAILED) return nullptr;
  uint8_t* start = static_cast<uint8_t*>(reservation) + page;
  // MAP_FIXED replaces the PROT_NONE pages in the middle of the reservation and leaves the two
  // guard pages in place.
  void* mapped =
      mmap(start, static_cast<size_t>(dataPages), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
  if (mapped == MAP_FAILED) {
    munmap(reservation, total);
    return nullptr;
  }
  // For example, with size 5000 and 4096-byte pages, dataPages is 8192 and data lies 3192 bytes
  // into the mapping. Its end, start + 8192, is exactly the first byte of the trailing guard page.
  uint8_t* data = start + (dataPages - size);
  // If the allocation fails, the reservation is unmapped, so nothing is left mapped.
  MemfdMapping* mapping = new (std::nothrow) MemfdMapping(reservation, total, data, size);
  if (!mapping) {
    munmap(reservation, total);
    return nullptr;
  }
  return mapping;
}

}  // namespace hardware

namespace hidl {
namespace memory {
namespace V1_0 {

::android::hardware::Return<void> IMemory::interfaceDescriptor(interfaceDescriptor_cb cb) {
  if (cb) cb(descriptor);
  return ::android::hardware::Void();
}

}  // namespace V1_0
}  // namespace memory
}  // namespace hidl
}  // namespace android
