#include "compose/filters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "geometry/affine_transform.h"
#include "platform/checked_alloc.h"
#include "platform/worker_pool.h"

namespace {

// Element count of a width x height plane of `channels` values, refused
// (std::bad_alloc) when its byte size would not fit in 32 bits.
std::size_t PlaneElements(std::int32_t width, std::int32_t height, std::int32_t channels,
                          std::size_t elementSize) {
  bool ok = false;
  const std::uint64_t count = CheckedCount(width, height, channels, &ok);
  if (!ok) throw std::bad_alloc();
  CheckedBytes(count, elementSize, &ok);
  if (!ok) throw std::bad_alloc();
  return static_cast<std::size_t>(count);
}

// memcpy in stretches side by side.
void CopyInParallel(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) {
  ParallelFor(static_cast<std::int64_t>(bytes), kBlockWork * 16, [=](std::int64_t first, std::int64_t end) {
    std::memcpy(to + first, from + first, static_cast<std::size_t>(end - first));
  });
}

inline std::int32_t ClampIndex(std::int32_t v, std::int32_t last) {
  return v < 0 ? 0 : (v > last ? last : v);
}

// Bilinear resize of a buffer of `channels` bytes a pixel: the first
// `colours` bytes are interpolated, the remaining ones of an output pixel
// are 0.
void ResizeBilinear(std::vector<std::uint8_t>& buffer, std::int32_t srcWidth,
                    std::int32_t srcHeight, std::int32_t dstWidth, std::int32_t dstHeight,
                    std::int32_t channels, std::int32_t colours) {
  if (srcWidth == dstWidth && srcHeight == dstHeight) return;
  std::vector<std::uint8_t> out(PlaneElements(dstWidth, dstHeight, channels, 1), 0);
  if (dstWidth > 0 && dstHeight > 0 && srcWidth > 0 && srcHeight > 0) {
    // Per destination column: the two source columns (as byte offsets in a
    // row) and the 10-bit fraction between them.
    std::vector<std::int32_t> col0(static_cast<std::size_t>(dstWidth));
    std::vector<std::int32_t> col1(static_cast<std::size_t>(dstWidth));
    std::vector<std::int32_t> fracX(static_cast<std::size_t>(dstWidth));
    for (std::int32_t j = 0; j < dstWidth; ++j) {
      const std::int64_t sx = static_cast<std::int64_t>(j) * 1024 * srcWidth / dstWidth;
      const std::int32_t x0 = static_cast<std::int32_t>(sx >> 10);
      const std::int32_t x1 = x0 < srcWidth - 1 ? x0 + 1 : x0;
      col0[j] = x0 * channels;
      col1[j] = x1 * channels;
      fracX[j] = static_cast<std::int32_t>(sx & 1023);
    }
    const std::size_t srcStride = static_cast<std::size_t>(srcWidth) * channels;
    const std::size_t dstStride = static_cast<std::size_t>(dstWidth) * channels;
    ParallelFor(dstHeight, BlockRows(dstWidth), [&](std::int64_t firstRow, std::int64_t endRow) {
      for (std::int32_t i = static_cast<std::int32_t>(firstRow); i < endRow; ++i) {
        const std::int64_t sy = static_cast<std::int64_t>(i) * 1024 * srcHeight / dstHeight;
        const std::int32_t y0 = static_cast<std::int32_t>(sy >> 10);
        const std::int32_t y1 = y0 < srcHeight - 1 ? y0 + 1 : y0;
        const std::int32_t fy = static_cast<std::int32_t>(sy & 1023);
        const std::uint8_t* row0 = buffer.data() + static_cast<std::size_t>(y0) * srcStride;
        const std::uint8_t* row1 = buffer.data() + static_cast<std::size_t>(y1) * srcStride;
        std::uint8_t* dst = out.data() + static_cast<std::size_t>(i) * dstStride;
        for (std::int32_t j = 0; j < dstWidth; ++j) {
          const std::int32_t fx = fracX[j];
          // The four weights add up to 2^20, so every sum fits in 32 bits.
          const std::int32_t w00 = (1024 - fy) * (1024 - fx);
          const std::int32_t w01 = fy * (1024 - fx);
          const std::int32_t w10 = (1024 - fy) * fx;
          const std::int32_t w11 = fy * fx;
          const std::uint8_t* p00 = row0 + col0[j];
          const std::uint8_t* p01 = row1 + col0[j];
          const std::uint8_t* p10 = row0 + col1[j];
          const std::uint8_t* p11 = row1 + col1[j];
          std::uint8_t* o = dst + static_cast<std::size_t>(j) * channels;
          for (std::int32_t c = 0; c < colours; ++c) {
            o[c] = static_cast<std::uint8_t>(
                (w00 * p00[c] + w01 * p01[c] + w10 * p10[c] + w11 * p11[c]) >> 20);
          }
        }
      }
    });
  }
  buffer.swap(out);
}

}  // namespace

