// stitch: the stand-alone host of the ImageStitching plug-in.
//
//   stitch [options] IMAGE IMAGE...            stitch photos into a mosaic
//   stitch [options] --script FILE.lua [ARGS]  run a Lua script in this host
//
// It checks every photo (folders stand for their photos), loads the
// plug-in at run time into a Lua 5.1 state of its own, hands it the photos
// as PNG files in command-line order and saves the returned bitmap as a
// PNG, JPEG or TIFF file.
#include <unistd.h>
#ifndef _WIN32
#include <poll.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <lua.hpp>

#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "pipeline/plugin_protocol.h"
#include "platform/worker_pool.h"
#include "tools/stitch/formats/image_arguments.h"
#include "tools/stitch/formats/mosaic_files.h"
#include "tools/stitch/formats/photo_files.h"
#include "tools/stitch/input_staging.h"
#include "tools/stitch/interrupt_watch.h"
#include "tools/stitch/lua_host.h"
#include "tools/stitch/output_file.h"
#include "tools/stitch/output_relay.h"
#include "tools/stitch/progress_display.h"
#include "tools/stitch/relay_lines.h"
#include "tools/stitch/temp_folder.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/platform.h"
#endif

#ifndef IS_VERSION
#define IS_VERSION "unknown"
#endif

