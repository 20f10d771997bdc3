// The image data of a PNG file made in bands: every band of kPngBandRows
// rows is filtered and deflated on its own, as a raw deflate piece that ends
// on a byte boundary, so that bands can be made side by side on a worker
// pool and joined in order into one zlib stream. The pieces do not depend
// on how the bands are spread over threads; the file is the same for any
// number of threads.
//
// No libpng in here: png_write.cpp puts the pieces into IDAT chunks.
// Private to this folder and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/png_io.h"

// Rows of one band. Fixed, so that the file bytes never depend on the
// number of threads. A band of a wide mosaic holds a few hundred
// kilobytes: enough to outweigh the cost of handing it to a thread and the
// few bytes that ending a piece costs.
constexpr std::uint32_t kPngBandRows = 64;

// What the bands are made of: rows of rowBytes bytes (the PNG row without
// its filter byte) at pixels + row * stride, or, where pixels is null, made
// row by row by readRow(source, row, out) into rowBytes bytes at out (rows
// held in another form, converted as they are written; readRow is called
// on the pool's threads, for any row in any order, and must not fail).
struct PngBandImage {
  const std::uint8_t* pixels;
  std::size_t stride;
  void (*readRow)(const void* source, std::uint32_t row, std::uint8_t* out);
  const void* source;
  std::size_t rowBytes;
  std::uint32_t height;
  int bytesPerPixel;  // of the row filter: whole bytes, at least 1
  bool paeth;         // the Paeth filter on every row, else none
  int level;          // zlib level 0 (stored) ... 9
  int strategy;       // zlib strategy
  // Another deflate than zlib's (png_io.h), or null; level then only names
  // the level in the stream's header.
  PngBandDeflate deflate = nullptr;
};

// The deflated bytes of one band: a block of the C heap, reused from band
// to band.
struct PngBandPiece {
  unsigned char* bytes = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  std::uint32_t adler = 1;  // adler32 of the band's filtered rows
  std::uint64_t length = 0; // bytes of the band's filtered rows
  PngBandPiece() = default;
  ~PngBandPiece();
  PngBandPiece(const PngBandPiece&) = delete;
  PngBandPiece& operator=(const PngBandPiece&) = delete;
};

// Bands of an image: (height + kPngBandRows - 1) / kPngBandRows.
std::uint32_t PngBandCount(std::uint32_t height);

// The zlib stream header for a level: two bytes.
void PngZlibHeader(int level, int strategy, unsigned char header[2]);

// Makes bands first .. first + count - 1 into pieces[0 .. count - 1], in
// parallel on the current thread's worker pool (platform/worker_pool.h).
// Band 0's piece starts with the zlib header; the last band of the image
// ends the deflate stream; every other piece ends with an empty stored
// block (a byte boundary). The caller appends the stream's adler32 after
// the last band (PngCombineAdler). False when memory ran out (zlib's or a
// piece's); never throws.
bool MakePngBands(const PngBandImage& image, std::uint32_t first, std::uint32_t count,
                  PngBandPiece* pieces);

// The adler32 of `adler`'s bytes followed by these (zlib's adler32; where
// ISA-L is built in its routine, several times faster, with the same
// value).
std::uint32_t PngAdler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t count);

// The adler32 of the stream so far (1 before the first band) followed by
// one more band.
std::uint32_t PngCombineAdler(std::uint32_t adler, const PngBandPiece& next);
// Ends the stream: the adler32 of all bands after the last band's bytes,
// big-endian. False when memory ran out.
bool AppendPngAdler(PngBandPiece* last, std::uint32_t adler);