std::vector<std::int32_t> GaussianWeights(std::int32_t radius, double divisor) {
  std::vector<std::int32_t> w;
  if (radius < 1) return w;
  w.resize(static_cast<std::size_t>(radius) * 2 + 1);
  // radius / divisor is a double quotient, then stored as float; the rest is
  // single precision step by step, each result rounded to float.
  const float sigma = static_cast<float>(radius / divisor);
  const float q = (sigma * 2.0f) * sigma;
  for (std::int32_t i = 0; i <= 2 * radius; ++i) {
    const std::int32_t d = i - radius;
    const float exponent = -static_cast<float>(d * d) / q;
    const float e = static_cast<float>(std::exp(static_cast<double>(exponent)));
    const float scaled = e * 50.0f;
    w[static_cast<std::size_t>(i)] = FastFloor(scaled);
  }
  return w;
}

void GaussianBlurBytes(std::uint8_t* plane, std::int32_t width, std::int32_t height,
                       std::int32_t radius) {
  if (plane == nullptr || width <= 0 || height <= 0 || radius < 1) return;
  const std::vector<std::int32_t> w = GaussianWeights(radius, kPlaneBlurDivisor);
  std::int32_t sum = 0;
  for (std::int32_t v : w) sum += v;
  // Zero weights at the ends add nothing: only the taps up to `reach` from
  // the centre are visited. The table is symmetric.
  std::int32_t reach = radius;
  while (reach > 0 && w[static_cast<std::size_t>(radius + reach)] == 0) --reach;
  const std::int32_t* wc = w.data() + radius;  // wc[k] for k = -reach .. reach

  const std::size_t count = PlaneElements(width, height, 1, sizeof(std::int32_t));
  // Written whole by the horizontal pass (each block its rows) before it is
  // read, so it is not cleared first.
  std::unique_ptr<std::int32_t[]> temp(NewArray<std::int32_t>(count));

  // Horizontal pass into 32-bit values. Each row is first laid out with
  // `reach` repeated edge pixels on both sides, which clamps every tap into
  // the row even when the row is shorter than the kernel. Rows are
  // independent, and so are the rows of the vertical pass.
  const std::int64_t rowsPerBlock = BlockRows(static_cast<std::int64_t>(width) * (2 * reach + 1));
  ParallelFor(height, rowsPerBlock, [&](std::int64_t firstRow, std::int64_t endRow) {
    std::vector<std::int32_t> padded(static_cast<std::size_t>(width) + 2 * reach);
    for (std::int32_t y = static_cast<std::int32_t>(firstRow); y < endRow; ++y) {
      const std::uint8_t* row = plane + static_cast<std::size_t>(y) * width;
      for (std::int32_t i = 0; i < width + 2 * reach; ++i) {
        padded[static_cast<std::size_t>(i)] = row[ClampIndex(i - reach, width - 1)];
      }
      std::int32_t* out = temp.get() + static_cast<std::size_t>(y) * width;
      for (std::int32_t x = 0; x < width; ++x) {
        const std::int32_t* centre = padded.data() + x + reach;
        std::int32_t acc = 0;
        for (std::int32_t k = -reach; k <= reach; ++k) acc += wc[k] * centre[k];
        out[x] = acc / sum;
      }
    }
  });

  // Vertical pass back into the bytes, accumulating whole rows (rows clamped
  // into the plane).
  ParallelFor(height, rowsPerBlock, [&](std::int64_t firstRow, std::int64_t endRow) {
    std::vector<std::int32_t> acc(static_cast<std::size_t>(width));
    for (std::int32_t y = static_cast<std::int32_t>(firstRow); y < endRow; ++y) {
      std::fill(acc.begin(), acc.end(), 0);
      for (std::int32_t k = -reach; k <= reach; ++k) {
        const std::int32_t wk = wc[k];
        const std::int32_t* src =
            temp.get() + static_cast<std::size_t>(ClampIndex(y + k, height - 1)) * width;
        for (std::int32_t x = 0; x < width; ++x) acc[static_cast<std::size_t>(x)] += wk * src[x];
      }
      std::uint8_t* out = plane + static_cast<std::size_t>(y) * width;
      for (std::int32_t x = 0; x < width; ++x) {
        out[x] = static_cast<std::uint8_t>(acc[static_cast<std::size_t>(x)] / sum);
      }
    }
  });
}

