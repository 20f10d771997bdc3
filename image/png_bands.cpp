#include "image/png_bands.h"

#include <zlib.h>
#if defined(IS_WITH_ISAL)
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/wide_lanes.h"
#include "platform/worker_pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Room a piece always has before deflate is called: more than an empty
// stored block and the end of a stream take.
constexpr std::size_t kMinRoom = 1024;

// The Paeth predictor of a row byte from its left (a), upper (b) and
// upper-left (c) neighbours.
inline int PaethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

#if defined(__SSE2__)
// The Paeth filter of 16 bytes at once: row bytes x minus the predictor of
// their left (a), upper (b) and upper-left (c) bytes, the predictor chosen
// as PaethPredictor chooses it (ties to a, then to b), in 16-bit lanes.
inline __m128i PaethSixteen(__m128i x, __m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  auto abs16 = [zero](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  auto half = [&](int high, __m128i v) { return high ? _mm_unpackhi_epi8(v, zero) : _mm_unpacklo_epi8(v, zero); };
  __m128i predictor[2];
  for (int high = 0; high < 2; ++high) {
    const __m128i a16 = half(high, a), b16 = half(high, b), c16 = half(high, c);
    const __m128i bc = _mm_sub_epi16(b16, c16), ac = _mm_sub_epi16(a16, c16);
    const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
    // a when pa <= pb and pa <= pc; else b when pb <= pc; else c.
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i takeC = _mm_cmpgt_epi16(pb, pc);
    const __m128i bOrC = _mm_or_si128(_mm_and_si128(takeC, c16), _mm_andnot_si128(takeC, b16));
    predictor[high] = _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a16));
  }
  return _mm_sub_epi8(x, _mm_packus_epi16(predictor[0], predictor[1]));
}
#endif

// One filtered PNG row: the filter type byte, then the filtered bytes.
// above is the unfiltered row before, nullptr for the first row (zeros).
void FilterRow(const PngBandImage& image, const std::uint8_t* row, const std::uint8_t* above,
               std::uint8_t* out) {
  const std::size_t n = image.rowBytes;
  const std::size_t bpp = static_cast<std::size_t>(image.bytesPerPixel);
  if (!image.paeth) {
    out[0] = 0;
    std::memcpy(out + 1, row, n);
    return;
  }
  out[0] = 4;
  std::uint8_t* filtered = out + 1;
  if (!above) {
    // Above and upper-left are zero: the predictor is the left byte.
    for (std::size_t i = 0; i < n && i < bpp; ++i) filtered[i] = row[i];
    for (std::size_t i = bpp; i < n; ++i) filtered[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
    return;
  }
  // Left and upper-left are zero for the first pixel: the predictor is the
  // byte above.
  for (std::size_t i = 0; i < n && i < bpp; ++i) filtered[i] = static_cast<std::uint8_t>(row[i] - above[i]);
  std::size_t i = bpp;
#if defined(__SSE2__)
  // Every input is a byte of the unfiltered rows, so positions are
  // independent: sixteen at a time, the rest one by one.
  auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  for (; i + 16 <= n; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(filtered + i),
                     PaethSixteen(load(row + i), load(row + i - bpp), load(above + i), load(above + i - bpp)));
  }
#endif
  for (; i < n; ++i) {
    filtered[i] = static_cast<std::uint8_t>(
        row[i] - PaethPredictor(row[i - bpp], above[i], above[i - bpp]));
  }
}

bool Grow(PngBandPiece* piece, std::size_t least) {
  std::size_t capacity = std::max(piece->capacity * 2, least);
  void* bytes = std::realloc(piece->bytes, capacity);
  if (!bytes) return false;
  piece->bytes = static_cast<unsigned char*>(bytes);
  piece->capacity = capacity;
  return true;
}

// Runs deflate with `flush` until it has taken all its input and, for a
// flush, written all it holds.
bool Deflate(z_stream* zs, int flush, PngBandPiece* piece) {
  for (;;) {
    if (piece->capacity - piece->size < kMinRoom && !Grow(piece, piece->size + 64 * kMinRoom))
      return false;
    const std::size_t room = std::min<std::size_t>(piece->capacity - piece->size, UINT_MAX);
    zs->next_out = piece->bytes + piece->size;
    zs->avail_out = static_cast<uInt>(room);
    const int rc = deflate(zs, flush);
    piece->size += room - zs->avail_out;
    if (rc == Z_STREAM_ERROR) return false;
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return true;
    } else if (zs->avail_in == 0 && zs->avail_out != 0) {
      return true;
    }
  }
}

