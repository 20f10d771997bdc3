// The plug-in reads PNG files only: PNG photos go to it as they are, and
// every JPEG or TIFF photo is decoded (camera orientation applied) into a
// PNG file of the private temporary folder, written without compression,
// since the plug-in reads it once or twice and then it is removed.
#pragma once

#include <string>
#include <vector>

#include "tools/stitch/formats/image_arguments.h"

enum StageResult { kStaged, kStageFailed, kStageInterrupted };

// Fills *sources with one PNG path per image, in order. Problems are
// shown as "stitch: PATH: reason"; a Ctrl-C stops between two photos.
// Call with the private temporary folder and the interrupt watch started.
StageResult StageInputs(const std::vector<ImageInput>& images, std::vector<std::string>* sources);
