// Model data of the two multi-task networks from one set of real values:
// t7 stores them as floats (weights N x M x KH x KW, biases apart), t2 as
// half precision packed with the biases into the GPU weight images. Every
// value is a half-precision number, so both networks compute with the same
// weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "multitask_graph.h"

// The brightness set: one channel carries the frame's brightness (the sum
// of R, G and B over 512) along a chosen path, every other channel is exactly
// zero, and each head scores class 1 with the carrier against 0.75 for
// class 0, so a mask is foreground exactly where the mean brightness at its
// sampling point exceeds 128. Decoder d takes the carrier from level d
// (sampling every 4th, 8th or 16th pixel, from the first); the taps are
// placed so that each mask pixel stands on the frame pixel of its own
// position. The scene head scores the mean brightness L over 8 classes:
// class floor(L / 32) wins.
struct multitask_model {
  std::vector<uint8_t> data;            // the arrays at their offsets
  std::vector<net_quant> weight_quant;  // one quadruple per weight entry
};

// The real values of every weight entry of the network's graph: a
// convolution's weights in N x M x KH x KW order with its biases in the entry
// after it (also in t2, whose bias entries are bound to the placeholder); the
// inner product's as stored. "" or what went wrong.
std::string multitask_real_values(multitask_net net, std::vector<std::vector<float>>& out);

// Generates the network's model data from those values.
std::string multitask_generate(multitask_net net, multitask_model& out);

// The real values read back from model data (t2: unpacked from the images).
std::vector<std::vector<float>> multitask_unpack(multitask_net net, const uint8_t* data);

// The GPU weight image of one convolution (halves, image_w * image_h * 4):
// general N rows of KH*KW*ceil(M/4) + 1 texels, the last one the bias texel
// of the row's group of four (indices clamped to N - 1); depthwise KH + 1 rows
// of ceil(N/4)*KW texels, the last row the biases.
std::vector<uint16_t> multitask_pack(const float* weight, const float* bias, int32_t n, int32_t m, int32_t kh,
                                     int32_t kw, bool depthwise);

// A half-precision value's float, and the nearest half of a float.
float multitask_half(float v);
