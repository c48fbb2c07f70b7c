// The HIDL stand-in: reference counting, call outcomes, strings, the service
// registry and memfd shared memory with its guard pages.
#include <android/hidl/memory/1.0/IMemory.h>
#include <gtest/gtest.h>
#include <hidl/HidlSupport.h>
#include <hidl/ServiceRegistry.h>
#include <hidlmemory/mapping.h>
#include <hidlmemory/memfd.h>
#include <unistd.h>

#include <cstring>

using android::sp;
using android::hardware::hidl_handle;
using android::hardware::hidl_memory;
using android::hardware::hidl_string;
using android::hardware::Return;
using android::hardware::Status;
using android::hidl::base::V1_0::IBase;
using android::hidl::memory::V1_0::IMemory;
namespace details = android::hardware::details;

namespace {

// Counts its own destruction through the caller's int, so a test can see exactly when the last
// strong reference goes away.
struct Counted : public IBase {
  explicit Counted(int* deaths) : deaths(deaths) {}
  ~Counted() override { ++*deaths; }
  int* deaths;
};

// Has its own descriptor, so casting a Counted service to it is expected to give null.
struct OtherInterface : public IBase {
  [[maybe_unused]] static constexpr const char* descriptor = "test.other@1.0::IOther";
};

TEST(HidlStandin, StrongPointerDeletesWithLastReference) {
  int deaths = 0;
  {
    // a and b share one object, giving a count of 2. Moving b into c transfers its reference
    // without adding one, so the count stays 2 and b becomes null.
    sp<Counted> a = new Counted(&deaths);
    sp<IBase> b = a;
    EXPECT_EQ(a->getStrongCount(), 2);
    sp<IBase> c = std::move(b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(a->getStrongCount(), 2);
    // Dropping a leaves c as the only owner, so nothing is destroyed yet.
    a = nullptr;
    EXPECT_EQ(deaths, 0);
    c = *&c;  // self-assignment keeps the object
    EXPECT_EQ(deaths, 0);
  }
  // c going out of scope releases the last reference, and the object is destroyed exactly once.
  EXPECT_EQ(deaths, 1);
}

TEST(HidlStandin, ReturnCarriesTransportOutcome) {
  Return<int32_t> good(7);
  EXPECT_TRUE(good.isOk());
  EXPECT_EQ(static_cast<int32_t>(good), 7);
  // A transaction failure counts as a dead object, and withDefault gives the fallback because
  // there is no value.
  Return<int32_t> bad(Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, "dead"));
  EXPECT_FALSE(bad.isOk());
  EXPECT_TRUE(bad.isDeadObject());
  EXPECT_EQ(bad.withDefault(-5), -5);
  EXPECT_NE(bad.description().find("dead"), std::string::npos);
}

TEST(HidlStandin, StringKeepsBytesAndTerminator) {
  // The explicit length keeps the embedded NUL, giving a size of 5, and a terminator is still
  // stored after the last byte.
  hidl_string s("ab\0cd", 5);
  EXPECT_EQ(s.size(), 5u);
  EXPECT_EQ(s.c_str()[5], '\0');
  hidl_string copy = s;
  EXPECT_EQ(copy, s);
  EXPECT_NE(copy.c_str(), s.c_str());
  hidl_string moved = std::move(copy);
  // The moved-from string is empty but still yields a valid empty C string.
  EXPECT_TRUE(copy.empty());
  EXPECT_STREQ(copy.c_str(), "");
  EXPECT_EQ(moved, s);
  EXPECT_EQ(hidl_string(nullptr), "");
}

TEST(HidlStandin, RegistryFindsCountsAndForgets) {
  int deaths = 0;
  const char* desc = "test.counted@1.0::ICounted";
  // Lookup counts are process-wide, so they are reset first. Misses count too, which is why the
  // lookup before registering makes "default" 2.
  details::resetServiceLookupCounts();
  EXPECT_EQ(details::lookupService(desc, "default"), nullptr);
  {
    sp<IBase> service = new Counted(&deaths);
    ASSERT_EQ(details::registerService(desc, "default", service), android::OK);
  }
  EXPECT_EQ(deaths, 0);  // the registry holds it
  sp<IBase> found = details::lookupService(desc, "default");
  EXPECT_NE(found, nullptr);
  EXPECT_EQ(details::lookupService(desc, "other"), nullptr);
  EXPECT_EQ(details::castInterface<OtherInterface>(found), nullptr);
  EXPECT_EQ(details::serviceLookupCount(desc, "default"), 2u);
  EXPECT_EQ(details::serviceLookupCount(desc, "other"), 1u);
  EXPECT_TRUE(details::unregisterService(desc, "default"));
  // A second unregister returns false. The registry's reference is gone, but found keeps the
  // object alive until it is cleared.
  EXPECT_FALSE(details::unregisterService(desc, "default"));
  EXPECT_EQ(deaths, 0);
  found.clear();
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(details::registerService(desc, "default", nullptr), android::BAD_VALUE);
}

TEST(HidlStandin, MappingsOfOneRegionShareBytes) {
  // Sizes fall below, at and above 4096 bytes.
  for (uint64_t size : {1ull, 100ull, 4096ull, 5000ull}) {
    SCOPED_TRACE(size);
    hidl_memory mem = android::hardware::allocateMemfdMemory(size);
    ASSERT_TRUE(mem.valid());
    EXPECT_EQ(mem.size(), size);
    hidl_memory copy = mem;  // own duplicate of the descriptor
    EXPECT_NE(copy.handle(), mem.handle());
    sp<IMemory> a = android::hardware::mapMemory(mem);
    sp<IMemory> b = android::hardware::mapMemory(copy);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<uint64_t>(a->getSize()), size);
    uint8_t* pa = static_cast<uint8_t*>(static_cast<void*>(a->getPointer()));
    uint8_t* pb = static_cast<uint8_t*>(static_cast<void*>(b->getPointer()));
    for (uint64_t i = 0; i < size; ++i) EXPECT_EQ(pa[i], 0) << i;
    // Writes through one mapping must show through the other. With size 1 both writes hit byte 0:
    // 0xa5 ^ 0x0f = 0xaa.
    pa[size - 1] = 0xa5;
    pb[0] ^= 0x0f;
    EXPECT_EQ(pb[size - 1], size == 1 ? 0xaa : 0xa5);
    EXPECT_EQ(pa[0], size == 1 ? 0xaa : 0x0f);
  }
}

