#include "compose/exposure_gains.h"

#include <algorithm>
#include <mutex>

#include "image/raster.h"
#include "platform/worker_pool.h"

namespace {

// Weight of the pull of a gain towards 1, against the overlaps' squared
// differences of mean values on the 0...1 scale, both per sample. Small
// enough that the pictures of a chain with exposures 20 % apart come out
// well under a tenth of a grey level apart, large enough to fix the common
// level of the gains (which the overlaps alone leave free) near 1.
constexpr double kGainPull = 1e-4;

struct Box {
  std::int32_t x0, x1, y0, y1;  // bounds included
};

// The picture's full-size rectangle in mosaic coordinates, as the
// composition step computes it.
Box OutlineBox(const GainPicture& p) {
  Quad outline;
  QuadFromBounds(0, p.fullWidth - 1, 0, p.fullHeight - 1, &outline);
  AffineTransform imageToMosaic;
  InvertTransform(p.mosaicToImage, &imageToMosaic);
  TransformPointsInt(outline.corner, imageToMosaic, 4);
  return Box{QuadMinX(outline), QuadMaxX(outline), QuadMinY(outline), QuadMaxY(outline)};
}

// Full-size pixels per pixel of the copy, across.
double CopyScale(const GainPicture& p) {
  return static_cast<double>(p.fullWidth) / static_cast<double>(p.copy->width);
}

// The copy's pixel at mosaic position (x, y), or null outside the picture.
const std::uint8_t* CopyPixelAt(const GainPicture& p, std::int32_t x, std::int32_t y) {
  const FloatPoint s = TransformPoint(p.mosaicToImage, static_cast<float>(x), static_cast<float>(y));
  const double sx = s.x, sy = s.y;
  if (!(sx >= 0.0 && sx < p.fullWidth && sy >= 0.0 && sy < p.fullHeight)) return nullptr;
  const Raster* copy = p.copy;
  const std::int32_t cx = std::min(TruncateToInt32(sx * copy->width / p.fullWidth), copy->width - 1);
  const std::int32_t cy = std::min(TruncateToInt32(sy * copy->height / p.fullHeight), copy->height - 1);
  return RasterPixel(copy, cy, cx);
}

bool Unclipped(const std::uint8_t* pixel) {
  for (int k = 0; k < 3; ++k)
    if (pixel[k] < kGainLowClip || pixel[k] > kGainHighClip) return false;
  return true;
}

bool Usable(const GainPicture& p) {
  return p.copy != nullptr && p.copy->width > 0 && p.copy->height > 0 && p.fullWidth > 0 &&
         p.fullHeight > 0;
}

// The samples of one pair over the common box, grid rows side by side; the
// sums are integers, so the blocks' order does not matter.
OverlapSums MeasurePair(const GainPicture& a, const GainPicture& b, int i, int j, const Box& box) {
  OverlapSums sums{i, j, 0, {0, 0, 0}, {0, 0, 0}};
  const std::int32_t step =
      std::max<std::int32_t>(1, TruncateToInt32(std::min(CopyScale(a), CopyScale(b))));
  const std::int64_t rows = (static_cast<std::int64_t>(box.y1) - box.y0) / step + 1;
  const std::int64_t columns = (static_cast<std::int64_t>(box.x1) - box.x0) / step + 1;
  std::mutex lock;
  ParallelFor(rows, BlockRows(columns), [&](std::int64_t first, std::int64_t end) {
    OverlapSums part{i, j, 0, {0, 0, 0}, {0, 0, 0}};
    for (std::int64_t r = first; r < end; ++r) {
      const std::int32_t y = static_cast<std::int32_t>(box.y0 + r * step);
      for (std::int64_t c = 0; c < columns; ++c) {
        const std::int32_t x = static_cast<std::int32_t>(box.x0 + c * step);
        const std::uint8_t* pa = CopyPixelAt(a, x, y);
        if (pa == nullptr || !Unclipped(pa)) continue;
        const std::uint8_t* pb = CopyPixelAt(b, x, y);
        if (pb == nullptr || !Unclipped(pb)) continue;
        ++part.count;
        for (int k = 0; k < 3; ++k) {
          part.sumI[k] += pa[k];
          part.sumJ[k] += pb[k];
        }
      }
    }
    std::lock_guard<std::mutex> guard(lock);
    sums.count += part.count;
    for (int k = 0; k < 3; ++k) {
      sums.sumI[k] += part.sumI[k];
      sums.sumJ[k] += part.sumJ[k];
    }
  });
  return sums;
}

// Solves the symmetric positive definite system a x = b (n x n, row-major)
// by elimination in index order, without pivoting (the system's diagonal
// dominates its eliminated rows). a and b are overwritten.
void SolveInPlace(int n, std::vector<double>* a, std::vector<double>* b, std::vector<double>* x) {
  std::vector<double>& m = *a;
  std::vector<double>& r = *b;
  const std::size_t nn = static_cast<std::size_t>(n);
  for (std::size_t k = 0; k < nn; ++k) {
    for (std::size_t i = k + 1; i < nn; ++i) {
      const double f = m[i * nn + k] / m[k * nn + k];
      if (f == 0.0) continue;
      for (std::size_t j = k; j < nn; ++j) m[i * nn + j] -= f * m[k * nn + j];
      r[i] -= f * r[k];
    }
  }
  x->assign(nn, 0.0);
  for (std::size_t k = nn; k-- > 0;) {
    double s = r[k];
    for (std::size_t j = k + 1; j < nn; ++j) s -= m[k * nn + j] * (*x)[j];
    (*x)[k] = s / m[k * nn + k];
  }
}

}  // namespace

