// TIFF photos through libtiff: the header check of the first page, its
// decoding with the Orientation tag applied, and the mosaic as a
// deflate-compressed TIFF file.
//
// 8- and 16-bit gray and RGB pages, with or without alpha, in strips or
// tiles, interleaved or in planes, are read sample by sample, a row or a
// tile at a time, straight into the picture; 16-bit samples keep their
// high byte and alpha is flattened onto white, as the plug-in treats PNG
// files, so a TIFF page gives the mosaic of the same picture as a PNG file.
// Other kinds (palette, YCbCr, bilevel, CMYK) go through libtiff's RGBA
// reader, a strip or a row of tiles at a time. Before anything is
// allocated, the page's size counts every sample it states, not only the
// ones kept.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "platform/platform.h"
#include "tools/stitch/formats/orientation.h"
#include "tools/stitch/formats/photo_files.h"

namespace {

// libtiff reports through process-wide handlers; stitch reads and writes
// one file at a time on one thread, and the first error is the one to say.
std::string gTiffError;

// The text is formatted at once because the arguments are valid only during the call. Messages
// longer than 511 characters are cut.
void OnTiffError(const char*, const char* format, va_list args) {
  if (!gTiffError.empty()) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  gTiffError = text;
}

// An empty handler keeps libtiff's default one from printing warnings to stderr.
void OnTiffWarning(const char*, const char*, va_list) {}  // unknown tags and the like

// Owns the open file and the handlers while it lives.
struct TiffFile {
  TIFF* tiff = nullptr;
  TIFFErrorHandler previousError;
  TIFFErrorHandler previousWarning;

  TiffFile(const std::string& path, const char* mode) {
    InstallHandlers();
#ifdef _WIN32
    // Paths are UTF-8; libtiff's narrow names go through the ANSI code page.
    const std::u16string wide = Utf8ToWide(path);
    tiff = TIFFOpenW(reinterpret_cast<const wchar_t*>(wide.c_str()), mode);
#else
    tiff = TIFFOpen(path.c_str(), mode);
#endif
  }
  // Writing into an open stream, which stays the caller's.
  explicit TiffFile(std::FILE* stream) {
    InstallHandlers();
    tiff = TIFFClientOpen("mosaic", "w", static_cast<thandle_t>(stream), StreamRead, StreamWrite,
                          StreamSeek, StreamClose, StreamSize, StreamMap, StreamUnmap);
  }
  ~TiffFile() {
    if (tiff) TIFFClose(tiff);
    TIFFSetErrorHandler(previousError);
    TIFFSetWarningHandler(previousWarning);
  }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  void InstallHandlers() {
    gTiffError.clear();
    previousError = TIFFSetErrorHandler(OnTiffError);
    previousWarning = TIFFSetWarningHandler(OnTiffWarning);
  }

  // libtiff's access to a stream of the C runtime.
  static std::FILE* Stream(thandle_t handle) { return static_cast<std::FILE*>(handle); }
  static tmsize_t StreamRead(thandle_t handle, void* data, tmsize_t size) {
    return static_cast<tmsize_t>(std::fread(data, 1, static_cast<std::size_t>(size), Stream(handle)));
  }
  static tmsize_t StreamWrite(thandle_t handle, void* data, tmsize_t size) {
    return static_cast<tmsize_t>(std::fwrite(data, 1, static_cast<std::size_t>(size), Stream(handle)));
  }
  static toff_t StreamSeek(thandle_t handle, toff_t offset, int whence) {
#ifdef _WIN32
    if (_fseeki64(Stream(handle), static_cast<__int64>(offset), whence) != 0) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(_ftelli64(Stream(handle)));
#else
    if (fseeko(Stream(handle), static_cast<off_t>(offset), whence) != 0) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(ftello(Stream(handle)));
#endif
  }
  static int StreamClose(thandle_t) { return 0; }  // the stream is the caller's
  static toff_t StreamSize(thandle_t handle) {
    const toff_t here = StreamSeek(handle, 0, SEEK_CUR);
    const toff_t end = StreamSeek(handle, 0, SEEK_END);
    StreamSeek(handle, here, SEEK_SET);
    return end;
  }
  static int StreamMap(thandle_t, void**, toff_t*) { return 0; }
  static void StreamUnmap(thandle_t, void*, toff_t) {}

