/*
 * Checks that the spatial tensor has block times the deep one's height and width and block squared
 * fewer channels, then walks every deep pixel and tile row, copying block * c contiguous floats
 * between the two NHWC buffers in the direction to_space picks.
 */
#include "copt_spacedepth.h"

#include <cstring>

#include "copt_entry.h"
#include "op_entry.h"
#include "opp_params.h"
#include "vtensor.h"
#include "zest_log.h"

int copt_spacedepth(const char* source, const char* name, _vtensor_* in, _vtensor_* out,
                    const opp_spacedepth* p, bool to_space) {
  if (!p || !op_pair_usable(source, name, in, out)) return ERR_COPT_PARAM;
  const int b = p->block_size;
  _vtensor_* space = to_space ? out : in;
  _vtensor_* deep = to_space ? in : out;
  if (b < 1 || space->n != deep->n || space->h != int64_t(b) * deep->h || space->w != int64_t(b) * deep->w ||
      deep->c != int64_t(b) * b * space->c) {
    return op_shape_mismatch(source, name, in, out, b, ERR_COPT_PARAM);
  }
  const float* src = nullptr;
  float* dst = nullptr;
  if (!copt_fetch(source, name, in, out, LAYOUT_NHWC, true, &src, &dst)) return ERR_COPT_MALLOC;
  const int c = space->c;
  const size_t run = size_t(b) * c;  // b pixels of the spatial tensor, one tile row
  for (int n = 0; n < deep->n; ++n)
    for (int y = 0; y < deep->h; ++y)
      for (int r = 0; r < b; ++r)
        for (int x = 0; x < deep->w; ++x) {
          const size_t at_space = ((size_t(n) * space->h + size_t(y) * b + r) * space->w + size_t(x) * b) * c;
          // Tile row r of deep pixel (y, x) starts at spatial row y * b + r, column x * b, and
          // fills the deep channels from r * b * c; e.g. b 2, c 3: r 1 fills channels 6 to 11.
          const size_t at_deep = ((size_t(n) * deep->h + y) * deep->w + x) * deep->c + size_t(r) * run;
          const size_t from = to_space ? at_deep : at_space, to = to_space ? at_space : at_deep;
          std::memcpy(dst + to, src + from, run * sizeof(float));
        }
  return 0;
}
