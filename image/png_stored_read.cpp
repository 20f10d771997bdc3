#include "image/png_stored_read.h"

#include <zlib.h>
#if defined(IS_WITH_ISAL)
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "image/bitmap_data.h"
#include "image/png_bands.h"
#include "image/png_support.h"
#include "platform/checked_alloc.h"
#include "platform/platform.h"
#include "platform/wide_lanes.h"
#include "platform/worker_pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// libpng's default limits on the width and the height (its user limits,
// which the reader leaves as they are).
constexpr std::uint32_t kLibpngSideLimit = 1000000;
constexpr std::uint64_t kLargestChunk = 0x7FFFFFFFu;

std::uint32_t BigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool IsType(const unsigned char* header, const char* type) { return std::memcmp(header + 4, type, 4) == 0; }

// An IDAT chunk's data: where it lies in the file and where in the zlib
// stream that all of them make one after the other.
struct DataChunk {
  std::uint64_t file, stream, length;
};

// Another chunk: where its length field lies, and its data's length.
struct OtherChunk {
  std::uint64_t at, length;
};

// A stretch of the rows' bytes (filter byte and row, row after row) that
// lies in one stored block of one chunk: where it starts among those bytes
// and in the file.
struct Run {
  std::uint64_t rows, file, length;
};

struct StoredLayout {
  std::uint64_t base = 0;  // the file's first byte
  std::uint32_t width = 0, height = 0;
  std::uint32_t resolution = 200;
  std::vector<DataChunk> chunks;
  std::vector<OtherChunk> others;  // IHDR, pHYs, IEND
  std::uint64_t streamBytes = 0;
  std::vector<Run> runs;
};

// Bytes [at, at + count) of the zlib stream; false past its end.
bool ReadStream(std::FILE* stream, const StoredLayout& layout, std::uint64_t at, unsigned char* out,
                std::size_t count) {
  auto chunk = std::upper_bound(layout.chunks.begin(), layout.chunks.end(), at,
                                [](std::uint64_t offset, const DataChunk& c) { return offset < c.stream; });
  if (chunk == layout.chunks.begin()) return false;
  --chunk;
  while (count > 0) {
    if (chunk == layout.chunks.end()) return false;
    const std::uint64_t inside = at - chunk->stream;
    if (inside >= chunk->length) {
      ++chunk;
      continue;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk->length - inside));
    if (!ReadFileAt(stream, chunk->file + inside, out, n)) return false;
    out += n;
    at += n;
    count -= n;
  }
  return true;
}

// The signature and IHDR: 8-bit RGB, not interlaced, within libpng's and
// the caller's limits.
bool ReadHeader(std::FILE* stream, std::uint64_t maxPixels, StoredLayout* layout) {
  static const unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  unsigned char head[33];
  if (!ReadFileAt(stream, layout->base, head, sizeof head)) return false;
  if (std::memcmp(head, kSignature, 8) != 0 || BigEndian32(head + 8) != 13 || !IsType(head + 8, "IHDR"))
    return false;
  const unsigned char* ihdr = head + 16;
  layout->width = BigEndian32(ihdr);
  layout->height = BigEndian32(ihdr + 4);
  if (layout->width == 0 || layout->height == 0 || layout->width > kLibpngSideLimit ||
      layout->height > kLibpngSideLimit)
    return false;
  if (static_cast<std::uint64_t>(layout->width) * layout->height > maxPixels) return false;
  // Bit depth 8, colour type 2 (RGB), compression 0, filter method 0, no
  // interlace.
  return ihdr[8] == 8 && ihdr[9] == 2 && ihdr[10] == 0 && ihdr[11] == 0 && ihdr[12] == 0;
}

