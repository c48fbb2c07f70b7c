// Selection mode through the front ends, with fake implementations that fill
// their outputs with their own id or fail.
#include <android/log.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "log_capture.h"
#include "ops.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

using testsupport::LogCapture;

constexpr int kFail = static_cast<int>(0xF0000003);
constexpr float kStart = 7.0f;  // what the real outputs hold before a call

// What the fakes saw, to tell real tensors from clones.
std::vector<_vtensor_*> g_seen_in, g_seen_out;
// Parallel to g_seen_in, so a test can check that each clone an implementation received still
// carries the real input's name.
std::vector<std::string> g_seen_names;

// Asks for float NHWC storage and writes every element, which is how each fake stamps its id into
// whatever output it was handed.
void fill(_vtensor_* t, float v) {
  float* p = t->f32_data(LAYOUT_NHWC, true);
  for (int i = 0; i < t->count(); ++i) p[i] = v;
}

// Every element equal to v (reads the tensor as float NHWC).
bool holds(_vtensor_* t, float v) {
  // Reads with the second argument false, the same float NHWC view that fill writes through.
  const float* p = t->f32_data(LAYOUT_NHWC, false);
  for (int i = 0; i < t->count(); ++i)
    if (p[i] != v) return false;
  return true;
}

// Writes `V` into the output; a negative V writes 99 and returns V.
template <int V>
int unary(const char*, _workspace_*, _vtensor_* in, _vtensor_* out) {
  // Pointers are recorded rather than values so a test can tell whether the fake got the real
  // tensor or a clone of it.
  g_seen_in.push_back(in);
  g_seen_out.push_back(out);
  // A null input is recorded as an empty name so the name list stays aligned with g_seen_in.
  g_seen_names.push_back(in ? in->name : "");
  // The 99 a failing fake leaves behind is what FailedGpuStepIsNotPassedOnAsSuccess expects in the
  // real output when no clone succeeded.
  fill(out, V < 0 ? 99.0f : static_cast<float>(V));
  return V < 0 ? V : 0;
}

// Records every input and its name in order, so a two-input call adds two entries per
// implementation run; MultiInputKeepsLastSuccess relies on that order through i % 2.
template <int V>
int multi_input(const char*, _workspace_*, std::vector<_vtensor_*>& ins, _vtensor_* out) {
  for (_vtensor_* t : ins) {
    g_seen_in.push_back(t);
    g_seen_names.push_back(t->name);
  }
  g_seen_out.push_back(out);
  fill(out, V < 0 ? 99.0f : static_cast<float>(V));
  return V < 0 ? V : 0;
}

// Output i gets V + i.
template <int V>
int split(const char*, _workspace_*, _vtensor_* in, std::vector<_vtensor_*>& outs, int) {
  // Output i receives V + i, so split<28> leaves 28 in the first output and 29 in the second,
  // which tells the outputs apart after copying.
  g_seen_in.push_back(in);
  for (size_t i = 0; i < outs.size(); ++i) {
    g_seen_out.push_back(outs[i]);
    fill(outs[i], V < 0 ? 99.0f : static_cast<float>(V + static_cast<int>(i)));
  }
  return V < 0 ? V : 0;
}

// The proposal parameter is ignored; only the per-position stamping matters to the tests.
template <int V>
int multi_io(const char*, _workspace_*, std::vector<_vtensor_*>& ins, std::vector<_vtensor_*>& outs,
             const opp_rcnn_proposal*) {
  for (_vtensor_* t : ins) g_seen_in.push_back(t);
  for (size_t i = 0; i < outs.size(); ++i) {
    g_seen_out.push_back(outs[i]);
    fill(outs[i], V < 0 ? 99.0f : static_cast<float>(V + static_cast<int>(i)));
  }
  return V < 0 ? V : 0;
}

// Casts each fake, whatever its signature, to the one function type the implementation tables
// store.
template <typename F>
OPS_ANY_FUNC any(F f) {
  return reinterpret_cast<OPS_ANY_FUNC>(f);
}