TEST(HidlStandin, MapRefusesUnusableMemory) {
  EXPECT_EQ(android::hardware::allocateMemfdMemory(0).valid(), false);
  EXPECT_EQ(android::hardware::mapMemory(hidl_memory()), nullptr);
  hidl_memory mem = android::hardware::allocateMemfdMemory(100);
  ASSERT_TRUE(mem.valid());
  hidl_handle handle(mem.handle());
  // A descriptor that claims more than its file holds.
  EXPECT_EQ(android::hardware::mapMemory(hidl_memory("memfd", handle, 1 << 20)), nullptr);
  // A kind other than memfd is refused even when the size matches.
  EXPECT_EQ(android::hardware::mapMemory(hidl_memory("ashmem", handle, 100)), nullptr);
  EXPECT_NE(android::hardware::mapMemory(hidl_memory("memfd", handle, 100)), nullptr);
}

using HidlStandinDeathTest = ::testing::TestWithParam<uint64_t>;

TEST_P(HidlStandinDeathTest, AccessJustOutsideAMappingFaults) {
  // The threadsafe style re-executes the test binary for each death check instead of forking the
  // current state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint64_t size = GetParam();
  hidl_memory mem = android::hardware::allocateMemfdMemory(size);
  sp<IMemory> m = android::hardware::mapMemory(mem);
  ASSERT_NE(m, nullptr);
  volatile uint8_t* p = static_cast<uint8_t*>(static_cast<void*>(m->getPointer()));
  p[size - 1] = 1;
  p[0] = 1;
  // One byte past the end falls on the guard page and must crash.
  EXPECT_DEATH(p[size] = 1, "");
  // The region ends at the guard page; it starts at one only when it fills whole pages.
  if (size % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) == 0) {
    EXPECT_DEATH((void)p[-1], "");
  }
}

// With 4096-byte pages, only the 4096 size fills whole pages, so only it also checks the byte
// before the start.
INSTANTIATE_TEST_SUITE_P(Sizes, HidlStandinDeathTest, ::testing::Values(1, 100, 4096, 5000));

}  // namespace
