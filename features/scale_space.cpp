#include "features/scale_space.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "features/rounded_maths.h"
#include "platform/checked_alloc.h"
#include "platform/contract.h"
#include "platform/wide_lanes.h"
#include "platform/worker_pool.h"

#if IS_WIDE_LANES
#include <immintrin.h>
#endif

namespace {

// Side of octave o for an input side n; 64-bit so that a doubled side cannot
// wrap before the buffer sizes are checked.
std::int64_t OctaveSide(std::int64_t n, int octave) {
  if (octave < 0) return n << -octave;
  if (octave >= 31) return 0;
  return n >> octave;
}

// Element count of `images` planes of w x h floats, or std::bad_alloc when
// the byte size would not fit in 32 bits.
std::uint64_t PlaneFloats(std::int64_t w, std::int64_t h, std::int64_t images) {
  bool ok = false;
  const std::uint64_t count = CheckedCount(w, h, images, &ok);
  if (!ok) throw std::bad_alloc();
  bool bytesOk = false;
  CheckedBytes(count, sizeof(float), &bytesOk);
  if (!bytesOk) throw std::bad_alloc();
  return count;
}

// Every output position x of a row is the sum over i in tap order of
// kernel[i] * row[x - halfWidth + i], the index clamped to the row, with
// single-precision products and sums. The positions are taken sixteen at a
// time (a block) for four rows (a group) at once, one position per vector
// lane, so each lane performs the same operations in the same order as the
// scalar sum: the results are those bits whatever the lanes' width. A block
// whose windows lie inside the rows reads them in place; a block at an end
// reads a copy of its windows with the end samples repeated, which gives
// the clamped sum unchanged.
constexpr int kConvolveBlock = 16;
constexpr int kRowGroup = 4;
// Row stride of the copied windows of one block: sixteen positions and at
// most 1022 more samples of a kernel of 1023 taps.
constexpr int kEdgeStride = kConvolveBlock + kGaussianKernelCapacity;
#if defined(__x86_64__)
constexpr bool kPairRows = true;
#else
constexpr bool kPairRows = false;
#endif
#if defined(__GNUC__)
typedef float Lanes __attribute__((vector_size(16)));
inline Lanes LoadLanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// One block of one row: out[j] is the sum for the window at window + j.
inline void ConvolveInteriorBlock(const float* window, const float* kernel, int taps,
                                  float out[kConvolveBlock]) {
  Lanes a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
  for (int i = 0; i < taps; ++i) {
    const float g = kernel[i];
    const Lanes gv = {g, g, g, g};
    const float* p = window + i;
    a0 += gv * LoadLanes(p);
    a1 += gv * LoadLanes(p + 4);
    a2 += gv * LoadLanes(p + 8);
    a3 += gv * LoadLanes(p + 12);
  }
  std::memcpy(out, &a0, sizeof a0);
  std::memcpy(out + 4, &a1, sizeof a1);
  std::memcpy(out + 8, &a2, sizeof a2);
  std::memcpy(out + 12, &a3, sizeof a3);
}
// Two rows at once: eight independent sums keep the adder busy, each lane
// still one position summed in tap order. Only where sixteen vector
// registers hold them (x86-64); 32-bit x86 has eight. Spelled out like the
// one-row block: written as loops over arrays of sums, the compiler keeps
// them in memory and the pass takes half as long again.
inline void ConvolveInteriorBlock2(const float* window0, const float* window1, const float* kernel,
                                   int taps, float out0[kConvolveBlock],
                                   float out1[kConvolveBlock]) {
  Lanes a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
  for (int i = 0; i < taps; ++i) {
    const float g = kernel[i];
    const Lanes gv = {g, g, g, g};
    const float* p = window0 + i;
    const float* q = window1 + i;
    a0 += gv * LoadLanes(p);
    a1 += gv * LoadLanes(p + 4);
    a2 += gv * LoadLanes(p + 8);
    a3 += gv * LoadLanes(p + 12);
    b0 += gv * LoadLanes(q);
    b1 += gv * LoadLanes(q + 4);
    b2 += gv * LoadLanes(q + 8);
    b3 += gv * LoadLanes(q + 12);
  }
  std::memcpy(out0, &a0, sizeof a0);
  std::memcpy(out0 + 4, &a1, sizeof a1);
  std::memcpy(out0 + 8, &a2, sizeof a2);
  std::memcpy(out0 + 12, &a3, sizeof a3);
  std::memcpy(out1, &b0, sizeof b0);
  std::memcpy(out1 + 4, &b1, sizeof b1);
  std::memcpy(out1 + 8, &b2, sizeof b2);
  std::memcpy(out1 + 12, &b3, sizeof b3);
}
#else
// Sum over one window, taps in order.
inline float ConvolveInterior(const float* window, const float* kernel, int taps) {
  float acc = 0.0f;
  for (int i = 0; i < taps; ++i) acc += kernel[i] * window[i];
  return acc;
}
inline void ConvolveInteriorBlock(const float* window, const float* kernel, int taps,
                                  float out[kConvolveBlock]) {
  for (int j = 0; j < kConvolveBlock; ++j) out[j] = ConvolveInterior(window + j, kernel, taps);
}
inline void ConvolveInteriorBlock2(const float* window0, const float* window1, const float* kernel,
                                   int taps, float out0[kConvolveBlock],
                                   float out1[kConvolveBlock]) {
  ConvolveInteriorBlock(window0, kernel, taps, out0);
  ConvolveInteriorBlock(window1, kernel, taps, out1);
}
#endif

// Where the blocks of a group go: `out` is output position x's column at
// the group's first row (output + x * outStride + r0); `group` rows and
// `count` positions of the block are written, position j of row k at
// out[j * outStride + k].
inline void StoreBlock(const float block[kRowGroup][kConvolveBlock], int group, int count,
                       float* out, std::size_t outStride) {
  for (int j = 0; j < count; ++j)
    for (int k = 0; k < group; ++k) out[static_cast<std::size_t>(j) * outStride + k] = block[k][j];
}

#if IS_WIDE_LANES
// Positions 0..7 of four rows, one row per register, stored transposed:
// position j of the four rows is the four floats at out + j * outStride.
// Only moves values.
__attribute__((target("avx"))) inline void StoreTransposed4x8(__m256 r0, __m256 r1, __m256 r2,
                                                              __m256 r3, float* out,
                                                              std::size_t outStride) {
  const __m256 lo01 = _mm256_unpacklo_ps(r0, r1);  // r0[0] r1[0] r0[1] r1[1] | [4] [5]
  const __m256 hi01 = _mm256_unpackhi_ps(r0, r1);  // r0[2] r1[2] r0[3] r1[3] | [6] [7]
  const __m256 lo23 = _mm256_unpacklo_ps(r2, r3);
  const __m256 hi23 = _mm256_unpackhi_ps(r2, r3);
  const __m256 p0 = _mm256_shuffle_ps(lo01, lo23, 0x44);  // positions 0 | 4
  const __m256 p1 = _mm256_shuffle_ps(lo01, lo23, 0xEE);  // positions 1 | 5
  const __m256 p2 = _mm256_shuffle_ps(hi01, hi23, 0x44);  // positions 2 | 6
  const __m256 p3 = _mm256_shuffle_ps(hi01, hi23, 0xEE);  // positions 3 | 7
  _mm_storeu_ps(out, _mm256_castps256_ps128(p0));
  _mm_storeu_ps(out + outStride, _mm256_castps256_ps128(p1));
  _mm_storeu_ps(out + 2 * outStride, _mm256_castps256_ps128(p2));
  _mm_storeu_ps(out + 3 * outStride, _mm256_castps256_ps128(p3));
  _mm_storeu_ps(out + 4 * outStride, _mm256_extractf128_ps(p0, 1));
  _mm_storeu_ps(out + 5 * outStride, _mm256_extractf128_ps(p1, 1));
  _mm_storeu_ps(out + 6 * outStride, _mm256_extractf128_ps(p2, 1));
  _mm_storeu_ps(out + 7 * outStride, _mm256_extractf128_ps(p3, 1));
}

// ConvolveBlocks with AVX: per block eight independent sums of eight lanes,
// sixteen positions of the four rows, each lane a separate single-precision
// product and sum per tap (no fused multiply-add). A group of fewer rows
// sums its first row again in place of the missing ones and writes only
// its own.
__attribute__((target("avx"))) void ConvolveBlocksAvx(float* out, std::size_t outStride,
                                                      int group, const float* source,
                                                      std::size_t sourceStride,
                                                      const float* kernel, int taps, int count) {
  const float* p0 = source;
  const float* p1 = group > 1 ? p0 + sourceStride : p0;
  const float* p2 = group > 2 ? p1 + sourceStride : p0;
  const float* p3 = group > 3 ? p2 + sourceStride : p0;
  for (int x = 0; x < count; x += kConvolveBlock) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0,
           d1 = a0;
    for (int i = x; i < x + taps; ++i) {
      const __m256 g = _mm256_broadcast_ss(kernel + (i - x));
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(g, _mm256_loadu_ps(p0 + i)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(g, _mm256_loadu_ps(p0 + i + 8)));
      b0 = _mm256_add_ps(b0, _mm256_mul_ps(g, _mm256_loadu_ps(p1 + i)));
      b1 = _mm256_add_ps(b1, _mm256_mul_ps(g, _mm256_loadu_ps(p1 + i + 8)));
      c0 = _mm256_add_ps(c0, _mm256_mul_ps(g, _mm256_loadu_ps(p2 + i)));
      c1 = _mm256_add_ps(c1, _mm256_mul_ps(g, _mm256_loadu_ps(p2 + i + 8)));
      d0 = _mm256_add_ps(d0, _mm256_mul_ps(g, _mm256_loadu_ps(p3 + i)));
      d1 = _mm256_add_ps(d1, _mm256_mul_ps(g, _mm256_loadu_ps(p3 + i + 8)));
    }
    float* block = out + static_cast<std::size_t>(x) * outStride;
    if (group == kRowGroup && count - x >= kConvolveBlock) {
      StoreTransposed4x8(a0, b0, c0, d0, block, outStride);
      StoreTransposed4x8(a1, b1, c1, d1, block + 8 * outStride, outStride);
    } else {
      float sums[kRowGroup][kConvolveBlock];
      _mm256_storeu_ps(sums[0], a0);
      _mm256_storeu_ps(sums[0] + 8, a1);
      _mm256_storeu_ps(sums[1], b0);
      _mm256_storeu_ps(sums[1] + 8, b1);
      _mm256_storeu_ps(sums[2], c0);
      _mm256_storeu_ps(sums[2] + 8, c1);
      _mm256_storeu_ps(sums[3], d0);
      _mm256_storeu_ps(sums[3] + 8, d1);
      StoreBlock(sums, group, std::min(kConvolveBlock, count - x), block, outStride);
    }
  }
}
#endif

