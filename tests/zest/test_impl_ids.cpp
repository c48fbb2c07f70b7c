/*
 * Tests the engine-id name table, the readers that fill a workspace's per-layer implementation and
 * thread tables from "name:number" text or a stream, the split and trim helpers they rest on, and
 * the export of each profiled layer's cheapest implementation. The cases pin down how lines are
 * trimmed, which malformed lines are dropped, how numbers are parsed and clamped, and that later
 * entries overwrite earlier ones. Export is checked by collecting its debug log lines, cutting off
 * each line's bracketed prefix and loading the remaining text back into a fresh workspace.
 */
#include <android/log.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "impl_ids.h"
#include "log_capture.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

TEST(ImplIds, Names) {
  // With 39 names the valid ids are 0 to 38; the samples show that 39, -1 and INT_MIN all fall
  // back to "null".
  EXPECT_EQ(engine_type_names.size(), 39u);
  const std::map<int, std::string> samples = {
      {0, "null"},        {4, "lowp"},       {12, "lowp_nhwc"},   {18, "cl_image16"},
      {27, "copt"},       {28, "copt_nhwc"}, {30, "qopt_nhwc"},   {38, "lowp_ref_nhwc"},
      {39, "null"},       {-1, "null"},      {INT_MIN, "null"}};
  for (const auto& s : samples) EXPECT_STREQ(impl_name(s.first), s.second.c_str()) << s.first;
}

using Table = layer_map<int32_t>;

struct ParseCase {
  const char* text;
  Table expected;
};

