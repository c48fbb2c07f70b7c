/*
 * Checks the operator front ends. Each ops_* call looks up the implementation registered for its
 * table, using the layer's entry in layer_impl or else default_impl. It records cost in ws.profile
 * and time in a shared slot table, and keeps a negative result in ws.status so that later calls
 * return it. Recording fakes, built from each operator's own function type, render their arguments
 * as strings, and a fake microsecond clock makes every charged call show up in the slots. A small
 * three-layer network then runs through impl_init, impl_net_init and impl_run with two backend
 * registrations swapped in. Static asserts pin the typing of zest_register.
 */
#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "impl_ids.h"
#include "log_capture.h"
#include "ops.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

namespace {

// One recorded fake call: the table and id come from the fake's template arguments, and the
// arguments are rendered by rec so they can be compared as strings.
struct Call {
  int table;
  int id;
  std::string name;
  _workspace_* ws;
  std::vector<std::string> args;
};
// Shared by every fake. SetUp and each row clear it, and only single-threaded tests use it; the
// threaded test registers counting_relu, which never touches it.
std::vector<Call> g_calls;
// The value every fake returns. Tests set 7, -5 or 0 to probe how the front ends store and
// propagate results.
int g_result = 0;

// Pointers are compared by identity: a pointer becomes "p" plus its address, so nullptr renders as
// "p0".
template <typename T>
std::string rec(T* p) {
  return "p" + std::to_string(reinterpret_cast<uintptr_t>(p));
}
// Renders the address of the vector itself, so a match means the implementation received the
// caller's own vector object.
std::string rec(std::vector<_vtensor_*>& v) { return "v" + std::to_string(reinterpret_cast<uintptr_t>(&v)); }
// std::to_string prints six decimals, so 0.5f renders as "f0.500000". The prefix keeps floats,
// ints and pointers apart.
std::string rec(float f) { return "f" + std::to_string(f); }
// An int becomes "i" plus its value, so -1 renders as "i-1".
std::string rec(int i) { return "i" + std::to_string(i); }

// A recording implementation of exactly the operator's function type.
template <typename FN>
struct Faker;
// Matches only function-pointer types whose first two parameters are the layer name and the
// workspace. Args captures the rest, so call has exactly the operator's signature.
template <typename... Args>
struct Faker<int (*)(const char*, _workspace_*, Args...)> {
  // Table and Id are baked into each instantiation, so every registered fake is a distinct
  // function and its record shows which table and id were reached.
  template <int Table, int Id>
  static int call(const char* name, _workspace_* ws, Args... args) {
    // The pack expansion picks a rec overload per argument: tensor and parameter pointers use the
    // template, a vector reference uses the vector overload, and float and int use their own.
    g_calls.push_back({Table, Id, name, ws, {rec(args)...}});
    // Mirrors the real implementations further down, which also bump call_index once per call.
    ws->call_index++;
    return g_result;
  }
};

// Assigning the fake to an FN variable fails to compile unless its type is exactly FN, so every
// registration is type-checked.
template <typename FN, int Table, int Id>
void put(_workspace_* ws) {
  FN fn = &Faker<FN>::template call<Table, Id>;
  zest_register<Table>(ws, Id, fn);
}

// Registers the default id 28 and the pinned id 30, the two ids the routing test switches between.
template <typename FN, int Table>
void put_both(_workspace_* ws) {
  put<FN, Table, 28>(ws);
  put<FN, Table, 30>(ws);
}

// A clock that advances 1 ms per reading, so every charged call shows.
int64_t g_fake_now = 0;
// The counter is global and never reset, so only differences between readings mean anything.
int64_t fake_clock() { return g_fake_now += 1000; }

// The four tensors have distinct counts: a 1x2x3x4 is 24, b 1x4x3x2 is 24, c 2x1x1x5 is 10 and d
// 1x1x1x7 is 7. The parameter records are value-initialised.
class Ops : public ::testing::Test {
 protected:
  // ws is declared before the tensors, so it already exists when they are constructed with its
  // address.
  Ops() : a(&ws, 1, 2, 3, 4), b(&ws, 1, 4, 3, 2), c(&ws, 2, 1, 1, 5), d(&ws, 1, 1, 1, 7) {}
  // The globals outlive each test, so SetUp resets them, installs the fake clock and makes 28 the
  // default implementation.
  void SetUp() override {
    g_calls.clear();
    g_result = 0;
    zest_set_us_clock(fake_clock);
    ws.default_impl = 28;
    vin = {&a, &c};
    vout = {&b, &d};
  }
  // Clears the fake clock so it cannot reach tests outside this fixture.
  void TearDown() override { zest_set_us_clock(nullptr); }

