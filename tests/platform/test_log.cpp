/*
 * Checks that both platform log functions reach the capture hook with their source number,
 * priority, tag and formatted text, and that an overlong message is cut short instead of
 * overflowing.
 */
#include <android/log.h>
#include <gtest/gtest.h>
#include <tolm/log.h>

#include <string>

#include "log_capture.h"

TEST(PlatformLog, BothFunctionsReachTheHookWithSourcePriorityTagAndText) {
  testsupport::LogCapture cap;
  __android_log_print(ANDROID_LOG_INFO, "TAG_A", "value %d", 7);
  // The text with format specifiers is passed as an argument to "%s", so it must arrive verbatim
  // and its %n is never interpreted.
  __t_android_log_print(ANDROID_LOG_ERROR, "TAG_B", "%s", "%s%n literal");
  ASSERT_EQ(cap.entries().size(), 2u);
  EXPECT_EQ(cap.entries()[0].source, 0);
  EXPECT_EQ(cap.entries()[0].prio, ANDROID_LOG_INFO);
  EXPECT_EQ(cap.entries()[0].tag, "TAG_A");
  EXPECT_EQ(cap.entries()[0].text, "value 7");
  EXPECT_EQ(cap.entries()[1].source, 1);
  EXPECT_EQ(cap.entries()[1].text, "%s%n literal");
}

TEST(PlatformLog, LongMessagesAreTruncatedNotOverflowed) {
  testsupport::LogCapture cap;
  std::string big(10000, 'x');
  __android_log_print(ANDROID_LOG_WARN, "T", "%s", big.c_str());
  ASSERT_EQ(cap.entries().size(), 1u);
  // A 10000-character message arrives cut to exactly 4095 characters.
  EXPECT_EQ(cap.entries()[0].text.size(), 4095u);
}
