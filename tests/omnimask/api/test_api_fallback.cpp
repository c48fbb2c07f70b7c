// The GPU selectors' fallback to the portrait network on the CPU. The flag
// that remembers a fallback lives for the whole process, so each scenario
// runs in a child process of its own and reports what went wrong on stderr.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "child_check.h"
#include "fake_networks.h"
#include "image_fixture.h"
#include "networks.h"
#include "omnimask.h"
#include "scene_fixture.h"

namespace {

int g_gpu_registrations = 0;
bool g_gpu_usable = false;
ZEST_BACKEND_FUNC g_real_gpu_registration = nullptr;

// The GPU backend's registration, counted; it finds a usable GPU only when a
// scenario says so.
void counting_gpu_registration(_workspace_* ws) {
  ++g_gpu_registrations;
  if (g_gpu_usable) {
    ws->use_gpu = true;
  } else if (g_real_gpu_registration) {
    g_real_gpu_registration(ws);
  }
}

void install_counting_gpu() {
  for (zest_backend& b : zest_backends().backends) {
    if (b.name && std::strcmp(b.name, "cl_image16") == 0) {
      g_real_gpu_registration = b.registration;
      b.registration = counting_gpu_registration;
    }
  }
}

// A handle with the portrait configuration throughout, the workspace
// included.
int check_portrait(void* v) {
  CHECK(v != nullptr);
  const omnimask_handle* h = static_cast<omnimask_handle*>(v);
  CHECK(h->work_w == 128 && h->work_h == 128);
  CHECK(h->scene_index == -1 && h->mask_b_index == 0 && h->mask_a_index == -1 && h->mask_c_index == -1);
  CHECK(!h->gpu_requested && !h->workspace.use_gpu);
  CHECK(std::strcmp(h->filter, "COPT|QOPT") == 0);
  CHECK(h->net_name == portrait_model_name);
  CHECK(std::strcmp(h->workspace.model_name, portrait_model_name) == 0);
  CHECK(h->workspace.input_w == 128 && h->workspace.input_h == 128);
  return 0;
}

// The handle segments a frame with the portrait network.
int check_segments(void* h) { return childtest::check_segments(h, 0.9); }

int no_usable_gpu() {
  fakenet::Networks nets;
  install_counting_gpu();
  CHECK(omnimask_init(7, 4, 0) == nullptr);
  CHECK(!omnimask_gpu_unavailable());
  CHECK(g_gpu_registrations == 0);

  void* first = omnimask_init(6, 4, 0);
  CHECK(check_portrait(first) == 0);
  CHECK(omnimask_gpu_unavailable());
  CHECK(g_gpu_registrations == 1);
  CHECK(fakenet::state().gpu_init_calls == 0);
  CHECK(check_segments(first) == 0);

  // From now on every selector, even 7, gives a portrait handle without
  // trying the GPU again.
  for (int selector : {6, 9, 7, 8, 0}) {
    void* h = omnimask_init(selector, 2, 0);
    CHECK(check_portrait(h) == 0);
    CHECK(omnimask_uninit(h) == 0);
  }
  CHECK(g_gpu_registrations == 1);
  CHECK(omnimask_uninit(first) == 0);
  return 0;
}

// A usable GPU whose network cannot be loaded: the start falls back like a
// start without a GPU.
int gpu_network_fails_to_load() {
  fakenet::Networks nets;
  install_counting_gpu();
  g_gpu_usable = true;
  void* h = omnimask_init(9, 4, 0);
  CHECK(fakenet::state().gpu_init_calls == 1);
  CHECK(check_portrait(h) == 0);
  CHECK(omnimask_gpu_unavailable());
  CHECK(check_segments(h) == 0);
  CHECK(omnimask_uninit(h) == 0);
  void* next = omnimask_init(6, 4, 0);
  CHECK(check_portrait(next) == 0);
  CHECK(g_gpu_registrations == 1);
  CHECK(omnimask_uninit(next) == 0);
  return 0;
}

// The portrait network failing to load after a GPU fallback: NULL.
int fallback_network_fails_too() {
  fakenet::Networks nets;
  install_counting_gpu();
  fakenet::state().init_result = ERR_CORE_PARAM;
  CHECK(omnimask_init(6, 4, 0) == nullptr);
  CHECK(fakenet::state().init_calls == 1);
  CHECK(omnimask_init(8, 4, 0) == nullptr);
  return 0;
}

class ApiFallback : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ApiFallback, WithoutAUsableGpuEverySelectorBecomesPortrait) {
  EXPECT_EXIT(std::exit(no_usable_gpu()), ::testing::ExitedWithCode(0), "");
}

TEST_F(ApiFallback, AGpuNetworkThatCannotLoadFallsBack) {
  EXPECT_EXIT(std::exit(gpu_network_fails_to_load()), ::testing::ExitedWithCode(0), "");
}

TEST_F(ApiFallback, AFailedFallbackGivesNull) {
  EXPECT_EXIT(std::exit(fallback_network_fails_too()), ::testing::ExitedWithCode(0), "");
}

// In this process no child's fallback is seen.
TEST_F(ApiFallback, ChildrenLeaveThisProcessAlone) { EXPECT_FALSE(omnimask_gpu_unavailable()); }

}  // namespace
