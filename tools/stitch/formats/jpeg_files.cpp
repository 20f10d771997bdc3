// JPEG photos through libjpeg: the header check, decoding with the camera
// orientation of the EXIF segment applied, and the mosaic as a JPEG file.
//
// libjpeg reports errors by calling back, and the callback here jumps back
// to the recovery point of the function that holds it; that function keeps
// nothing but plain values of its own, and its decoder state lives in a
// record that the caller destroys on every path.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>

#include "image/bitmap_data.h"
#include "platform/platform.h"
#include "tools/stitch/formats/orientation.h"
#include "tools/stitch/formats/photo_files.h"

namespace {

struct JpegErrors {
  jpeg_error_mgr manager;  // first, so that libjpeg's pointer is ours
  std::jmp_buf recovery;
  char message[JMSG_LENGTH_MAX];
  bool endOfFile;     // the data stopped before the picture was complete
  bool cutShort;      // a scan's data stopped at a marker (its message in `message`)
  char warning[JMSG_LENGTH_MAX];  // the first other warning, "" for none
};

void OnJpegError(j_common_ptr codec) {
  JpegErrors* errors = reinterpret_cast<JpegErrors*>(codec->err);
  codec->err->format_message(codec, errors->message);
  std::longjmp(errors->recovery, 1);
}

// Warnings (level -1) are collected; trace messages are dropped.
void OnJpegMessage(j_common_ptr codec, int level) {
  if (level >= 0) return;
  JpegErrors* errors = reinterpret_cast<JpegErrors*>(codec->err);
  if (codec->err->msg_code == JWRN_JPEG_EOF) {
    errors->endOfFile = true;
  } else if (codec->err->msg_code == JWRN_HIT_MARKER) {
    // "premature end of data segment": the scan's data was cut and a marker
    // follows; libjpeg fills the rest with gray, as for a file cut short.
    if (!errors->cutShort) codec->err->format_message(codec, errors->message);
    errors->cutShort = true;
  } else if (errors->warning[0] == '\0') {
    codec->err->format_message(codec, errors->warning);
  }
}

void InstallErrors(JpegErrors* errors, j_common_ptr codec) {
  std::memset(errors, 0, sizeof *errors);
  codec->err = jpeg_std_error(&errors->manager);
  errors->manager.error_exit = OnJpegError;
  errors->manager.emit_message = OnJpegMessage;
}

struct JpegReader {
  jpeg_decompress_struct codec;
  JpegErrors errors;
  std::FILE* file;
  bool created;
  bool headerRead;
  const char* problem;  // a problem of our own, null for libjpeg's
  int orientation;      // of the EXIF segment, 1 without one
  bool exifDamaged;
  std::uint32_t resolution;
};

enum ReadDepth { kHeaderOnly, kWholePicture };

// The JFIF density, when it is one of length.
std::uint32_t JfifResolution(const jpeg_decompress_struct& codec) {
  if (!codec.saw_JFIF_marker || codec.X_density == 0) return 0;
  if (codec.density_unit == 1) return DotsPerInch(codec.X_density, kDensityInch);
  if (codec.density_unit == 2) return DotsPerInch(codec.X_density, kDensityCentimetre);
  return 0;
}

// The orientation of the first EXIF segment; 1 when there is none or it is
// damaged.
int ExifOrientationOf(const jpeg_decompress_struct& codec, bool* damaged) {
  for (jpeg_saved_marker_ptr marker = codec.marker_list; marker; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1) continue;
    int orientation = 1;
    switch (ReadExifOrientation(marker->data, marker->data_length, &orientation)) {
      case kExifOrientation:
        return orientation;
      case kExifDamaged:
        *damaged = true;
        return 1;
      case kExifNoOrientation:
        // Another APP1 segment (XMP, say) is passed over; the first EXIF
        // segment decides.
        if (marker->data_length >= 6 && std::memcmp(marker->data, "Exif\0", 6) == 0) return 1;
        break;
    }
  }
  return 1;
}

