// The peer of scripts/bench.sh: stitches the same files with OpenCV's
// cv::Stitcher in SCANS mode, used only through its public interface, the
// way an application would (read the images, create, stitch, write).
// Built by scripts/bench.sh only; nothing of the project links OpenCV.
//
//   peer_stitch [--threads N] -o MOSAIC.png IMAGE IMAGE...
//
// --threads N calls cv::setNumThreads(N) first (0 or absent: OpenCV's
// default, all threads). Prints one line with the phase times and the
// mosaic size to standard error; exits 1 when the stitcher fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/stitching.hpp>

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  std::string output;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (arg == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else {
      paths.push_back(arg);
    }
  }
  if (output.empty() || paths.size() < 2) {
    std::fprintf(stderr, "usage: peer_stitch [--threads N] -o MOSAIC.png IMAGE IMAGE...\n");
    return 2;
  }
  if (threads > 0) cv::setNumThreads(threads);

  auto start = std::chrono::steady_clock::now();
  std::vector<cv::Mat> images;
  for (const std::string& path : paths) {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty()) {
      std::fprintf(stderr, "peer_stitch: cannot read %s\n", path.c_str());
      return 1;
    }
    images.push_back(image);
  }
  const double read = Since(start);

  start = std::chrono::steady_clock::now();
  cv::Mat mosaic;
  cv::Ptr<cv::Stitcher> stitcher = cv::Stitcher::create(cv::Stitcher::SCANS);
  const cv::Stitcher::Status status = stitcher->stitch(images, mosaic);
  const double stitch = Since(start);
  if (status != cv::Stitcher::OK) {
    std::fprintf(stderr, "peer_stitch: the stitcher failed with status %d\n", static_cast<int>(status));
    return 1;
  }
  images.clear();

  start = std::chrono::steady_clock::now();
  if (!cv::imwrite(output, mosaic)) {
    std::fprintf(stderr, "peer_stitch: cannot write %s\n", output.c_str());
    return 1;
  }
  const double write = Since(start);
  std::fprintf(stderr, "peer: threads %d, read %.3f s, stitch %.3f s, write %.3f s, mosaic %d x %d\n",
               cv::getNumThreads(), read, stitch, write, mosaic.cols, mosaic.rows);
  return 0;
}
