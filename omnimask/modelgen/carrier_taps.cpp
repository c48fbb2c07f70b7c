#include "carrier_taps.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTapGrain = 64.0;  // weights stay exact in half precision and in 8 bits

// Pixel o of a tensor stands for input pixel step * o + offset.
struct sampling {
  int32_t size = 0;
  double step = 1.0, offset = 0.0;
  bool carries = false;
};

struct tap_range {
  double lo = 0.0, hi = 0.0;
};

// Taps of a window that stay inside the input for every output pixel.
tap_range inner_taps(int32_t in, int32_t out, int32_t k, int32_t stride, int32_t pad_before) {
  const int32_t hi = std::min(k - 1, in - 1 + pad_before - stride * (out - 1));
  return {static_cast<double>(pad_before), static_cast<double>(hi)};
}

// The tap in the middle of the input pixels one output pixel summarises.
double centred_tap(int32_t stride, int32_t pad_before) { return pad_before + (stride - 1) / 2.0; }

bool square(const net_layer& l) {
  const opp_conv& c = l.conv;
  return c.kernel_h == c.kernel_w && c.stride_h == c.stride_w && c.pad_top == c.pad_left &&
         c.pad_bottom == c.pad_right && c.dilation_h == 1 && c.dilation_w == 1;
}

class planner {
 public:
  planner(const net_graph& g, const std::vector<bool>& carrier_conv, std::vector<double>& taps)
      : g_(g),
        carrier_(carrier_conv),
        taps_(taps),
        producers_(net_input_producers(g)),
        at_(g.layers.size()) {}

  // Every layer's sampling under the current taps.
  std::string walk() {
    for (size_t i = 0; i < g_.layers.size(); ++i) {
      const net_layer& l = g_.layers[i];
      sampling s = input(i, 0);
      switch (l.op) {
        case NET_DATA:
          s = sampling{g_.input_h, 1.0, 0.0, true};
          break;
        case NET_CONV: {
          if (!square(l)) return l.name + ": not a square window";
          const opp_conv& c = l.conv;
          const int32_t in = s.size;
          s.size = (in + c.pad_top + c.pad_bottom - c.kernel_h) / c.stride_h + 1;
          s.carries = s.carries && carrier_[i];
          if (s.carries) {
            s.offset += s.step * (taps_[i] - c.pad_top);
            s.step *= c.stride_h;
          }
          break;
        }
        case NET_MAXPOOL:
        case NET_AVGPOOL: {
          const opp_pooling& p = l.pool;
          const int32_t in = s.size;
          s.size = (in + p.pad_top + p.pad_bottom - p.kernel_h) / p.stride_h + 1;
          s.offset += s.step * ((p.kernel_h - 1) / 2.0 - p.pad_top);
          s.step *= p.stride_h;
          break;
        }
        case NET_INTERP: {
          const int32_t in = s.size, out = l.out_h;
          if (l.interp.align_corners) {
            s.step *= out > 1 ? static_cast<double>(in - 1) / (out - 1) : 0.0;
          } else {
            s.step *= static_cast<double>(in) / out;
          }
          s.size = out;
          break;
        }
        case NET_ESUM:
          for (int32_t k = 1; k < l.input_count; ++k) {
            const sampling t = input(i, k);
            if (!t.carries) continue;
            if (s.carries && (std::fabs(t.step - s.step) > 1e-9 || std::fabs(t.offset - s.offset) > 1e-9))
              return l.name + ": carriers meet at different places";
            s = t;
          }
          break;
        case NET_RELU:
        case NET_RELUMA:
          break;
        default:
          s.carries = false;
          break;
      }
      at_[i] = s;
    }
    return "";
  }

  // The input pixel the target's middle pixel stands for, minus its position.
  double error(int32_t target) const {
    const sampling& s = at_[static_cast<size_t>(target)];
    const double middle = (s.size - 1) / 2.0;
    return s.step * middle + s.offset - middle;
  }

