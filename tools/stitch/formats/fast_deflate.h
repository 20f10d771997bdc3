// stitch's level-1 deflate of PNG bands: ISA-L's level 1 where stitch is
// built with it (IS_WITH_ISAL), which on photo mosaics deflates the
// Paeth-filtered rows about three times faster than zlib's level 1 with
// the run-length strategy, in files 1 to 10 % larger. Its bytes are ISA-L's
// own (they may differ where ISA-L picks another code path for another
// processor); the pixels read back are the same. Without ISA-L (the
// Windows build) there is none and zlib deflates.
#pragma once

#include "image/png_io.h"

// The deflate for PngWriteOptions::bandDeflate, or null without ISA-L.
PngBandDeflate FastBandDeflate();
