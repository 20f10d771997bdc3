// TIFF photos through libtiff: the header check of the first page, its
// decoding with the Orientation tag applied, and the mosaic as a
// deflate-compressed TIFF file.
//
// 8- and 16-bit gray and RGB pages, with or without alpha, in strips or
// tiles, interleaved or in planes, are read sample by sample; 16-bit
// samples keep their high byte and alpha is flattened onto white, as the
// plug-in treats PNG files, so a TIFF page gives the mosaic of the same
// picture as a PNG file. Other kinds (palette, YCbCr, bilevel, CMYK) go
// through libtiff's RGBA reader.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "image/bitmap_data.h"
#include "platform/platform.h"
#include "tools/stitch/formats/orientation.h"
#include "tools/stitch/formats/photo_files.h"

namespace {

// libtiff reports through process-wide handlers; stitch reads and writes
// one file at a time on one thread, and the first error is the one to say.
std::string gTiffError;

void OnTiffError(const char*, const char* format, va_list args) {
  if (!gTiffError.empty()) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  gTiffError = text;
}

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
    TIFF* open = tiff;
    tiff = nullptr;
    if (open) TIFFClose(open);
    return gTiffError.empty();
  }
};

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
  if (layout->direct) return "";
  char why[1024] = "";
  if (!TIFFRGBAImageOK(tiff, why)) return std::string("unsupported kind of TIFF file (") + why + ")";
  return "";
}

// The whole page, sample by sample, 8 bits each (16-bit samples keep their
// high byte), interleaved: samples[(y * width + x) * layout.samples + s].
std::string ReadSamples(TIFF* tiff, const TiffLayout& layout, std::vector<std::uint8_t>* samples) {
  const std::size_t width = layout.width, height = layout.height;
  const std::size_t perPixel = layout.samples;
  const bool planes = layout.planar == PLANARCONFIG_SEPARATE && perPixel > 1;
  const std::size_t blockSamples = planes ? 1 : perPixel;
  const std::size_t sampleBytes = layout.bits / 8;
  const bool tiled = TIFFIsTiled(tiff) != 0;

  std::uint32_t blockWidth = layout.width, blockHeight = 0;
  if (tiled) {
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &blockWidth);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &blockHeight);
  } else {
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &blockHeight);
    blockHeight = std::min(blockHeight, layout.height);
  }
  if (blockWidth == 0 || blockHeight == 0) return "damaged TIFF file (no strip or tile size)";
  const std::size_t across = (width + blockWidth - 1) / blockWidth;
  const std::size_t down = (height + blockHeight - 1) / blockHeight;
  const std::size_t perPlane = across * down;
  const std::size_t blocks = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  if (blocks < perPlane * (planes ? perPixel : 1)) return "damaged TIFF file (strips or tiles missing)";
  const std::size_t blockRowBytes = static_cast<std::size_t>(blockWidth) * blockSamples * sampleBytes;
  const tmsize_t blockBytes = tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
  if (blockBytes <= 0 || static_cast<std::size_t>(blockBytes) < blockRowBytes)
    return "damaged TIFF file (bad strip or tile size)";

  samples->assign(width * height * perPixel, 0);
  std::vector<std::uint8_t> block(static_cast<std::size_t>(blockBytes));
  for (std::size_t b = 0; b < perPlane * (planes ? perPixel : 1); ++b) {
    const tmsize_t got = tiled ? TIFFReadEncodedTile(tiff, static_cast<std::uint32_t>(b), block.data(), blockBytes)
                               : TIFFReadEncodedStrip(tiff, static_cast<std::uint32_t>(b), block.data(), blockBytes);
    if (got < 0) return Why("truncated or damaged TIFF file");
    const std::size_t plane = planes ? b / perPlane : 0;
    const std::size_t x0 = (b % perPlane) % across * blockWidth;
    const std::size_t y0 = (b % perPlane) / across * blockHeight;
    const std::size_t rows = std::min<std::size_t>(static_cast<std::size_t>(got) / blockRowBytes,
                                                   std::min<std::size_t>(blockHeight, height - y0));
    const std::size_t columns = std::min<std::size_t>(blockWidth, width - x0);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::uint8_t* in = block.data() + r * blockRowBytes;
      std::uint8_t* out = samples->data() + ((y0 + r) * width + x0) * perPixel + plane;
      for (std::size_t c = 0; c < columns; ++c) {
        for (std::size_t s = 0; s < blockSamples; ++s) {
          const std::size_t at = c * blockSamples + s;
          std::uint8_t value = in[at];
          if (sampleBytes == 2) {
            std::uint16_t wide;
            std::memcpy(&wide, in + at * 2, 2);  // libtiff gives native byte order
            value = static_cast<std::uint8_t>(wide >> 8);
          }
          out[c * perPixel + s] = value;
        }
      }
    }
  }
  return "";
}