// Between the recovery point and the end of decoding. False on failure;
// *photo may then hold part of the picture.
bool DecodeJpeg(JpegReader* reader, ReadDepth depth, PhotoInfo* info, Photo* photo) {
  jpeg_decompress_struct* codec = &reader->codec;
  if (setjmp(reader->errors.recovery)) return false;
  jpeg_create_decompress(codec);
  reader->created = true;
  jpeg_stdio_src(codec, reader->file);
  if (depth == kWholePicture) jpeg_save_markers(codec, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(codec, TRUE);
  if (reader->errors.endOfFile) return false;
  reader->headerRead = true;
  info->format = PhotoFormat::kJpeg;
  info->width = codec->image_width;
  info->height = codec->image_height;
  const bool gray = codec->jpeg_color_space == JCS_GRAYSCALE;
  info->rowBytes = static_cast<std::uint64_t>(info->width) * (gray ? 1 : 3);
  if (codec->jpeg_color_space == JCS_CMYK || codec->jpeg_color_space == JCS_YCCK) {
    reader->problem = "CMYK JPEG files are not supported (save it as RGB)";
    return false;
  }
  if (depth == kHeaderOnly) return true;
  // Saved segments live until the decoding ends.
  reader->orientation = ExifOrientationOf(*codec, &reader->exifDamaged);
  reader->resolution = JfifResolution(*codec);

  codec->out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(codec);
  photo->width = codec->output_width;
  photo->height = codec->output_height;
  photo->channels = codec->output_components;
  const std::size_t rowBytes = static_cast<std::size_t>(photo->width) * photo->channels;
  photo->pixels.resize(rowBytes * photo->height);
  while (codec->output_scanline < codec->output_height) {
    JSAMPROW row = photo->pixels.data() + rowBytes * codec->output_scanline;
    jpeg_read_scanlines(codec, &row, 1);
  }
  // libjpeg fills what is missing with gray and goes on; a photo with a
  // gray band would spoil the mosaic.
  if (reader->errors.endOfFile || reader->errors.cutShort) return false;
  jpeg_finish_decompress(codec);
  return true;
}

std::string ReadOrProbe(const std::string& path, ReadDepth depth, PhotoInfo* info, Photo* photo,
                        std::vector<std::string>* warnings) {
  JpegReader* reader = new (std::nothrow) JpegReader;
  if (!reader) return "not enough memory to read it";
  std::memset(reader, 0, sizeof *reader);
  reader->file = OpenFile(path, "rb");
  if (!reader->file) {
    const std::string why = std::strerror(errno);
    delete reader;
    return "cannot be read: " + why;
  }
  InstallErrors(&reader->errors, reinterpret_cast<j_common_ptr>(&reader->codec));
  std::string problem;
  try {
    if (DecodeJpeg(reader, depth, info, photo)) {
      if (depth == kWholePicture) {
        photo->resolution = reader->resolution;
        if (reader->exifDamaged)
          warnings->push_back("damaged EXIF data ignored (the photo is not turned)");
        if (reader->errors.warning[0])
          warnings->push_back(std::string("damaged JPEG data (") + reader->errors.warning + ")");
        OrientPhoto(photo, reader->orientation);
      }
    } else if (reader->problem) {
      problem = reader->problem;
    } else if (reader->errors.endOfFile) {
      problem = reader->headerRead ? "truncated JPEG file (the picture data stops early)"
                                   : "truncated JPEG header";
    } else {
      problem = std::string("damaged JPEG file (") + reader->errors.message + ")";
    }
  } catch (const std::bad_alloc&) {
    problem = "not enough memory to decode it";
  }
  if (reader->created) jpeg_destroy_decompress(&reader->codec);
  std::fclose(reader->file);
  delete reader;
  return problem;
}

struct JpegWriter {
  jpeg_compress_struct codec;
  JpegErrors errors;
  std::FILE* file;
  bool created;
};

bool EncodeJpeg(JpegWriter* writer, const BitmapData* bitmap, int quality) {
  jpeg_compress_struct* codec = &writer->codec;
  if (setjmp(writer->errors.recovery)) return false;
  jpeg_create_compress(codec);
  writer->created = true;
  jpeg_stdio_dest(codec, writer->file);
  codec->image_width = bitmap->width;
  codec->image_height = bitmap->height;
  codec->input_components = 3;
  codec->in_color_space = JCS_RGB;
  jpeg_set_defaults(codec);
  jpeg_set_quality(codec, quality, TRUE);
  codec->optimize_coding = TRUE;
  codec->write_JFIF_header = TRUE;
  if (bitmap->resolution > 0) {
    codec->density_unit = 1;  // dots per inch; the field holds 16 bits
    const std::uint32_t dpi = std::min<std::uint32_t>(bitmap->resolution, 65535);
    codec->X_density = static_cast<UINT16>(dpi);
    codec->Y_density = static_cast<UINT16>(dpi);
  }
  jpeg_start_compress(codec, TRUE);
  while (codec->next_scanline < codec->image_height) {
    JSAMPROW row = bitmap->pixels + static_cast<std::size_t>(codec->next_scanline) * bitmap->stride;
    jpeg_write_scanlines(codec, &row, 1);
  }
  jpeg_finish_compress(codec);
  return true;
}

}  // namespace

bool HaveJpegTiff() { return true; }

std::string ProbeJpeg(const std::string& path, PhotoInfo* info) {
  return ReadOrProbe(path, kHeaderOnly, info, nullptr, nullptr);
}

std::string ReadJpeg(const std::string& path, Photo* photo, std::vector<std::string>* warnings) {
  PhotoInfo info;
  std::string problem = ReadOrProbe(path, kHeaderOnly, &info, nullptr, nullptr);
  if (problem.empty()) problem = CheckPluginLimits(info);
  if (problem.empty()) problem = ReadOrProbe(path, kWholePicture, &info, photo, warnings);
  if (!problem.empty()) *photo = Photo();
  return problem;
}

std::string WriteJpeg(std::FILE* stream, const BitmapData* bitmap, int quality) {
  if (!bitmap || bitmap->colorMode != kRgb24 || !bitmap->pixels) return "not an RGB picture";
  if (!stream) return "no file";
  JpegWriter* writer = new (std::nothrow) JpegWriter;
  if (!writer) return "not enough memory";
  std::memset(writer, 0, sizeof *writer);
  writer->file = stream;
  InstallErrors(&writer->errors, reinterpret_cast<j_common_ptr>(&writer->codec));
  const bool ok = EncodeJpeg(writer, bitmap, quality);
  std::string problem = ok ? "" : writer->errors.message;
  if (writer->created) jpeg_destroy_compress(&writer->codec);
  delete writer;
  return problem;
}