// The chunks after IHDR: at most one pHYs before the image data, IDAT
// chunks in a row (none longer than libpng takes), then IEND with its CRC.
bool ReadChunks(std::FILE* stream, StoredLayout* layout) {
  const std::uint64_t rowFactor = static_cast<std::uint64_t>(layout->width) * 3 + 1;
  // libpng's largest IDAT chunk: the rows, the zlib header and checksum and
  // five bytes per block of up to 32566 bytes.
  std::uint64_t idatLimit = rowFactor * layout->height;
  idatLimit += 6 + 5 * (idatLimit / std::min<std::uint64_t>(rowFactor, 32566) + 1);
  idatLimit = std::min(idatLimit, kLargestChunk);
  bool physSeen = false;
  layout->others.push_back(OtherChunk{layout->base + 8, 13});
  std::uint64_t at = layout->base + 33;
  for (;;) {
    unsigned char header[8];
    if (!ReadFileAt(stream, at, header, sizeof header)) return false;
    const std::uint64_t length = BigEndian32(header);
    if (length > kLargestChunk) return false;
    if (IsType(header, "IDAT")) {
      if (length > idatLimit) return false;
      layout->chunks.push_back(DataChunk{at + 8, layout->streamBytes, length});
      layout->streamBytes += length;
    } else if (IsType(header, "pHYs")) {
      if (!layout->chunks.empty() || physSeen || length != 9) return false;
      unsigned char phys[9];
      if (!ReadFileAt(stream, at + 8, phys, sizeof phys)) return false;
      physSeen = true;
      layout->others.push_back(OtherChunk{at, length});
      // Per metre: the horizontal density in dots per inch; else 200.
      if (phys[8] == 1) layout->resolution = ResolutionFromPixelsPerMeter(BigEndian32(phys));
    } else if (IsType(header, "IEND")) {
      layout->others.push_back(OtherChunk{at, length});
      unsigned char crc[4];
      return length == 0 && !layout->chunks.empty() && ReadFileAt(stream, at + 8, crc, sizeof crc);
    } else {
      return false;
    }
    at += 12 + length;
  }
}

// The zlib stream: its header, stored blocks that hold exactly the rows'
// bytes (empty blocks anywhere), the last block final, then the four bytes
// of the checksum and nothing more. The blocks' data become runs.
bool ReadStoredBlocks(std::FILE* stream, StoredLayout* layout) {
  unsigned char zlib[2];
  if (!ReadStream(stream, *layout, 0, zlib, 2)) return false;
  // Deflate, a window of at most 32 KiB, the check bits, no dictionary.
  if ((zlib[0] & 0x0F) != 8 || (zlib[0] >> 4) > 7 || (zlib[0] * 256u + zlib[1]) % 31 != 0 ||
      (zlib[1] & 0x20) != 0)
    return false;
  const std::uint64_t rowBytes = (static_cast<std::uint64_t>(layout->width) * 3 + 1) * layout->height;
  std::uint64_t at = 2, rows = 0;
  for (;;) {
    unsigned char block[5];
    if (!ReadStream(stream, *layout, at, block, sizeof block)) return false;
    // A stored block's header is byte-aligned when every block before it
    // was stored; its type bits are 00.
    if ((block[0] & 0x06) != 0) return false;
    const std::uint32_t length = block[1] | (std::uint32_t{block[2]} << 8);
    const std::uint32_t complement = block[3] | (std::uint32_t{block[4]} << 8);
    if (length != (~complement & 0xFFFFu)) return false;
    at += 5;
    if (length > rowBytes - rows || at + length > layout->streamBytes) return false;
    // The block's data, cut where chunks end.
    std::uint64_t left = length;
    while (left > 0) {
      auto chunk = std::upper_bound(layout->chunks.begin(), layout->chunks.end(), at,
                                    [](std::uint64_t offset, const DataChunk& c) { return offset < c.stream; });
      --chunk;
      const std::uint64_t inside = at - chunk->stream;
      const std::uint64_t n = std::min(left, chunk->length - inside);
      if (n == 0) return false;
      layout->runs.push_back(Run{rows, chunk->file + inside, n});
      rows += n;
      at += n;
      left -= n;
    }
    if (block[0] & 1) break;
  }
  return rows == rowBytes && at + 4 == layout->streamBytes;
}

// Rows [first, end) into pixels: their bytes read from the runs into
// `buffer`, each row's filter byte 0. False when one is not, or a read
// failed.
bool CopyRows(std::FILE* stream, const StoredLayout& layout, std::uint32_t first, std::uint32_t end,
              std::uint8_t* buffer, std::uint8_t* pixels) {
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(layout.width) * 3;
  const std::uint64_t begin = first * (rowBytes + 1), stop = end * (rowBytes + 1);
  auto run = std::upper_bound(layout.runs.begin(), layout.runs.end(), begin,
                              [](std::uint64_t offset, const Run& r) { return offset < r.rows; });
  --run;
  for (std::uint64_t at = begin; at < stop; ++run) {
    const std::uint64_t inside = at - run->rows;
    const std::uint64_t n = std::min(run->length - inside, stop - at);
    if (!ReadFileAt(stream, run->file + inside, buffer + (at - begin), static_cast<std::size_t>(n)))
      return false;
    at += n;
  }
  for (std::uint32_t r = first; r < end; ++r) {
    const std::uint8_t* line = buffer + (r - first) * (rowBytes + 1);
    if (line[0] != 0) return false;
    std::memcpy(pixels + r * rowBytes, line + 1, static_cast<std::size_t>(rowBytes));
  }
  return true;
}

