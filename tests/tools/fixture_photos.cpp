// Test photos in the formats stitch reads, made from an 8-bit RGB PNG file
// (the bundled examples), written straight through libpng, libjpeg and
// libtiff so that they do not depend on stitch's own code; and read-backs
// of stitch's outputs.
//
//   fixture_photos convert SRC.png OUT.{png,jpg,tif} [KEY=VALUE | FLAG]...
//     samples=gray|graya|rgb|rgba  bits=8|16  dpi=N  unit=inch|cm|none
//     orientation=1..8 (pixels stored so that a viewer applying the tag
//     shows the source upright)  quality=Q  progressive  tiled  planar
//     pages=2 (a second, different page)  half (half the size)
//     exif=damaged|value9|bigendian
//     samples=cmyk (JPEG only)
//   fixture_photos upright IN.jpg OUT.png orientation=K
//     decodes the JPEG and turns it as a viewer shows orientation K
//   fixture_photos header WIDTH HEIGHT OUT.png
//     a PNG signature and IHDR chunk (8-bit RGB) and nothing else
//   fixture_photos header WIDTH HEIGHT OUT.tif samples=N
//     a TIFF page of 8-bit gray pixels of N samples each, without data
//   fixture_photos cut IN.jpg OUT.jpg PERCENT
//     the JPEG cut after PERCENT per cent of its last scan's data, with an
//     end-of-image marker after the cut
//   fixture_photos info FILE          prints "FORMAT WIDTH HEIGHT DPI"
//   fixture_photos compare A B MAX    (PNG, JPEG or TIFF files)
//     same size and a mean absolute difference of at most MAX per sample
//
// 16-bit samples carry the 8-bit value in their high byte and a pattern in
// the low byte; alpha runs from 192 to 255 in a pattern.
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "image/png_support.h"
#include "tests/image/png_fixtures.h"
#include "tests/support/test_images.h"