// Where the rows of a band come from: the image's pixels, or, for an image
// whose rows are made by readRow, two row buffers of its own (the row and
// the one above it) taken in turn.
struct BandRows {
  const PngBandImage& image;
  std::uint8_t* made[2];
  // Unfiltered row r, made into the buffer of its parity. Every row above
  // r in the same band has been asked for just before, the band's first
  // asks for the row above it too.
  const std::uint8_t* Row(std::uint32_t r) {
    if (image.pixels) return image.pixels + static_cast<std::size_t>(r) * image.stride;
    image.readRow(image.source, r, made[r % 2]);
    return made[r % 2];
  }
  // The row above r, once Row(r - 1) was asked for; null for the first row.
  const std::uint8_t* Above(std::uint32_t r) const {
    if (r == 0) return nullptr;
    if (image.pixels) return image.pixels + static_cast<std::size_t>(r - 1) * image.stride;
    return made[(r - 1) % 2];
  }
};

// The band's filtered rows one after the other into `lines`, then deflated
// at once by the image's own deflate into *piece.
bool DeflateBandWhole(const PngBandImage& image, std::uint32_t begin, std::uint32_t end, bool last,
                      std::uint8_t* lines, BandRows* rows, PngBandPiece* piece) {
  const std::size_t lineBytes = image.rowBytes + 1;
  if (image.paeth && begin > 0 && !image.pixels) rows->Row(begin - 1);
  for (std::uint32_t r = begin; r < end; ++r) {
    std::uint8_t* line = lines + static_cast<std::size_t>(r - begin) * lineBytes;
    const std::uint8_t* row = rows->Row(r);
    FilterRow(image, row, rows->Above(r), line);
  }
  // A band is far shorter than 4 GiB: the picture fits in memory twice.
  const std::size_t count = static_cast<std::size_t>(end - begin) * lineBytes;
  piece->adler = PngAdler32(piece->adler, lines, count);
  PngDeflateOutput out = {piece->bytes, piece->size, piece->capacity};
  const bool ok = image.deflate(lines, count, last, &out);
  piece->bytes = out.bytes;
  piece->size = out.size;
  piece->capacity = out.capacity;
  return ok;
}

// Filters and deflates one band into *piece, the stream zs freshly reset;
// with the image's own deflate zs is not used and `line` holds a band.
bool MakeBand(const PngBandImage& image, std::uint32_t band, z_stream* zs, std::uint8_t* line,
              BandRows* rows, PngBandPiece* piece) {
  const std::uint32_t begin = band * kPngBandRows;
  const std::uint32_t end = std::min(image.height, begin + kPngBandRows);
  const std::size_t lineBytes = image.rowBytes + 1;
  piece->size = 0;
  piece->adler = 1;
  piece->length = static_cast<std::uint64_t>(end - begin) * lineBytes;
  // A first guess of the piece's size; it grows when the band needs more.
  const std::size_t guess = image.level == 0 ? static_cast<std::size_t>(piece->length) + kMinRoom
                                             : static_cast<std::size_t>(piece->length / 2) + kMinRoom;
  if (piece->capacity < guess && !Grow(piece, guess)) return false;
  if (band == 0) {
    PngZlibHeader(image.level, image.strategy, piece->bytes);
    piece->size = 2;
  }
  const bool last = band + 1 == PngBandCount(image.height);
  if (image.deflate) return DeflateBandWhole(image, begin, end, last, line, rows, piece);
  // The Paeth filter reads the row above the band's first.
  if (image.paeth && begin > 0 && !image.pixels) rows->Row(begin - 1);
  for (std::uint32_t r = begin; r < end; ++r) {
    const std::uint8_t* row = rows->Row(r);
    FilterRow(image, row, rows->Above(r), line);
    // Rows are far shorter than 4 GiB: the picture fits in memory twice.
    piece->adler = PngAdler32(piece->adler, line, lineBytes);
    zs->next_in = line;
    zs->avail_in = static_cast<uInt>(lineBytes);
    if (!Deflate(zs, Z_NO_FLUSH, piece)) return false;
  }
  return Deflate(zs, last ? Z_FINISH : Z_SYNC_FLUSH, piece);
}