  // Closes the file, writing what is pending; false when that failed.
  bool Close() {
    // The member is cleared first so that the destructor does not close the file again. TIFFClose
    // returns nothing, so the result rests on the recorded message, and an error from before the
    // close makes it false as well.
    TIFF* open = tiff;
    tiff = nullptr;
    if (open) TIFFClose(open);
    return gTiffError.empty();
  }
};

// Adds libtiff's own message in brackets when there is one, so the text names both the step that
// failed and the cause.
std::string Why(const char* what) {
  return gTiffError.empty() ? std::string(what) : std::string(what) + " (" + gTiffError + ")";
}

// How the first page is laid out, and how it is to be read.
struct TiffLayout {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, samples = 0, photometric = 0, planar = 0;
  int colorSamples = 0;    // 1 gray or 3 RGB
  int alphaSample = -1;    // index of the alpha sample, -1 for none
  bool premultiplied = false;
  bool direct = false;     // read sample by sample, else through the RGBA reader
};

// A page is read a row, a strip or a tile at a time, straight into the
// picture; no block may take more than this (a legitimate tile of 4096 x
// 4096 pixels of four 16-bit samples takes half of it).
constexpr std::uint64_t kMaxBlockBytes = std::uint64_t{256} << 20;

// Every sample of a page is decoded, also those that are not kept: a page
// may have no more samples in all than four a pixel of the largest picture
// (a 336-byte file stating 4000 x 4000 pixels of 100 samples would cost
// 1.6 billion samples).
std::string CheckSampleCount(const TiffLayout& layout) {
  const std::uint64_t samples = static_cast<std::uint64_t>(layout.width) * layout.height * layout.samples;
  const std::uint64_t limit = 4 * PicturePixelLimit();
  if (samples <= limit) return "";
  return "too large to read: " + std::to_string(layout.width) + " x " + std::to_string(layout.height) +
         " pixels of " + std::to_string(layout.samples) + " samples each, more than " + std::to_string(limit) +
         " samples";
}

std::string DescribeTiff(TIFF* tiff, TiffLayout* layout) {
  std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout->width) ||
      !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout->height) || layout->width == 0 ||
      layout->height == 0)
    return "damaged TIFF file (no picture size)";
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout->bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout->samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &layout->planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout->photometric))
    layout->photometric = layout->samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

  const bool gray = layout->photometric == PHOTOMETRIC_MINISBLACK ||
                    layout->photometric == PHOTOMETRIC_MINISWHITE;
  const bool rgb = layout->photometric == PHOTOMETRIC_RGB;
  layout->colorSamples = gray ? 1 : 3;
  layout->direct = sampleFormat == SAMPLEFORMAT_UINT && (layout->bits == 8 || layout->bits == 16) &&
                   ((gray && layout->samples >= 1) || (rgb && layout->samples >= 3));
  if (layout->direct && layout->samples > layout->colorSamples) {
    std::uint16_t extraCount = 0;
    std::uint16_t* extraTypes = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) && extraCount > 0 &&
        extraTypes && (extraTypes[0] == EXTRASAMPLE_ASSOCALPHA || extraTypes[0] == EXTRASAMPLE_UNASSALPHA)) {
      layout->alphaSample = layout->colorSamples;
      layout->premultiplied = extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
    }
  }
  const std::string tooMany = CheckSampleCount(*layout);
  if (!tooMany.empty()) return tooMany;
  if (layout->direct) return "";
  char why[1024] = "";
  if (!TIFFRGBAImageOK(tiff, why)) return std::string("unsupported kind of TIFF file (") + why + ")";
  return "";
}

std::string BlockTooLarge(tmsize_t bytes) {
  return "damaged TIFF file (strips or tiles of " + std::to_string(static_cast<long long>(bytes)) + " bytes)";
}

// Sample `index` of a row of samples in 8 bits: 16-bit samples keep their
// high byte (libtiff gives them in native byte order).
inline std::uint8_t Sample8(const std::uint8_t* row, std::size_t index, std::size_t sampleBytes) {
  if (sampleBytes == 1) return row[index];
  std::uint16_t wide;
  std::memcpy(&wide, row + index * 2, 2);
  return static_cast<std::uint8_t>(wide >> 8);
}

