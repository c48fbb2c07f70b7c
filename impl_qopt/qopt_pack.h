// The backend's int16 weight packers: NHWC uint8 filters minus the weight
// zero point, re-laid in the block orders the packed kernels stream. Every
// subtraction wraps in 16 bits (exact for zero points 0..255). A packer reads
// only the out_c filters it is given; where it writes a whole last block, the
// lanes of filters past out_c hold 0 (a weight equal to the zero point), so
// the buffer needs the block-rounded size stated for each.
#pragma once

#include <cstdint>

// Blocks of 8 filters: filter 8b + j, tap t = ky * kw + kx, channel ic at
// ((b * kh * kw + t) * kc + ic) * 8 + j. A partial last block gets lanes
// 0..out_c % 8 - 1; its other lanes are left as they were.
// Size: 8 * ceil(out_c / 8) * kh * kw * kc values.
void qopt_pack_weights_n8(const uint8_t* weights, int16_t* dst, int kw, int kh, int kc, int out_c,
                          int16_t weight_zero_point);

// Blocks of 8 filters, by kernel row, group g of 4 channels, column: filter
// 8b + j, (ky, kx), channel 4g + i at
// ((((b * kh + ky) * (kc / 4) + g) * kw + kx) * 4 + i) * 8 + j. Channels past
// the last whole group of 4 are not packed.
// Size: 8 * ceil(out_c / 8) * kh * kw * 4 * (kc / 4) values.
void qopt_pack_weights_3x3_n8_c4(const uint8_t* weights, int16_t* dst, int kw, int kh, int kc, int out_c,
                                 int16_t weight_zero_point);

// Blocks of 4 filters: filter 4b + j at ((b * kh * kw + t) * kc + ic) * 4 + j.
// Size: 4 * ceil(out_c / 4) * kh * kw * kc values.
void qopt_pack_weights_n4(const uint8_t* weights, int16_t* dst, int kw, int kh, int kc, int out_c,
                          int16_t weight_zero_point);

// Blocks of 16 filters: filter 16b + j at ((b * kh * kw + t) * kc + ic) * 16 + j.
// Size: 16 * ceil(out_c / 16) * kh * kw * kc values.
void qopt_pack_weights_n16(const uint8_t* weights, int16_t* dst, int kw, int kh, int kc, int out_c,
                           int16_t weight_zero_point);

// 3-channel filters in blocks of 4: weight [oc][p][ic] (p = ky * kw + kx) at
// ((oc / 4) * taps + p) * 12 + (oc % 4) * 3 + ic, a block being 12 * taps
// values (108 for 3x3, 300 for 5x5). Size: ceil(out_c / 4) blocks.
void qopt_pack_weights_3x3_ch3_n4(const uint8_t* weights, int16_t* packed, uint16_t zero_point, int out_c);
void qopt_pack_weights_5x5_ch3_n4(const uint8_t* weights, int16_t* packed, uint16_t zero_point, int out_c);