// Every band of rows on the pool, each thread with a buffer of a band.
bool ReadRows(std::FILE* stream, const StoredLayout& layout, std::uint8_t* pixels) {
  const std::size_t lineBytes = static_cast<std::size_t>(layout.width) * 3 + 1;
  const std::uint32_t bands = PngBandCount(layout.height);
  std::atomic<bool> ok{true};
  try {
    ParallelFor(bands, 1, [&](std::int64_t begin, std::int64_t end) {
      std::uint8_t* buffer = static_cast<std::uint8_t*>(std::malloc(lineBytes * kPngBandRows));
      if (!buffer) ok.store(false);
      for (std::int64_t band = begin; band < end && ok.load(std::memory_order_relaxed); ++band) {
        const std::uint32_t first = static_cast<std::uint32_t>(band) * kPngBandRows;
        const std::uint32_t last = std::min(layout.height, first + kPngBandRows);
        if (!CopyRows(stream, layout, first, last, buffer, pixels)) ok.store(false);
      }
      std::free(buffer);
    });
  } catch (...) {
    return false;  // nothing in the bands throws; kept for safety
  }
  return ok.load();
}

// A new 8-bit RGB bitmap of the layout's size and resolution, its rows
// written by fill(pixels); false with nothing held when the block, the
// fill or the record fails.
template <typename Fill>
bool FillBitmap(const StoredLayout& layout, BitmapData** bitmap, Fill fill) {
  bool fits = false;
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(layout.width) * 3;
  const std::uint64_t bytes = CheckedBytes(rowBytes, layout.height, &fits);
  if (!fits) return false;
  std::uint8_t* pixels = static_cast<std::uint8_t*>(GlobalAllocZeroed(bytes));
  if (!pixels) return false;
  BitmapData* record = fill(pixels) ? AllocBitmapData() : nullptr;
  if (!record) {
    GlobalRelease(pixels);
    return false;
  }
  BitmapPalette none;
  std::memset(&none, 0, sizeof none);
  SetBitmapData(record, pixels, layout.width, layout.height, static_cast<std::uint32_t>(rowBytes),
                layout.resolution, kRgb24, 0, &none);
  *bitmap = record;
  return true;
}

bool ReadLaidOut(std::FILE* stream, std::uint64_t maxPixels, StoredLayout* layout, BitmapData** bitmap) {
  if (!ReadHeader(stream, maxPixels, layout) || !ReadChunks(stream, layout) ||
      !ReadStoredBlocks(stream, layout))
    return false;
  return FillBitmap(*layout, bitmap, [&](std::uint8_t* pixels) { return ReadRows(stream, *layout, pixels); });
}

// ---- Any plain 8-bit RGB file, its data deflated and filtered ---------------

// The CRC of the chunk whose length field lies at `at`: over its type and
// data, compared with the four bytes after them.
bool ChunkCrcMatches(std::FILE* stream, std::uint64_t at, std::uint64_t length) {
  unsigned char bytes[4 + 13 + 4];
  if (length > 13 || !ReadFileAt(stream, at + 4, bytes, static_cast<std::size_t>(length) + 8)) return false;
  const uLong crc = crc32(0, bytes, static_cast<uInt>(length + 4));
  return crc == BigEndian32(bytes + 4 + length);
}

// The Paeth predictor of a byte from the bytes on its left (a), above (b)
// and above-left (c): left unless above is strictly nearer, then
// above-left unless strictly nearer still, the ties of the rule, as
// selects rather than branches (photos' bytes mispredict a branch).
inline int PaethPredictor(int a, int b, int c) {
  int nearest = std::abs(b - c), predictor = a;
  const int pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  predictor = pb < nearest ? b : predictor;
  nearest = pb < nearest ? pb : nearest;
  return pc < nearest ? c : predictor;
}

