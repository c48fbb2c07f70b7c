// Shared helpers of the multi-task network tests: naming between t2 and t7,
// the GPU run list the networks' graphs lead to, and brightness frames with
// their oracle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "multitask_data.h"
#include "multitask_graph.h"
#include "net_graph.h"
#include "networks.h"

inline const multitask_net kNets[] = {MULTITASK_T2, MULTITASK_T7};

inline const char* net_label(multitask_net net) { return net == MULTITASK_T2 ? "t2" : "t7"; }

// The number a t2 layer number has in the network (t7: 3 lower from 265 up to the masks).
inline int at(multitask_net net, int n) { return net == MULTITASK_T7 && n >= 265 && n < 641 ? n - 3 : n; }

// The name in `net` of the t2 layer numbered n (0: "data").
inline std::string t2_layer_name(multitask_net net, int n) {
  if (n == 0) return "data";
  for (const net_layer& l : multitask_graph(MULTITASK_T2).layers) {
    if (l.number == n) return l.name.substr(0, l.name.find('/') + 1) + std::to_string(at(net, n));
  }
  return "<no layer " + std::to_string(n) + ">";
}

// A t2 name in t7, or "" for the scene head.
inline std::string t7_name(const std::string& t2) {
  const size_t slash = t2.find('/');
  if (slash == std::string::npos) return t2;
  const int n = std::stoi(t2.substr(slash + 1));
  if (n >= 262 && n <= 264) return "";
  return t2.substr(0, slash + 1) + std::to_string(at(MULTITASK_T7, n));
}

// The run list the GPU records: every layer but the relus, which the
// convolution or sum before them takes over.
inline std::vector<std::string> expected_run_list(multitask_net net) {
  std::vector<std::string> list;
  for (const net_layer& l : multitask_graph(net).layers) {
    if (l.op != NET_RELU) list.push_back(l.name);
  }
  return list;
}

// Interleaved RGB frames at the networks' input size.
constexpr int32_t kMtSize = MULTITASK_INPUT_SIZE;

inline std::vector<uint8_t> uniform_frame(uint8_t level) {
  return std::vector<uint8_t>(static_cast<size_t>(kMtSize) * kMtSize * 3, level);
}

// A disc of one grey level on another.
struct disc_frame {
  std::vector<uint8_t> rgb;
  int32_t cy, cx, r;
  uint8_t in, out;
  int64_t distance2(int32_t y, int32_t x) const {
    return int64_t{y - cy} * (y - cy) + int64_t{x - cx} * (x - cx);
  }
};

inline disc_frame disc(int32_t cy, int32_t cx, int32_t r, uint8_t in, uint8_t out) {
  disc_frame f{std::vector<uint8_t>(static_cast<size_t>(kMtSize) * kMtSize * 3), cy, cx, r, in, out};
  for (int32_t y = 0; y < kMtSize; ++y) {
    for (int32_t x = 0; x < kMtSize; ++x) {
      const uint8_t v = f.distance2(y, x) <= int64_t{r} * r ? in : out;
      for (int32_t c = 0; c < 3; ++c) f.rgb[(static_cast<size_t>(y) * kMtSize + x) * 3 + c] = v;
    }
  }
  return f;
}

// Decoder d samples every 4th, 8th or 16th pixel and upsamples: pixels
// farther than this from the disc's edge follow its brightness.
inline int32_t oracle_margin(int decoder) { return decoder == 1 ? 10 : decoder == 2 ? 20 : 40; }

// Pixels of a foreground map (1 foreground) that disagree with the oracle
// away from the disc's edge; `checked` counts the pixels looked at.
inline int oracle_misses(const disc_frame& f, const std::vector<uint8_t>& fg, int decoder, int* checked) {
  const int32_t m = oracle_margin(decoder);
  int wrong = 0, seen = 0;
  for (int32_t y = 0; y < kMtSize; ++y) {
    for (int32_t x = 0; x < kMtSize; ++x) {
      const int64_t d2 = f.distance2(y, x);
      const bool inside = f.r > m && d2 <= int64_t{f.r - m} * (f.r - m);
      const bool outside = d2 >= int64_t{f.r + m} * (f.r + m);
      if (!inside && !outside) continue;
      ++seen;
      const bool bright = (inside ? f.in : f.out) > 128;
      wrong += (fg[static_cast<size_t>(y) * kMtSize + x] != 0) != bright;
    }
  }
  if (checked) *checked = seen;
  return wrong;
}

// The scene class of a uniform frame of this level.
inline int scene_class(uint8_t level) { return level / 32; }
