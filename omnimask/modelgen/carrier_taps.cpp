/*
 * Computes where each carrier convolution's one-axis weight shape sits inside its window, so that
 * the chosen target layers' pixels line up with the input pixels of their own positions. A planner
 * walks the graph in layer order. For every layer it tracks a sampling, the size, step and offset
 * of the input pixel each output pixel stands for, under the current shape starts.
 * plan_carrier_taps walks once for sizes, centres every shape and walks again. Then, for each
 * target, it shifts the unlocked shapes on that target's carrying path to cancel its error,
 * walking after each target so the next one sees the new geometry. The result is each shape laid
 * into a kernel_h vector at its start, plus each target's leftover error.
 */
#include "carrier_taps.h"

#include <algorithm>
#include <cmath>

namespace {

// Pixel o of a tensor stands for input pixel step * o + offset.
struct sampling {
  // Output size along the axis; step and offset map output pixel o to input pixel step * o +
  // offset; carries says whether the carrier reaches this layer.
  int32_t size = 0;
  double step = 1.0, offset = 0.0;
  bool carries = false;
};

// Centre of mass of the shape in taps: {0.25, 0.5, 0.25} gives 1.0 and {1} gives 0. It divides by
// the sum, so the shape must not sum to zero.
double mean_tap(const std::vector<float>& shape) {
  double sum = 0.0, moment = 0.0;
  for (size_t t = 0; t < shape.size(); ++t) {
    sum += shape[t];
    moment += static_cast<double>(t) * shape[t];
  }
  return moment / sum;
}

// Only windows that are equal in both axes and have no dilation are accepted, since one axis's
// plan is used for both.
bool square(const net_layer& l) {
  const opp_conv& c = l.conv;
  return c.kernel_h == c.kernel_w && c.stride_h == c.stride_w && c.pad_top == c.pad_left &&
         c.pad_bottom == c.pad_right && c.dilation_h == 1 && c.dilation_w == 1;
}

class planner {
 public:
  planner(const net_graph& g, const std::vector<std::vector<float>>& shape, bool padding_neutral)
      : g_(g),
        shape_(shape),
        padding_neutral_(padding_neutral),
        producers_(net_input_producers(g)),
        start_(g.layers.size(), 0),
        at_(g.layers.size()) {}

  // Every layer's sampling under the current starts.
  std::string walk() {
    for (size_t i = 0; i < g_.layers.size(); ++i) {
      const net_layer& l = g_.layers[i];
      // By default a layer takes input 0's sampling from at_ of its producer. That value is from
      // the current walk only when the producer comes earlier in the layer list; otherwise it is
      // from the previous walk.
      sampling s = input(i, 0);
      switch (l.op) {
        case NET_DATA:
          s = sampling{g_.input_h, 1.0, 0.0, true};
          break;
        case NET_CONV: {
          if (!square(l)) return l.name + ": not a square window";
          const opp_conv& c = l.conv;
          // Output size, for example 8 input pixels, pad 1 each side, kernel 3 and stride 2: (8 +
          // 2 - 3) / 2 + 1 = 4.
          s.size = (s.size + c.pad_top + c.pad_bottom - c.kernel_h) / c.stride_h + 1;
          s.carries = s.carries && !shape_[i].empty();
          if (s.carries) {
            // The shape's centre sits start + mean_tap - pad_top input steps after the window's
            // first real pixel. With start 1, shape {1} and pad 1 the offset is unchanged and only
            // the step doubles.
            s.offset += s.step * (start_[i] + mean_tap(shape_[i]) - c.pad_top);
            s.step *= c.stride_h;
          }
          break;
        }
        case NET_MAXPOOL:
        case NET_AVGPOOL: {
          const opp_pooling& p = l.pool;
          s.size = (s.size + p.pad_top + p.pad_bottom - p.kernel_h) / p.stride_h + 1;
          // Pooling is taken as centred on its window: kernel 3 with pad 1 adds nothing to the
          // offset, and kernel 2 with pad 0 adds half a step.
          s.offset += s.step * ((p.kernel_h - 1) / 2.0 - p.pad_top);
          s.step *= p.stride_h;
          break;
        }
        case NET_INTERP: {
          const int32_t in = s.size, out = l.out_h;
          if (l.interp.align_corners) {
            // Aligned corners map end onto end: 4 to 7 pixels scales the step by 3 / 6 = 0.5, and
            // a single output pixel gets step 0. Otherwise 4 to 8 also scales by 0.5. The offset
            // is kept in both cases.
            s.step *= out > 1 ? static_cast<double>(in - 1) / (out - 1) : 0.0;
          } else {
            s.step *= static_cast<double>(in) / out;
          }
          s.size = out;
          break;
        }
        case NET_ESUM:
          // Each carrying input must agree with the carrier taken so far within 1e-9. When input 0
          // does not carry, the first carrying later input is taken instead.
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
          // Any other layer stops the carrier, so a target behind it fails with "no carrier" in
          // plan_carrier_taps.
          s.carries = false;
          break;
      }
      at_[i] = s;
    }
    return "";
  }