// Positions [x, x + count) of the group's rows: the window of position
// x + j of row k starts at source + k * sourceStride + j, and whole blocks
// of windows are readable there (a last block of fewer positions reads
// past them). `out` as in StoreBlock.
void ConvolveBlocks(float* out, std::size_t outStride, int group, const float* source,
                    std::size_t sourceStride, const float* kernel, int taps, int count,
                    [[maybe_unused]] bool avx) {
#if IS_WIDE_LANES
  if (avx) {
    ConvolveBlocksAvx(out, outStride, group, source, sourceStride, kernel, taps, count);
    return;
  }
#endif
  for (int x = 0; x < count; x += kConvolveBlock) {
    float block[kRowGroup][kConvolveBlock];
    const float* windows = source + x;
    int k = 0;
    for (; kPairRows && k + 2 <= group; k += 2) {
      const float* window = windows + static_cast<std::size_t>(k) * sourceStride;
      ConvolveInteriorBlock2(window, window + sourceStride, kernel, taps, block[k], block[k + 1]);
    }
    for (; k < group; ++k)
      ConvolveInteriorBlock(windows + static_cast<std::size_t>(k) * sourceStride, kernel, taps,
                            block[k]);
    StoreBlock(block, group, std::min(kConvolveBlock, count - x),
               out + static_cast<std::size_t>(x) * outStride, outStride);
  }
}

