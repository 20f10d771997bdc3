// The options table of an ImageStitching call: an optional Lua table after
// the paths and the optional auto-crop boolean, such as
// ImageStitching(a, b, true, {refine = true}). Every field has a default
// that keeps the job as it is without the table.
// Private to this folder and its tests.
#pragma once

#include "pipeline/stitch_job.h"

struct lua_State;

// What the table asks for; every default is the job without options.
struct CallOptions {
  bool refine = false;  // full-resolution refinement and one adjustment of all pictures
  bool exposure = false;  // exposure = true: one gain per picture and channel
  CropRule crop = CropRule::Greedy;  // crop = "greedy" or "largest"
};

// Reads the table at stack index `index` into *options. True when every key
// names a field and every value has its field's type; otherwise one line on
// standard error names the offending field (or key) and the result is false.
// Several faults name one: the first wrong value in field order, else the
// unknown name first in byte order, else a key that is no name. Reads the
// table raw (no metamethod runs), pushes nothing beyond lua_next's pair and
// raises no Lua error, so it may run while C++ objects are alive.
bool ReadCallOptions(lua_State* L, int index, CallOptions* options);