// The filters that look left, a pixel of three bytes at a time: each byte
// waits only for its own byte of the pixel on its left, which stays in a
// register (through memory every byte would wait for the store before).
// With zeros left of the first pixel each rule needs no case of its own.
template <typename Predict>
void UnfilterLeftRow(const std::uint8_t* line, const std::uint8_t* prior, std::uint8_t* out, std::size_t bytes,
                     Predict predict) {
  int a0 = 0, a1 = 0, a2 = 0, c0 = 0, c1 = 0, c2 = 0;
  for (std::size_t i = 0; i + 3 <= bytes; i += 3) {
    const int b0 = prior[i], b1 = prior[i + 1], b2 = prior[i + 2];
    a0 = (line[i] + predict(a0, b0, c0)) & 0xFF;
    a1 = (line[i + 1] + predict(a1, b1, c1)) & 0xFF;
    a2 = (line[i + 2] + predict(a2, b2, c2)) & 0xFF;
    out[i] = static_cast<std::uint8_t>(a0);
    out[i + 1] = static_cast<std::uint8_t>(a1);
    out[i + 2] = static_cast<std::uint8_t>(a2);
    c0 = b0, c1 = b1, c2 = b2;
  }
}

// One row of 8-bit RGB (a multiple of three bytes) undone from its filter
// into `out`, `prior` being the row above as undone (zeros above the
// first); false for a filter type libpng refuses.
bool UnfilterRow(int filter, const std::uint8_t* line, const std::uint8_t* prior, std::uint8_t* out,
                 std::size_t bytes) {
  switch (filter) {
    case 0:
      std::memcpy(out, line, bytes);
      return true;
    case 1:
      UnfilterLeftRow(line, prior, out, bytes, [](int a, int, int) { return a; });
      return true;
    case 2: {
      std::size_t i = 0;
#if defined(__SSE2__)
      for (; i + 16 <= bytes; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
      }
#endif
      for (; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(line[i] + prior[i]);
      return true;
    }
    case 3:
      UnfilterLeftRow(line, prior, out, bytes, [](int a, int b, int) { return (a + b) >> 1; });
      return true;
    case 4:
      UnfilterLeftRow(line, prior, out, bytes, [](int a, int b, int c) { return PaethPredictor(a, b, c); });
      return true;
    default:
      return false;
  }
}

// Input of the inflation: the IDAT chunks' data read in pieces, each
// chunk's CRC checked once its data is read.
struct DataReader {
  std::FILE* stream;
  const StoredLayout* layout;
  std::size_t chunk = 0;
  std::uint64_t inside = 0;
  uLong crc = 0;
  std::vector<unsigned char> buffer;
};

// The next piece into the reader's buffer; 0 bytes at the end of the data,
// -1 when a read failed or a chunk's CRC differs.
long NextPiece(DataReader* reader) {
  const std::vector<DataChunk>& chunks = reader->layout->chunks;
  while (reader->chunk < chunks.size()) {
    const DataChunk& c = chunks[reader->chunk];
    if (reader->inside == 0) reader->crc = crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4);
    if (reader->inside < c.length) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(reader->buffer.size(), c.length - reader->inside));
      if (!ReadFileAt(reader->stream, c.file + reader->inside, reader->buffer.data(), n)) return -1;
      reader->crc = crc32(reader->crc, reader->buffer.data(), static_cast<uInt>(n));
      reader->inside += n;
      return static_cast<long>(n);
    }
    unsigned char crc[4];
    if (!ReadFileAt(reader->stream, c.file + c.length, crc, sizeof crc) || BigEndian32(crc) != reader->crc)
      return -1;
    ++reader->chunk;
    reader->inside = 0;
  }
  return 0;
}

// What a call of an inflate (below) did: went on, could make no progress,
// reached the stream's end, or found damaged data.
enum InflateStep { kGoing, kStalled, kEnded, kError };