std::vector<OverlapSums> MeasureOverlaps(const std::vector<GainPicture>& pictures) {
  const int n = static_cast<int>(pictures.size());
  std::vector<Box> boxes(pictures.size());
  for (int i = 0; i < n; ++i)
    if (Usable(pictures[i])) boxes[i] = OutlineBox(pictures[i]);
  std::vector<OverlapSums> overlaps;
  for (int i = 0; i < n; ++i) {
    if (!Usable(pictures[i])) continue;
    for (int j = i + 1; j < n; ++j) {
      if (!Usable(pictures[j])) continue;
      const Box common{std::max(boxes[i].x0, boxes[j].x0), std::min(boxes[i].x1, boxes[j].x1),
                       std::max(boxes[i].y0, boxes[j].y0), std::min(boxes[i].y1, boxes[j].y1)};
      if (common.x0 > common.x1 || common.y0 > common.y1) continue;
      const OverlapSums sums = MeasurePair(pictures[i], pictures[j], i, j, common);
      if (sums.count > 0) overlaps.push_back(sums);
    }
  }
  return overlaps;
}

std::vector<ChannelGains> SolveGains(int n, const std::vector<OverlapSums>& overlaps) {
  std::vector<ChannelGains> gains(static_cast<std::size_t>(n), ChannelGains{{1.0, 1.0, 1.0}});
  if (n < 1) return gains;
  const std::size_t nn = static_cast<std::size_t>(n);
  for (int k = 0; k < 3; ++k) {
    // Normal equations of sum over overlaps of N (g_i m_ij - g_j m_ji)^2
    // plus kGainPull times sum over pictures of N_i (g_i - 1)^2, N_i the
    // samples of all overlaps of picture i; the means on the 0...1 scale.
    std::vector<double> a(nn * nn, 0.0), b(nn, 0.0), samples(nn, 0.0);
    for (const OverlapSums& o : overlaps) {
      const double count = static_cast<double>(o.count);
      const double mi = static_cast<double>(o.sumI[k]) / count / 255.0;
      const double mj = static_cast<double>(o.sumJ[k]) / count / 255.0;
      const std::size_t i = static_cast<std::size_t>(o.i), j = static_cast<std::size_t>(o.j);
      a[i * nn + i] += count * mi * mi;
      a[j * nn + j] += count * mj * mj;
      a[i * nn + j] -= count * mi * mj;
      a[j * nn + i] -= count * mi * mj;
      samples[i] += count;
      samples[j] += count;
    }
    for (std::size_t i = 0; i < nn; ++i) {
      if (samples[i] > 0.0) {
        a[i * nn + i] += kGainPull * samples[i];
        b[i] = kGainPull * samples[i];
      } else {
        a[i * nn + i] = 1.0;
        b[i] = 1.0;
      }
    }
    std::vector<double> x;
    SolveInPlace(n, &a, &b, &x);
    // The squared differences shrink with the gains themselves, so where
    // the overlaps disagree (a picture that fits its neighbours only
    // roughly) the solution sinks below the level the pull aims at, and
    // by a different amount in every channel: a colour cast. The gains of
    // a channel are therefore scaled together so that their mean, each
    // picture weighted by its samples, is 1; their ratios, which is what
    // the overlaps decide, stay.
    double weighted = 0, total = 0;
    for (std::size_t i = 0; i < nn; ++i) {
      weighted += samples[i] * x[i];
      total += samples[i];
    }
    const double level = total > 0 && weighted > 0 ? total / weighted : 1.0;
    for (std::size_t i = 0; i < nn; ++i) {
      const double g = samples[i] > 0 ? x[i] * level : 1.0;
      gains[i].gain[k] = std::min(kMaxGain, std::max(kMinGain, g));
    }
  }
  return gains;
}

bool IsUnity(const ChannelGains& gains) {
  return gains.gain[0] == 1.0 && gains.gain[1] == 1.0 && gains.gain[2] == 1.0;
}

void ApplyGains(Raster* image, const ChannelGains& gains) {
  std::uint8_t table[3][256];
  for (int k = 0; k < 3; ++k) {
    for (int v = 0; v < 256; ++v) {
      const std::int32_t t = TruncateToInt32(v * gains.gain[k] + 0.5);
      table[k][v] = static_cast<std::uint8_t>(t > 255 ? 255 : t);
    }
  }
  const std::int64_t pixels = static_cast<std::int64_t>(image->width) * image->height;
  std::uint8_t* bytes = image->pixels;
  ParallelFor(pixels, kBlockWork, [&](std::int64_t first, std::int64_t end) {
    for (std::int64_t p = first; p < end; ++p) {
      std::uint8_t* px = bytes + p * 4;
      px[0] = table[0][px[0]];
      px[1] = table[1][px[1]];
      px[2] = table[2][px[2]];
    }
  });
}