// Multiply-adds (or comparable steps) worth a block of a parallel loop:
// enough to outweigh handing the block to another thread.
constexpr std::int64_t kMinBlockWork = 1 << 16;

}  // namespace

int OctaveWidth(const ScaleSpace& space, int octave) {
  return static_cast<int>(OctaveSide(space.width, octave));
}

int OctaveHeight(const ScaleSpace& space, int octave) {
  return static_cast<int>(OctaveSide(space.height, octave));
}

float* ScaleSpaceLevel(ScaleSpace& space, int octave, int level) {
  const std::size_t plane = static_cast<std::size_t>(OctaveWidth(space, octave)) *
                            static_cast<std::size_t>(OctaveHeight(space, octave));
  return space.octaves[octave - space.firstOctave].get() +
         static_cast<std::size_t>(level - space.firstLevel) * plane;
}

const float* ScaleSpaceLevel(const ScaleSpace& space, int octave, int level) {
  return ScaleSpaceLevel(const_cast<ScaleSpace&>(space), octave, level);
}

const float* GradientLevel(const ScaleSpace& space, int level) {
  if (space.gradientOctave == kNoGradientOctave) return nullptr;
  const std::size_t plane = static_cast<std::size_t>(OctaveWidth(space, space.gradientOctave)) *
                            static_cast<std::size_t>(OctaveHeight(space, space.gradientOctave));
  return space.gradients.get() + 2 * static_cast<std::size_t>(level - space.firstLevel - 1) * plane;
}

