// Per-thread scratch memory of the operators: grown when a call needs more,
// kept for the next call, so that a network's frames allocate nothing once
// every layer has run. One user per thread at a time (operators do not nest).
#pragma once

#include <cstddef>

// At least `bytes` bytes aligned to 64, or NULL when they cannot be had.
void* lowp_thread_scratch(size_t bytes);
