// Quantised relu (and reluma, whose maximum comes from the output's pending
// range): max(q, z_in) in the input's codes, requantised into the output's
// quantisation unless both quantisations are equal. Elements are split over
// the QOPT pool. Input and output may be one tensor.
#include "op_entry.h"
#include "qopt_common.h"
#include "qopt_ops.h"
#include "qrequant.h"
#include "qrequant_neon.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_relu");

namespace {

// Requantised relu of [i, end) by vector steps; returns where the scalar tail
// starts.
int relu_requant_steps(const uint8_t* in, uint8_t* out, int i, int end, uint8x16_t z, const requant_params& p) {
  const uint32x4_t m = vdupq_n_u32(static_cast<uint32_t>(p.mult));
  const uint32x4_t k = vdupq_n_u32(static_cast<uint32_t>(p.offset));
  const int32x4_t neg_shift = vdupq_n_s32(-p.shift);
  for (; i + 16 <= end; i += 16) {
    uint32x4_t a = k, b = k, c = k, d = k;
    qopt_mla16(a, b, c, d, vmaxq_u8(vld1q_u8(in + i), z), m);
    vst1q_u8(out + i, qopt_narrow16(a, b, c, d, neg_shift));
  }
  return i;
}

// From this many elements on, the 256 results are computed once and looked
// up 16 at a time, 64 table bytes per lookup.
constexpr int kTableRun = 512;

void relu_by_table(const uint8_t* in, uint8_t* out, int i, int end, uint8x16_t z, const requant_params& p) {
  uint8_t codes[256], table[256];
  for (int c = 0; c < 256; ++c) codes[c] = static_cast<uint8_t>(c);
  relu_requant_steps(codes, table, 0, 256, z, p);
  const uint8x16x4_t t0 = vld1q_u8_x4(table), t1 = vld1q_u8_x4(table + 64), t2 = vld1q_u8_x4(table + 128),
                     t3 = vld1q_u8_x4(table + 192);
  const uint8x16_t quarter = vdupq_n_u8(64);
  for (; i + 16 <= end; i += 16) {
    // Indices past a quarter's 64 bytes leave the lane as it is.
    uint8x16_t x = vld1q_u8(in + i);
    uint8x16_t r = vqtbl4q_u8(t0, x);
    x = vsubq_u8(x, quarter);
    r = vqtbx4q_u8(r, t1, x);
    x = vsubq_u8(x, quarter);
    r = vqtbx4q_u8(r, t2, x);
    x = vsubq_u8(x, quarter);
    vst1q_u8(out + i, vqtbx4q_u8(r, t3, x));
  }
  for (; i < end; ++i) out[i] = table[in[i]];
}

}  // namespace

void qopt_relu_kernel(const uint8_t* in, uint8_t* out, int begin, int end, uint8_t z_in,
                      const requant_params* p) {
  const uint8x16_t z = vdupq_n_u8(z_in);
  int i = begin;
  if (!p) {
    for (; i + 16 <= end; i += 16) vst1q_u8(out + i, vmaxq_u8(vld1q_u8(in + i), z));
    for (; i < end; ++i) out[i] = in[i] > z_in ? in[i] : z_in;
    return;
  }
  if (end - begin >= kTableRun) {
    relu_by_table(in, out, i, end, z, *p);
    return;
  }
  i = relu_requant_steps(in, out, i, end, z, *p);
  for (; i < end; ++i) {
    const uint32_t q = in[i] > z_in ? in[i] : z_in;
    out[i] = qopt_narrow(q * static_cast<uint32_t>(p->mult) + static_cast<uint32_t>(p->offset), p->shift);
  }
}

namespace {

class qopt_ops_relu_nhwc_task : public cpu_task {
 public:
  qopt_ops_relu_nhwc_task(const uint8_t* in, uint8_t* out, uint8_t z_in, const requant_params* p, int begin,
                          int end)
      : in_(in), out_(out), z_in_(z_in), p_(p), begin_(begin), end_(end) {}
  void Run() override { qopt_relu_kernel(in_, out_, begin_, end_, z_in_, p_); }

 private:
  const uint8_t* in_;
  uint8_t* out_;
  uint8_t z_in_;
  const requant_params* p_;
  int begin_, end_;
};

}  // namespace

int qopt_ops_relu_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_QOPT_PARAM, &ret)) return ret;
  if (!input || !output || !op_has_shape(input) || !op_has_shape(output) ||
      input->count() != output->count()) {
    ZLOG(ZEST_LOG_ERROR, "%s: input %p and output %p must hold the same number of elements, Errorcode = 0x%x",
         qopt_layer(name), (const void*)input, (const void*)output, static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  const int32_t z_in = input->zero_point;
  if (z_in < 0 || z_in > 255) {
    ZLOG(ZEST_LOG_ERROR, "%s: input zero point %d outside 0..255, Errorcode = 0x%x", qopt_layer(name), z_in,
         static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  // Rescaling is needed whenever scale or zero point differ.
  const bool same = input->scale == output->next_scale && z_in == output->next_zero_point;
  requant_params p{};
  if (!same &&
      !requant_fit_codes(input->scale, z_in, output->next_scale, output->next_zero_point, &p, z_in)) {
    ZLOG(ZEST_LOG_ERROR, "%s: no requantisation from scale %g to %g, Errorcode = 0x%x", qopt_layer(name),
         static_cast<double>(input->scale), static_cast<double>(output->next_scale),
         static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  // The input is converted first: in place, input and output are one buffer.
  const uint8_t* in = input->u8_data(LAYOUT_NHWC, false);
  uint8_t* out = in ? output->u8_data(LAYOUT_NHWC, true) : nullptr;
  if (!in || !out) {
    ZLOG(ZEST_LOG_ERROR, "%s: no uint8 data, Errorcode = 0x%x", qopt_layer(name),
         static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  const int E = output->count();
  const int parts = qopt_task_batch::parts(ws, E, QOPT_ELEMENT_GRAIN);
  qopt_run_split<qopt_ops_relu_nhwc_task>(ws, parts, E, in, out, static_cast<uint8_t>(z_in),
                                          same ? nullptr : &p);
  output->apply_next_quant();
  return 0;
}

int qopt_ops_reluma_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, float) {
  return qopt_ops_relu_nhwc(name, ws, input, output);
}
