// Concatenation along the channels: each input's channels are copied when
// its quantisation is the output's and requantised otherwise.
#include <cstring>

#include "op_entry.h"
#include "qopt_common.h"
#include "qopt_ops.h"
#include "quant.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_concat");

namespace {

struct part {
  const uint8_t* data;
  int channels;
  qopt_recoding r;
};

}  // namespace

// Every check and every input's recoding come before any buffer is fetched, so a refusal leaves
// the input and output data untouched.
int qopt_ops_concat_nhwc(const char* name, _workspace_* ws, qopt_tensors& inputs, _vtensor_* output) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  if (inputs.empty() || !output || !op_has_shape(output))
    return qopt_refuse(zest_log_source, name, "inputs and an output are required");
  // Sum of the inputs' channels, which must equal the output's.
  int channels = 0;
  for (const _vtensor_* t : inputs) {
    if (!t || t == output || !op_has_shape(t) || t->n != output->n || t->h != output->h ||
        t->w != output->w) {
      return qopt_refuse(zest_log_source, name, "every input needs the output's images, rows and columns");
    }
    channels += t->c;
  }
  if (channels != output->c)
    return qopt_refuse(zest_log_source, name, "the inputs' channels do not add up to the output's");
  // One record per input in workspace scratch, freed by the scratch's destructor on every return
  // path.
  qopt_scratch table(ws, sizeof(part) * inputs.size());
  if (!table.ok()) return qopt_no_memory(zest_log_source, name, sizeof(part) * inputs.size());
  part* parts = table.as<part>();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    _vtensor_* t = inputs[i];
    part& pt = parts[i];
    pt.channels = t->c;
    if (!qopt_recode(t, output, &pt.r)) {
      return qopt_refuse(zest_log_source, name,
                         "an input's quantisation gives no requantisation into the output's");
    }
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    parts[i].data = inputs[i]->u8_data(LAYOUT_NHWC, false);
    if (!parts[i].data) return qopt_refuse(zest_log_source, name, "no uint8 data for an input");
  }
  uint8_t* out = output->u8_data(LAYOUT_NHWC, true);
  if (!out) return qopt_refuse(zest_log_source, name, "no uint8 buffer for the output");
  // In NHWC each output pixel holds the inputs' channels side by side in input order. With inputs
  // of 2 and 3 channels, pixel px takes bytes 5*px and 5*px+1 from input 0's offset 2*px and bytes
  // 5*px+2 to 5*px+4 from input 1's offset 3*px.
  const int pixels = output->n * output->h * output->w;
  for (int px = 0; px < pixels; ++px) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const part& pt = parts[i];
      const uint8_t* src = pt.data + static_cast<std::size_t>(px) * pt.channels;
      if (pt.r.same) {
        std::memcpy(out, src, pt.channels);
      } else {
        requantize_u8(src, out, pt.channels, pt.r.p.mult, pt.r.p.offset, pt.r.p.shift);
      }
      out += pt.channels;
    }
  }
  // The output takes its pending quantisation only after every code in it has been written with
  // that target.
  output->apply_next_quant();
  return 0;
}