std::string ReadDirect(TIFF* tiff, const TiffLayout& layout, Photo* photo) {
  std::vector<std::uint8_t> samples;
  std::string problem = ReadSamples(tiff, layout, &samples);
  if (!problem.empty()) return problem;
  const std::size_t pixels = static_cast<std::size_t>(layout.width) * layout.height;
  const int colors = layout.colorSamples;
  const bool invert = layout.photometric == PHOTOMETRIC_MINISWHITE;
  photo->channels = colors;
  photo->pixels.resize(pixels * colors);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* in = &samples[i * layout.samples];
    for (int c = 0; c < colors; ++c) {
      std::uint32_t value = invert ? 255u - in[c] : in[c];
      if (layout.alphaSample >= 0) {
        const std::uint32_t alpha = in[layout.alphaSample];
        // Premultiplied colour is colour * alpha / 255 already.
        if (layout.premultiplied) value = std::min<std::uint32_t>(value * 255 / (alpha ? alpha : 255), 255);
        value = FlattenOnWhite(value, alpha);
      }
      photo->pixels[i * colors + c] = static_cast<std::uint8_t>(value);
    }
  }
  return "";
}

std::string ReadThroughRgba(TIFF* tiff, const TiffLayout& layout, Photo* photo) {
  TIFFRGBAImage image;
  char why[1024] = "";
  if (!TIFFRGBAImageBegin(&image, tiff, 0, why))
    return std::string("unsupported kind of TIFF file (") + why + ")";
  // Rows as stored, top first: the orientation is applied afterwards, the
  // same way for every kind.
  image.req_orientation = ORIENTATION_TOPLEFT;
  image.orientation = ORIENTATION_TOPLEFT;
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(layout.width) * layout.height);
  const int ok = TIFFRGBAImageGet(&image, raster.data(), layout.width, layout.height);
  TIFFRGBAImageEnd(&image);
  if (!ok) return Why("truncated or damaged TIFF file");
  const int colors = layout.colorSamples;
  photo->channels = colors;
  photo->pixels.resize(raster.size() * colors);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    const std::uint32_t abgr = raster[i];
    photo->pixels[i * colors] = static_cast<std::uint8_t>(TIFFGetR(abgr));
    if (colors == 3) {
      photo->pixels[i * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(abgr));
      photo->pixels[i * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(abgr));
    }
  }
  return "";
}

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
  info->rowBytes = static_cast<std::uint64_t>(layout.width) * layout.colorSamples;
  return "";
}

std::string ReadTiff(const std::string& path, Photo* photo, std::vector<std::string>*) {
  TiffFile file(path, "r");
  if (!file.tiff) return OpenProblem();
  TiffLayout layout;
  std::string problem = DescribeTiff(file.tiff, &layout);
  PhotoInfo info;
  info.width = layout.width;
  info.height = layout.height;
  info.rowBytes = static_cast<std::uint64_t>(layout.width) * layout.colorSamples;
  if (problem.empty()) problem = CheckPluginLimits(info);
  if (!problem.empty()) return problem;
  try {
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