// The picture a page is read into: colour samples go in as they are
// (inverted for white-is-zero gray), the alpha sample flattens the colours
// already there onto white, as the plug-in treats PNG files; other
// samples are passed over.
struct PageTarget {
  const TiffLayout* layout;
  std::uint8_t* pixels;  // width x height x colorSamples
  std::size_t sampleBytes;
  // The sample a block holds (planes), or -1 when it holds them all.
  int plane;
  std::size_t blockSamples;  // samples per pixel in the block
};

// `columns` pixels of block row `in` land at (x0, y).
void PutRow(const PageTarget& t, std::size_t x0, std::size_t y, std::size_t columns, const std::uint8_t* in) {
  const TiffLayout& layout = *t.layout;
  const int colors = layout.colorSamples;
  const bool invert = layout.photometric == PHOTOMETRIC_MINISWHITE;
  const bool colourHere = t.plane < colors;  // -1 too
  const bool alphaHere = layout.alphaSample >= 0 && (t.plane < 0 || t.plane == layout.alphaSample);
  const int first = t.plane < 0 ? 0 : t.plane;
  const int last = t.plane < 0 ? colors : t.plane + 1;
  std::uint8_t* out = t.pixels + (y * layout.width + x0) * colors;
  for (std::size_t c = 0; c < columns; ++c, out += colors) {
    const std::size_t base = c * t.blockSamples;
    if (colourHere) {
      for (int s = first; s < last; ++s) {
        const std::uint8_t value = Sample8(in, base + (t.plane < 0 ? s : 0), t.sampleBytes);
        out[s] = invert ? static_cast<std::uint8_t>(255 - value) : value;
      }
    }
    if (!alphaHere) continue;
    const std::uint32_t alpha = Sample8(in, base + (t.plane < 0 ? layout.alphaSample : 0), t.sampleBytes);
    for (int s = 0; s < colors; ++s) {
      std::uint32_t value = out[s];
      // Premultiplied colour is colour * alpha / 255 already.
      if (layout.premultiplied) value = std::min<std::uint32_t>(value * 255 / (alpha ? alpha : 255), 255);
      out[s] = FlattenOnWhite(value, alpha);
    }
  }
}

// The strips of the page, a row at a time.
std::string ReadStripRows(TIFF* tiff, PageTarget* t, const std::vector<int>& planes) {
  const tmsize_t lineBytes = TIFFScanlineSize(tiff);
  if (lineBytes <= 0 ||
      static_cast<std::uint64_t>(lineBytes) < std::uint64_t{t->layout->width} * t->blockSamples * t->sampleBytes)
    return "damaged TIFF file (bad strip size)";
  if (static_cast<std::uint64_t>(lineBytes) > kMaxBlockBytes) return BlockTooLarge(lineBytes);
  std::vector<std::uint8_t> line(static_cast<std::size_t>(lineBytes));
  for (int plane : planes) {
    t->plane = plane;
    for (std::uint32_t y = 0; y < t->layout->height; ++y) {
      if (TIFFReadScanline(tiff, line.data(), y, static_cast<std::uint16_t>(plane < 0 ? 0 : plane)) < 0)
        return Why("truncated or damaged TIFF file");
      PutRow(*t, 0, y, t->layout->width, line.data());
    }
  }
  return "";
}