  // Places every shape on the taps centred on what its output summarises.
  void centre() {
    for (size_t i = 0; i < g_.layers.size(); ++i) {
      if (shape_[i].empty()) continue;
      const opp_conv& c = g_.layers[i].conv;
      // Aims at the middle of the pixels the output summarises: stride 2, pad 1 and shape {1} give
      // 1 + 0.5 - 0 = 1.5, floored to tap 1. The 1e-9 keeps a whole value that lands just below
      // itself from dropping a tap.
      const double centred = c.pad_top + (c.stride_h - 1) / 2.0 - mean_tap(shape_[i]);
      const std::pair<int32_t, int32_t> r = starts(i);
      start_[i] = std::clamp(static_cast<int32_t>(std::floor(centred + 1e-9)), r.first, r.second);
    }
  }

  // The input pixel the target's middle pixel stands for, minus its position.
  double error(int32_t target) const {
    const sampling& s = at_[static_cast<size_t>(target)];
    const double middle = (s.size - 1) / 2.0;
    // Example: size 4, step 2 and offset 0 put the middle at 1.5, standing for input 3, an error
    // of 1.5.
    return s.step * middle + s.offset - middle;
  }

  // Moves the shapes of the unlocked carrier convolutions on the target's
  // path to cancel `shift`; a convolution nearer the target moves the carrier
  // furthest per tap. Locks the path.
  void compensate(int32_t target, double shift, std::vector<bool>& locked) {
    // The loop follows carrying_input back from the target until a layer has no carrying producer,
    // so only one chain is walked even where sums join several.
    for (int32_t i = target; i >= 0;) {
      const size_t u = static_cast<size_t>(i);
      if (!shape_[u].empty() && !locked[u]) {
        // shift is in input pixels, and one tap moves this layer's output by its input's step, so
        // a shift of 3 with step 2 asks for 1.5 taps.
        const double step = input(u, 0).step;
        const std::pair<int32_t, int32_t> r = starts(u);
        // The move that leaves the least; at a tie none.
        const double taps = shift / step;
        int32_t move = static_cast<int32_t>(std::trunc(taps));
        // Rounds to nearest, with halves kept toward zero: 1.5 stays 1, while 0.75 becomes 1 and
        // leaves -0.25 steps for layers further back. After clamping, the leftover is recomputed
        // from the move actually made.
        if (std::fabs(taps - move) > 0.5) move += taps > 0 ? 1 : -1;
        const int32_t moved = std::clamp(start_[u] + move, r.first, r.second);
        shift -= step * (moved - start_[u]);
        start_[u] = moved;
      }
      // A layer is locked even when it has no shape, and later targets never move a locked layer.
      locked[u] = true;
      i = carrying_input(u);
    }
  }

  int32_t start(size_t i) const { return start_[i]; }
  bool carries(size_t i) const { return at_[i].carries; }

