// Composition step records put together by hand, for tests that run the
// seam, the split or the blend on a scene of their own instead of after a
// warp pass.
#pragma once

#include <cstdint>
#include <vector>

#include "compose/canvas.h"
#include "compose/compose_step.h"
#include "geometry/affine_transform.h"

// A canvas of only a mask (the seam and the split do not read pixels).
inline Canvas MaskCanvas(std::vector<std::uint8_t>& mask, int width, int height, int offx = 0,
                         int offy = 0) {
  return Canvas{nullptr, mask.data(), width, height, offx, offy};
}

// The overlap rectangle: sw x sh at mosaic (ox0, oy0).
inline void SetOverlapRect(ComposeStep* step, int ox0, int oy0, int sw, int sh) {
  step->ox0 = ox0;
  step->oy0 = oy0;
  step->ox1 = ox0 + sw - 1;
  step->oy1 = oy0 + sh - 1;
  step->sw = sw;
  step->sh = sh;
}

// A step over the canvas with that overlap rectangle; every other record is
// empty.
inline ComposeStep StepWithOverlap(const Canvas& canvas, int ox0, int oy0, int sw, int sh) {
  ComposeStep step{};
  step.canvas = canvas;
  SetOverlapRect(&step, ox0, oy0, sw, sh);
  return step;
}

// The overlap's costs (sw x sh of them).
inline void SetCosts(ComposeStep* step, const std::vector<std::int32_t>& costs) {
  step->seamCostMap.reset(new std::int32_t[costs.size()]);
  for (std::size_t i = 0; i < costs.size(); ++i) step->seamCostMap[i] = costs[i];
}