namespace {

// What one convert run asks for, preset to the values used when the command line is silent. A
// writer ignores what does not concern it: quality, progressive and exif act on JPEG, tiled,
// planar and pages on TIFF.
struct Settings {
  std::string samples = "rgb";
  int bits = 8;
  // 0 is taken as given and leaves the resolution out of the file.
  int dpi = -1;  // -1: the source's
  std::string unit = "inch";
  int orientation = 1;
  int quality = 95;
  bool progressive = false, tiled = false, planar = false, half = false;
  int pages = 1;
  // Any non-empty value makes WriteJpeg add the EXIF segment, even at orientation 1.
  std::string exif;
};

// A picture of 1 to 4 channels of 16-bit samples.
struct Picture {
  // samples holds width * height * channels values, row by row from the top, with the channels of
  // a pixel side by side.
  int width = 0, height = 0, channels = 0;
  std::vector<std::uint16_t> samples;
  std::uint16_t* at(int x, int y) { return &samples[(static_cast<std::size_t>(y) * width + x) * channels]; }
};

Picture Make(int width, int height, int channels) {
  Picture p;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.samples.assign(static_cast<std::size_t>(width) * height * channels, 0);
  return p;
}

// The source in the requested samples, 16-bit values with the 8-bit value
// in the high byte.
Picture Derive(const RgbImage& rgb, const Settings& s) {
  // A name not tested here, rgb and cmyk among them, gives three colours and no alpha.
  const bool gray = s.samples == "gray" || s.samples == "graya";  // cmyk: made from rgb
  const bool alpha = s.samples == "rgba" || s.samples == "graya";
  const int colors = gray ? 1 : 3;
  Picture p = Make(rgb.width, rgb.height, colors + (alpha ? 1 : 0));
  for (int y = 0; y < rgb.height; ++y) {
    for (int x = 0; x < rgb.width; ++x) {
      const std::uint8_t* in = rgb.at(x, y);
      std::uint16_t* out = p.at(x, y);
      for (int c = 0; c < colors; ++c) {
        const int value = gray ? (in[0] + in[1] + in[2]) / 3 : in[c];
        // The low byte varies with the position, so a 16-bit path that loses it can be noticed:
        // value 200 at x = 1, y = 2, c = 1 becomes 200 * 256 + 70 = 51270.
        out[c] = static_cast<std::uint16_t>(value << 8 | ((x * 31 + y * 17 + c * 5) & 0xFF));
      }
      // The mask keeps the added part below 64, so no pixel is close to transparent: x = 3, y = 2
      // gives 192 + 27 = 219 in the high byte.
      if (alpha) out[colors] = static_cast<std::uint16_t>((192 + ((x * 7 + y * 3) & 63)) << 8 | (x & 0xFF));
    }
  }
  return p;
}

// Averages blocks of 2 x 2 pixels. An odd last column or row is dropped: a width of 101 becomes
// 50.
Picture Halve(const Picture& in) {
  Picture out = Make(in.width / 2, in.height / 2, in.channels);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      for (int c = 0; c < in.channels; ++c) {
        const auto v = [&](int dx, int dy) {
          return static_cast<unsigned>(in.samples[((static_cast<std::size_t>(2 * y + dy)) * in.width + 2 * x + dx) * in.channels + c]);
        };
        // The sum is taken in unsigned, where four 16-bit samples fit; the division rounds down.
        // Alpha is averaged like any other channel and does not weight the colours.
        out.at(x, y)[c] = static_cast<std::uint16_t>((v(0, 0) + v(1, 0) + v(0, 1) + v(1, 1)) / 4);
      }
  return out;
}

// The picture turned by one of the primitive motions.
enum Motion { kMirrorLeftRight, kMirrorTopBottom, kTranspose, kTurnClockwise, kTurnCounterClockwise };

// Walks over the output and looks up the source pixel for each position, so every output pixel is
// written exactly once. Transposing and quarter turns swap width and height.
Picture Move(const Picture& in, Motion motion) {
  const bool swaps = motion == kTranspose || motion == kTurnClockwise || motion == kTurnCounterClockwise;
  Picture out = Make(swaps ? in.height : in.width, swaps ? in.width : in.height, in.channels);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (motion) {
        case kMirrorLeftRight: sx = in.width - 1 - x; break;
        case kMirrorTopBottom: sy = in.height - 1 - y; break;
        case kTranspose: sx = y; sy = x; break;
        // Turned clockwise, the left column read upwards becomes the top row.
        case kTurnClockwise: sx = y; sy = in.height - 1 - x; break;
        // The right column read downwards becomes the top row: with a source 4 wide, output (0, 0)
        // comes from (3, 0).
        case kTurnCounterClockwise: sx = in.width - 1 - y; sy = x; break;
      }
      // Copies all channels of the pixel at once, so alpha moves with its colour.
      std::memcpy(out.at(x, y), &in.samples[(static_cast<std::size_t>(sy) * in.width + sx) * in.channels],
                  sizeof(std::uint16_t) * in.channels);
    }
  }
  return out;
}

// What a viewer shows of a stored picture with this orientation.
Picture ShownFrom(const Picture& stored, int orientation) {
  // The cases follow the orientation values that EXIF and TIFF share. Two mirrors make the half
  // turn of 3; 7 is the flip about the other diagonal, a transpose followed by a half turn.
  switch (orientation) {
    case 2: return Move(stored, kMirrorLeftRight);
    case 3: return Move(Move(stored, kMirrorLeftRight), kMirrorTopBottom);
    case 4: return Move(stored, kMirrorTopBottom);
    case 5: return Move(stored, kTranspose);
    case 6: return Move(stored, kTurnClockwise);
    case 7: return Move(Move(Move(stored, kTranspose), kMirrorLeftRight), kMirrorTopBottom);
    case 8: return Move(stored, kTurnCounterClockwise);
    // 1 means upright already; numbers outside 1 to 8 are treated the same way.
    default: return stored;
  }
}