  // Moves the taps of the unlocked carrier convolutions on the target's path,
  // the coarsest first (a tap there moves the carrier furthest), to cancel
  // `shift`; locks the path.
  void compensate(int32_t target, double shift, std::vector<bool>& locked) {
    for (int32_t i = target; i >= 0;) {
      const net_layer& l = g_.layers[static_cast<size_t>(i)];
      const size_t u = static_cast<size_t>(i);
      if (l.op == NET_CONV && carrier_[u] && !locked[u]) {
        const sampling in = input(u, 0);
        const tap_range r =
            inner_taps(in.size, at_[u].size, l.conv.kernel_h, l.conv.stride_h, l.conv.pad_top);
        const double t =
            std::clamp(std::round((taps_[u] + shift / in.step) * kTapGrain) / kTapGrain, r.lo, r.hi);
        shift -= in.step * (t - taps_[u]);
        taps_[u] = t;
      }
      locked[u] = true;
      i = carrying_input(u);
    }
  }

  const sampling& at(size_t i) const { return at_[i]; }
  sampling input(size_t i, int32_t k) const {
    const int32_t p = producers_[i * NET_MAX_INPUTS + static_cast<size_t>(k)];
    return p < 0 ? sampling{g_.input_h, 1.0, 0.0, true} : at_[static_cast<size_t>(p)];
  }

 private:
  int32_t carrying_input(size_t i) const {
    for (int32_t k = 0; k < g_.layers[i].input_count; ++k) {
      const int32_t p = producers_[i * NET_MAX_INPUTS + static_cast<size_t>(k)];
      if (p >= 0 && at_[static_cast<size_t>(p)].carries) return p;
    }
    return -1;
  }

  const net_graph& g_;
  const std::vector<bool>& carrier_;
  std::vector<double>& taps_;
  std::vector<int32_t> producers_;
  std::vector<sampling> at_;
};

}  // namespace

std::string plan_carrier_taps(const net_graph& g, const std::vector<bool>& carrier_conv,
                              const std::vector<int32_t>& targets, carrier_plan& out) {
  out.mean_tap.assign(g.layers.size(), -1.0);
  for (size_t i = 0; i < g.layers.size(); ++i) {
    if (g.layers[i].op == NET_CONV && carrier_conv[i])
      out.mean_tap[i] = centred_tap(g.layers[i].conv.stride_h, g.layers[i].conv.pad_top);
  }
  planner p(g, carrier_conv, out.mean_tap);
  std::string error = p.walk();
  if (!error.empty()) return error;
  // Centred windows read no padding.
  for (size_t i = 0; i < g.layers.size(); ++i) {
    const net_layer& l = g.layers[i];
    if (out.mean_tap[i] < 0.0 || !p.at(i).carries) continue;
    const tap_range r =
        inner_taps(p.input(i, 0).size, p.at(i).size, l.conv.kernel_h, l.conv.stride_h, l.conv.pad_top);
    if (out.mean_tap[i] < r.lo || out.mean_tap[i] > r.hi) return l.name + ": its middle taps read padding";
  }
  std::vector<bool> locked(g.layers.size(), false);
  for (int32_t t : targets) {
    if (!p.at(static_cast<size_t>(t)).carries) return g.layers[static_cast<size_t>(t)].name + ": no carrier";
    p.compensate(t, -p.error(t), locked);
    error = p.walk();
    if (!error.empty()) return error;
  }
  out.residual.clear();
  for (int32_t t : targets) out.residual.push_back(p.error(t));
  return "";
}

void carrier_axis_weights(double mean_tap, int32_t k, float* w) {
  std::fill(w, w + k, 0.0f);
  const int32_t first = std::clamp(static_cast<int32_t>(std::floor(mean_tap)), 0, k - 1);
  const double share = mean_tap - first;
  w[first] = static_cast<float>(1.0 - share);
  if (share > 0.0 && first + 1 < k) w[first + 1] = static_cast<float>(share);
}