// Bands [begin, end) of the call on one thread, with one stream and one
// row buffer.
bool MakeBandRange(const PngBandImage& image, std::uint32_t first, std::int64_t begin,
                   std::int64_t end, PngBandPiece* pieces) {
  // The filtered row (a band's rows with the image's own deflate), then
  // for rows made by readRow the two row buffers.
  const std::size_t made = image.pixels ? 0 : image.rowBytes;
  const std::size_t lines = (image.rowBytes + 1) * (image.deflate ? kPngBandRows : 1);
  std::uint8_t* line = static_cast<std::uint8_t*>(std::malloc(lines + 2 * made));
  if (!line) return false;
  BandRows rows{image, {line + lines, line + lines + made}};
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // A raw stream: the zlib header and adler32 of the whole image are
  // written around the pieces.
  if (!image.deflate && deflateInit2(&zs, image.level, Z_DEFLATED, -15, 8, image.strategy) != Z_OK) {
    std::free(line);
    return false;
  }
  bool ok = true;
  for (std::int64_t k = begin; k < end && ok; ++k) {
    if (k > begin && !image.deflate) deflateReset(&zs);
    ok = MakeBand(image, first + static_cast<std::uint32_t>(k), &zs, line, &rows, &pieces[k]);
  }
  if (!image.deflate) deflateEnd(&zs);
  std::free(line);
  return ok;
}

}  // namespace

PngBandPiece::~PngBandPiece() { std::free(bytes); }

std::uint32_t PngBandCount(std::uint32_t height) {
  return height / kPngBandRows + (height % kPngBandRows != 0 ? 1 : 0);
}

void PngZlibHeader(int level, int strategy, unsigned char header[2]) {
  // Deflate with a 32 KiB window; the level hint as zlib itself states it.
  const unsigned cmf = 0x78;
  unsigned hint = 3;
  if (strategy >= Z_HUFFMAN_ONLY || level < 2) {
    hint = 0;
  } else if (level < 6) {
    hint = 1;
  } else if (level == 6) {
    hint = 2;
  }
  unsigned flg = hint << 6;
  flg += 31 - (cmf * 256 + flg) % 31;
  header[0] = static_cast<unsigned char>(cmf);
  header[1] = static_cast<unsigned char>(flg);
}

bool MakePngBands(const PngBandImage& image, std::uint32_t first, std::uint32_t count,
                  PngBandPiece* pieces) {
  std::atomic<bool> ok{true};
  try {
    ParallelFor(count, 1, [&](std::int64_t begin, std::int64_t end) {
      if (ok.load(std::memory_order_relaxed) && !MakeBandRange(image, first, begin, end, pieces))
        ok.store(false);
    });
  } catch (...) {
    return false;  // nothing in the bands throws; kept for safety
  }
  return ok.load();
}

std::uint32_t PngAdler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return adler;
#if defined(IS_WITH_ISAL)
  adler = isal_adler32(adler, bytes, count);
  // Its AVX code leaves the vector registers' upper halves in use.
  ReleaseUpperVectorState();
  return adler;
#else
  // zlib takes at most 4 GiB a call.
  while (count > 0) {
    const std::size_t n = count < 0x40000000u ? count : 0x40000000u;
    adler = static_cast<std::uint32_t>(adler32(adler, bytes, static_cast<uInt>(n)));
    bytes += n;
    count -= n;
  }
  return adler;
#endif
}

std::uint32_t PngCombineAdler(std::uint32_t adler, const PngBandPiece& next) {
  return static_cast<std::uint32_t>(
      adler32_combine(adler, next.adler, static_cast<z_off_t>(next.length)));
}

bool AppendPngAdler(PngBandPiece* last, std::uint32_t adler) {
  if (last->capacity - last->size < 4 && !Grow(last, last->size + 4)) return false;
  for (int shift = 24; shift >= 0; shift -= 8)
    last->bytes[last->size++] = static_cast<unsigned char>(adler >> shift);
  return true;
}