void MaskedGaussianBlur(std::uint8_t* pixels, const std::uint8_t* mask, std::int32_t width,
                        std::int32_t height, std::int32_t radius, std::uint8_t code1,
                        std::uint8_t code2) {
  if (pixels == nullptr || mask == nullptr || width <= 0 || height <= 0 || radius < 1) return;
  const std::vector<std::int32_t> w = GaussianWeights(radius, kMaskedBlurDivisor);
  const std::int32_t* wc = w.data() + radius;  // wc[k] for k = -radius .. radius

  const std::size_t count = PlaneElements(width, height, 1, 1);
  // The participation flags and a copy of the pixels, made side by side.
  std::unique_ptr<std::uint8_t[]> takesPart(NewArray<std::uint8_t>(count));
  const std::size_t bytes = PlaneElements(width, height, 4, 1);
  std::unique_ptr<std::uint8_t[]> temp(NewArray<std::uint8_t>(bytes));
  ParallelFor(static_cast<std::int64_t>(count), kBlockWork * 4, [&](std::int64_t first, std::int64_t end) {
    for (std::int64_t i = first; i < end; ++i) {
      const std::uint8_t m = mask[i];
      takesPart[i] = (m == code1 || m == code2 || m == SEAM_PATH) ? 1 : 0;
    }
    std::memcpy(temp.get() + first * 4, pixels + first * 4, static_cast<std::size_t>(end - first) * 4);
  });
  const std::int64_t rowsPerBlock = BlockRows(static_cast<std::int64_t>(width) * (2 * radius + 1));

  // Horizontal pass: pixel buffer -> temp. Taps stop at the row's ends.
  // Rows are independent, and so are the rows of the vertical pass.
  ParallelFor(height, rowsPerBlock, [&](std::int64_t firstRow, std::int64_t endRow) {
    for (std::int32_t y = static_cast<std::int32_t>(firstRow); y < endRow; ++y) {
      const std::size_t rowStart = static_cast<std::size_t>(y) * width;
      const std::uint8_t* part = takesPart.get() + rowStart;
      const std::uint8_t* src = pixels + rowStart * 4;
      std::uint8_t* dst = temp.get() + rowStart * 4;
      for (std::int32_t x = 0; x < width; ++x) {
        if (!part[x]) continue;
        const std::int32_t lo = std::max(x - radius, 0);
        const std::int32_t hi = std::min(x + radius, width - 1);
        std::int32_t s0 = 0, s1 = 0, s2 = 0, ws = 0;
        for (std::int32_t xx = lo; xx <= hi; ++xx) {
          if (!part[xx]) continue;
          const std::int32_t wk = wc[xx - x];
          const std::uint8_t* p = src + static_cast<std::size_t>(xx) * 4;
          s0 += wk * p[0];
          s1 += wk * p[1];
          s2 += wk * p[2];
          ws += wk;
        }
        std::uint8_t* o = dst + static_cast<std::size_t>(x) * 4;
        o[0] = static_cast<std::uint8_t>(s0 / ws);
        o[1] = static_cast<std::uint8_t>(s1 / ws);
        o[2] = static_cast<std::uint8_t>(s2 / ws);
      }
    }
  });
  CopyInParallel(pixels, temp.get(), bytes);

  // Vertical pass: temp -> pixel buffer. Taps stop at the column's ends.
  ParallelFor(height, rowsPerBlock, [&](std::int64_t firstRow, std::int64_t endRow) {
    for (std::int32_t y = static_cast<std::int32_t>(firstRow); y < endRow; ++y) {
      const std::int32_t lo = std::max(y - radius, 0);
      const std::int32_t hi = std::min(y + radius, height - 1);
      for (std::int32_t x = 0; x < width; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * width + x;
        if (!takesPart[at]) continue;
        std::int32_t s0 = 0, s1 = 0, s2 = 0, ws = 0;
        for (std::int32_t yy = lo; yy <= hi; ++yy) {
          const std::size_t tap = static_cast<std::size_t>(yy) * width + x;
          if (!takesPart[tap]) continue;
          const std::int32_t wk = wc[yy - y];
          const std::uint8_t* p = temp.get() + tap * 4;
          s0 += wk * p[0];
          s1 += wk * p[1];
          s2 += wk * p[2];
          ws += wk;
        }
        std::uint8_t* o = pixels + at * 4;
        o[0] = static_cast<std::uint8_t>(s0 / ws);
        o[1] = static_cast<std::uint8_t>(s1 / ws);
        o[2] = static_cast<std::uint8_t>(s2 / ws);
      }
    }
  });
}