int GaussianKernel(float sigma, float kernel[kGaussianKernelCapacity]) {
  if (!(sigma > 0.0f)) {
    // No blur: the identity kernel (a zero deviation would divide 0 by 0).
    kernel[0] = 1.0f;
    return 0;
  }
  // 4 sigma is rounded to single precision before the ceiling; a huge sigma
  // is capped before the conversion and then halved like any other.
  const float reach = 4.0f * sigma;
  int halfWidth = reach >= 1073741824.0f ? 1073741824 : static_cast<int>(std::ceil(reach));
  while (2 * halfWidth + 1 > kGaussianKernelCapacity) halfWidth >>= 1;
  const int taps = 2 * halfWidth + 1;
  // The exponent is formed in single precision, the exponential taken in
  // double precision and each tap stored as a float; the sum runs in single
  // precision from the first tap.
  const float twoSigmaSquared = 2.0f * sigma * sigma;
  float sum = 0.0f;
  for (int i = 0; i < taps; ++i) {
    const float offset = static_cast<float>(i - halfWidth);
    const float exponent = -(offset * offset) / twoSigmaSquared;
    kernel[i] = static_cast<float>(std::exp(static_cast<double>(exponent)));
    sum += kernel[i];
  }
  for (int i = 0; i < taps; ++i) kernel[i] /= sum;
  return halfWidth;
}

namespace {

// ConvolveRowsTransposed for the row groups [firstGroup, endGroup).
void ConvolveRowGroups(float* output, const float* input, const float* kernel, int rowLength,
                       int rowCount, int halfWidth, std::int64_t firstGroup,
                       std::int64_t endGroup) {
  const int taps = 2 * halfWidth + 1;
  const std::size_t stride = static_cast<std::size_t>(rowLength);
  const std::size_t outStride = static_cast<std::size_t>(rowCount);
  // Blocks from firstInside on, while they end halfWidth before the row
  // does, read their windows in place.
  const int firstInside = (halfWidth + kConvolveBlock - 1) / kConvolveBlock * kConvolveBlock;
  const int rowEnd = static_cast<int>(std::min<std::int64_t>(endGroup * kRowGroup, rowCount));
  const bool avx = AvxLanes();
  float edge[kRowGroup * kEdgeStride];
  for (int r0 = static_cast<int>(firstGroup) * kRowGroup; r0 < rowEnd; r0 += kRowGroup) {
    const int group = std::min(kRowGroup, rowCount - r0);
    const float* rows = input + static_cast<std::size_t>(r0) * stride;
    for (int x = 0; x < rowLength;) {
      float* out = output + static_cast<std::size_t>(x) * outStride + r0;
      if (x >= firstInside && x + kConvolveBlock + halfWidth <= rowLength) {
        int end = x + kConvolveBlock;
        while (end + kConvolveBlock + halfWidth <= rowLength) end += kConvolveBlock;
        ConvolveBlocks(out, outStride, group, rows + (x - halfWidth), stride, kernel, taps,
                       end - x, avx);
        x = end;
        continue;
      }
      // The block's windows, samples x - halfWidth + j for j in [0, window),
      // with the end samples repeated: [0, inBegin) before the row,
      // [inBegin, inEnd) inside, [inEnd, window) past it.
      const int window = kConvolveBlock + 2 * halfWidth;
      const int inBegin = std::min(window, std::max(0, halfWidth - x));
      const int inEnd = std::max(inBegin, std::min(window, rowLength - x + halfWidth));
      for (int k = 0; k < group; ++k) {
        const float* row = rows + static_cast<std::size_t>(k) * stride;
        float* copy = edge + k * kEdgeStride;
        std::fill(copy, copy + inBegin, row[0]);
        std::memcpy(copy + inBegin, row + (x - halfWidth + inBegin),
                    static_cast<std::size_t>(inEnd - inBegin) * sizeof(float));
        std::fill(copy + inEnd, copy + window, row[rowLength - 1]);
      }
      ConvolveBlocks(out, outStride, group, edge, kEdgeStride, kernel, taps,
                     std::min(kConvolveBlock, rowLength - x), avx);
      x += kConvolveBlock;
    }
  }
}

}  // namespace