// What to store so that a viewer, applying the orientation, shows `shown`:
// each motion undone by its inverse, the quarter turns by each other.
Picture StoredFor(const Picture& shown, int orientation) {
  // Indexed by orientation, with entry 0 only as filler. Mirrors, the half turn and both diagonal
  // flips undo themselves, so only 6 and 8 trade places.
  static const int kInverse[9] = {0, 1, 2, 3, 4, 5, 8, 7, 6};
  return ShownFrom(shown, orientation >= 1 && orientation <= 8 ? kInverse[orientation] : 1);
}

// Records no orientation and ignores the unit: pixels that StoredFor has turned are written as
// they are, without a tag that tells of it.
bool WritePng(const std::string& path, const Picture& p, const Settings& s, int dpi) {
  static const int kTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                PNG_COLOR_TYPE_RGB_ALPHA};
  fixtures::PngFile file;
  file.width = static_cast<png_uint_32>(p.width);
  file.height = static_cast<png_uint_32>(p.height);
  // The channel count picks the colour type, from 1 for gray to 4 for RGB with alpha; entry 0 is
  // filler.
  file.colorType = kTypes[p.channels];
  file.bitDepth = s.bits;
  // At 16 bits a sample goes out whole, otherwise only its high byte, which is the 8-bit value.
  for (std::uint16_t v : p.samples) file.samples.push_back(s.bits == 16 ? v : v >> 8u);
  if (dpi > 0) {
    file.writePhys = true;
    file.ppmX = file.ppmY = PixelsPerMeterFromResolution(static_cast<std::uint32_t>(dpi));
  }
  return fixtures::WritePng(path, file);
}

// An EXIF APP1 body holding one Orientation entry.
std::vector<std::uint8_t> ExifSegment(int orientation, const std::string& kind) {
  const bool big = kind == "bigendian";
  // The directory offset below counts from the byte after these six, where the TIFF header begins.
  std::vector<std::uint8_t> b = {'E', 'x', 'i', 'f', 0, 0};
  // Both helpers follow the chosen byte order, and u32 builds on u16: in big-endian order u32(8)
  // appends 0, 0, 0, 8, otherwise 8, 0, 0, 0.
  auto u16 = [&](unsigned v) {
    if (big) { b.push_back(static_cast<std::uint8_t>(v >> 8)); b.push_back(static_cast<std::uint8_t>(v)); }
    else { b.push_back(static_cast<std::uint8_t>(v)); b.push_back(static_cast<std::uint8_t>(v >> 8)); }
  };
  auto u32 = [&](unsigned long v) {
    if (big) { u16(static_cast<unsigned>(v >> 16)); u16(static_cast<unsigned>(v & 0xFFFF)); }
    else { u16(static_cast<unsigned>(v & 0xFFFF)); u16(static_cast<unsigned>(v >> 16)); }
  };
  // The two letters tell a reader the byte order, so they must agree with what the helpers write.
  b.push_back(big ? 'M' : 'I');
  b.push_back(big ? 'M' : 'I');
  u16(42);
  // 8 is the length of the TIFF header itself, so the directory follows at once. Header, entry
  // count, one entry and the closing offset take 8 + 2 + 12 + 4 = 26 bytes, far short of 4000.
  u32(kind == "damaged" ? 4000 : 8);  // the first directory, past the end when damaged
  u16(1);
  // One directory entry: the Orientation tag, type 3 (a 16-bit number), a count of 1, then the
  // value.
  u16(0x0112);
  u16(3);
  u32(1);
  // The value field is four bytes wide and a 16-bit value fills its first two in either byte
  // order, so the padding comes after it. 9 lies just beyond the defined orientations.
  u16(kind == "value9" ? 9 : static_cast<unsigned>(orientation));
  u16(0);
  // An offset of 0 says that no further directory follows.
  u32(0);
  return b;
}