// Reduces a profile map to its ids, so cases compare only which implementations reported and not
// the values.
std::set<int> keys(const std::map<int32_t, float>& m) {
  std::set<int> s;
  for (const auto& e : m) s.insert(e.first);
  return s;
}
// Same as above for the map with double values.
std::set<int> keys(const std::map<int32_t, double>& m) {
  std::set<int> s;
  for (const auto& e : m) s.insert(e.first);
  return s;
}

class SelectMode : public ::testing::Test {
 protected:
  // Sets the log level to warnings, since the cases count warning lines; TearDown sets it back.
  void SetUp() override {
    zest_set_log(ZEST_LOG_WARNING, nullptr);
    ws.select_mode = 1;
    // The seen lists are globals and outlive each test, so they are emptied before every test.
    g_seen_in.clear();
    g_seen_out.clear();
    g_seen_names.clear();
  }
  void TearDown() override { zest_set_log(ZEST_LOG_ERROR, nullptr); }

  // Each tensor is 1x2x2x3, 12 elements, which is why a checksum of a tensor filled with id is id
  // * 12.0; the fixture owns it until the test ends.
  _vtensor_* tensor(const char* name, float v) {
    owned.emplace_back(new _vtensor_(&ws, 1, 2, 2, 3));
    owned.back()->name = name;
    fill(owned.back().get(), v);
    return owned.back().get();
  }

  _workspace_ ws;
  std::vector<std::unique_ptr<_vtensor_>> owned;
};

TEST_F(SelectMode, SingleTensorWalk) {
  struct Case {
    const char* what;
    std::map<int32_t, OPS_ANY_FUNC> impls;
    bool profile_on;
    float want;  // every element of the real output afterwards
    std::set<int> cost_ids, checksum_ids;
    int warnings;
    int result;  // of the front end; the status ends the same
  } cases[] = {
      {"both succeed, the larger id's result is kept",
       {{28, any(unary<28>)}, {30, any(unary<30>)}},
       false,
       30,
       {28, 30},
       {},
       0,
       0},
      {"checksums of each clone when profiling",
       {{28, any(unary<28>)}, {30, any(unary<30>)}},
       true,
       30,
       {28, 30},
       {28, 30},
       0,
       0},
      {"a failing largest id falls back to the last success",
       {{28, any(unary<28>)}, {30, any(unary<kFail>)}},
       true,
       28,
       {28},
       {28},
       1,
       0},
      {"a failing smaller id leaves the larger one's result",
       {{27, any(unary<kFail>)}, {30, any(unary<30>)}},
       false,
       30,
       {30},
       {},
       1,
       0},
      {"an empty entry counts as success with an untouched clone",
       {{28, any(unary<28>)}, {29, nullptr}},
       true,
       kStart,
       {28, 29},
       {28},
       1,
       0},
      {"nothing succeeds: output untouched, failure kept",
       {{28, any(unary<kFail>)}, {30, any(unary<kFail>)}},
       false,
       kStart,
       {},
       {},
       2,
       kFail},
      {"empty table: nothing runs", {}, false, kStart, {}, {}, 0, 0},
  };
  // Each case resets status, profile and the relu table and makes fresh tensors, so no earlier
  // case's output or report leaks in.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ws.status = 0;
    ws.profile.clear();
    ws.profile_on = k.profile_on;
    ws.op_impls[OP_RELU] = k.impls;
    _vtensor_* in = tensor("in", 1.0f);
    _vtensor_* out = tensor("out", kStart);
    // tensor() records nothing, but the lists still hold entries from earlier cases; clearing them
    // limits the clone check below to this call.
    g_seen_in.clear();
    g_seen_names.clear();
    LogCapture log;
    EXPECT_EQ(ops_relu("relu/1", &ws, in, out), k.result);
    EXPECT_EQ(ws.status, k.result);
    EXPECT_TRUE(holds(out, k.want));
    EXPECT_EQ(out->name, "out");
    // Checked before the operator[] on the next line, which would insert an empty row for the
    // layer.
    EXPECT_EQ(ws.profile.count("relu/1"), k.impls.empty() ? 0u : 1u);  // no blank report row
    const layer_profile& p = ws.profile["relu/1"];
    EXPECT_EQ(keys(p.cost), k.cost_ids);
    EXPECT_EQ(keys(p.checksum), k.checksum_ids);
    // With 12 elements each holding the id, id 28 must give 336 and id 30 must give 360.
    for (int id : k.checksum_ids) EXPECT_EQ(p.checksum.at(id), id * 12.0) << id;
    // The empty pattern counts every warning; the next check requires each to be one of the two
    // expected messages.
    EXPECT_EQ(log.count("", ANDROID_LOG_WARN), k.warnings) << log.dump();
    EXPECT_EQ(log.count("relu/1 process error", ANDROID_LOG_WARN) +
                  log.count("relu/1 cannot init", ANDROID_LOG_WARN),
              k.warnings);
    // Every entry ran on a clone of the input that carries the input's name.
    for (size_t i = 0; i < g_seen_in.size(); ++i) {
      EXPECT_NE(g_seen_in[i], in);
      EXPECT_EQ(g_seen_names[i], "in");
    }
    // Clones were written, never the real input, so it still holds 1.0 everywhere.
    EXPECT_TRUE(holds(in, 1.0f));
  }
}