void ConvolveRowsTransposed(float* output, const float* input, const float* kernel, int rowLength,
                            int rowCount, int halfWidth) {
  if (rowLength <= 0 || rowCount <= 0) return;
  IS_EXPECT(halfWidth >= 0 && 2 * halfWidth + 1 < kGaussianKernelCapacity);
  // Input rows are taken kRowGroup at a time, so that every output row
  // receives neighbouring values together; each group writes its own
  // output columns, so groups can run on any thread. Blocks of at least
  // eight groups keep two threads off the same cache line mostly.
  const std::int64_t groups = (rowCount + kRowGroup - 1) / kRowGroup;
  const std::int64_t groupWork =
      static_cast<std::int64_t>(rowLength) * (2 * halfWidth + 1) * kRowGroup;
  const std::int64_t minGroups = std::max<std::int64_t>(8, BlockRows(groupWork, kMinBlockWork));
  ParallelFor(groups, minGroups, [&](std::int64_t firstGroup, std::int64_t endGroup) {
    ConvolveRowGroups(output, input, kernel, rowLength, rowCount, halfWidth, firstGroup, endGroup);
  });
}

void UpsampleRowsTransposed(float* output, const float* input, int rowLength, int rowCount) {
  if (rowLength <= 0 || rowCount <= 0) return;
  const std::size_t m = static_cast<std::size_t>(rowCount);
  // Each input row fills its own output column.
  const std::int64_t minRows = std::max<std::int64_t>(16, BlockRows(2 * rowLength, kMinBlockWork));
  ParallelFor(rowCount, minRows, [&](std::int64_t firstRow, std::int64_t endRow) {
    for (int r = static_cast<int>(firstRow); r < endRow; ++r) {
      const float* row = input + static_cast<std::size_t>(r) * rowLength;
      float* column = output + r;
      for (int j = 0; j < rowLength - 1; ++j) {
        column[(2 * static_cast<std::size_t>(j)) * m] = row[j];
        column[(2 * static_cast<std::size_t>(j) + 1) * m] = (row[j] + row[j + 1]) / 2;
      }
      const float last = row[rowLength - 1];
      column[(2 * static_cast<std::size_t>(rowLength) - 2) * m] = last;
      column[(2 * static_cast<std::size_t>(rowLength) - 1) * m] = last;
    }
  });
}

void Subsample(float* output, const float* input, int width, int height, int step) {
  if (step <= 0) return;
  const int outWidth = width / step, outHeight = height / step;
  const std::int64_t minRows = BlockRows(outWidth, kMinBlockWork);
  ParallelFor(outHeight, minRows, [&](std::int64_t first, std::int64_t end) {
    for (int j = static_cast<int>(first); j < end; ++j) {
      const float* row = input + static_cast<std::size_t>(j) * step * width;
      float* out = output + static_cast<std::size_t>(j) * outWidth;
      for (int i = 0; i < outWidth; ++i) out[i] = row[static_cast<std::size_t>(i) * step];
    }
  });
}

void SmoothGaussian(float* destination, const float* source, int width, int height, float sigma,
                    float* scratch) {
  if (width <= 0 || height <= 0) return;
  float kernel[kGaussianKernelCapacity];
  const int halfWidth = GaussianKernel(sigma, kernel);
  ConvolveRowsTransposed(scratch, source, kernel, width, height, halfWidth);
  ConvolveRowsTransposed(destination, scratch, kernel, height, width, halfWidth);
}