// The tiles of the page, one at a time.
std::string ReadTiles(TIFF* tiff, PageTarget* t, const std::vector<int>& planes) {
  std::uint32_t tileWidth = 0, tileHeight = 0;
  TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
  if (tileWidth == 0 || tileHeight == 0) return "damaged TIFF file (no tile size)";
  const std::size_t width = t->layout->width, height = t->layout->height;
  const std::size_t across = (width + tileWidth - 1) / tileWidth;
  const std::size_t down = (height + tileHeight - 1) / tileHeight;
  const std::size_t planeCount = t->layout->planar == PLANARCONFIG_SEPARATE ? t->layout->samples : 1;
  if (TIFFNumberOfTiles(tiff) < across * down * planeCount) return "damaged TIFF file (strips or tiles missing)";
  const std::uint64_t tileRowBytes = std::uint64_t{tileWidth} * t->blockSamples * t->sampleBytes;
  const tmsize_t tileBytes = TIFFTileSize(tiff);
  if (tileBytes <= 0 || static_cast<std::uint64_t>(tileBytes) < tileRowBytes)
    return "damaged TIFF file (bad strip or tile size)";
  if (static_cast<std::uint64_t>(tileBytes) > kMaxBlockBytes) return BlockTooLarge(tileBytes);
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(tileBytes));
  for (int plane : planes) {
    t->plane = plane;
    for (std::size_t y0 = 0; y0 < height; y0 += tileHeight) {
      for (std::size_t x0 = 0; x0 < width; x0 += tileWidth) {
        const std::uint32_t index =
            TIFFComputeTile(tiff, static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0), 0,
                            static_cast<std::uint16_t>(plane < 0 ? 0 : plane));
        const tmsize_t got = TIFFReadEncodedTile(tiff, index, tile.data(), tileBytes);
        if (got < 0) return Why("truncated or damaged TIFF file");
        const std::size_t rows = std::min<std::size_t>(static_cast<std::size_t>(got) / tileRowBytes,
                                                       std::min<std::size_t>(tileHeight, height - y0));
        const std::size_t columns = std::min<std::size_t>(tileWidth, width - x0);
        for (std::size_t r = 0; r < rows; ++r) PutRow(*t, x0, y0 + r, columns, tile.data() + r * tileRowBytes);
      }
    }
  }
  return "";
}

// 8- and 16-bit gray and RGB pages, with or without alpha: sample by
// sample into the picture. Of pages in planes only the colour planes and
// the alpha plane are read.
std::string ReadDirect(TIFF* tiff, const TiffLayout& layout, Photo* photo) {
  const int colors = layout.colorSamples;
  photo->channels = colors;
  photo->pixels.assign(static_cast<std::size_t>(layout.width) * layout.height * colors, 0);
  PageTarget target;
  target.layout = &layout;
  target.pixels = photo->pixels.data();
  target.sampleBytes = layout.bits / 8;
  target.plane = -1;
  std::vector<int> planes;
  if (layout.planar == PLANARCONFIG_SEPARATE && layout.samples > 1) {
    target.blockSamples = 1;
    for (int s = 0; s < colors; ++s) planes.push_back(s);
    if (layout.alphaSample >= 0) planes.push_back(layout.alphaSample);
  } else {
    target.blockSamples = layout.samples;
    planes.push_back(-1);
  }
  return TIFFIsTiled(tiff) ? ReadTiles(tiff, &target, planes) : ReadStripRows(tiff, &target, planes);
}

// Other kinds through libtiff's RGBA reader, a strip or a row of tiles at
// a time.
std::string ReadThroughRgba(TIFF* tiff, const TiffLayout& layout, Photo* photo) {
  TIFFRGBAImage image;
  char why[1024] = "";
  if (!TIFFRGBAImageBegin(&image, tiff, 0, why))
    return std::string("unsupported kind of TIFF file (") + why + ")";
  // Rows as stored, top first: the orientation is applied afterwards, the
  // same way for every kind.
  image.req_orientation = ORIENTATION_TOPLEFT;
  image.orientation = ORIENTATION_TOPLEFT;
  std::uint32_t chunk = 0;
  if (TIFFIsTiled(tiff)) {
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &chunk);
  } else {
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &chunk);
  }
  chunk = std::max<std::uint32_t>(1, std::min(chunk, layout.height));
  const std::size_t width = layout.width;
  const int colors = layout.colorSamples;
  std::string problem;
  if (std::uint64_t{chunk} * width * 4 > kMaxBlockBytes) problem = BlockTooLarge(static_cast<tmsize_t>(chunk * width * 4));
  std::vector<std::uint32_t> raster(problem.empty() ? width * chunk : 0);
  photo->channels = colors;
  if (problem.empty()) photo->pixels.resize(width * layout.height * colors);
  for (std::uint32_t y = 0; problem.empty() && y < layout.height; y += chunk) {
    const std::uint32_t rows = std::min(chunk, layout.height - y);
    image.row_offset = static_cast<int>(y);
    image.col_offset = 0;
    if (!TIFFRGBAImageGet(&image, raster.data(), layout.width, rows)) {
      problem = Why("truncated or damaged TIFF file");
      break;
    }
    std::uint8_t* out = photo->pixels.data() + static_cast<std::size_t>(y) * width * colors;
    for (std::size_t i = 0; i < width * rows; ++i) {
      const std::uint32_t abgr = raster[i];
      out[i * colors] = static_cast<std::uint8_t>(TIFFGetR(abgr));
      if (colors == 3) {
        out[i * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(abgr));
        out[i * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(abgr));
      }
    }
  }
  TIFFRGBAImageEnd(&image);
  return problem;
}