namespace {

enum ExitCode {
  kExitOk = 0,
  kExitFailed = 1,
  kExitUsage = 2,
};

constexpr char kUsage[] =
    "Usage: stitch [options] IMAGE IMAGE...\n"
    "       stitch [options] --script FILE.lua [ARGS...]\n"
    "\n"
    "Stitches two or more overlapping JPEG, PNG or TIFF photos into one mosaic\n"
    "with the ImageStitching plug-in, or runs a Lua script that calls it. An\n"
    "IMAGE that is a folder stands for its .jpg, .jpeg, .png, .tif and .tiff\n"
    "files in name order (IMG_2 before IMG_10).\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE    write the mosaic to FILE (default: mosaic.png); its\n"
    "                       extension chooses PNG, JPEG (.jpg, .jpeg) or TIFF (.tif, .tiff)\n"
    "      --crop           crop the mosaic to a rectangle whose borders are all covered\n"
    "      --crop=largest   crop it to the largest rectangle of covered pixels instead,\n"
    "                       keeping more of the mosaic (about 3% more time);\n"
    "                       --crop=greedy is --crop\n"
    "      --refine         place the photos to a fraction of a pixel at full size and\n"
    "                       adjust them all together (the option refine)\n"
    "      --exposure       even out the photos' exposures before they are blended, so\n"
    "                       no light or dark band follows the seams (about 4% more time)\n"
    "      --best           the best mosaic: --refine and --exposure, and --crop=largest\n"
    "                       with --crop\n"
    "      --compression N  PNG and TIFF compression from 0 (none) to 9 (smallest file);\n"
    "                       default 1, the fastest (also for SavePng in scripts)\n"
    "      --quality N      JPEG quality from 1 to 100 (default: 92)\n"
    "      --plugin PATH    the plug-in library (default: the one installed with stitch)\n"
    "  -q, --quiet          print errors only\n"
    "      --threads N      threads of each job, 1 to 64 (default: the machine's; 1: none)\n"
    "      --script FILE    run the Lua script FILE; the arguments after it go to the\n"
    "                       script as its arg table and as ...\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Progress goes to standard error: a bar on a terminal, one line per step\n"
    "otherwise. Ctrl-C cancels the running job; a second Ctrl-C quits at once.\n"
    "\n"
    "Exit status: 0 done, 1 a photo could not be read or stitching failed,\n"
    "2 usage error, 130 cancelled (129, 131, 143: by SIGHUP, SIGQUIT, SIGTERM).\n";

struct Options {
  std::string output = "mosaic.png";
  bool outputGiven = false;
  MosaicFormat format = MosaicFormat::kPng;
  int compression = kDefaultCompression;
  bool compressionGiven = false;
  int quality = kDefaultJpegQuality;
  bool qualityGiven = false;
  bool crop = false;
  std::string cropRule;  // "greedy", "largest", or "" for the default
  bool refine = false;
  bool exposure = false;
  bool best = false;
  std::string plugin;
  bool quiet = false;
  int threads = 0;  // 0: the plug-in's default
  bool help = false;
  bool version = false;
  int script = -1;  // index of the script in argv
  std::vector<std::string> images;
};

// Takes the value of an option given as "--name VALUE" or "--name=VALUE".
bool TakeValue(int argc, char** argv, int* i, const char* longName, const char* shortName,
               std::string* value, bool* matched) {
  const std::string arg = argv[*i];
  const std::string prefix = std::string(longName) + "=";
  *matched = false;
  if (arg.compare(0, prefix.size(), prefix) == 0) {
    *matched = true;
    *value = arg.substr(prefix.size());
    return true;
  }
  if (arg == longName || (shortName && arg == shortName)) {
    *matched = true;
    if (*i + 1 >= argc) return false;
    *value = argv[++*i];
    return true;
  }
  return true;
}

// IMAGESTITCHING_THREADS for the plug-in, which shares the C runtime's
// environment.
void SetThreadCount(int threads) {
  const std::string count = std::to_string(threads);
#ifdef _WIN32
  _putenv_s(kThreadCountVariable, count.c_str());
#else
  setenv(kThreadCountVariable, count.c_str(), 1);
#endif
}

// An integer from low to high, and nothing else.
bool ParseLevel(const std::string& text, int low, int high, int* value) {
  if (text.empty() || text.size() > 3) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return false;
  *value = n;
  return true;
}

// Takes "--name N" or "--name=N" with N from low to high; false when the
// option is there without such a number.
bool TakeLevel(int argc, char** argv, int* i, const char* name, int low, int high, int* value,
               bool* matched) {
  std::string text;
  if (!TakeValue(argc, argv, i, name, nullptr, &text, matched)) return false;
  return !*matched || ParseLevel(text, low, high, value);
}

// Returns "" or the usage error about the output's format and settings.
std::string CheckOutputOptions(Options* o) {
  if (!MosaicFormatFromPath(o->output, &o->format))
    return "cannot tell the format of '" + o->output +
           "': name the output .png, .jpg, .jpeg, .tif or .tiff";
  if (o->format != MosaicFormat::kPng && !HaveJpegTiff())
    return "this build of stitch writes PNG files only";
  if (o->qualityGiven && o->format != MosaicFormat::kJpeg)
    return "--quality applies to JPEG output only";
  if (o->compressionGiven && o->format == MosaicFormat::kJpeg)
    return "--compression applies to PNG and TIFF output (use --quality for JPEG)";
  return "";
}

// Returns "" or the usage error.
std::string ParseOptions(int argc, char** argv, Options* o) {
  bool onlyImages = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (onlyImages || arg.empty() || arg[0] != '-' || arg == "-") {
      o->images.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyImages = true;
      continue;
    }
    bool matched = false;
    if (!TakeValue(argc, argv, &i, "--output", "-o", &o->output, &matched))
      return "option '" + arg + "' needs a file name";
    if (matched) {
      o->outputGiven = true;
      continue;
    }
    if (!TakeValue(argc, argv, &i, "--plugin", nullptr, &o->plugin, &matched))
      return "option '" + arg + "' needs a path";
    if (matched) continue;
    if (!TakeLevel(argc, argv, &i, "--compression", 0, 9, &o->compression, &matched))
      return "--compression needs a level from 0 to 9";
    o->compressionGiven = o->compressionGiven || matched;
    if (matched) continue;
    if (!TakeLevel(argc, argv, &i, "--quality", 1, 100, &o->quality, &matched))
      return "--quality needs a value from 1 to 100";
    o->qualityGiven = o->qualityGiven || matched;
    if (matched) continue;
    if (!TakeLevel(argc, argv, &i, "--threads", 1, kMaxJobThreads, &o->threads, &matched))
      return "--threads needs a number of threads from 1 to " + std::to_string(kMaxJobThreads);
    if (matched) continue;
    if (arg == "--crop") {
      o->crop = true;
    } else if (arg == "--crop=greedy" || arg == "--crop=largest") {
      o->crop = true;
      o->cropRule = arg.substr(7);
    } else if (arg.compare(0, 7, "--crop=") == 0) {
      return "--crop= takes greedy or largest";
    } else if (arg == "--refine") {
      o->refine = true;
    } else if (arg == "--exposure") {
      o->exposure = true;
    } else if (arg == "--best") {
      o->best = true;
    } else if (arg == "-q" || arg == "--quiet") {
      o->quiet = true;
    } else if (arg == "-h" || arg == "--help") {
      o->help = true;
    } else if (arg == "--version") {
      o->version = true;
    } else if (arg == "--script") {
      if (i + 1 >= argc) return "option '--script' needs a Lua file";
      o->script = i + 1;
      break;  // the rest belongs to the script
    } else {
      return "unknown option '" + arg + "'";
    }
  }
  if (o->help || o->version) return "";
  if (o->script >= 0) {
    if (!o->images.empty()) return "images cannot be given together with --script";
    if (o->outputGiven || o->crop) return "--output and --crop do not apply to --script";
    if (o->refine || o->exposure || o->best)
      return "--refine, --exposure and --best do not apply to --script";
    if (o->qualityGiven) return "--quality does not apply to --script";
    return "";
  }
  // One folder may hold all the photos; it is looked into later.
  if (o->images.empty() || (o->images.size() == 1 && !IsFolderPath(o->images[0])))
    return "at least two images are needed";
  return CheckOutputOptions(o);
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "stitch: %s\nTry 'stitch --help' for more information.\n",
               message.c_str());
  return kExitUsage;
}