namespace {

// The space's buffers, first, so that a size that cannot be had fails
// before any work. The scratch buffer holds one image while smoothing and
// the DoG images (one fewer than the levels) during detection; the
// gradient field two floats per sample of every level firstLevel + 1 ..
// lastLevel - 2.
void AllocateScaleSpace(ScaleSpace* space) {
  const int levels = space->lastLevel - space->firstLevel + 1;
  const std::int64_t firstWidth = OctaveSide(space->width, space->firstOctave);
  const std::int64_t firstHeight = OctaveSide(space->height, space->firstOctave);
  const std::uint64_t scratchFloats = PlaneFloats(firstWidth, firstHeight, std::max(1, levels - 1));
  space->scratch.reset(NewArray<float>(scratchFloats));
  TouchPagesInParallel(space->scratch.get(),
                       static_cast<std::size_t>(scratchFloats) * sizeof(float));
  const std::uint64_t gradientFloats =
      PlaneFloats(firstWidth, firstHeight, 2 * std::max(0, levels - 3));
  space->gradients.reset(NewArray<float>(gradientFloats));
  for (int i = 0; i < space->octaveCount; ++i) {
    const int o = space->firstOctave + i;
    const std::uint64_t floats =
        PlaneFloats(OctaveSide(space->width, o), OctaveSide(space->height, o), levels);
    space->octaves[i].reset(NewArray<float>(floats));
    TouchPagesInParallel(space->octaves[i].get(), static_cast<std::size_t>(floats) * sizeof(float));
  }
}

// Level firstLevel of the first octave from the image: doubled, copied or
// subsampled to the octave's size, then blurred from the image's own blur
// (inputSigma at the image's size) up to that level's. k is the level step.
void SeedFirstOctave(ScaleSpace* space, const float* image, float k) {
  const int firstOctave = space->firstOctave, firstLevel = space->firstLevel;
  const int w0 = OctaveWidth(*space, firstOctave), h0 = OctaveHeight(*space, firstOctave);
  float* seed = ScaleSpaceLevel(*space, firstOctave, firstLevel);
  float* scratch = space->scratch.get();
  if (w0 <= 0 || h0 <= 0) return;
  if (firstOctave == -1) {
    // Rows, then columns; the two transpositions restore row-major order.
    UpsampleRowsTransposed(scratch, image, space->width, space->height);
    UpsampleRowsTransposed(seed, scratch, space->height, 2 * space->width);
  } else if (firstOctave == 0) {
    std::memcpy(seed, image, static_cast<std::size_t>(w0) * h0 * sizeof(float));
  } else {
    Subsample(seed, image, space->width, space->height, 1 << firstOctave);
  }
  const float sigmaTarget = std::pow(k, static_cast<float>(firstLevel)) * space->baseSigma;
  const float sigmaPresent = space->inputSigma / std::ldexp(1.0f, firstOctave);
  if (sigmaPresent < sigmaTarget)
    SmoothGaussian(seed, seed, w0, h0,
                   std::sqrt(sigmaTarget * sigmaTarget - sigmaPresent * sigmaPresent), scratch);
}

// The levels of octave o: its first level subsampled from the octave below
// (except for the first octave, already seeded) and blurred up to its
// blur, then each further level blurred from the one before by the
// increment k^s * d.
void FillOctave(ScaleSpace* space, int o, float k, float d) {
  const int S = space->levelsPerOctave;
  const int firstLevel = space->firstLevel, lastLevel = space->lastLevel;
  const int w = OctaveWidth(*space, o), h = OctaveHeight(*space, o);
  float* scratch = space->scratch.get();
  if (o != space->firstOctave) {
    const int sourceLevel = std::min(firstLevel + S, lastLevel);
    Subsample(ScaleSpaceLevel(*space, o, firstLevel), ScaleSpaceLevel(*space, o - 1, sourceLevel),
              OctaveWidth(*space, o - 1), OctaveHeight(*space, o - 1), 2);
    const float sigmaTarget = std::pow(k, static_cast<float>(firstLevel)) * space->baseSigma;
    const float sigmaPresent = std::pow(k, static_cast<float>(sourceLevel - S)) * space->baseSigma;
    if (sigmaPresent < sigmaTarget && w > 0 && h > 0) {
      float* level = ScaleSpaceLevel(*space, o, firstLevel);
      SmoothGaussian(level, level, w, h,
                     std::sqrt(sigmaTarget * sigmaTarget - sigmaPresent * sigmaPresent), scratch);
    }
  }
  for (int s = firstLevel + 1; s <= lastLevel; ++s)
    SmoothGaussian(ScaleSpaceLevel(*space, o, s), ScaleSpaceLevel(*space, o, s - 1), w, h,
                   std::pow(k, static_cast<float>(s)) * d, scratch);
}

}  // namespace

