// What the plug-in and its hosts (the imaging engine, the stand-alone host
// stitch, the job benchmark) agree on: the names seen from Lua, the status
// and progress texts handed to CallBack, the cancellation event, the line
// that says no pair of pictures matched, and the bands of the job's
// progress. Header only and free of other includes of ours, so that a host
// can include it without linking any of the plug-in's libraries; it sits
// beside the job because the job reports the bands.
#pragma once

#include <cstddef>

// --- Names seen from Lua --------------------------------------------------

// The global function the plug-in registers.
constexpr char kStitchFunctionName[] = "ImageStitching";
// The host's global function that receives every status and progress text.
constexpr char kCallBackName[] = "CallBack";
// The registry key of the host's metatable for bitmap values.
constexpr char kBitmapTypeName[] = "LBitmapData";

// --- Texts handed to CallBack ---------------------------------------------
//
//   "<name>:OK"                the call returns a bitmap
//   "<name>:FAIL"              the call failed after taking its arguments
//   "<name>:FAIL - <reason>"   the call refused its arguments
//   "<name>:%<percent>"        progress of the job, 1 to 100
//
// The texts are plain ASCII without quotes, backslashes or line ends, because
// they travel between single quotes of a Lua chunk without escaping.

// Size of every status text and snippet buffer, terminator included.
constexpr std::size_t kStatusBufferSize = 2000;

// The name in front of every text of an ImageStitching call.
constexpr char kMessageName[] = "ImageStitching";
constexpr char kOkSuffix[] = ":OK";
constexpr char kFailSuffix[] = ":FAIL";
constexpr char kReasonSeparator[] = " - ";
constexpr char kNoSourcesReason[] = "no sources";
// The options table has an unknown field or a value of the wrong type (a
// line on standard error names it).
constexpr char kBadOptionsReason[] = "bad options";
// Appended to the name to format a progress text: the doubled percent sign
// prints as one, so 37 reads "<name>:%37".
constexpr char kProgressSuffixFormat[] = ":%%%d";
// What a formatted progress text carries between the name and the number.
constexpr char kProgressMark[] = ":%";

// --- Cancellation ---------------------------------------------------------

// The named event a host signals to cancel the running job: formatted with
// the process id of the host (the plug-in runs in the host's process).
constexpr char kCancelEventNameFormat[] = "QUILTHUB_CANCELED_EVENT_%d";
// Buffer for the formatted name, terminator included.
constexpr std::size_t kCancelEventNameSize = 260;

// --- Standard error ---------------------------------------------------------

// The line (ended with a line end when written) that says no pair of the
// pictures has enough inliers to be placed; followed by "<name>:FAIL".
constexpr char kNoMatchMarker[] = "##err_no_matching_images##";

// --- Progress bands of the job --------------------------------------------
//
// Each stage reports within its band, computed with integer division:
//   loading and features of picture i    (i + 1) * 30 div n          up to 30
//   matching, after row i of the pairs   30 + (i + 1) * 20 div n     30 to below 50
//   registration, after step b           50 + (b + 1) * 25 div n     up to 75
//   composition, before step b           75 + b * 24 div n           75 to below 99
//   written                              100
constexpr int kProgressLoadEnd = 30;
constexpr int kProgressMatchEnd = 50;
constexpr int kProgressRegisterEnd = 75;
constexpr int kProgressComposeEnd = 99;
constexpr int kProgressDone = 100;

// Report of step `step` of `steps` in the band [start, end): the start plus
// the step's share of the band's width, rounded down. steps is at least 1.
constexpr int BandProgress(int start, int end, int step, int steps) {
  return start + step * (end - start) / steps;
}

enum class JobStage { Loading, Matching, Registering, Composing, Writing };

// The stage a reported value belongs to. A value on a band's end belongs to
// the band it closes, except 50, which only registration reports (with more
// than 25 pictures); 75 closes registration and may also open composition,
// which a host can only tell by what came before.
constexpr JobStage StageOfProgress(int percent) {
  if (percent <= kProgressLoadEnd) return JobStage::Loading;
  if (percent < kProgressMatchEnd) return JobStage::Matching;
  if (percent <= kProgressRegisterEnd) return JobStage::Registering;
  if (percent < kProgressDone) return JobStage::Composing;
  return JobStage::Writing;
}
