// Keeps the kernels on their baseline vector lanes while alive, so that a
// test can compare them with the wide ones (platform/wide_lanes.h).
#pragma once

#include "platform/wide_lanes.h"

struct BaselineLanes {
  BaselineLanes() { SetWideLanesForTests(false); }
  ~BaselineLanes() { SetWideLanesForTests(true); }
  BaselineLanes(const BaselineLanes&) = delete;
  BaselineLanes& operator=(const BaselineLanes&) = delete;
};