// zlib's inflate, for InflateRows: every check of the stream as libpng's
// own inflate makes them (the header's window, the codes, the adler32).
// Where ISA-L is built in, the adler32 is taken by its routine (several
// times zlib's speed) rather than by zlib's, and compared with the
// stream's last four bytes, which are its adler32 when the stream ends
// where the data ends (InflateRows refuses any other end).
struct ZlibInflate {
  z_stream z;
#if defined(IS_WITH_ISAL)
  std::uint32_t adler = 1;
  unsigned char last4[4] = {};  // the last four bytes of input so far
#endif
  bool Start() {
    std::memset(&z, 0, sizeof z);
    // The window the stream's header states, as libpng takes it: a
    // distance beyond it is an error there, so it must be one here.
    if (inflateInit2(&z, 0) != Z_OK) return false;
#if defined(IS_WITH_ISAL)
    // zlib then neither computes nor compares the adler32 (it still reads
    // it); Run does both.
    if (inflateValidate(&z, 0) != Z_OK) {
      inflateEnd(&z);
      return false;
    }
#endif
    return true;
  }
  void End() { inflateEnd(&z); }
  std::size_t InputLeft() const { return z.avail_in; }
  void Input(unsigned char* bytes, std::size_t count) {
    z.next_in = bytes;
    z.avail_in = static_cast<uInt>(count);
#if defined(IS_WITH_ISAL)
    if (count >= 4) {
      std::memcpy(last4, bytes + count - 4, 4);
    } else {
      std::memmove(last4, last4 + count, 4 - count);
      std::memcpy(last4 + 4 - count, bytes, count);
    }
#endif
  }
  // Inflates into `room` bytes at `out` and says how many it wrote.
  InflateStep Run(std::uint8_t* out, std::size_t room, std::size_t* written) {
    z.next_out = out;
    z.avail_out = static_cast<uInt>(room);
    const int status = inflate(&z, Z_NO_FLUSH);
    *written = room - z.avail_out;
#if defined(IS_WITH_ISAL)
    adler = PngAdler32(adler, out, *written);
    // At the end with no input left, the four bytes read last were the
    // stream's adler32; with input left the stream is refused anyway.
    if (status == Z_STREAM_END && z.avail_in == 0 && BigEndian32(last4) != adler) return kError;
#endif
    if (status == Z_STREAM_END) return kEnded;
    if (status == Z_BUF_ERROR) return kStalled;
    return status == Z_OK ? kGoing : kError;
  }
};

#if defined(IS_WITH_ISAL)
// ISA-L's inflate, about twice zlib's speed on photos (its AVX-512 code
// leaves the vector registers' upper halves in use: they are released
// after every call), for a file that zlib's inflate has already read whole
// in this process (a source read again for the composition). It checks the adler32 and every code it
// meets, but it takes some streams zlib refuses (incomplete codes, a
// distance beyond a smaller window than 32 KiB) and it may take up to a
// few bytes after the stream's end without saying so; for a file zlib has
// just taken these cannot differ unless the file was replaced, and the
// pixels' checksum of the two reads finds that.
struct IsalInflate {
  inflate_state state;
  bool Start() {
    isal_inflate_init(&state);
    state.crc_flag = ISAL_ZLIB;  // the header parsed, the adler32 checked
    return true;
  }
  void End() {}
  std::size_t InputLeft() const { return state.avail_in; }
  void Input(unsigned char* bytes, std::size_t count) {
    state.next_in = bytes;
    state.avail_in = static_cast<std::uint32_t>(count);
  }
  InflateStep Run(std::uint8_t* out, std::size_t room, std::size_t* written) {
    state.next_out = out;
    state.avail_out = static_cast<std::uint32_t>(room);
    const std::uint32_t before = state.avail_in;
    const int status = isal_inflate(&state);
    ReleaseUpperVectorState();
    *written = room - state.avail_out;
    if (status != ISAL_DECOMP_OK) return kError;
    if (state.block_state == ISAL_BLOCK_FINISH) return kEnded;
    return *written == 0 && state.avail_in == before ? kStalled : kGoing;
  }
};
#endif