  _workspace_ ws;
  _vtensor_ a, b, c, d;
  std::vector<_vtensor_*> vin, vout;
  opp_conv conv{};
  opp_pooling pool{};
  opp_interp interp{};
  opp_power power{};
  opp_spacedepth sd{};
  opp_pad pad{};
  opp_rcnn_proposal rcnn{};
  opp_mask_postprocesser mask{};
  // Passed as the map argument, and compared by pointer like every other argument.
  const char* map_name = "map";
};

// One op table: its registration, a call through its front end, the time slot it must charge, and
// the arguments the fake must see.
struct Row {
  int table;
  int slot;
  std::function<void(_workspace_*)> reg;
  std::function<int(const char*)> call;
  std::vector<std::string> args;
};

// Several tables share a slot: PRELU and LEAKY_RELU both charge slot 3, and INNERPRODUCT and
// INTERP both charge slot 12.
TEST_F(Ops, EveryFrontEndReachesItsTableWithItsArguments) {
  _workspace_* w = &ws;
  const std::vector<Row> rows = {
      {OP_DATA, 26, put_both<OPS_DATA_FUNC, OP_DATA>,
       [&](const char* n) { return ops_data(n, w, &a, &b, &c, 0.5f); },
       {rec(&a), rec(&b), rec(&c), rec(0.5f)}},
      {OP_CONV, 0, put_both<OPS_CONV_FUNC, OP_CONV>,
       [&](const char* n) { return ops_conv(n, w, &a, &b, &c, &d, &conv); },
       {rec(&a), rec(&b), rec(&c), rec(&d), rec(&conv)}},
      {OP_BATCHNORM, 9, put_both<OPS_TERNARY_FUNC, OP_BATCHNORM>,
       [&](const char* n) { return ops_batchnorm(n, w, &a, &b, &c, &d); },
       {rec(&a), rec(&b), rec(&c), rec(&d)}},
      {OP_SCALE, 10, put_both<OPS_TERNARY_FUNC, OP_SCALE>,
       [&](const char* n) { return ops_scale(n, w, &a, &b, &c, &d); },
       {rec(&a), rec(&b), rec(&c), rec(&d)}},
      {OP_RELU, 2, put_both<OPS_UNARY_FUNC, OP_RELU>,
       [&](const char* n) { return ops_relu(n, w, &a, &b); }, {rec(&a), rec(&b)}},
      {OP_MAXPOOLING, 5, put_both<OPS_MAXPOOLING_FUNC, OP_MAXPOOLING>,
       [&](const char* n) { return ops_maxpooling(n, w, &a, &b, nullptr, &pool); },
       {rec(&a), rec(&b), rec<_vtensor_>(nullptr), rec(&pool)}},
      {OP_ESUM, 11, put_both<OPS_MULTI_INPUT_FUNC, OP_ESUM>,
       [&](const char* n) { return ops_esum(n, w, vin, &b); }, {rec(vin), rec(&b)}},
      {OP_INTERP, 12, put_both<OPS_INTERP_FUNC, OP_INTERP>,
       [&](const char* n) { return ops_interp(n, w, &a, &b, &interp); },
       {rec(&a), rec(&b), rec(&interp)}},
      {OP_SOFTMAX, 4, put_both<OPS_UNARY_FUNC, OP_SOFTMAX>,
       [&](const char* n) { return ops_softmax(n, w, &a, &b); }, {rec(&a), rec(&b)}},
      {OP_CONCAT, 13, put_both<OPS_MULTI_INPUT_FUNC, OP_CONCAT>,
       [&](const char* n) { return ops_concat(n, w, vin, &b); }, {rec(vin), rec(&b)}},
      {OP_PRELU, 3, put_both<OPS_BINARY_FUNC, OP_PRELU>,
       [&](const char* n) { return ops_prelu(n, w, &a, &b, &c); },
       {rec(&a), rec(&b), rec(&c)}},
      {OP_POWER, 14, put_both<OPS_POWER_FUNC, OP_POWER>,
       [&](const char* n) { return ops_power(n, w, &a, &b, &power); },
       {rec(&a), rec(&b), rec(&power)}},
      {OP_PADDING, 15, put_both<OPS_UNARY_FUNC, OP_PADDING>,
       [&](const char* n) { return ops_padding(n, w, &a, &b); }, {rec(&a), rec(&b)}},
      {OP_DECONV, 7, put_both<OPS_CONV_FUNC, OP_DECONV>,
       [&](const char* n) { return ops_deconv(n, w, &a, &b, &c, &d, &conv); },
       {rec(&a), rec(&b), rec(&c), rec(&d), rec(&conv)}},
      {OP_UPSAMPLING, 16, put_both<OPS_BINARY_FUNC, OP_UPSAMPLING>,
       [&](const char* n) { return ops_upsampling(n, w, &a, &b, &c); },
       {rec(&a), rec(&b), rec(&c)}},
      {OP_AVGPOOLING, 17, put_both<OPS_POOLING_FUNC, OP_AVGPOOLING>,
       [&](const char* n) { return ops_avgpooling(n, w, &a, &b, &pool); },
       {rec(&a), rec(&b), rec(&pool)}},
      {OP_LEAKY_RELU, 3, put_both<OPS_UNARY_F32_FUNC, OP_LEAKY_RELU>,
       [&](const char* n) { return ops_leaky_relu(n, w, &a, &b, 0.25f); },
       {rec(&a), rec(&b), rec(0.25f)}},
      {OP_REORG, 18, put_both<OPS_REORG_FUNC, OP_REORG>,
       [&](const char* n) { return ops_reorg(n, w, &a, &b, 2, -1); },
       {rec(&a), rec(&b), rec(2), rec(-1)}},
      {OP_INNERPRODUCT, 12, put_both<OPS_TERNARY_FUNC, OP_INNERPRODUCT>,
       [&](const char* n) { return ops_innerproduct(n, w, &a, &b, &c, &d); },
       {rec(&a), rec(&b), rec(&c), rec(&d)}},
      {OP_NOLINEAR_MAP, 19, put_both<OPS_NOLINEAR_MAP_FUNC, OP_NOLINEAR_MAP>,
       [&](const char* n) { return ops_nolinear_map(n, w, &a, &b, map_name, &c); },
       {rec(&a), rec(&b), rec(map_name), rec(&c)}},
      {OP_EMUL, 20, put_both<OPS_MULTI_INPUT_FUNC, OP_EMUL>,
       [&](const char* n) { return ops_emul(n, w, vin, &b); }, {rec(vin), rec(&b)}},
      {OP_RESHAPE, 21, put_both<OPS_UNARY_FUNC, OP_RESHAPE>,
       [&](const char* n) { return ops_reshape(n, w, &a, &b); }, {rec(&a), rec(&b)}},
      {OP_MUL, 22, put_both<OPS_MULTI_INPUT_FUNC, OP_MUL>,
       [&](const char* n) { return ops_mul(n, w, vin, &b); }, {rec(vin), rec(&b)}},
      {OP_RCNN_PROPOSAL, 23, put_both<OPS_RCNN_PROPOSAL_FUNC, OP_RCNN_PROPOSAL>,
       [&](const char* n) { return ops_rcnn_proposal(n, w, vin, vout, &rcnn); },
       {rec(vin), rec(vout), rec(&rcnn)}},
      {OP_MASK_POSTPROCESSOR, 24, put_both<OPS_MASK_POSTPROCESSOR_FUNC, OP_MASK_POSTPROCESSOR>,
       [&](const char* n) { return ops_mask_postprocessor(n, w, vin, vout, &mask); },
       {rec(vin), rec(vout), rec(&mask)}},
      {OP_RELUMA, 25, put_both<OPS_UNARY_F32_FUNC, OP_RELUMA>,
       [&](const char* n) { return ops_reluma(n, w, &a, &b, 6.0f); },
       {rec(&a), rec(&b), rec(6.0f)}},
      {OP_DEPTH2SPACE, 27, put_both<OPS_SPACEDEPTH_FUNC, OP_DEPTH2SPACE>,
       [&](const char* n) { return ops_depth2space(n, w, &a, &b, &sd); },
       {rec(&a), rec(&b), rec(&sd)}},
      {OP_TENSORFLOW_SPLIT, 28, put_both<OPS_SPLIT_FUNC, OP_TENSORFLOW_SPLIT>,
       [&](const char* n) { return ops_tensorflow_split(n, w, &a, vout, 3); },
       {rec(&a), rec(vout), rec(3)}},
      {OP_PAD, 29, put_both<OPS_PAD_FUNC, OP_PAD>,
       [&](const char* n) { return ops_pad(n, w, &a, &b, &pad); },
       {rec(&a), rec(&b), rec(&pad)}},
      {OP_SHUFFLECHANNEL, 30, put_both<OPS_UNARY_INT_FUNC, OP_SHUFFLECHANNEL>,
       [&](const char* n) { return ops_shufflechannel(n, w, &a, &b, 4); },
       {rec(&a), rec(&b), rec(4)}},
      {OP_SPACE2DEPTH, 31, put_both<OPS_SPACEDEPTH_FUNC, OP_SPACE2DEPTH>,
       [&](const char* n) { return ops_space2depth(n, w, &a, &b, &sd); },
       {rec(&a), rec(&b), rec(&sd)}},
  };
  // Every op table must appear exactly once in the rows.
  ASSERT_EQ(rows.size(), static_cast<size_t>(OP_TABLE_COUNT));
  // The highest slot used is 31, so the table has 32 slots.
  EXPECT_EQ(ops_time_slot_count(), 32);

  // Every table is registered before any call, so a call that reached the wrong table would find a
  // fake there and be caught by the table check.
  for (const Row& row : rows) row.reg(&ws);
  // Only the layer named "pinned" is routed to id 30; every other name falls back to default_impl,
  // which is 28.
  ws.layer_impl["pinned"] = 30;
  for (const Row& row : rows) {
    SCOPED_TRACE("table " + std::to_string(row.table));
    for (const char* name : {"plain", "pinned"}) {
      const int id = std::string(name) == "pinned" ? 30 : 28;
      // The slot table is global and accumulates across tests, so each call is judged against a
      // snapshot taken just before it.
      float slots_before[32];
      for (int s = 0; s < 32; ++s) slots_before[s] = ops_time_slot(s);
      ws.profile.clear();
      g_calls.clear();

      EXPECT_EQ(row.call(name), 0);

      ASSERT_EQ(g_calls.size(), 1u);
      EXPECT_EQ(g_calls[0].table, row.table);
      EXPECT_EQ(g_calls[0].id, id);
      EXPECT_EQ(g_calls[0].name, name);
      EXPECT_EQ(g_calls[0].ws, &ws);
      EXPECT_EQ(g_calls[0].args, row.args);
      // A single call leaves exactly one profile entry, whose cost is keyed by the id used. The
      // checksum stays empty because profile_on is off.
      ASSERT_EQ(ws.profile.count(name), 1u);
      EXPECT_EQ(ws.profile[name].cost.size(), 1u);
      EXPECT_EQ(ws.profile[name].cost.count(id), 1u);
      EXPECT_TRUE(ws.profile[name].checksum.empty());
      // The fake clock advances 1000 us per reading, so the row's slot must grow by at least that
      // much and every other slot must stay unchanged.
      for (int s = 0; s < 32; ++s) {
        if (s == row.slot) {
          EXPECT_GE(ops_time_slot(s), slots_before[s] + 1000.0f) << "slot " << s;
        } else {
          EXPECT_EQ(ops_time_slot(s), slots_before[s]) << "slot " << s;
        }
      }
    }
  }
  // Indexes outside 0..31 read as 0 instead of failing.
  EXPECT_EQ(ops_time_slot(-1), 0.0f);
  EXPECT_EQ(ops_time_slot(32), 0.0f);
}

// A positive result is stored in ws.status but the call returns 0. A negative result is returned,
// and every later call returns it without running anything.
TEST_F(Ops, NegativeResultIsStickyPositiveIsNot) {
  put_both<OPS_UNARY_FUNC, OP_RELU>(&ws);
  put_both<OPS_UNARY_FUNC, OP_SOFTMAX>(&ws);

  g_result = 7;
  EXPECT_EQ(ops_relu("r1", &ws, &a, &b), 0);
  EXPECT_EQ(ws.status, 7);
  g_result = 0;
  // After status 7, the next call still returns 0, so a positive status does not block later
  // calls.
  EXPECT_EQ(ops_relu("r2", &ws, &a, &b), 0);

  g_result = -5;
  EXPECT_EQ(ops_relu("r3", &ws, &a, &b), -5);
  EXPECT_EQ(ws.profile.count("r3"), 0u);  // no cost for a failed call
  g_result = 0;
  g_calls.clear();
  // These snapshots show that the blocked calls below charge no time.
  const float relu_time = ops_time_slot(2);
  const float softmax_time = ops_time_slot(4);
  EXPECT_EQ(ops_relu("r4", &ws, &a, &b), -5);
  EXPECT_EQ(ops_softmax("s5", &ws, &a, &b), -5);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(ops_time_slot(2), relu_time);
  EXPECT_EQ(ops_time_slot(4), softmax_time);
  EXPECT_EQ(ws.profile.count("r4"), 0u);
}

// relu/9 is pinned to id 4, and nothing is registered under id 4.
TEST_F(Ops, MissingImplementationFailsWithoutCallingOrInserting) {
  testsupport::LogCapture log;
  put<OPS_UNARY_FUNC, OP_RELU, 28>(&ws);
  ws.layer_impl["relu/9"] = 4;
  EXPECT_EQ(ops_relu("relu/9", &ws, &a, &b), ERR_CORE_PARAM);
  // The failed lookup must not add id 4 to the table.
  EXPECT_EQ(ws.op_impls[OP_RELU].size(), 1u);
  EXPECT_EQ(ws.op_impls[OP_RELU].count(4), 0u);
  EXPECT_TRUE(log.contains("relu/9: no implementation 4", ANDROID_LOG_ERROR)) << log.dump();
  EXPECT_EQ(ws.status, ERR_CORE_PARAM);
  EXPECT_EQ(ops_relu("relu/10", &ws, &a, &b), ERR_CORE_PARAM);  // sticky like any failure
  EXPECT_TRUE(g_calls.empty());

  // With no workspace there is nowhere to keep a status, so this call returns ERR_CORE_NULL_ARG.
  EXPECT_EQ(ops_relu("x", nullptr, &a, &b), ERR_CORE_NULL_ARG);
}

// Stands in for an implementation whose allocation fails partway through.
int throwing_relu(const char*, _workspace_*, _vtensor_*, _vtensor_*) { throw std::bad_alloc(); }

TEST_F(Ops, FailedAllocationBecomesTheLayersError) {
  testsupport::LogCapture log;
  zest_register<OP_RELU>(&ws, IMPL_COPT_NHWC, throwing_relu);
  put<OPS_UNARY_FUNC, OP_SOFTMAX, 28>(&ws);
  // In both selection modes, the exception becomes ERR_CORE_PARAM and the time spent is still
  // charged.
  for (int select_mode : {0, 1}) {
    ws.select_mode = select_mode;
    ws.status = 0;
    const float charged = ops_time_slot(2);
    EXPECT_EQ(ops_relu("relu/1", &ws, &a, &b), ERR_CORE_PARAM);
    EXPECT_EQ(ws.status, ERR_CORE_PARAM);
    EXPECT_GT(ops_time_slot(2), charged);
    EXPECT_EQ(ops_softmax("softmax/1", &ws, &a, &b), ERR_CORE_PARAM);  // sticky
    EXPECT_TRUE(g_calls.empty());
  }
  // One log line per mode, so two in all.
  EXPECT_EQ(log.count("relu/1: out of memory", ANDROID_LOG_ERROR), 2) << log.dump();
}

// The checksum is keyed by implementation id and matches the output tensor b. With use_gpu set,
// only the cost is kept.
TEST_F(Ops, ChecksumRecordedOnlyWhenProfilingOnTheCpu) {
  put_both<OPS_UNARY_FUNC, OP_RELU>(&ws);
  float values[24];
  for (int i = 0; i < 24; ++i) values[i] = static_cast<float>(i);
  b.bind_f32_nchw(values, 1, 4, 3, 2);
  ws.profile_on = true;
  EXPECT_EQ(ops_relu("r", &ws, &a, &b), 0);
  ASSERT_EQ(ws.profile["r"].checksum.count(28), 1u);
  _vtensor_ same(&ws);
  same.bind_f32_nchw(values, 1, 4, 3, 2);
  EXPECT_DOUBLE_EQ(ws.profile["r"].checksum[28], same.checksum());

  ws.use_gpu = true;
  EXPECT_EQ(ops_relu("g", &ws, &a, &b), 0);
  EXPECT_TRUE(ws.profile["g"].checksum.empty());
  EXPECT_EQ(ws.profile["g"].cost.size(), 1u);
}

// Each thread's own clock, 1 ms per reading: every charged call adds exactly
// 1000 us to its slot, whatever the other thread does.
int64_t per_thread_clock() {
  // thread_local gives each thread its own counter, so a call's charge does not depend on how the
  // two threads interleave.
  thread_local int64_t now = 0;
  return now += 1000;
}

// Uses only its own workspace and ignores the tensors, so the threaded test can pass null tensors.
int counting_relu(const char*, _workspace_* ws, _vtensor_*, _vtensor_*) {
  ws->call_index++;
  return 0;
}

// Both threads charge slot 2 of the one shared table. Any lost update would make the total fall
// short of 2 x 2000 x 1000 = 4,000,000 us.
TEST(OpsTimeTable, WorkspacesOnSeveralThreadsLoseNoTime) {
  zest_set_us_clock(per_thread_clock);
  const int calls = 2000;
  const float before = ops_time_slot(2);
  auto drive = [] {
    _workspace_ ws;
    zest_register<OP_RELU>(&ws, IMPL_COPT_NHWC, counting_relu);
    ws.default_impl = 28;
    for (int i = 0; i < calls; ++i) ops_relu("relu", &ws, nullptr, nullptr);
  };
  std::thread first(drive);
  std::thread second(drive);
  first.join();
  second.join();
  zest_set_us_clock(nullptr);
  EXPECT_EQ(ops_time_slot(2) - before, 2.0f * calls * 1000.0f);
}

// Computed in 64 bits so the product of the four dimensions cannot overflow int.
int64_t count_of(const _vtensor_& t) { return int64_t(t.n) * t.c * t.h * t.w; }

// Parameter and MAC counts are recorded only while prepare_run is set, and only the first time a
// layer name is seen.
TEST_F(Ops, CountsRecordedOncePerLayerDuringTheSetUpPass) {
  put<OPS_DATA_FUNC, OP_DATA, 28>(&ws);
  put<OPS_CONV_FUNC, OP_CONV, 28>(&ws);
  put<OPS_CONV_FUNC, OP_DECONV, 28>(&ws);
  put<OPS_TERNARY_FUNC, OP_BATCHNORM, 28>(&ws);
  put<OPS_TERNARY_FUNC, OP_INNERPRODUCT, 28>(&ws);
  put<OPS_MAXPOOLING_FUNC, OP_MAXPOOLING, 28>(&ws);
  put<OPS_POOLING_FUNC, OP_AVGPOOLING, 28>(&ws);
  put<OPS_MULTI_INPUT_FUNC, OP_ESUM, 28>(&ws);
  put<OPS_MULTI_INPUT_FUNC, OP_MUL, 28>(&ws);
  put<OPS_MULTI_INPUT_FUNC, OP_CONCAT, 28>(&ws);
  put<OPS_INTERP_FUNC, OP_INTERP, 28>(&ws);
  put<OPS_NOLINEAR_MAP_FUNC, OP_NOLINEAR_MAP, 28>(&ws);
  put<OPS_UNARY_F32_FUNC, OP_RELUMA, 28>(&ws);

  // input a: 1x2x3x4 (24), output b: 1x4x3x2 (24), c: 2x1x1x5 (10), d: 1x1x1x7 (7)
  _vtensor_ wt(&ws, 4, 2, 3, 3);  // conv weight, 72 values
  // out is 1x5x7x3 = 105 values. Being odd, it shows the truncation under grouping: 105/2 = 52 and
  // 105/4 = 26.
  _vtensor_ out(&ws, 1, 5, 7, 3);  // 105 values, odd for the group division
  pool.kernel_h = 3;
  pool.kernel_w = 2;
  std::vector<_vtensor_*> empty;
  // P = a.c x count(out) x wt.h x wt.w = 2 x 105 x 3 x 3 = 1890, so conv_g1 expects 1890 + 105 and
  // conv_g2 expects 945 + 52.
  const int64_t P = a.c * count_of(out) * wt.h * wt.w;

  struct CountRow {
    const char* name;
    std::function<int()> call;
    bool has_params;
    int64_t params;
    bool has_macs;
    int64_t macs;
  };
  // Group 0 must count the same as group 1.
  opp_conv g0{}, g1{}, g2{}, g4{};
  g1.group = 1;
  g2.group = 2;
  g4.group = 4;
  // Parameter counts come from the weight and bias tensors: conv gets 72 + 7 = 79 and batchnorm
  // gets c + d = 10 + 7 = 17. For MACs, pooling gets 24 x 6 from the 3x2 kernel, esum gets 24 + 10
  // = 34, and deconv gets 5 x 24 x 3 x 3 + 24 = 1104.
  const std::vector<CountRow> rows = {
      {"data", [&] { return ops_data("data", &ws, &a, &b, &c, 1.0f); }, true, 11, true, 48},
      {"data0", [&] { return ops_data("data0", &ws, &a, &b, nullptr, 1.0f); }, true, 1, true, 48},
      {"conv_g0", [&] { return ops_conv("conv_g0", &ws, &a, &out, &wt, &d, &g0); }, true, 79,
       true, P + 105},
      {"conv_g1", [&] { return ops_conv("conv_g1", &ws, &a, &out, &wt, &d, &g1); }, true, 79,
       true, P + 105},
      {"conv_g2", [&] { return ops_conv("conv_g2", &ws, &a, &out, &wt, &d, &g2); }, true, 79,
       true, P / 2 + 105 / 2},
      {"conv_g4", [&] { return ops_conv("conv_g4", &ws, &a, &out, &wt, &d, &g4); }, true, 79,
       true, P / 4 + 105 / 4},
      {"conv_nobias", [&] { return ops_conv("conv_nobias", &ws, &a, &out, &wt, nullptr, &g1); },
       true, 72, true, P + 105},
      {"deconv", [&] { return ops_deconv("deconv", &ws, &a, &out, &wt, &d, &g4); }, true, 79,
       true, 5 * 24 * 3 * 3 + 24},
      {"bn", [&] { return ops_batchnorm("bn", &ws, &a, &b, &c, &d); }, true, 17, true, 48},
      {"ip", [&] { return ops_innerproduct("ip", &ws, &a, &b, &wt, &d); }, true, 79, true,
       1 * 72 + 4},
      {"maxp", [&] { return ops_maxpooling("maxp", &ws, &a, &b, nullptr, &pool); }, true, 0,
       true, 24 * 6},
      {"avgp", [&] { return ops_avgpooling("avgp", &ws, &a, &b, &pool); }, true, 0, true, 24 * 6},
      {"esum", [&] { return ops_esum("esum", &ws, vin, &b); }, true, 0, true, 34},
      {"esum0", [&] { return ops_esum("esum0", &ws, empty, &b); }, true, 0, false, 0},
      {"mul", [&] { return ops_mul("mul", &ws, vin, &b); }, true, 0, true, 34},
      {"concat", [&] { return ops_concat("concat", &ws, vin, &b); }, true, 0, true, 0},
      {"interp", [&] { return ops_interp("interp", &ws, &a, &out, &interp); }, true, 0, true,
       9 * 105},
      {"nlmap", [&] { return ops_nolinear_map("nlmap", &ws, &a, &b, map_name, &c); }, true, 10,
       true, 0},
      {"reluma", [&] { return ops_reluma("reluma", &ws, &a, &b, 6.0f); }, true, 0, true, 24},
  };

  // A run that is not a set-up pass must record nothing, even with profiling on.
  ws.profile_on = true;
  ws.prepare_run = false;
  for (const CountRow& r : rows) EXPECT_EQ(r.call(), 0) << r.name;
  EXPECT_TRUE(ws.layer_params.empty());  // not a set-up pass
  EXPECT_TRUE(ws.layer_macs.empty());

  ws.prepare_run = true;
  // The second pass changes a.c and wt.h, yet the expected counts are unchanged, so the first
  // pass's values must be kept.
  for (int pass = 0; pass < 2; ++pass) {
    for (const CountRow& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(r.call(), 0);
      EXPECT_EQ(ws.layer_params.count(r.name), r.has_params ? 1u : 0u);
      if (r.has_params) {
        EXPECT_EQ(ws.layer_params[r.name], r.params);
      }
      EXPECT_EQ(ws.layer_macs.count(r.name), r.has_macs ? 1u : 0u);
      if (r.has_macs) {
        EXPECT_EQ(ws.layer_macs[r.name], r.macs);
      }
    }
    // A second pass meets other shapes but keeps the first counts.
    a.c = 9;
    wt.h = 1;
  }
}

}  // namespace