bool WriteJpeg(const std::string& path, const Picture& p, const Settings& s, int dpi) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  jpeg_compress_struct codec;
  jpeg_error_mgr errors;
  codec.err = jpeg_std_error(&errors);  // the default handler ends the program
  jpeg_create_compress(&codec);
  jpeg_stdio_dest(&codec, file);
  const bool cmyk = s.samples == "cmyk";
  // JPEG has no alpha, so two channels are written as gray and four as RGB. cmyk asks for four
  // components although Derive made three channels.
  const int colors = cmyk ? 4 : p.channels >= 3 ? 3 : 1;
  codec.image_width = p.width;
  codec.image_height = p.height;
  codec.input_components = colors;
  codec.in_color_space = cmyk ? JCS_CMYK : colors == 3 ? JCS_RGB : JCS_GRAYSCALE;
  // Reads in_color_space, so it comes after that, and resets quality, scan script and density, so
  // those come later.
  jpeg_set_defaults(&codec);
  jpeg_set_quality(&codec, s.quality, TRUE);
  if (s.progressive) jpeg_simple_progression(&codec);
  if (dpi > 0 && s.unit != "none") {
    const bool cm = s.unit == "cm";
    codec.density_unit = cm ? 2 : 1;
    // JPEG densities are whole numbers: 300 dpi becomes 118.11 and is stored as 118 per
    // centimetre.
    const int density = cm ? static_cast<int>(std::lround(dpi / 2.54)) : dpi;
    codec.X_density = static_cast<UINT16>(density);
    codec.Y_density = static_cast<UINT16>(density);
  }
  jpeg_start_compress(&codec, TRUE);
  if (s.orientation != 1 || !s.exif.empty()) {
    // Markers belong between jpeg_start_compress and the first scanline; APP1 is where readers
    // look for EXIF.
    const std::vector<std::uint8_t> exif = ExifSegment(s.orientation, s.exif);
    jpeg_write_marker(&codec, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  }
  std::vector<JSAMPLE> row(static_cast<std::size_t>(p.width) * colors);
  for (int y = 0; y < p.height; ++y) {
    // The remainder in c % p.channels matters for cmyk alone, where the fourth component repeats
    // channel 0. Elsewhere the components never outnumber the channels, and a trailing alpha is
    // skipped.
    for (int x = 0; x < p.width; ++x)
      for (int c = 0; c < colors; ++c)
        row[static_cast<std::size_t>(x) * colors + c] = static_cast<JSAMPLE>(
            p.samples[(static_cast<std::size_t>(y) * p.width + x) * p.channels + c % p.channels] >> 8);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&codec, rows, 1);
  }
  jpeg_finish_compress(&codec);
  jpeg_destroy_compress(&codec);
  // Closing flushes what is still buffered, so a full disk may show only here.
  return std::fclose(file) == 0;
}

