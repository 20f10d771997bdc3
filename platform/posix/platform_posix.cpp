// POSIX implementation of the platform layer: named semaphores stand in for
// named events, calloc for global memory, mkstemp for temporary files. The
// text conversion is in utf_convert.cpp beside this file; the random
// generator, common to every platform, in platform/runtime_rand.cpp.
#include "platform/platform.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

struct NamedEvent {
  sem_t* semaphore;
};

namespace {

// The semaphore name of an event: the Windows name with a leading slash.
std::string SemaphoreName(const char* name) { return std::string("/") + (name ? name : ""); }

// Takes every pending post; this is the reset of the event.
void Drain(sem_t* semaphore) {
  for (;;) {
    if (sem_trywait(semaphore) == 0) continue;
    if (errno == EINTR) continue;
    break;  // EAGAIN: empty
  }
}

NamedEvent* Wrap(sem_t* semaphore) {
  if (semaphore == SEM_FAILED) return nullptr;
  NamedEvent* event = new (std::nothrow) NamedEvent;
  if (!event) {
    sem_close(semaphore);
    return nullptr;
  }
  event->semaphore = semaphore;
  return event;
}

}  // namespace

// ---- Named events -------------------------------------------------------

NamedEvent* OpenNamedEvent(const char* name) {
  if (!name) return nullptr;
  const std::string semName = SemaphoreName(name);
  return Wrap(sem_open(semName.c_str(), 0));
}

int WaitNamedEvent(NamedEvent* event, unsigned timeoutMs) {
  if (!event) return kEventWaitFailed;
  timespec deadline{};
  if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) return kEventWaitFailed;
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000u);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000u) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_timedwait(event->semaphore, &deadline) == 0) {
      Drain(event->semaphore);
      return kEventSignaled;
    }
    if (errno == EINTR) continue;
    if (errno == ETIMEDOUT) return kEventTimeout;
    return kEventWaitFailed;
  }
}

void ResetNamedEvent(NamedEvent* event) {
  if (event) Drain(event->semaphore);
}

void CloseNamedEvent(NamedEvent* event) {
  if (!event) return;
  sem_close(event->semaphore);
  delete event;
}

NamedEvent* CreateNamedEvent(const char* name) {
  if (!name) return nullptr;
  const std::string semName = SemaphoreName(name);
  return Wrap(sem_open(semName.c_str(), O_CREAT, 0600, 0u));
}

bool SignalNamedEvent(NamedEvent* event) {
  return event && sem_post(event->semaphore) == 0;
}

void DestroyNamedEvent(NamedEvent* event, const char* name) {
  CloseNamedEvent(event);
  if (name) UnlinkNamedEvent(name);
}

bool UnlinkNamedEvent(const char* name) {
  if (!name) return false;
  const std::string semName = SemaphoreName(name);
  return sem_unlink(semName.c_str()) == 0;
}

// ---- Global memory ------------------------------------------------------

void* GlobalAllocZeroed(std::uint64_t bytes) {
  if (bytes > 0xFFFFFFFFull) return nullptr;
  // A zero-byte request still gives a distinct block, as the fixed global
  // allocator does.
  const std::size_t size = bytes == 0 ? 1 : static_cast<std::size_t>(bytes);
  return std::calloc(size, 1);
}

void GlobalRelease(void* block) { std::free(block); }

// ---- Files --------------------------------------------------------------

bool CreateTemporaryFile(std::u16string* path) {
  if (!path) return false;
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env && *env) ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string name = dir + "/tmpisXXXXXX";
  // mkstemp creates the file exclusively with owner-only permissions.
  const int fd = mkstemp(&name[0]);
  if (fd < 0) return false;
  fchmod(fd, S_IRUSR | S_IWUSR);
  close(fd);
  *path = Utf8ToWide(name);
  return true;
}

bool RemoveFile(const std::u16string& path) {
  const std::string name = WideToUtf8(path);
  return !name.empty() && unlink(name.c_str()) == 0;
}

std::FILE* OpenFile(const std::u16string& path, const char* mode) {
  const std::string name = WideToUtf8(path);
  if (name.empty() || !mode) return nullptr;
  return std::fopen(name.c_str(), mode);
}

int ProcessId() { return static_cast<int>(getpid()); }