// The GPU entry runs as the normal dispatch on the real tensors; its result
// stays in the output and no clone is copied over it.
TEST_F(SelectMode, GpuEntryRunsOnTheRealTensors) {
  // Id 18 is made the default, so it is the entry expected to run first, on the real tensors.
  ws.op_impls[OP_RELU] = {{18, any(unary<18>)}, {28, any(unary<28>)}, {30, any(unary<30>)}};
  ws.default_impl = 18;
  _vtensor_* in = tensor("in", 1.0f);
  _vtensor_* out = tensor("out", kStart);
  EXPECT_EQ(ops_relu("relu/1", &ws, in, out), 0);
  ASSERT_EQ(g_seen_out.size(), 3u);
  // Only the first call received the real output; the later ids got clones, and the output still
  // holds 18 afterwards.
  EXPECT_EQ(g_seen_out[0], out);
  EXPECT_EQ(g_seen_in[0], in);
  EXPECT_NE(g_seen_out[1], out);
  EXPECT_TRUE(holds(out, 18.0f));
  const layer_profile& p = ws.profile["relu/1"];
  EXPECT_EQ(keys(p.cost), (std::set<int>{28, 30}));
  ASSERT_EQ(keys(p.checksum), (std::set<int>{18}));  // recorded whatever profile_on says
  EXPECT_EQ(p.checksum.at(18), 18 * 12.0);
  EXPECT_EQ(ws.status, 0);
}

// A failed GPU step leaves its leftovers (99) in the real output: the last
// clone that succeeded replaces them, and with none the failure stays.
TEST_F(SelectMode, FailedGpuStepIsNotPassedOnAsSuccess) {
  struct Case {
    const char* what;
    std::map<int32_t, OPS_ANY_FUNC> impls;
    float want;
    int result;
  } cases[] = {
      {"a later clone succeeds", {{18, any(unary<kFail>)}, {28, any(unary<28>)}}, 28, 0},
      {"an earlier clone succeeds", {{12, any(unary<12>)}, {18, any(unary<kFail>)}}, 12, 0},
      {"nothing succeeds", {{18, any(unary<kFail>)}, {28, any(unary<kFail>)}}, 99, kFail},
  };
  // Id 18 stays the default for every case below, so each case's id-18 fake runs on the real
  // tensors.
  ws.default_impl = 18;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ws.status = 0;
    ws.profile.clear();
    ws.op_impls[OP_RELU] = k.impls;
    _vtensor_* in = tensor("in", 1.0f);
    _vtensor_* out = tensor("out", kStart);
    LogCapture log;
    EXPECT_EQ(ops_relu("relu/1", &ws, in, out), k.result);
    EXPECT_EQ(ws.status, k.result);
    EXPECT_TRUE(holds(out, k.want));
    // Each failing entry logs once: with both failing there are two warnings, otherwise only the
    // default's.
    EXPECT_EQ(log.count("relu/1 process error", ANDROID_LOG_WARN), k.result < 0 ? 2 : 1) << log.dump();
    const layer_profile& p = ws.profile["relu/1"];
    // The default entry gets a checksum row but never a cost row, in every case.
    EXPECT_EQ(p.cost.count(18), 0u);
    EXPECT_EQ(p.checksum.count(18), 1u);
  }
}

