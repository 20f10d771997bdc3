#include "tools/stitch/formats/fast_deflate.h"

#if defined(IS_WITH_ISAL)

#include <isa-l/igzip_lib.h>

#include <cstdlib>
#include <memory>

namespace {

// What one band's deflate holds: the stream record (with its history
// buffers, about 300 KiB) and the level's hash tables.
struct IsalBand {
  isal_zstream stream;
  std::uint8_t levelBuffer[ISAL_DEF_LVL1_DEFAULT];
};

// Room asked for before every call: more than a block header, a sync flush
// and the end of the stream take.
constexpr std::size_t kMinRoom = 4096;

bool Grow(PngDeflateOutput* out, std::size_t least) {
  const std::size_t capacity = out->capacity * 2 > least ? out->capacity * 2 : least;
  void* bytes = std::realloc(out->bytes, capacity);
  if (!bytes) return false;
  out->bytes = static_cast<unsigned char*>(bytes);
  out->capacity = capacity;
  return true;
}

bool IsalBandDeflate(const std::uint8_t* rows, std::size_t count, bool last, PngDeflateOutput* out) {
  // A fresh stream for every band: nothing refers back past its first byte.
  std::unique_ptr<IsalBand, void (*)(void*)> band(static_cast<IsalBand*>(std::malloc(sizeof(IsalBand))),
                                                  &std::free);
  if (!band) return false;
  isal_zstream* zs = &band->stream;
  isal_deflate_init(zs);
  zs->level = 1;
  zs->level_buf = band->levelBuffer;
  zs->level_buf_size = sizeof band->levelBuffer;
  zs->gzip_flag = IGZIP_DEFLATE;  // raw: the zlib header and adler32 are the writer's
  // A non-final band ends byte-aligned on an empty stored block; the last
  // ends the stream.
  zs->flush = last ? NO_FLUSH : SYNC_FLUSH;
  zs->end_of_stream = last ? 1 : 0;
  // Bands are far shorter than 4 GiB (64 rows).
  zs->next_in = const_cast<std::uint8_t*>(rows);
  zs->avail_in = static_cast<std::uint32_t>(count);
  // ISA-L's bytes depend on the room each call is given, not only on the
  // rows: where the output fills up, its next block starts elsewhere. So the
  // room of every call is a function of the band alone (of its size and of
  // what the calls before wrote), never of the capacity a reused piece has
  // left over from another band, which depends on the thread count: the same
  // rows give the same bytes. The first room is a guess that most bands fit
  // in; each further call gets a quarter of the band more.
  std::size_t end = out->size + count / 2 + kMinRoom;
  for (;;) {
    if (out->capacity < end && !Grow(out, end)) return false;
    std::size_t room = end - out->size;
    if (room > 0xFFFFFFFFu) room = 0xFFFFFFFFu;
    zs->next_out = out->bytes + out->size;
    zs->avail_out = static_cast<std::uint32_t>(room);
    const std::uint32_t inBefore = zs->avail_in;
    if (isal_deflate(zs) != COMP_OK) return false;
    out->size += room - zs->avail_out;
    // A call that took nothing and wrote nothing would never finish.
    if (zs->avail_in == inBefore && zs->avail_out == room) return false;
    // Done once all the input is taken and the flush (or the end) written:
    // the stream waits for a new block's header, or has ended.
    const int state = zs->internal_state.state;
    if (zs->avail_in == 0 && (last ? state == ZSTATE_END : state == ZSTATE_NEW_HDR)) return true;
    end = out->size + count / 4 + kMinRoom;
  }
}

}  // namespace

PngBandDeflate FastBandDeflate() { return &IsalBandDeflate; }

#else

PngBandDeflate FastBandDeflate() { return nullptr; }

#endif