 private:
  sampling input(size_t i, int32_t k) const {
    const int32_t p = producers_[i * NET_MAX_INPUTS + static_cast<size_t>(k)];
    return p < 0 ? sampling{g_.input_h, 1.0, 0.0, true} : at_[static_cast<size_t>(p)];
  }

  // First and last start of the shape in the window such that every output
  // pixel reads the input: with neutral padding some of the shape's taps,
  // otherwise all of them.
  std::pair<int32_t, int32_t> starts(size_t i) const {
    const opp_conv& c = g_.layers[i].conv;
    const int32_t len = static_cast<int32_t>(shape_[i].size());
    const int32_t in = input(i, 0).size, out = at_[i].size;
    // Last tap whose read for the last output pixel is still inside the input: 8 input pixels, pad
    // 1, stride 2 and 4 outputs give 7 + 1 - 6 = 2.
    const int32_t last_inner_tap = in - 1 + c.pad_top - c.stride_h * (out - 1);
    if (padding_neutral_)
      return {std::max(0, c.pad_top - len + 1), std::min(c.kernel_h - len, last_inner_tap)};
    // Without neutral padding the whole shape stays between the first real pixel and
    // last_inner_tap. In the example above, with kernel 3 and shape {1}, the range is tap 1 to tap
    // 2.
    return {c.pad_top, std::min(c.kernel_h - 1, last_inner_tap) - len + 1};
  }

  int32_t carrying_input(size_t i) const {
    for (int32_t k = 0; k < g_.layers[i].input_count; ++k) {
      const int32_t p = producers_[i * NET_MAX_INPUTS + static_cast<size_t>(k)];
      if (p >= 0 && at_[static_cast<size_t>(p)].carries) return p;
    }
    return -1;
  }

  const net_graph& g_;
  const std::vector<std::vector<float>>& shape_;
  bool padding_neutral_;
  std::vector<int32_t> producers_;
  std::vector<int32_t> start_;
  std::vector<sampling> at_;
};

}  // namespace

std::string plan_carrier_taps(const net_graph& g, const std::vector<std::vector<float>>& shape,
                              const std::vector<int32_t>& targets, bool padding_neutral, carrier_plan& out) {
  for (size_t i = 0; i < g.layers.size(); ++i) {
    if (shape[i].empty()) continue;
    // Shapes are allowed only on convolutions and must fit in kernel_h taps, because the result
    // lays them into a vector of kernel_h taps.
    if (g.layers[i].op != NET_CONV || static_cast<int32_t>(shape[i].size()) > g.layers[i].conv.kernel_h)
      return g.layers[i].name + ": a carrier shape that does not fit";
  }
  planner p(g, shape, padding_neutral);
  std::string error = p.walk();  // sizes first: the allowed starts depend on them
  if (!error.empty()) return error;
  p.centre();
  error = p.walk();
  if (!error.empty()) return error;
  std::vector<bool> locked(g.layers.size(), false);
  for (int32_t t : targets) {
    if (!p.carries(static_cast<size_t>(t))) return g.layers[static_cast<size_t>(t)].name + ": no carrier";
    // The move aims at minus the current error. The walk after it refreshes the steps and offsets
    // that the next target's error and compensate read.
    p.compensate(t, -p.error(t), locked);
    error = p.walk();
    if (!error.empty()) return error;
  }
  out.residual.clear();
  for (int32_t t : targets) out.residual.push_back(p.error(t));
  out.axis.assign(g.layers.size(), {});
  for (size_t i = 0; i < g.layers.size(); ++i) {
    if (shape[i].empty()) continue;
    out.axis[i].assign(static_cast<size_t>(g.layers[i].conv.kernel_h), 0.0f);
    // Example: kernel 3, shape {1} and start 2 give {0, 0, 1}.
    std::copy(shape[i].begin(), shape[i].end(), out.axis[i].begin() + p.start(i));
  }
  return "";
}