TEST(ImplIds, SelectionText) {
  // Empty tokens between colons are ignored, so "relu/2::30" and "::relu/2:30" still give two
  // tokens; lines with one token, three tokens or only blanks are dropped. Values parse like
  // strtol with clamping: "abc" gives 0, "+30x" gives 30, and out-of-range values become INT_MAX
  // or INT_MIN.
  const ParseCase cases[] = {
      {"\ndata:28\nconv2d/1:28\n\n", {{"data", 28}, {"conv2d/1", 28}}},
      {" conv2d/1 : 30 \r\n", {{"conv2d/1", 30}}},
      {"\t relu/2:\t12\r\nrelu/3 :4", {{"relu/2", 12}, {"relu/3", 4}}},
      {"relu/2\nrelu/2:\n:30\na:b:30\n : \n", {}},
      {"relu/2::30", {{"relu/2", 30}}},
      {"::relu/2:30", {{"relu/2", 30}}},
      {"relu/2:abc", {{"relu/2", 0}}},
      {"relu/2:+30x", {{"relu/2", 30}}},
      {"relu/2:-1", {{"relu/2", -1}}},
      {"big:99999999999999\nsmall:-99999999999999", {{"big", INT_MAX}, {"small", INT_MIN}}},
      {"x:1\ny:2\nx:3", {{"x", 3}, {"y", 2}}},
      {"", {}},
      {" \t\r\n \n\v\f", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    _workspace_ ws;
    load_selection(&ws, c.text);
    EXPECT_EQ(ws.layer_impl, c.expected);
    // load_selection fills only layer_impl; load_layer_threads then reads the same text into
    // layer_threads by the same rules.
    EXPECT_TRUE(ws.layer_threads.empty());
    load_layer_threads(&ws, c.text);
    EXPECT_EQ(ws.layer_threads, c.expected);
  }

  // Readers add and overwrite, never clear.
  _workspace_ ws;
  load_selection(&ws, "a:1\nb:2");
  load_selection(&ws, "b:5\nc:6");
  // b's 2 from the first call is replaced by 5, while a survives from the first call.
  EXPECT_EQ(ws.layer_impl, (Table{{"a", 1}, {"b", 5}, {"c", 6}}));
  // A null workspace is accepted; the only thing checked is that the call returns.
  load_selection(nullptr, "a:1");
}

struct SplitCase {
  const char* s;
  const char* delim;
  std::vector<std::string> tokens;
};

TEST(ImplIds, SplitAndTrim) {
  // "bxaby" at "ab" gives x and y, so each character of the delimiter string is a separator on its
  // own, and empty tokens are never appended.
  const SplitCase cases[] = {
      {"a,,b", ",", {"a", "b"}},
      {",a,", ",", {"a"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"bxaby", "ab", {"x", "y"}},
      {"abc", "", {"abc"}},  // no delimiter: nothing to split at
      {"a::b", "::", {"a", "b"}},
  };
  for (const SplitCase& c : cases) {
    // The preloaded "kept" shows that str_split appends to the vector rather than clearing it.
    std::vector<std::string> out = {"kept"};
    EXPECT_EQ(str_split(c.s, out, c.delim), 0);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
    EXPECT_EQ(out, expected) << "'" << c.s << "' at '" << c.delim << "'";
  }

  std::string s = " \t";
  // The trims work in place and return the string; a string of only white space trims to empty.
  EXPECT_EQ(str_rtrim(s), "");
  s = "\r\n x ";
  EXPECT_EQ(str_ltrim(s), "x ");
  s = "\xA0x\xA0";  // bytes above 127 are not white space
  EXPECT_EQ(str_rtrim(str_ltrim(s)), "\xA0x\xA0");
}

TEST(ImplIds, SelectionFile) {
  char path[] = "/tmp/zest_selection_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w+");
  ASSERT_NE(f, nullptr);
  // A line longer than the read buffer must stay one (malformed) line, not
  // turn into a bogus entry from its tail.
  std::string long_line = std::string(1500, 'n') + ":" + std::string(600, ' ') + "bogus:12";
  // CRLF endings and blanks around the colon are trimmed, and the final line is read even without
  // a newline.
  std::fputs(("conv/1:28\r\n" + long_line + "\nrelu/1 : 30\r\nlast:4").c_str(), f);
  // Writing left the position at the end, so the stream is rewound before reading.
  std::rewind(f);
  _workspace_ ws;
  load_selection_file(&ws, f);
  std::fclose(f);
  unlink(path);
  // Nothing from the 2100-character line appears, not even its "bogus:12" tail.
  EXPECT_EQ(ws.layer_impl, (Table{{"conv/1", 28}, {"relu/1", 30}, {"last", 4}}));

  // A NUL byte ends neither the line nor the reading.
  const char with_nul[] = "x\0\nconv/2:5\nrelu/2:7\0junk\n";
  // sizeof - 1 leaves out the literal's own terminator, so the stream holds exactly the bytes
  // shown, embedded NULs included.
  FILE* mem = fmemopen(const_cast<char*>(with_nul), sizeof(with_nul) - 1, "r");
  ASSERT_NE(mem, nullptr);
  _workspace_ nul_ws;
  load_selection_file(&nul_ws, mem);
  std::fclose(mem);
  EXPECT_EQ(nul_ws.layer_impl, (Table{{"conv/2", 5}, {"relu/2", 7}}));

  // A stream that fails without reaching end of file ends the reading.
  FILE* dir = std::fopen("/tmp", "r");
  if (dir) {
    load_selection_file(&ws, dir);
    std::fclose(dir);
  }
  load_selection_file(&ws, nullptr);
  // Still the three entries from the first file, so neither the failing stream nor the null one
  // changed ws.
  EXPECT_EQ(ws.layer_impl.size(), 3u);
}

TEST(ImplIds, ExportRoundTrip) {
  testsupport::LogCapture log;
  zest_set_log(ZEST_LOG_DEBUG, nullptr);
  _workspace_ ws;
  // Costs are keyed by implementation id; b_layer's 28 and 30 tie at 3.0, and the export below
  // picks 28.
  ws.profile["b_layer"].cost = {{27, 5.0f}, {28, 3.0f}, {30, 3.0f}};
  ws.profile["a_layer"].cost = {{30, 999.5f}, {4, 1000.0f}};
  // A layer whose only cost is 1500, like one with no costs at all, is left out of the export.
  ws.profile["slow"].cost = {{28, 1500.0f}};
  ws.profile["empty"];
  export_selection(&ws);
  // The threshold goes back to error so later tests do not get debug lines.
  zest_set_log(ZEST_LOG_ERROR, nullptr);

  std::string text;
  for (const auto& e : log.entries()) {
    EXPECT_EQ(e.prio, ANDROID_LOG_DEBUG);
    // Each captured line starts with a bracketed prefix; only the text after its first ']' is
    // kept.
    const size_t bracket = e.text.find(']');
    ASSERT_NE(bracket, std::string::npos);
    text += e.text.substr(bracket + 1);
  }
  EXPECT_EQ(text, "a_layer:30\nb_layer:28\n");  // name order; no layer without a usable cost
  _workspace_ loaded;
  load_selection(&loaded, text);
  EXPECT_EQ(loaded.layer_impl, (Table{{"a_layer", 30}, {"b_layer", 28}}));
}

}  // namespace
