// Runs one command and measures it from outside: wall time, CPU time and
// the peak resident memory of the process. The command inherits the
// standard streams; the figures go to RESULT_FILE as one line
//
//   wall_seconds user_seconds system_seconds peak_rss_kib exit_status
//
// (exit_status 128 + N when signal N ended it). Exits with the command's
// status.
//
//   bench_measure RESULT_FILE COMMAND [ARGS...]
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_measure RESULT_FILE COMMAND [ARGS...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "bench_measure: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "bench_measure: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "bench_measure: wait: %s\n", std::strerror(errno));
      return 2;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Opened only now, so that the command does not inherit it.
  std::FILE* result = std::fopen(argv[1], "w");
  if (!result) {
    std::fprintf(stderr, "bench_measure: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  // ru_maxrss is in kibibytes on Linux.
  std::fprintf(result, "%.3f %.3f %.3f %ld %d\n", wall, Seconds(usage.ru_utime), Seconds(usage.ru_stime),
               usage.ru_maxrss, code);
  std::fclose(result);
  return code;
}