void Message(const std::string& text, bool isError) { ShowMessage(text.c_str(), isError); }

// os.exit for scripts: the relay and the watch end first, so nothing the
// script wrote is lost and the cancellation event does not outlive us.
int HostExit(lua_State* L) {
  const int code = luaL_optint(L, 1, EXIT_SUCCESS);
  StopInterruptWatch();
  StopOutputRelay();
  std::fflush(nullptr);
  std::exit(code);
}

// Sets arg as the lua interpreter does: arg[0] is the script, the script's
// arguments follow, everything before it gets negative indices.
void SetScriptArguments(lua_State* L, int argc, char** argv, int script) {
  lua_createtable(L, argc - script - 1, script + 1);
  for (int i = 0; i < argc; ++i) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i - script);
  }
  lua_setglobal(L, "arg");
}

int Traceback(lua_State* L) {
  if (!lua_isstring(L, 1)) return 1;  // keep non-string errors as they are
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return 1;
  }
  lua_getfield(L, -1, "traceback");
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 2);
    return 1;
  }
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  return 1;
}

std::string ErrorText(lua_State* L) {
  const char* text = lua_tostring(L, -1);
  return text ? text : "(error object is not a string)";
}

int RunScript(lua_State* L, int argc, char** argv, int script) {
  SetScriptArguments(L, argc, argv, script);
  lua_getglobal(L, "os");
  lua_pushcfunction(L, HostExit);
  lua_setfield(L, -2, "exit");
  lua_pop(L, 1);

  lua_pushcfunction(L, Traceback);
  const int handler = lua_gettop(L);
  const char* file = argv[script];
  if (luaL_loadfile(L, std::strcmp(file, "-") == 0 ? nullptr : file) != 0) {
    Message(ErrorText(L), true);
    return kExitFailed;
  }
  const int narg = argc - script - 1;
  luaL_checkstack(L, narg + 1, "too many arguments to the script");
  for (int i = script + 1; i < argc; ++i) lua_pushstring(L, argv[i]);

  StartInterruptWatch(L);
  const bool relayed = ProgressBarShown() && StartOutputRelay(true);
  const int status = lua_pcall(L, narg, 0, handler);
  const bool interrupted = StopInterruptWatch();
  if (relayed) StopOutputRelay();

  if (interrupted) {
    Message("interrupted", true);
    return InterruptExitCode();
  }
  if (status != 0) {
    Message(ErrorText(L), true);
    return kExitFailed;
  }
  return kExitOk;
}

// Checks every IMAGE argument and says what is wrong with each, and that
// the output can be written without replacing a photo; the exit code when
// anything is wrong, else kExitOk.
int CheckImages(const Options& o, std::vector<ImageInput>* images) {
  CheckedImages checked;
  CheckImageArguments(o.images, o.output, &checked);
  if (!checked.clash.empty()) return UsageError(checked.clash);
  for (const std::string& note : checked.notes) Message(note, false);
  for (const std::string& error : checked.errors) Message(error, true);
  images->swap(checked.images);
  if (!checked.errors.empty()) return kExitFailed;
  if (images->size() < 2) return UsageError("at least two images are needed");
  // A missing or read-only folder is found now, not after the job.
  const std::string problem = CheckOutputFile(o.output);
  if (!problem.empty()) {
    Message("cannot write '" + o.output + "': " + problem, true);
    return kExitFailed;
  }
  return kExitOk;
}