// Writes one page: first the tags, which fix the layout, then the pixels as tiles or strips, then
// the directory. The channel count alone decides between gray and RGB and whether there is alpha.
bool WriteTiffPage(TIFF* tiff, const Picture& p, const Settings& s, int dpi) {
  const bool gray = p.channels <= 2;
  const bool alpha = p.channels == 2 || p.channels == 4;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, p.channels);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, s.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, s.orientation);
  if (alpha) {
    // Unassociated, because Derive leaves the colours unmultiplied by alpha.
    const std::uint16_t types[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, types);
  }
  if (dpi > 0 && s.unit != "none") {
    const bool cm = s.unit == "cm";
    // TIFF stores resolutions as fractions, so 300 dpi stays about 118.11 per centimetre and is
    // not rounded as in WriteJpeg.
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(cm ? dpi / 2.54 : dpi));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(cm ? dpi / 2.54 : dpi));
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, cm ? RESUNIT_CENTIMETER : RESUNIT_INCH);
  }
  const int bytes = s.bits / 8;
  // Either many planes of one sample or one plane of many: planar RGBA gives 4 and 1, interleaved
  // gives 1 and 4. In both cases plane + c below names the channel.
  const int planes = s.planar ? p.channels : 1;
  const int perPixel = s.planar ? 1 : p.channels;
  // One sample of the stored picture in the file's layout.
  auto put = [&](std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    // The position counts samples, not bytes: sample 5 of a 16-bit row starts at byte 10.
    if (bytes == 2) std::memcpy(&out[at * 2], &v, 2);  // native order, as libtiff expects
    else out[at] = static_cast<std::uint8_t>(v >> 8);
  };
  if (s.tiled) {
    // TIFF wants tile sides that are multiples of 16.
    const int tile = 64;
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile);
    // libtiff works the size out from the tags set so far, so this must follow the tile, sample
    // and planar tags.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(TIFFTileSize(tiff)));
    for (int plane = 0; plane < planes; ++plane)
      for (int ty = 0; ty < p.height; ty += tile)
        for (int tx = 0; tx < p.width; tx += tile) {
          // Tiles at the right and bottom edges are stored whole. Clearing leaves zeros beyond the
          // picture instead of the last tile's pixels: at width 100 the second tile holds 36 real
          // columns of 64.
          std::fill(block.begin(), block.end(), 0);
          for (int y = ty; y < std::min(ty + tile, p.height); ++y)
            for (int x = tx; x < std::min(tx + tile, p.width); ++x)
              for (int c = 0; c < perPixel; ++c)
                put(block, (static_cast<std::size_t>(y - ty) * tile + (x - tx)) * perPixel + c,
                    p.samples[(static_cast<std::size_t>(y) * p.width + x) * p.channels + plane + c]);
          if (TIFFWriteTile(tiff, block.data(), tx, ty, 0, static_cast<std::uint16_t>(plane)) < 0) return false;
        }
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(p.width) * perPixel * bytes);
    // Rows go out in order, one plane after the other, as compressed strips must be written in
    // sequence.
    for (int plane = 0; plane < planes; ++plane)
      for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x)
          for (int c = 0; c < perPixel; ++c)
            put(row, static_cast<std::size_t>(x) * perPixel + c,
                p.samples[(static_cast<std::size_t>(y) * p.width + x) * p.channels + plane + c]);
        if (TIFFWriteScanline(tiff, row.data(), y, static_cast<std::uint16_t>(plane)) < 0) return false;
      }
  }
  // Ends this page and begins an empty one, so a further call must set every tag again.
  return TIFFWriteDirectory(tiff) != 0;
}

bool WriteTiff(const std::string& path, const Picture& p, const Settings& s, int dpi) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (!tiff) return false;
  bool ok = WriteTiffPage(tiff, p, s, dpi);
  // Any count above 1 gives exactly two pages.
  if (ok && s.pages > 1) {
    // A second page that stitches with nothing: the picture mirrored.
    Settings second = s;
    // The second page is shown as stored. Its two mirrors make a half turn, which keeps the width
    // and height.
    second.orientation = 1;
    ok = WriteTiffPage(tiff, Move(Move(p, kMirrorLeftRight), kMirrorTopBottom), second, dpi);
  }
  TIFFClose(tiff);
  return ok;
}

