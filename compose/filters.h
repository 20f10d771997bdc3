// Integer image filters for the two-band blend: Gaussian blur of a one-byte
// plane, a Gaussian blur of a pixel buffer that only mixes pixels carrying
// given mask codes, and 10-bit fixed-point bilinear resizing of one-byte
// planes and of four-byte pixel buffers.
//
// One-byte plane: width x height bytes, row-major, rows back to back.
// Pixel buffer: width x height pixels of four bytes (blue, green, red, a
// fourth byte without colour), laid out like Raster::pixels.
//
// All pixel arithmetic is 32-bit integer with truncating division; only the
// weight table is built in floating point. Temporaries are sized from the
// plane and released before returning; std::bad_alloc propagates. Used by
// the blend, its tests and the filter benchmarks (bench_compose).
#pragma once

#include <cstdint>
#include <vector>

#include "compose/coverage_codes.h"

// Divisors D of the weight tables (sigma = radius / D).
constexpr double kPlaneBlurDivisor = 5.0;   // GaussianBlurBytes
constexpr double kMaskedBlurDivisor = 2.5;  // MaskedGaussianBlur

// Integer Gaussian weights w[0 .. 2*radius], centre w[radius] = 50:
// w[i] = FastFloor(50 * exp(-(i - radius)^2 / (2 sigma^2))) with every step
// rounded to single precision. Empty for radius < 1.
std::vector<std::int32_t> GaussianWeights(std::int32_t radius, double divisor);

// Separable blur in place with repeated edge pixels (every tap clamped into
// the plane, also when the plane is narrower or shorter than the kernel).
// Does nothing for radius < 1 or an empty plane.
void GaussianBlurBytes(std::uint8_t* plane, std::int32_t width, std::int32_t height,
                       std::int32_t radius);

// Separable blur in place of bytes 0-2 of the pixels whose mask byte is code1,
// code2 or SEAM_PATH (the traced seam always takes part), averaging only over such pixels inside the plane. Other
// pixels and every fourth byte keep their values. mask has width x height
// bytes. Does nothing for radius < 1 or an empty plane.
void MaskedGaussianBlur(std::uint8_t* pixels, const std::uint8_t* mask, std::int32_t width,
                        std::int32_t height, std::int32_t radius, std::uint8_t code1,
                        std::uint8_t code2);

// Box blur of radius r in place, `passes` times across and down (three
// passes come close to a Gaussian of sigma r), every tap clamped into the
// plane (edge pixels repeat); each mean rounded to the nearest byte, halves
// up. Exact integer arithmetic; its cost does not grow with r. Does nothing
// for r < 1 or an empty plane.
void BoxBlurBytes(std::uint8_t* plane, std::int32_t width, std::int32_t height, std::int32_t r,
                  int passes);

// The same on bytes 0-2 of the pixels whose mask byte is code1, code2 or
// SEAM_PATH, each mean taken over such pixels only (a window stops at the
// plane's edges); other pixels and every fourth byte keep their values.
void MaskedBoxBlur(std::uint8_t* pixels, const std::uint8_t* mask, std::int32_t width,
                   std::int32_t height, std::int32_t r, std::uint8_t code1, std::uint8_t code2,
                   int passes);

// Bilinear resize of a one-byte plane from srcWidth x srcHeight to
// dstWidth x dstHeight. The vector must hold at least srcWidth * srcHeight
// bytes; afterwards it holds exactly dstWidth * dstHeight bytes (its old
// block is released). Equal sizes leave it untouched. A source without
// pixels gives a destination of zeros.
void ResizeBytesBilinear(std::vector<std::uint8_t>& plane, std::int32_t srcWidth,
                         std::int32_t srcHeight, std::int32_t dstWidth, std::int32_t dstHeight);

// The same for a pixel buffer of four bytes a pixel (at least
// srcWidth * srcHeight * 4 bytes in, exactly dstWidth * dstHeight * 4 out):
// bytes 0-2 are interpolated and byte 3 of every output pixel is 0. Equal
// sizes leave the buffer untouched, fourth bytes included.
void ResizeRasterBilinear(std::vector<std::uint8_t>& pixels, std::int32_t srcWidth,
                          std::int32_t srcHeight, std::int32_t dstWidth, std::int32_t dstHeight);
