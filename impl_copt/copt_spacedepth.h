// The one body of space2depth and depth2space: runs of block pixels moved
// between a tile of the spatial tensor and a pixel of the deep one.
#pragma once

struct _vtensor_;
struct opp_spacedepth;

// to_space false: in is the spatial tensor, out the deep one; true: the
// reverse. Checks the shapes (ERR_COPT_PARAM with an ERROR line under
// `source`) before writing.
int copt_spacedepth(const char* source, const char* name, _vtensor_* in, _vtensor_* out,
                    const opp_spacedepth* p, bool to_space);
