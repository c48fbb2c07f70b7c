// The property store and the ITolmEm registry that emprep runs against.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <vendor/factory/hardware/tolmem/1.0/FakeTolmEm.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using ::vendor::factory::hardware::tolmem::V1_0::FakeTolmEm;
using ::vendor::factory::hardware::tolmem::V1_0::ITolmEm;
using ::vendor::factory::hardware::tolmem::V1_0::TolmEmCall;

// Clears the store first so values set by earlier tests cannot leak in. Every read pre-fills the
// buffer with 0x55, so a missing terminator or a stale byte makes the string comparison fail.
TEST(EmprepPlatformProperties, GetSetAndDefaults) {
  property_store_clear();
  // longest has PROPERTY_VALUE_MAX - 1 characters, the most a PROPERTY_VALUE_MAX buffer can hold
  // with its terminator. too_long is one character more, so it cannot fit.
  const std::string longest(PROPERTY_VALUE_MAX - 1, 'v');
  const std::string too_long(PROPERTY_VALUE_MAX, 'w');
  char value[PROPERTY_VALUE_MAX];

  struct Case {
    const char* key;
    const char* def;
    const char* expected;
  };
  ASSERT_EQ(property_set("ro.build.version.sdk", "28"), 0);
  ASSERT_EQ(property_set("ro.empty", ""), 0);
  ASSERT_EQ(property_set("ro.longest", longest.c_str()), 0);
  const Case cases[] = {
      {"ro.build.version.sdk", "18", "28"},  // set value wins over the default
      {"ro.unset", "18", "18"},              // unset reads as the default
      {"ro.unset", nullptr, ""},             // ... or empty without one
      {"ro.empty", "x", ""},                 // set to empty is still set
      {"ro.longest", nullptr, longest.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    memset(value, 0x55, sizeof value);
    // The default is used only when the key was never set. A key set to "" returns "" even when a
    // default is given.
    int n = property_get(c.key, value, c.def);
    EXPECT_STREQ(value, c.expected);
    // The return value must be the length of the string written, so it is 0 for an empty value and
    // for a missing default.
    EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
  }
  // A default longer than the buffer is cut, never overflowing it.
  memset(value, 0x55, sizeof value);
  // A PROPERTY_VALUE_MAX-character default comes back as its first PROPERTY_VALUE_MAX - 1
  // characters plus a terminator, and that count is returned.
  EXPECT_EQ(property_get("ro.unset", value, too_long.c_str()), PROPERTY_VALUE_MAX - 1);
  EXPECT_EQ(std::string(value), std::string(PROPERTY_VALUE_MAX - 1, 'w'));

  // Refused writes leave the store as it was.
  EXPECT_EQ(property_set("ro.build.version.sdk", too_long.c_str()), -1);
  EXPECT_EQ(property_set("", "1"), -1);
  EXPECT_EQ(property_set(nullptr, "1"), -1);
  // Reading "28" back shows that the three refused writes above left the earlier value in place.
  property_get("ro.build.version.sdk", value, "18");
  EXPECT_STREQ(value, "28");

  // After the clear, the key is unset again, so the read falls back to the default "18".
  property_store_clear();
  property_get("ro.build.version.sdk", value, "18");
  EXPECT_STREQ(value, "18");
}

// getService with no name looks up the "default" instance, and each fake keeps its own record of
// calls.
TEST(EmprepPlatformTolmEm, RegistryFindsInstancesByNameAndFakeRecords) {
  // This check passes only if nothing has been registered earlier in the process.
  EXPECT_EQ(ITolmEm::getService(), nullptr);
  auto fake = std::make_shared<FakeTolmEm>();
  // Built with false, this fake's startEmCommand returns false, as the call on "second" below
  // shows.
  auto other = std::make_shared<FakeTolmEm>(false);
  ITolmEm::registerService(fake);
  ITolmEm::registerService(other, "second");
  EXPECT_EQ(ITolmEm::getService("default"), fake);
  EXPECT_EQ(ITolmEm::getService("second"), other);
  EXPECT_EQ(ITolmEm::getService("third"), nullptr);

  EXPECT_TRUE(ITolmEm::getService()->startEmCommand("c", "1", "2", "3"));
  EXPECT_FALSE(ITolmEm::getService("second")->startEmCommand("d", "", "", ""));
  // Only the call made through "default" is in fake's record; the call made through "second" went
  // to other.
  ASSERT_EQ(fake->calls().size(), 1u);
  EXPECT_TRUE(fake->calls()[0] == (TolmEmCall{"c", "1", "2", "3"}));
  // set_result changes only later answers; the call already recorded keeps the true it returned.
  fake->set_result(false);
  EXPECT_FALSE(fake->startEmCommand("e", "", "", ""));

  // Registering nullptr under a name empties that name, so both lookups give nullptr and later
  // tests start from an empty registry.
  ITolmEm::registerService(nullptr);
  ITolmEm::registerService(nullptr, "second");
  EXPECT_EQ(ITolmEm::getService(), nullptr);
  EXPECT_EQ(ITolmEm::getService("second"), nullptr);
}

}  // namespace