// ---- A small network through the whole engine ---------------------------------

namespace net {

// Each real (non-set-up) call appends "name@id", which shows the order of layers and the
// implementation chosen for each.
std::vector<std::string> g_trace;

void shape_like(_vtensor_* out, const _vtensor_* in) {
  out->n = in->n;
  out->c = in->c;
  out->h = in->h;
  out->w = in->w;
}

// Counts the call and returns at once during set-up. Otherwise it multiplies every input value by
// weight[0] = -2. The output's shape is set before its buffer is requested.
int conv_28(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
            _vtensor_*, const opp_conv*) {
  ws->call_index++;
  if (ws->prepare_run) return 0;
  g_trace.push_back(std::string(name) + "@28");
  const float* x = in->f32_data(LAYOUT_NCHW, false);
  const float* k = weight->f32_data(LAYOUT_NCHW, false);
  shape_like(out, in);
  float* y = out->f32_data(LAYOUT_NCHW, true);
  if (!x || !k || !y) return ERR_CORE_PARAM;
  for (int i = 0; i < out->count(); ++i) y[i] = x[i] * k[0];
  return 0;
}

// One body, registered under both 28 and 30; Id in the trace shows which registration ran.
template <int Id>
int relu(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  ws->call_index++;
  if (ws->prepare_run) return 0;
  g_trace.push_back(std::string(name) + "@" + std::to_string(Id));
  const float* x = in->f32_data(LAYOUT_NCHW, false);
  shape_like(out, in);
  float* y = out->f32_data(LAYOUT_NCHW, true);
  if (!x || !y) return ERR_CORE_PARAM;
  for (int i = 0; i < out->count(); ++i) y[i] = x[i] > 0 ? x[i] : 0;
  return 0;
}

// Takes its shape from the first input, zeroes the output, then adds every input, so sum/1 =
// relu(conv) + input.
int esum_28(const char* name, _workspace_* ws, std::vector<_vtensor_*>& ins, _vtensor_* out) {
  ws->call_index++;
  if (ws->prepare_run) return 0;
  g_trace.push_back(std::string(name) + "@28");
  shape_like(out, ins[0]);
  float* y = out->f32_data(LAYOUT_NCHW, true);
  if (!y) return ERR_CORE_PARAM;
  for (int i = 0; i < out->count(); ++i) y[i] = 0;
  for (_vtensor_* t : ins) {
    const float* x = t->f32_data(LAYOUT_NCHW, false);
    if (!x) return ERR_CORE_PARAM;
    for (int i = 0; i < out->count(); ++i) y[i] += x[i];
  }
  return 0;
}

// The first backend supplies conv, relu and esum; the second supplies only relu.
void register_copt(_workspace_* ws) {
  zest_register<OP_CONV>(ws, IMPL_COPT_NHWC, conv_28);
  zest_register<OP_RELU>(ws, IMPL_COPT_NHWC, relu<28>);
  zest_register<OP_ESUM>(ws, IMPL_COPT_NHWC, esum_28);
}
void register_qopt(_workspace_* ws) {
  zest_register<OP_RELU>(ws, IMPL_QOPT_NHWC, relu<30>);
}

float g_weight[1] = {-2.0f};
const opp_conv g_conv{};

// The selection text pins relu/1 to 30. Since only the second backend registers relu under
// IMPL_QOPT_NHWC, relu must come from it.
int32_t init(_workspace_* ws) {
  load_selection(ws, "relu/1:30\n");
  _vtensor_* weight = new _vtensor_(ws, g_weight, "conv/1/w");
  weight->n = weight->c = weight->h = weight->w = 1;
  ws->weights.push_back(weight);
  ws->blobs.assign(2, _vtensor_(ws));
  ws->inputs.assign(1, _vtensor_(ws));
  ws->outputs.assign(1, _vtensor_(ws));
  // impl_prepare drives a set-up pass in which each implementation only counts itself, leaving
  // call_index at 3 and the trace empty.
  ws->prepare_run = true;
  impl_prepare(ws, nullptr, 0);
  for (_vtensor_& t : ws->outputs) t.release();
  ws->prepare_run = false;
  hook_net_init_end(ws);
  return 0;
}

// The hooks fire only on real runs. Both intermediate blobs are released after each frame.
int32_t run(_workspace_* ws, int32_t) {
  if (!ws->prepare_run) hook_net_run_begin(ws);
  ops_conv("conv/1", ws, &ws->inputs[0], &ws->blobs[0], ws->weights[0], nullptr, &g_conv);
  ops_relu("relu/1", ws, &ws->blobs[0], &ws->blobs[1]);
  std::vector<_vtensor_*> sum_in = {&ws->blobs[1], &ws->inputs[0]};
  ops_esum("sum/1", ws, sum_in, &ws->outputs[0]);
  ws->blobs[0].release();
  ws->blobs[1].release();
  if (!ws->prepare_run) hook_net_run_end(ws);
  return 0;
}

void uninit() {}

}  // namespace net