ScaleSpace BuildScaleSpace(const float* image, int width, int height,
                           const ScaleSpaceParameters& parameters) {
  ScaleSpace space;
  space.inputSigma = parameters.inputSigma;
  space.baseSigma = parameters.baseSigma;
  space.octaveCount = std::max(0, std::min(parameters.octaveCount, kMaxScaleSpaceOctaves));
  space.levelsPerOctave = parameters.levelsPerOctave;
  space.firstOctave = parameters.firstOctave;
  space.firstLevel = parameters.firstLevel;
  space.lastLevel = parameters.lastLevel;
  space.width = std::max(0, width);
  space.height = std::max(0, height);
  if (space.firstOctave < -1 || space.levelsPerOctave < 1 || space.lastLevel < space.firstLevel) {
    space.octaveCount = 0;
    return space;
  }
  AllocateScaleSpace(&space);
  if (space.octaveCount == 0) return space;

  // Level step and increment blur in single precision.
  const float k = std::pow(2.0f, 1.0f / static_cast<float>(space.levelsPerOctave));
  const float d = space.baseSigma * std::sqrt(1.0f - 1.0f / (k * k));
  SeedFirstOctave(&space, image, k);
  for (int o = space.firstOctave; o < space.firstOctave + space.octaveCount; ++o)
    FillOctave(&space, o, k, d);
  return space;
}

void ReleaseScaleSpace(ScaleSpace* space) {
  for (auto& octave : space->octaves) octave.reset();
  space->scratch.reset();
  space->gradients.reset();
  space->gradientOctave = kNoGradientOctave;
}

namespace {

// The (modulus, angle) pairs of rows [firstRow, endRow) of one level.
void GradientRows(const float* level, float* field, int w, int firstRow, int endRow) {
  const double twoPi = kFeatureTwoPi;
  for (int y = firstRow; y < endRow; ++y) {
    const float* row = level + static_cast<std::size_t>(y) * w;
    float* out = field + 2 * static_cast<std::size_t>(y) * w;
    for (int x = 1; x <= w - 2; ++x) {
      const float gx = (row[x + 1] - row[x - 1]) * 0.5f;
      const float gy = (row[x + w] - row[x - w]) * 0.5f;
      const float squares = gx * gx + gy * gy;
      // atan2 in double precision (plain C), the sum with 2*pi rounded to
      // single precision (Atan2PlusAsFloat gives that float without the
      // library call), then reduced modulo 2*pi into [0, 2*pi).
      const float angle = Atan2PlusAsFloat(gy, gx, twoPi);
      out[2 * x] = std::sqrt(squares);
      out[2 * x + 1] = RemainderOfTwoPi(angle);
    }
  }
}

}  // namespace

void EnsureGradients(ScaleSpace* space, int octave) {
  if (space->gradientOctave == octave) return;
  if (octave < space->firstOctave || octave >= space->firstOctave + space->octaveCount) return;
  const int w = OctaveWidth(*space, octave), h = OctaveHeight(*space, octave);
  const std::size_t plane = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  for (int s = space->firstLevel + 1; s <= space->lastLevel - 2; ++s) {
    const float* level = ScaleSpaceLevel(*space, octave, s);
    float* field =
        space->gradients.get() + 2 * static_cast<std::size_t>(s - space->firstLevel - 1) * plane;
    // Rows 1 .. h - 2, each on its own.
    ParallelFor(h - 2, BlockRows(w, 4096), [&](std::int64_t first, std::int64_t end) {
      GradientRows(level, field, w, static_cast<int>(first) + 1, static_cast<int>(end) + 1);
    });
  }
  space->gradientOctave = octave;
}

bool LocateInOctave(const ScaleSpace& space, const InterestPoint& point, PointInOctave* out) {
  const int o = point.octave;
  if (o < space.firstOctave || o >= space.firstOctave + space.octaveCount) return false;
  const float p = std::ldexp(1.0f, o);
  out->octave = o;
  out->width = OctaveWidth(space, o);
  out->height = OctaveHeight(space, o);
  out->x = point.columnPosition / p;
  out->y = point.rowPosition / p;
  out->sigma = point.scale / p;
  // x + 0.5 is formed in double precision (the constant is a double).
  out->xi = static_cast<int>(out->x + 0.5);
  out->yi = static_cast<int>(out->y + 0.5);
  out->level = point.level;
  if (out->xi < 0 || out->xi > out->width - 1 || out->yi < 0 || out->yi > out->height - 1) return false;
  return out->level >= space.firstLevel + 1 && out->level <= space.lastLevel - 2;
}
