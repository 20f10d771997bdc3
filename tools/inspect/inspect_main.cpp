// inspect: developer's views of what the stitcher sees.
#include <cstdio>
#include <cstring>

#include "tools/inspect/inspect.h"

namespace {

// The caller picks the stream, so that help asked for can be piped while usage errors stay out of
// stdout.
void Usage(std::FILE* out) {
  std::fputs(
      "usage: inspect COMMAND ARGS...\n"
      "  features IMAGE -o OUT.png         draw the features of the working picture\n"
      "  matches A.png B.png -o OUT.png    draw mutual matches and the estimate's inliers\n"
      "  masks IMAGE IMAGE... -o DIR       write the coverage codes and seam of each step\n"
      "  placement IMAGE IMAGE... [--refine] [--crop] [-o MOSAIC.png]\n"
      "                                    print where the job places every picture and,\n"
      "                                    with --refine, each pair's residuals before and\n"
      "                                    after the refinement and the adjusted rotations\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  // The count is tested first: with no command, argv[1] is null and must not reach strcmp.
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    Usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  // Each subcommand gets the arguments shifted by one, its own name as argv[0]: "inspect masks
  // a.png b.png -o out" has argc 6, and InspectMasks sees 5 and parses from a.png at index 1.
  if (std::strcmp(argv[1], "features") == 0) return InspectFeatures(argc - 1, argv + 1);
  if (std::strcmp(argv[1], "matches") == 0) return InspectMatches(argc - 1, argv + 1);
  if (std::strcmp(argv[1], "masks") == 0) return InspectMasks(argc - 1, argv + 1);
  if (std::strcmp(argv[1], "placement") == 0) return InspectPlacement(argc - 1, argv + 1);
  // Names must match exactly, case included; anything else exits with 2, like a missing command.
  std::fprintf(stderr, "inspect: unknown command '%s'\n", argv[1]);
  Usage(stderr);
  return 2;
}