// Only the horizontal density is used. A missing unit counts as inches, while a unit of none gives
// 0 through DotsPerInch.
std::uint32_t TiffResolution(TIFF* tiff) {
  float density = 0;
  std::uint16_t unit = RESUNIT_INCH;
  if (!TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &density)) return 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
  return DotsPerInch(density, unit == RESUNIT_INCH        ? kDensityInch
                              : unit == RESUNIT_CENTIMETER ? kDensityCentimetre
                                                           : kDensityNone);
}

std::string OpenProblem() { return Why("damaged or truncated TIFF file"); }

}  // namespace

std::string ProbeTiff(const std::string& path, PhotoInfo* info) {
  TiffFile file(path, "r");
  if (!file.tiff) return OpenProblem();
  TiffLayout layout;
  std::string problem = DescribeTiff(file.tiff, &layout);
  if (!problem.empty()) return problem;
  info->format = PhotoFormat::kTiff;
  info->width = layout.width;
  info->height = layout.height;
  // One byte for each colour sample, because 16-bit samples are narrowed and alpha is flattened
  // away: an RGBA page 100 wide counts 300 bytes.
  info->rowBytes = static_cast<std::uint64_t>(layout.width) * layout.colorSamples;
  return "";
}

std::string ReadTiff(const std::string& path, Photo* photo, std::vector<std::string>*) {
  TiffFile file(path, "r");
  if (!file.tiff) return OpenProblem();
  TiffLayout layout;
  // The header is read and measured again, since the file has been opened anew. The limits have to
  // pass before the large buffers below are allocated.
  std::string problem = DescribeTiff(file.tiff, &layout);
  PhotoInfo info;
  info.width = layout.width;
  info.height = layout.height;
  info.rowBytes = static_cast<std::uint64_t>(layout.width) * layout.colorSamples;
  if (problem.empty()) problem = CheckPluginLimits(info);
  if (!problem.empty()) return problem;
  try {
    // OrientPhoto works from these sides and swaps them for a quarter turn, so they must hold the
    // stored size before it runs.
    photo->width = layout.width;
    photo->height = layout.height;
    problem = layout.direct ? ReadDirect(file.tiff, layout, photo)
                            : ReadThroughRgba(file.tiff, layout, photo);
    if (problem.empty()) {
      photo->resolution = TiffResolution(file.tiff);
      std::uint16_t orientation = ORIENTATION_TOPLEFT;
      TIFFGetFieldDefaulted(file.tiff, TIFFTAG_ORIENTATION, &orientation);
      OrientPhoto(photo, orientation);
    }
  } catch (const std::bad_alloc&) {
    problem = "not enough memory to decode it";
  }
  // A failure part way through leaves an empty photo, not a half-filled one.
  if (!problem.empty()) *photo = Photo();
  return problem;
}

std::string WriteTiff(std::FILE* stream, const BitmapData* bitmap, int level) {
  if (!bitmap || bitmap->colorMode != kRgb24 || !bitmap->pixels) return "not an RGB picture";
  if (!stream) return "no file";
  TiffFile file(stream);
  if (!file.tiff) return Why("cannot start the file");
  TIFF* tiff = file.tiff;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, bitmap->width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, bitmap->height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (level == 0) {
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  } else {
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, level);
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  if (bitmap->resolution > 0) {
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(bitmap->resolution));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(bitmap->resolution));
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  // libtiff's predictor works on the row in place: hand it a copy.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(bitmap->width) * 3);
  for (std::uint32_t y = 0; y < bitmap->height; ++y) {
    std::memcpy(row.data(), bitmap->pixels + static_cast<std::size_t>(y) * bitmap->stride, row.size());
    if (TIFFWriteScanline(tiff, row.data(), y, 0) < 0) return Why("the file could not be written");
  }
  if (!file.Close()) return Why("the file could not be completed");
  return "";
}