// Restore puts the default backend table back when the scope ends, even when an ASSERT returns
// early.
TEST(EngineEndToEnd, SmallNetworkThroughRegisteredBackends) {
  struct Restore {
    ~Restore() { zest_backends() = zest_default_backends(); }
  } restore;
  zest_backends().backends[1].registration = net::register_copt;
  zest_backends().backends[2].registration = net::register_qopt;
  net::g_trace.clear();
  {
    _workspace_ ws;
    // Both backends are requested in one "COPT|QOPT" string.
    ASSERT_EQ(impl_init(&ws, net::init, net::run, net::uninit, "COPT|QOPT", 4, nullptr, 0, 0),
              0);
    ASSERT_EQ(impl_net_init(&ws), 0);
    EXPECT_EQ(ws.call_index, 3);  // the set-up pass reached every layer
    EXPECT_TRUE(net::g_trace.empty());

    float frame[4] = {1.0f, -1.0f, 2.5f, -3.0f};
    for (int f = 0; f < 2; ++f) {
      ws.inputs[0].bind_f32_nchw(frame, 1, 1, 2, 2);
      ASSERT_EQ(impl_run(&ws), 1);
      const float* out = ws.outputs[0].f32_data(LAYOUT_NCHW, false);
      ASSERT_NE(out, nullptr);
      for (int i = 0; i < 4; ++i) {
        // For input 1: conv gives -2, relu gives 0, and adding the input gives 1. For input -1:
        // conv gives 2, relu gives 2, and adding the input gives 1.
        const float conv = frame[i] * net::g_weight[0];
        EXPECT_FLOAT_EQ(out[i], (conv > 0 ? conv : 0) + frame[i]) << i;
      }
    }
    EXPECT_EQ(net::g_trace, (std::vector<std::string>{"conv/1@28", "relu/1@30", "sum/1@28",
                                                      "conv/1@28", "relu/1@30", "sum/1@28"}));
    EXPECT_EQ(ws.profile["relu/1"].cost.count(30), 1u);
    EXPECT_EQ(ws.profile["conv/1"].cost.count(28), 1u);
    // 3 calls from set-up plus 2 frames of 3 layers each makes 9.
    EXPECT_EQ(ws.call_index, 9);
    impl_net_uninit(&ws);
    impl_uninit(&ws);
    // impl_uninit leaves the workspace's weight list empty.
    EXPECT_TRUE(ws.weights.empty());
  }
}

// A backend registers a function only under the table whose type it has.
static_assert(std::is_invocable_v<decltype(&zest_register<OP_CONV>), _workspace_*, int32_t, OPS_CONV_FUNC>);
// A unary function cannot be registered in the conv table, and RELUMA takes an extra float, so its
// type differs from plain unary.
static_assert(!std::is_invocable_v<decltype(&zest_register<OP_CONV>), _workspace_*, int32_t, OPS_UNARY_FUNC>);
static_assert(!std::is_invocable_v<decltype(&zest_register<OP_RELUMA>), _workspace_*, int32_t, OPS_UNARY_FUNC>);
// Inner product and interp charge one shared time slot, matching the slot of 12 both rows expect
// above.
static_assert(op_traits<OP_INNERPRODUCT>::slot == op_traits<OP_INTERP>::slot);