// The options table of the call, when an option asks for more than the
// plain job: --refine, --exposure, --crop=RULE, and --best (refine and
// exposure, and the largest rectangle when cropping unless --crop= names a
// rule). Pushes it and returns 1, or pushes nothing and returns 0.
int PushCallOptions(lua_State* L, const Options& o) {
  const bool refine = o.refine || o.best;
  const bool exposure = o.exposure || o.best;
  const std::string crop = !o.cropRule.empty() ? o.cropRule : (o.best ? "largest" : "");
  if (!refine && !exposure && crop.empty()) return 0;
  lua_newtable(L);
  if (refine) {
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "refine");
  }
  if (exposure) {
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "exposure");
  }
  if (!crop.empty()) {
    lua_pushstring(L, crop.c_str());
    lua_setfield(L, -2, "crop");
  }
  return 1;
}

// The mosaic into its file; the exit code.
int SaveMosaic(const Options& o, const BitmapData* mosaic) {
  std::string problem;
  const OutputResult result = WriteOutputFile(
      o.output,
      [&](std::FILE* stream, std::string* reason) {
        return WriteMosaic(stream, mosaic, o.format, o.compression, o.quality, reason);
      },
      &problem);
  if (result == OutputResult::kInterrupted) {
    Message("cancelled", true);
    return InterruptExitCode();
  }
  if (result == OutputResult::kFailed) {
    Message("cannot write '" + o.output + "'" + (problem.empty() ? std::string() : ": " + problem), true);
    return kExitFailed;
  }
  Message("wrote " + o.output + " (" + std::to_string(mosaic->width) + " x " +
              std::to_string(mosaic->height) + " pixels, " + std::to_string(mosaic->resolution) +
              " dpi)",
          false);
  return kExitOk;
}

// Ends the interrupt watch however the run ends: it stays on through the
// writing of the mosaic, whose new file an interrupt discards.
struct WatchedRun {
  WatchedRun() { StartInterruptWatch(nullptr); }
  ~WatchedRun() { StopInterruptWatch(); }
  WatchedRun(const WatchedRun&) = delete;
  WatchedRun& operator=(const WatchedRun&) = delete;
};

int RunStitch(lua_State* L, const Options& o, const std::vector<ImageInput>& images) {
  lua_getglobal(L, kStitchFunctionName);
  if (!lua_isfunction(L, -1)) {
    Message(std::string("the plug-in did not define ") + kStitchFunctionName, true);
    return kExitUsage;
  }

  ClearLastStatus();
  std::string folderProblem;
  if (!StartPrivateTempFolder(&folderProblem)) {
    Message(folderProblem, true);
    return kExitFailed;
  }
  WatchedRun watch;
  std::vector<std::string> sources;
  const StageResult staged = StageInputs(images, &sources);
  if (staged != kStaged) {
    EndPrivateTempFolder();
    if (!InterruptRequested()) return kExitFailed;
    Message("cancelled", true);
    return InterruptExitCode();
  }
  luaL_checkstack(L, static_cast<int>(sources.size()) + 2, "too many images");
  for (const std::string& source : sources) lua_pushstring(L, source.c_str());
  lua_pushboolean(L, o.crop);
  const int arguments = static_cast<int>(sources.size()) + 1 + PushCallOptions(L, o);

  // What the plug-in says of a converted photo names the photo.
  std::vector<StagedName> copies;
  for (std::size_t i = 0; i < sources.size() && i < images.size(); ++i)
    if (sources[i] != images[i].path) copies.push_back(StagedName{sources[i], images[i].path});
  // And the private folder (the plug-in's TMPDIR) by its name in TMPDIR.
  if (PrivateTempPluginPath() != PrivateTempName())
    copies.push_back(StagedName{PrivateTempPluginPath(), PrivateTempName()});
  SetStagedNames(std::move(copies));
  const bool relayed = StartOutputRelay(ProgressBarShown());
  const int status = lua_pcall(L, arguments, 1, 0);
  const bool noMatch = relayed && StopOutputRelay();
  SetStagedNames({});
  for (const std::string& name : EndPrivateTempFolder())
    Message("warning: the plug-in left the temporary file '" + name + "' behind (removed)", true);

  if (InterruptRequested()) {
    Message("cancelled", true);
    return InterruptExitCode();
  }
  if (status != 0) {
    Message(ErrorText(L), true);
    return kExitFailed;
  }
  BitmapData* mosaic = ToBitmap(L, -1);
  if (!mosaic) {
    if (noMatch) {
      Message("no pair of the images overlaps enough to match", true);
    } else if (!relayed) {
      Message(std::string("stitching failed (\"") + kNoMatchMarker +
                  "\" above means that no pair of the images overlaps enough to match)",
              true);
    } else {
      Message("stitching failed; the lines above say why", true);
    }
    return kExitFailed;
  }
  return SaveMosaic(o, mosaic);
}