bool EndsWith(const std::string& text, const char* tail) {
  const std::size_t n = std::strlen(tail);
  // The length is tested first, or size() - n would wrap for a text shorter than the tail. Case
  // counts, so ".PNG" does not match ".png".
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// Parses the settings, reads the source, derives the samples, halves and turns them if asked, and
// lets the ending of the output name choose the writer. Returns 2 for a bad command line and 1
// when a file cannot be read or written.
int Convert(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string source = argv[2], out = argv[3];
  Settings s;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    // Without '=' the key is the whole argument, since substr accepts npos as a length, and the
    // value is empty; flags are therefore recognised by key alone.
    const std::string key = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (key == "samples") s.samples = value;
    else if (key == "bits") s.bits = std::atoi(value.c_str());
    else if (key == "dpi") s.dpi = std::atoi(value.c_str());
    else if (key == "unit") s.unit = value;
    else if (key == "orientation") s.orientation = std::atoi(value.c_str());
    else if (key == "quality") s.quality = std::atoi(value.c_str());
    else if (key == "pages") s.pages = std::atoi(value.c_str());
    else if (key == "exif") s.exif = value;
    else if (key == "progressive") s.progressive = true;
    else if (key == "tiled") s.tiled = true;
    else if (key == "planar") s.planar = true;
    else if (key == "half") s.half = true;
    else {
      std::fprintf(stderr, "fixture_photos: unknown setting '%s'\n", argv[i]);
      return 2;
    }
  }
  BitmapData* bitmap = nullptr;
  if (!FromPNG(source, &bitmap) || bitmap->colorMode != kRgb24) {
    std::fprintf(stderr, "fixture_photos: %s is no 8-bit RGB PNG file\n", source.c_str());
    return 1;
  }
  RgbImage rgb;
  rgb.width = static_cast<int>(bitmap->width);
  rgb.height = static_cast<int>(bitmap->height);
  rgb.rgb.resize(static_cast<std::size_t>(rgb.width) * rgb.height * 3);
  // Copied row by row, because the bitmap's rows lie stride bytes apart while those of RgbImage
  // are packed.
  for (int y = 0; y < rgb.height; ++y)
    std::memcpy(rgb.at(0, y), bitmap->pixels + static_cast<std::size_t>(y) * bitmap->stride, rgb.width * 3u);
  // Read before the bitmap is freed on the next line.
  const int dpi = s.dpi >= 0 ? s.dpi : static_cast<int>(bitmap->resolution);
  FreeBitmapData(bitmap, true);

  Picture picture = Derive(rgb, s);
  // Halved while still upright, so an odd last column or row is lost from the picture as shown,
  // whatever the orientation.
  if (s.half) picture = Halve(picture);
  picture = StoredFor(picture, s.orientation);
  bool ok = false;
  // An output name with another ending matches no writer, leaves ok false and is reported as not
  // writable.
  if (EndsWith(out, ".png")) ok = WritePng(out, picture, s, dpi);
  else if (EndsWith(out, ".jpg")) ok = WriteJpeg(out, picture, s, dpi);
  else if (EndsWith(out, ".tif")) ok = WriteTiff(out, picture, s, dpi);
  if (!ok) std::fprintf(stderr, "fixture_photos: cannot write %s\n", out.c_str());
  return ok ? 0 : 1;
}

// A decoded file as 8-bit values in the high bytes; false when unreadable.
bool Decode(const std::string& path, Picture* picture, unsigned* dpi) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  unsigned char head[2] = {0, 0};
  // JPEG is known by its first two bytes; anything else is tried as PNG and then as TIFF.
  const bool jpeg = std::fread(head, 1, 2, file) == 2 && head[0] == 0xFF && head[1] == 0xD8;
  std::rewind(file);
  if (jpeg) {
    jpeg_decompress_struct codec;
    jpeg_error_mgr errors;
    codec.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&codec);
    jpeg_stdio_src(&codec, file);
    jpeg_read_header(&codec, TRUE);
    *dpi = codec.density_unit == 1 ? codec.X_density : 0;
    // The output size and component count are settled by this call, so the picture is made after
    // it.
    jpeg_start_decompress(&codec);
    *picture = Make(static_cast<int>(codec.output_width), static_cast<int>(codec.output_height),
                    codec.output_components);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(picture->width) * picture->channels);
    while (codec.output_scanline < codec.output_height) {
      // Taken before the read, which advances output_scanline.
      const int y = static_cast<int>(codec.output_scanline);
      JSAMPROW rows[1] = {row.data()};
      jpeg_read_scanlines(&codec, rows, 1);
      for (std::size_t i = 0; i < row.size(); ++i)
        picture->samples[static_cast<std::size_t>(y) * row.size() + i] = static_cast<std::uint16_t>(row[i] << 8);
    }
    jpeg_finish_decompress(&codec);
    jpeg_destroy_decompress(&codec);
    std::fclose(file);
    return true;
  }
  std::fclose(file);
  // The PNG and TIFF readers open the path themselves. Both branches yield three channels,
  // whatever the file holds, and report a dpi of 0.
  RgbImage rgb;
  if (ReadRgbPng(path, &rgb)) {
    *dpi = 0;
    *picture = Make(rgb.width, rgb.height, 3);
    for (std::size_t i = 0; i < rgb.rgb.size(); ++i) picture->samples[i] = static_cast<std::uint16_t>(rgb.rgb[i] << 8);
    return true;
  }
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return false;
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
  // Asks for the top row first; the plain TIFFReadRGBAImage puts the bottom row first.
  const bool ok = TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0) != 0;
  TIFFClose(tiff);
  *dpi = 0;
  *picture = Make(static_cast<int>(width), static_cast<int>(height), 3);
  // Each raster word packs four 8-bit values; alpha is left out.
  for (std::size_t i = 0; i < raster.size(); ++i) {
    picture->samples[i * 3] = static_cast<std::uint16_t>(TIFFGetR(raster[i]) << 8);
    picture->samples[i * 3 + 1] = static_cast<std::uint16_t>(TIFFGetG(raster[i]) << 8);
    picture->samples[i * 3 + 2] = static_cast<std::uint16_t>(TIFFGetB(raster[i]) << 8);
  }
  return ok;
}

