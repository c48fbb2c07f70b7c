// The handle behind the API's untyped pointer, the per-selector network
// configurations, and the frame buffers a handle keeps for its life.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "work_image.h"
#include "workspace.h"

// One compiled-in network as the API runs it. Strings are static: the
// workspace's model name points at `net_name` here.
struct omnimask_net_config {
  const char* net_name;
  NET_INIT_FUNC init;
  NET_RUN_FUNC run;
  NET_UNINIT_FUNC uninit;
  int32_t work_w, work_h;  // square
  int32_t scene_index;     // -1: none
  int32_t scene_labels[8];
  int32_t mask_a_index, mask_b_index, mask_c_index;  // -1: none
  const char* filter;
  bool gpu_requested;
};

// Selector 6 (t2), 9 (t7) and 8 (portrait, also the CPU fallback). Tests swap
// the network functions for fakes and restore the table afterwards.
struct omnimask_net_table {
  omnimask_net_config t2, t7, portrait;
};
omnimask_net_table& omnimask_networks();
omnimask_net_table omnimask_default_networks();

// Set once a GPU start fell back to the CPU; never cleared in a process.
bool omnimask_gpu_unavailable();

// The work images of one handle, allocated once at start-up so that a frame
// allocates nothing: the converted and turned RGB888 images, the frame
// scaled in its own format, and the mask and turned-back GRAY8 images.
struct frame_buffers {
  std::unique_ptr<uint8_t[]> block;
  WorkImage converted, turned, scaled_nv21, scaled_bgr, mask, back;

  // False when the memory cannot be had.
  bool allocate(int32_t w, int32_t h);
};

struct omnimask_handle {
  _workspace_ workspace;
  NET_INIT_FUNC net_init = nullptr;
  NET_RUN_FUNC net_run = nullptr;
  NET_UNINIT_FUNC net_uninit = nullptr;
  std::string net_name;
  bool gpu_requested = false;
  int32_t work_w = 0, work_h = 0;
  int32_t scene_index = -1;
  int32_t scene_labels[8] = {};
  int32_t mask_c_index = -1, mask_b_index = -1, mask_a_index = -1;
  int32_t log_level = 0;
  const char* filter = "";
  frame_buffers buffers;

  // Takes over a network configuration (buffers untouched).
  void configure(const omnimask_net_config& config);
};
