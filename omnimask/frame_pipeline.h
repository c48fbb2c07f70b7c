// The steps of one frame that do not need a network: argument checks, the
// frame brought to the network's size and turn, and the scene head.
#pragma once

#include <kvt_cv/kvt_cv.h>

#include <cstdint>

struct frame_buffers;
struct omnimask_handle;
struct omnimask_params;
struct omnimask_result;

// 0, or OMNIMASK_ERR_INVALID for anything omnimask_process refuses before
// work (see omnimask.h).
int validate_process_args(const kvtImage* in, const omnimask_params* params, const omnimask_result* out);

// The three steps of a validated omnimask_process call, in order. Each
// reports an engine failure (NULL or false), after which the caller's masks
// are to be filled with background.
// The frame at the working size and turn (prepare_network_image over the
// handle's buffers); returns the network image's pixels.
const uint8_t* frame_prepare(omnimask_handle* h, const kvtImage& frame, int32_t rotation);
// Feeds the network's input (NULL: frame_prepare failed) and runs the engine
// once.
bool frame_run_network(omnimask_handle* h, const uint8_t* pixels);
// Scene head and the three masks into the result record.
bool frame_finish(omnimask_handle* h, const omnimask_params& params, omnimask_result* out);

// Scales the (validated) frame to n x n in its own format, converts it to
// RGB888 and turns it by `rotation`. Returns the turned image's pixels
// (n x n x 3, unpadded), which live in `buffers`; NULL when the image library
// refused a step (a frame wider or taller than it scales).
const uint8_t* prepare_network_image(frame_buffers* buffers, int32_t n, const kvtImage& frame,
                                     int32_t rotation);

// The scene classification: one (label, value) pair per value in order (at
// most 8, the label table's size); the best is the first strictly largest
// raw value; with `softmax` the values become probabilities. The best pair is
// taken when its probability reaches its label's threshold, else the first
// pair. Appends to `out->scene_scores` and sets `out->scene_best`; nothing
// for count < 1.
void scene_head(const float* values, int32_t count, const int32_t labels[8], bool softmax,
                omnimask_result* out);
// The acceptance threshold of a scene label.
float scene_threshold(int32_t label);