// libjpeg hands out the pixels as stored and applies no EXIF orientation, so the turn here is the
// only one. The PNG is 8-bit by the default settings and gets a resolution only if the JPEG gives
// one per inch.
int Upright(const std::string& in, const std::string& out, int orientation) {
  Picture stored;
  unsigned dpi = 0;
  if (!Decode(in, &stored, &dpi)) return 1;
  Settings s;
  return WritePng(out, ShownFrom(stored, orientation), s, static_cast<int>(dpi)) ? 0 : 1;
}

// A TIFF file of one page whose tags promise 8-bit gray pixels of this many
// samples each, and whose one strip holds a single byte.
int TiffHeader(std::uint32_t width, std::uint32_t height, int samples, const std::string& out) {
  TIFF* tiff = TIFFOpen(out.c_str(), "w");
  if (!tiff) return 1;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
  unsigned char byte = 0;
  const bool ok = TIFFWriteRawStrip(tiff, 0, &byte, 1) == 1 && TIFFWriteDirectory(tiff) != 0;
  TIFFClose(tiff);
  return ok ? 0 : 1;
}

// The JPEG file cut inside the entropy-coded data of its last scan, after
// `percent` per cent of it, with an end-of-image marker put after the cut.
int CutScan(const std::string& in, const std::string& out, int percent) {
  std::FILE* file = std::fopen(in.c_str(), "rb");
  if (!file) return 1;
  std::vector<std::uint8_t> bytes;
  for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<std::uint8_t>(c));
  std::fclose(file);
  // The data of the last scan starts after its SOS segment.
  std::size_t data = 0;
  for (std::size_t at = 2; at + 4 <= bytes.size();) {
    if (bytes[at] != 0xFF) return 1;
    const int marker = bytes[at + 1];
    const std::size_t length = static_cast<std::size_t>(bytes[at + 2]) << 8 | bytes[at + 3];
    if (marker == 0xDA) {
      data = at + 2 + length;
      // Scan data runs to the next marker that is no stuffed byte or restart.
      std::size_t end = data;
      while (end + 1 < bytes.size() &&
             !(bytes[end] == 0xFF && bytes[end + 1] != 0 && (bytes[end + 1] < 0xD0 || bytes[end + 1] > 0xD7)))
        ++end;
      if (end + 2 >= bytes.size()) break;  // the last scan
      at = end;
      continue;
    }
    at += 2 + length;
  }
  if (data == 0) return 1;
  std::size_t cut = data + (bytes.size() - 2 - data) * static_cast<std::size_t>(percent) / 100;
  if (cut > data && bytes[cut - 1] == 0xFF) --cut;  // not inside a stuffed byte
  bytes.resize(cut);
  bytes.push_back(0xFF);
  bytes.push_back(0xD9);
  return fixtures::WriteBytes(out, bytes) ? 0 : 1;
}

// Lets a test claim any size without pixel data: the signature takes 8 bytes and the IHDR chunk
// 25.
int Header(std::uint32_t width, std::uint32_t height, const std::string& out) {
  std::vector<std::uint8_t> bytes = fixtures::Signature();
  fixtures::PutChunk(bytes, "IHDR", fixtures::Ihdr(width, height, 8, PNG_COLOR_TYPE_RGB));
  return fixtures::WriteBytes(out, bytes) ? 0 : 1;
}