// Lines that did not reach standard output (a pipe that was closed early,
// as `stitch ... | head` closes it) are said on standard error; the run's
// outcome, its mosaic and its exit code stay as they are.
void ReportLostOutput() {
  errno = 0;
  int error = 0;
  if (std::fflush(stdout) != 0) {
    error = errno != 0 ? errno : EIO;
  } else if (std::ferror(stdout)) {
    // An earlier write failed, and its error is gone; a pipe without a
    // reader still says so.
    error = EIO;
#ifndef _WIN32
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) == 1 && (out.revents & POLLERR)) error = EPIPE;
#endif
  }
  if (error == 0) error = RelayWriteError(1);
  if (error != 0)
    Message(std::string("warning: lines for standard output were lost: ") + std::strerror(error), true);
}

int Main(int argc, char** argv) {
  IgnoreBrokenPipes();
  Options o;
  const std::string error = ParseOptions(argc, argv, &o);
  if (!error.empty()) return UsageError(error);
  if (o.help) {
    std::fputs(kUsage, stdout);
    if (!HaveJpegTiff()) std::fputs("\nThis build reads and writes PNG files only.\n", stdout);
    return kExitOk;
  }
  if (o.version) {
    std::printf("stitch %s\n", IS_VERSION);
    return kExitOk;
  }

  // Line buffering on a terminal, decided before anything is written, so
  // the plug-in's lines keep coming as they are written while they pass the
  // relay's pipe.
  if (isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // The plug-in reads its thread count from the environment at every call.
  if (o.threads > 0) SetThreadCount(o.threads);
  InitProgressDisplay(o.quiet, isatty(STDERR_FILENO) != 0);
  // Quiet with photos: the plug-in's lines on standard output go too (the
  // registration line, scRs, the feature counts, the per-pair lines). A
  // script keeps standard output, which is its own.
  if (o.quiet && o.script < 0) DiscardStandardOutput();

  // Every photo is checked before anything starts.
  std::vector<ImageInput> images;
  if (o.script < 0) {
    const int checked = CheckImages(o, &images);
    if (checked != kExitOk) return checked;
  }
  SetDefaultPngCompression(o.compression);

  lua_State* L = CreateHostState();
  if (!L) {
    std::fputs("stitch: cannot create the Lua state\n", stderr);
    return kExitFailed;
  }
  const std::string pluginPath = o.plugin.empty() ? DefaultPluginPath() : o.plugin;
  std::string why;
  void* plugin = LoadPlugin(L, pluginPath, &why);
  if (!plugin) {
    lua_close(L);
    std::fprintf(stderr, "stitch: cannot load the plug-in '%s': %s\n", pluginPath.c_str(),
                 why.c_str());
    return kExitUsage;
  }

  const int code = o.script >= 0 ? RunScript(L, argc, argv, o.script) : RunStitch(L, o, images);
  // Collecting the state releases every bitmap still held by Lua values.
  lua_close(L);
  UnloadPlugin(plugin);
  ReportLostOutput();
  return code;
}

int GuardedMain(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stitch: %s\n", e.what());
  } catch (...) {
    std::fputs("stitch: unexpected failure\n", stderr);
  }
  return kExitFailed;
}

}  // namespace

#ifdef _WIN32

// The command line arrives as UTF-16, so file names in any language typed
// in a console survive; everything behind takes UTF-8, as the plug-in does.
// A console shows the UTF-8 lines as they are meant while stitch runs.
int wmain(int argc, wchar_t** wideArgv) {
  std::vector<std::string> args;
  try {
    for (int i = 0; i < argc; ++i)
      args.push_back(WideToUtf8(reinterpret_cast<const char16_t*>(wideArgv[i])));
  } catch (...) {
    std::fputs("stitch: unexpected failure\n", stderr);
    return kExitFailed;
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  const UINT codePage = GetConsoleOutputCP();
  if (codePage != 0) SetConsoleOutputCP(CP_UTF8);
  const int code = GuardedMain(argc, argv.data());
  if (codePage != 0) SetConsoleOutputCP(codePage);
  return code;
}

#else

int main(int argc, char** argv) { return GuardedMain(argc, argv); }

#endif
