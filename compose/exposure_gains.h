// Exposure compensation, asked for with exposure = true: one gain per
// picture and colour channel, solved together over every overlap of the
// placed pictures, and applied to each picture as it is read for
// composition, so the seam and the blend see equalised colours.
//
// Everything here is exact or in a fixed order: the overlap sums are
// integers, the solve is one elimination in double precision in index
// order, and a gain becomes a table of 256 bytes per channel. No library
// mathematics function takes part, so the gains and the pictures they give
// are the same on every thread count and platform.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/affine_transform.h"

struct Raster;

// A placed picture as the measurement sees it: a small colour copy of it
// (the working picture), the full-size size it stands for, and the
// transform from mosaic coordinates into the full-size picture.
struct GainPicture {
  const Raster* copy;  // null for a picture that is not in the mosaic
  std::int32_t fullWidth, fullHeight;
  AffineTransform mosaicToImage;
};

// Mean colour of two pictures over the samples where both show the scene:
// pictures i < j, the count of samples, and per picture the sums of its
// blue, green and red bytes over them.
struct OverlapSums {
  int i, j;
  std::int64_t count;
  std::int64_t sumI[3], sumJ[3];
};

// The overlaps of every two pictures of the list that are both in the
// mosaic, in the order (0, 1), (0, 2) ... (1, 2) ..., only those with
// samples. Samples lie on a grid of mosaic positions about one working
// pixel apart over the two outlines' common box; a sample counts where it
// falls inside both pictures and no channel of either is clipped (below
// kGainLowClip or above kGainHighClip). Throws std::bad_alloc.
constexpr std::uint8_t kGainLowClip = 3;
constexpr std::uint8_t kGainHighClip = 250;
std::vector<OverlapSums> MeasureOverlaps(const std::vector<GainPicture>& pictures);

// Gains of blue, green and red for one picture (canvas byte order).
struct ChannelGains {
  double gain[3];
};

// The gains of n pictures from their overlaps: per channel, the least
// squares solution of g_i m_ij = g_j m_ji over every overlap (m_ij the
// mean of picture i where it overlaps j, each overlap weighted by its
// sample count), with a weak pull of every gain towards 1; then the gains
// of each channel are scaled together to a mean of 1 (each picture
// weighted by its samples), so that the common level and the colour
// balance stay those of the pictures. A picture without overlaps keeps the
// gain 1. Gains are kept within [kMinGain, kMaxGain].
constexpr double kMinGain = 0.25;
constexpr double kMaxGain = 4.0;
std::vector<ChannelGains> SolveGains(int n, const std::vector<OverlapSums>& overlaps);

// True when every gain is exactly 1 (nothing to apply).
bool IsUnity(const ChannelGains& gains);

// Multiplies bytes 0-2 of every pixel by its channel's gain, rounded to the
// nearest byte and clamped to 255, through a table per channel; the fourth
// byte stays. In place, rows side by side.
void ApplyGains(Raster* image, const ChannelGains& gains);