TEST_F(SelectMode, MultiInputKeepsLastSuccess) {
  struct Case {
    const char* what;
    std::map<int32_t, OPS_ANY_FUNC> impls;
    float want;
    std::set<int> cost_ids;
    int result;
  } cases[] = {
      {"largest id fails", {{27, any(multi_input<27>)}, {28, any(multi_input<kFail>)}}, 27, {27, 28}, 0},
      {"all succeed", {{27, any(multi_input<27>)}, {28, any(multi_input<28>)}}, 28, {27, 28}, 0},
      {"none succeeds", {{27, any(multi_input<kFail>)}}, kStart, {27}, kFail},
      {"empty table", {}, kStart, {}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ws.status = 0;
    ws.profile.clear();
    ws.op_impls[OP_ESUM] = k.impls;
    std::vector<_vtensor_*> ins = {tensor("a", 1.0f), tensor("b", 2.0f)};
    _vtensor_* out = tensor("out", kStart);
    g_seen_in.clear();
    g_seen_names.clear();
    EXPECT_EQ(ops_esum("add/1", &ws, ins, out), k.result);
    EXPECT_EQ(ws.status, k.result);
    EXPECT_TRUE(holds(out, k.want));
    EXPECT_EQ(ws.profile.count("add/1"), k.impls.empty() ? 0u : 1u);
    EXPECT_EQ(keys(ws.profile["add/1"].cost), k.cost_ids);
    // Two inputs per implementation run, so 2 * the table size entries.
    ASSERT_EQ(g_seen_in.size(), 2 * k.impls.size());
    for (size_t i = 0; i < g_seen_in.size(); ++i) {
      // i % 2 is the input's position, since each run records a, then b.
      EXPECT_NE(g_seen_in[i], ins[i % 2]);
      EXPECT_EQ(g_seen_names[i], i % 2 ? "b" : "a");
    }
  }
}

TEST_F(SelectMode, VectorOutputsCopiedPositionForPosition) {
  // Id 30 fails, so id 28's outputs are copied across one by one: 28 into o0 and 29 into o1.
  ws.op_impls[OP_TENSORFLOW_SPLIT] = {{28, any(split<28>)}, {30, any(split<kFail>)}};
  _vtensor_* in = tensor("in", 1.0f);
  std::vector<_vtensor_*> outs = {tensor("o0", kStart), tensor("o1", kStart)};
  EXPECT_EQ(ops_tensorflow_split("split/1", &ws, in, outs, 1), 0);
  EXPECT_TRUE(holds(outs[0], 28.0f));
  EXPECT_TRUE(holds(outs[1], 29.0f));
  for (_vtensor_* t : g_seen_in) EXPECT_NE(t, in);
  for (_vtensor_* t : g_seen_out) EXPECT_TRUE(t != outs[0] && t != outs[1]);

  // The same outputs are reused; both ids succeed, so the larger one's values, 30 and 31, end up
  // there.
  ws.op_impls[OP_RCNN_PROPOSAL] = {{12, any(multi_io<12>)}, {30, any(multi_io<30>)}};
  std::vector<_vtensor_*> ins = {tensor("x", 1.0f)};
  opp_rcnn_proposal param{};
  EXPECT_EQ(ops_rcnn_proposal("prop/1", &ws, ins, outs, &param), 0);
  EXPECT_TRUE(holds(outs[0], 30.0f));
  EXPECT_TRUE(holds(outs[1], 31.0f));
  EXPECT_EQ(keys(ws.profile["prop/1"].cost), (std::set<int>{12, 30}));
  EXPECT_EQ(ws.status, 0);
}

}  // namespace