int Info(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return 1;
  unsigned char head[4] = {0};
  const std::size_t n = std::fread(head, 1, 4, file);
  std::fclose(file);
  if (n == 4 && head[0] == 0x89 && head[1] == 'P') {
    // libpng has to accept the header first; the printed values then come from FromPNG.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return 1;
    png_image_free(&image);
    BitmapData* bitmap = nullptr;
    if (!FromPNG(path, &bitmap)) return 1;
    std::printf("PNG %u %u %u\n", bitmap->width, bitmap->height, bitmap->resolution);
    FreeBitmapData(bitmap, true);
    return 0;
  }
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8) {
    Picture picture;
    unsigned dpi = 0;
    // Decodes the whole JPEG, not just its header. The dpi is 0 unless the density is given per
    // inch.
    if (!Decode(path, &picture, &dpi)) return 1;
    std::printf("JPEG %d %d %u\n", picture.width, picture.height, dpi);
    return 0;
  }
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return 1;
  std::uint32_t width = 0, height = 0;
  // A missing tag leaves its variable untouched, so a file without a resolution prints 0.
  float resolution = 0;
  std::uint16_t unit = RESUNIT_INCH, compression = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &resolution);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  // Only a resolution per inch is printed; another unit shows as 0 and is not converted.
  std::printf("TIFF %u %u %ld%s\n", width, height, unit == RESUNIT_INCH ? std::lround(resolution) : 0L,
              compression == COMPRESSION_ADOBE_DEFLATE ? " deflate" : "");
  TIFFClose(tiff);
  return 0;
}

int Compare(const std::string& a, const std::string& b, double limit) {
  Picture first, second;
  unsigned dpi = 0;
  if (!Decode(a, &first, &dpi) || !Decode(b, &second, &dpi)) {
    std::fprintf(stderr, "fixture_photos: cannot read %s or %s\n", a.c_str(), b.c_str());
    return 1;
  }
  // Channels must match too: a gray JPEG decodes to one channel, a PNG or TIFF to three.
  if (first.width != second.width || first.height != second.height || first.channels != second.channels) {
    std::printf("sizes differ: %d x %d and %d x %d\n", first.width, first.height, second.width, second.height);
    return 1;
  }
  // Works on the 8-bit values in the high bytes, averaged over all samples: a single difference of
  // 6 in a 2 x 1 RGB picture gives 6 / 6 = 1.0. The limit itself still passes.
  double sum = 0;
  for (std::size_t i = 0; i < first.samples.size(); ++i)
    sum += std::abs((first.samples[i] >> 8) - (second.samples[i] >> 8));
  const double mean = first.samples.empty() ? 0 : sum / static_cast<double>(first.samples.size());
  std::printf("mean difference %.3f\n", mean);
  return mean <= limit ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "convert") return Convert(argc, argv);
  if (command == "info" && argc == 3) return Info(argv[2]);
  if (command == "compare" && argc == 5) return Compare(argv[2], argv[3], std::atof(argv[4]));
  if (command == "upright" && argc == 5 && std::strncmp(argv[4], "orientation=", 12) == 0)
    return Upright(argv[2], argv[3], std::atoi(argv[4] + 12));
  if (command == "header" && argc == 6 && std::strncmp(argv[5], "samples=", 8) == 0)
    return TiffHeader(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                      static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)), std::atoi(argv[5] + 8),
                      argv[4]);
  if (command == "cut" && argc == 5) return CutScan(argv[2], argv[3], std::atoi(argv[4]));
  if (command == "header" && argc == 5)
    return Header(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                  static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)), argv[4]);
  std::fprintf(stderr, "usage: fixture_photos convert SRC.png OUT [SETTINGS...] | upright IN OUT orientation=K |"
                       " header W H OUT | header W H OUT.tif samples=N | cut IN.jpg OUT.jpg PERCENT |"
                       " info FILE | compare A B MAX\n");
  return 2;
}