namespace {

// One line of a box blur: out[i] = the rounded mean of the values of the
// taking part positions among i - r ... i + r of the line (clamped to the
// line when `clamp`, else cut at its ends); positions that do not take part
// keep their value. Values and flags lie `stride` apart. A running sum.
void BoxLine(const std::int32_t* in, const std::uint8_t* part, std::int64_t stride,
             std::int32_t n, std::int32_t r, bool clamp, std::int32_t* out) {
  auto value = [&](std::int32_t i) { return in[static_cast<std::int64_t>(i) * stride]; };
  auto takes = [&](std::int32_t i) { return part == nullptr || part[static_cast<std::int64_t>(i) * stride] != 0; };
  // Window [i - r, i + r]: with clamping every tap counts, at the clamped
  // position; without, only the taps inside the line.
  auto tap = [&](std::int32_t i, std::int64_t* sum, std::int64_t* count, int sign) {
    if (clamp) {
      const std::int32_t at = ClampIndex(i, n - 1);
      if (takes(at)) {
        *sum += sign * value(at);
        *count += sign;
      }
    } else if (i >= 0 && i < n && takes(i)) {
      *sum += sign * value(i);
      *count += sign;
    }
  };
  std::int64_t sum = 0, count = 0;
  for (std::int32_t k = -r; k <= r; ++k) tap(k, &sum, &count, 1);
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int64_t at = static_cast<std::int64_t>(i) * stride;
    out[at] = takes(i) && count > 0 ? static_cast<std::int32_t>((2 * sum + count) / (2 * count)) : in[at];
    tap(i + r + 1, &sum, &count, 1);
    tap(i - r, &sum, &count, -1);
  }
}

// Box passes over `planes` planes of 32-bit values (width x height each),
// with the flags of the positions that take part (null: all).
void BoxPasses(std::vector<std::vector<std::int32_t>>& planes, const std::uint8_t* part,
               std::int32_t width, std::int32_t height, std::int32_t r, bool clamp, int passes) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(width) * height);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::vector<std::int32_t>& plane : planes) {
      ParallelFor(height, BlockRows(width), [&](std::int64_t first, std::int64_t end) {
        for (std::int64_t y = first; y < end; ++y) {
          const std::size_t row = static_cast<std::size_t>(y) * width;
          BoxLine(plane.data() + row, part ? part + row : nullptr, 1, width, r, clamp, out.data() + row);
        }
      });
      ParallelFor(width, BlockRows(height), [&](std::int64_t first, std::int64_t end) {
        for (std::int64_t x = first; x < end; ++x)
          BoxLine(out.data() + x, part ? part + x : nullptr, width, height, r, clamp, plane.data() + x);
      });
    }
  }
}

}  // namespace

void BoxBlurBytes(std::uint8_t* plane, std::int32_t width, std::int32_t height, std::int32_t r,
                  int passes) {
  if (plane == nullptr || width <= 0 || height <= 0 || r < 1) return;
  const std::size_t count = PlaneElements(width, height, 1, sizeof(std::int32_t));
  std::vector<std::vector<std::int32_t>> planes(1, std::vector<std::int32_t>(plane, plane + count));
  BoxPasses(planes, nullptr, width, height, r, true, passes);
  for (std::size_t i = 0; i < count; ++i) plane[i] = static_cast<std::uint8_t>(planes[0][i]);
}

void MaskedBoxBlur(std::uint8_t* pixels, const std::uint8_t* mask, std::int32_t width,
                   std::int32_t height, std::int32_t r, std::uint8_t code1, std::uint8_t code2,
                   int passes) {
  if (pixels == nullptr || mask == nullptr || width <= 0 || height <= 0 || r < 1) return;
  const std::size_t count = PlaneElements(width, height, 1, sizeof(std::int32_t));
  std::vector<std::uint8_t> part(count);
  std::vector<std::vector<std::int32_t>> planes(3, std::vector<std::int32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t m = mask[i];
    part[i] = (m == code1 || m == code2 || m == SEAM_PATH) ? 1 : 0;
    for (int c = 0; c < 3; ++c) planes[c][i] = pixels[i * 4 + c];
  }
  BoxPasses(planes, part.data(), width, height, r, false, passes);
  for (std::size_t i = 0; i < count; ++i)
    for (int c = 0; c < 3; ++c) pixels[i * 4 + c] = static_cast<std::uint8_t>(planes[c][i]);
}

void ResizeBytesBilinear(std::vector<std::uint8_t>& plane, std::int32_t srcWidth,
                         std::int32_t srcHeight, std::int32_t dstWidth, std::int32_t dstHeight) {
  ResizeBilinear(plane, srcWidth, srcHeight, dstWidth, dstHeight, 1, 1);
}

void ResizeRasterBilinear(std::vector<std::uint8_t>& pixels, std::int32_t srcWidth,
                          std::int32_t srcHeight, std::int32_t dstWidth, std::int32_t dstHeight) {
  ResizeBilinear(pixels, srcWidth, srcHeight, dstWidth, dstHeight, 4, 3);
}