// Inflates the data into rows of `line` (filter byte and row) and undoes
// each into the pixels. True only when the stream holds exactly the rows,
// ends (its adler32 checked by the inflate) where the last chunk's data
// ends, and every chunk's CRC matches.
template <typename Inflate>
bool InflateRows(Inflate* z, DataReader* reader, std::uint32_t width, std::uint32_t height,
                 std::uint8_t* pixels) {
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
  std::vector<std::uint8_t> line(rowBytes + 1), zeros(rowBytes, 0);
  std::uint32_t row = 0;
  std::size_t have = 0;
  unsigned char spare = 0;
  bool dataEnded = false;
  for (;;) {
    if (z->InputLeft() == 0 && !dataEnded) {
      const long n = NextPiece(reader);
      if (n < 0) return false;
      dataEnded = n == 0;
      z->Input(reader->buffer.data(), static_cast<std::size_t>(n));
    }
    // Past the last row nothing more may come out.
    const bool done = row == height;
    std::size_t written = 0;
    const auto step = done ? z->Run(&spare, 1, &written)
                           : z->Run(line.data() + have, line.size() - have, &written);
    if (step == kError) return false;
    // No progress, and no data left: the stream stops short.
    if (step == kStalled && dataEnded) return false;
    if (done) {
      if (written != 0) return false;
    } else {
      have += written;
      if (have == line.size()) {
        std::uint8_t* out = pixels + static_cast<std::size_t>(row) * rowBytes;
        const std::uint8_t* prior = row == 0 ? zeros.data() : out - rowBytes;
        if (!UnfilterRow(line[0], line.data() + 1, prior, out, rowBytes)) return false;
        ++row;
        have = 0;
      }
    }
    if (step == kEnded) {
      // Nothing left in the chunks, and every CRC read.
      return row == height && z->InputLeft() == 0 && NextPiece(reader) == 0;
    }
  }
}

template <typename Inflate>
bool InflateInto(std::FILE* stream, const StoredLayout& layout, std::uint8_t* pixels) {
  DataReader reader;
  reader.stream = stream;
  reader.layout = &layout;
  Inflate z;
  if (!z.Start()) return false;
  bool ok = false;
  try {
    reader.buffer.resize(64 * 1024);
    ok = InflateRows(&z, &reader, layout.width, layout.height, pixels);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  z.End();
  return ok;
}

bool ReadDeflated(std::FILE* stream, std::uint64_t maxPixels, bool readBefore, StoredLayout* layout,
                  BitmapData** bitmap) {
  if (!ReadHeader(stream, maxPixels, layout) || !ReadChunks(stream, layout)) return false;
  for (const OtherChunk& c : layout->others)
    if (!ChunkCrcMatches(stream, c.at, c.length)) return false;
  // Deflate codes at most 258 bytes in two bits (about 1032 to 1): data
  // too short for the rows is left to libpng, which finds out as rows come
  // before it holds the whole block.
  const std::uint64_t lines = (static_cast<std::uint64_t>(layout->width) * 3 + 1) * layout->height;
  if (layout->streamBytes * 1032 < lines) return false;
  return FillBitmap(*layout, bitmap, [&](std::uint8_t* pixels) {
#if defined(IS_WITH_ISAL)
    if (readBefore) return InflateInto<IsalInflate>(stream, *layout, pixels);
#else
    (void)readBefore;  // zlib's inflate for every read
#endif
    return InflateInto<ZlibInflate>(stream, *layout, pixels);
  });
}


// The file read by `read` from the stream's position, which is kept.
template <typename Read>
bool ReadFromPosition(std::FILE* stream, std::uint64_t maxPixels, BitmapData** bitmap, Read read) {
  *bitmap = nullptr;
  const long base = std::ftell(stream);
  if (base < 0) return false;
  bool ok = false;
  try {
    StoredLayout layout;
    layout.base = static_cast<std::uint64_t>(base);
    ok = read(stream, maxPixels, &layout, bitmap);
  } catch (const std::bad_alloc&) {
    ok = false;  // the tables of chunks and runs; libpng reads it then
  }
  // Windows reads moved the handle's position under the stream.
  if (std::fseek(stream, base, SEEK_SET) != 0 && ok) {
    FreeBitmapData(*bitmap, true);
    *bitmap = nullptr;
    ok = false;
  }
  return ok;
}

}  // namespace

bool ReadStoredPng(std::FILE* stream, std::uint64_t maxPixels, BitmapData** bitmap) {
  return ReadFromPosition(stream, maxPixels, bitmap, &ReadLaidOut);
}

bool ReadPlainRgbPng(std::FILE* stream, std::uint64_t maxPixels, BitmapData** bitmap, bool readBefore) {
  return ReadFromPosition(stream, maxPixels, bitmap,
                          [readBefore](std::FILE* s, std::uint64_t limit, StoredLayout* layout, BitmapData** out) {
                            return ReadDeflated(s, limit, readBefore, layout, out);
                          });
}
