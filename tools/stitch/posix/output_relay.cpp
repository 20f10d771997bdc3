/*
 * Puts a pipe in place of standard error, and of standard output on request, and lets one thread
 * pass on what arrives there. Starting saves the original descriptors; the thread polls the read
 * ends, gathers bytes in each channel's pending text and hands them to ForwardLines. Stopping puts
 * the originals back, wakes the thread through a pipe of its own, joins it and reports whether the
 * marker line was seen.
 */
#include "tools/stitch/output_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "pipeline/plugin_protocol.h"
#include "tools/stitch/progress_display.h"
#include "tools/stitch/relay_lines.h"

namespace {

// A partial line is passed on after this long without its line end.
constexpr int kPartialLineMs = 100;

struct Channel {
  RelayedStream text;  // which stream, where it goes, what waits
  int readFd = -1;     // our end of the pipe
  bool open = false;
};

struct Relay {
  bool active = false;
  // Standard error is always channels[0]; standard output, if relayed, is channels[1].
  Channel channels[2];
  int count = 0;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> sawMarker{false};
  std::atomic<bool> stopping{false};
  std::atomic<void (*)()> idleHook{nullptr};  // tests only
};

Relay& TheRelay() {
  static Relay relay;
  return relay;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Passes on the complete lines, or everything when flushing.
void Forward(Relay& relay, Channel& channel, bool flushAll) {
  // Only ever set here, so one marker line counts until the next start.
  if (ForwardLines(&channel.text, flushAll)) relay.sawMarker = true;
}

// Reads what is there; false at the end of the stream.
bool ReadAvailable(Channel& channel) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(channel.readFd, buffer, sizeof buffer);
    if (n > 0) {
      channel.text.pending.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of stream or error
  }
}

void RelayLoop(Relay& relay) {
  for (;;) {
    pollfd fds[3];
    int used = 0;
    // Each channel's place in fds, or -1 once it is closed: with only standard output open, index
    // is {-1, 0} and the wake pipe sits at 1.
    int index[2] = {-1, -1};
    for (int c = 0; c < relay.count; ++c) {
      // A pipe at its end would make poll return at once every time, so a closed channel is left
      // out.
      if (!relay.channels[c].open) continue;
      index[c] = used;
      fds[used++] = {relay.channels[c].readFd, POLLIN, 0};
    }
    const int wakeIndex = used;
    fds[used++] = {relay.wake[0], POLLIN, 0};
    const int ready = poll(fds, static_cast<nfds_t>(used), kPartialLineMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      if (void (*hook)() = relay.idleHook.load()) hook();
      // Nothing came on any pipe for kPartialLineMs, so text without a line end, such as a prompt,
      // goes out now.
      for (int c = 0; c < relay.count; ++c) Forward(relay, relay.channels[c], true);
      continue;
    }
    for (int c = 0; c < relay.count; ++c) {
      if (index[c] < 0 || fds[index[c]].revents == 0) continue;
      Channel& channel = relay.channels[c];
      if (!ReadAvailable(channel)) channel.open = false;
      // After the end of the stream no line end can follow, so the rest is flushed.
      Forward(relay, channel, !channel.open);
    }
    if (fds[wakeIndex].revents != 0) break;
  }
  // Stopping: the host has written everything it will write; take what is
  // still in the pipes without waiting for writers that may live on (child
  // processes of a script).
  for (int c = 0; c < relay.count; ++c) {
    Channel& channel = relay.channels[c];
    if (channel.open) ReadAvailable(channel);
    Forward(relay, channel, true);
  }
}

}  // namespace

bool StartOutputRelay(bool relayStdout) {
  Relay& relay = TheRelay();
  if (relay.active) return true;
  relay.sawMarker = false;
  relay.stopping = false;
  relay.count = 0;
  if (pipe(relay.wake) != 0) return false;
  fcntl(relay.wake[0], F_SETFD, FD_CLOEXEC);
  fcntl(relay.wake[1], F_SETFD, FD_CLOEXEC);

  const int streams[2] = {STDERR_FILENO, STDOUT_FILENO};
  const int wanted = relayStdout ? 2 : 1;
  std::fflush(stdout);
  std::fflush(stderr);
  for (int s = 0; s < wanted; ++s) {
    Channel& channel = relay.channels[relay.count];
    channel = Channel();
    int ends[2];
    // If the second pipe fails, the relay still runs with standard error alone.
    if (pipe(ends) != 0) break;
    channel.text.stream = streams[s];
    channel.text.saved = fcntl(streams[s], F_DUPFD_CLOEXEC, 3);
    if (channel.text.saved < 0 || dup2(ends[1], streams[s]) < 0) {
      close(ends[0]);
      close(ends[1]);
      CloseFd(&channel.text.saved);
      break;
    }
    // The stream itself is now the write end; a spare copy here would keep the pipe from ever
    // reaching its end.
    close(ends[1]);
    channel.readFd = ends[0];
    fcntl(channel.readFd, F_SETFD, FD_CLOEXEC);
    // ReadAvailable reads until EAGAIN; a blocking read would hold the thread there, deaf to the
    // other pipe and the wake byte.
    fcntl(channel.readFd, F_SETFL, fcntl(channel.readFd, F_GETFL) | O_NONBLOCK);
    channel.open = true;
    ++relay.count;
  }
  if (relay.count == 0) {
    CloseFd(&relay.wake[0]);
    CloseFd(&relay.wake[1]);
    return false;
  }
  // The progress display gets the saved descriptor, so its output does not pass through the relay.
  SetProgressTerminal(relay.channels[0].text.saved);
  relay.active = true;
  relay.thread = std::thread(RelayLoop, std::ref(relay));
  return true;
}

bool StopOutputRelay() {
  Relay& relay = TheRelay();
  if (!relay.active) return false;
  // Flushed while the streams still lead into the pipes, so buffered text is relayed too.
  std::fflush(stdout);
  std::fflush(stderr);
  // Putting the original descriptors back closes our write ends.
  for (int c = 0; c < relay.count; ++c) dup2(relay.channels[c].text.saved, relay.channels[c].text.stream);
  relay.stopping = true;
  const char stop = 'q';
  while (write(relay.wake[1], &stop, 1) < 0 && errno == EINTR) {
  }
  // The thread uses the descriptors closed below, so it must have ended first.
  relay.thread.join();
  SetProgressTerminal(-1);
  for (int c = 0; c < relay.count; ++c) {
    CloseFd(&relay.channels[c].readFd);
    CloseFd(&relay.channels[c].text.saved);
  }
  CloseFd(&relay.wake[0]);
  CloseFd(&relay.wake[1]);
  relay.count = 0;
  relay.active = false;
  return relay.sawMarker;
}

void SetOutputRelayIdleHook(void (*hook)()) { TheRelay().idleHook = hook; }

bool OutputRelayStopping() { return TheRelay().stopping; }

void DiscardStandardOutput() {
  std::fflush(stdout);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  dup2(null, STDOUT_FILENO);
  close(null);
}
