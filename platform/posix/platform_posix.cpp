// POSIX implementation of the platform layer: named semaphores stand in for
// named events, calloc for global memory, descriptors of unnamed files for
// the temporary file. The text conversion (platform/utf_convert.cpp) and the
// random generator (platform/runtime_rand.cpp) are common to every platform.
#include "platform/platform.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/posix/platform_posix_detail.h"

struct NamedEvent {
  sem_t* semaphore;
  bool mapped;  // mapped here from its file (munmap), else from sem_open (sem_close)
};

namespace {

// Longest event name handled; the Windows names are far shorter.
constexpr std::size_t kEventNameBytes = 256;

// The semaphore name of an event: the Windows name with a leading slash.
// False when it does not fit.
bool SemaphoreName(const char* name, char (&out)[kEventNameBytes + 2]) {
  const int length = std::snprintf(out, sizeof out, "/%s", name);
  return length > 1 && static_cast<std::size_t>(length) < sizeof out;
}

// Takes every pending post; this is the reset of the event.
void Drain(sem_t* semaphore) {
  for (;;) {
    if (sem_trywait(semaphore) == 0) continue;
    if (errno == EINTR) continue;
    break;  // EAGAIN: empty
  }
}

NamedEvent* Wrap(sem_t* semaphore, bool mapped) {
  NamedEvent* event = new (std::nothrow) NamedEvent;
  if (!event) {
    if (mapped) {
      munmap(semaphore, sizeof(sem_t));
    } else {
      sem_close(semaphore);
    }
    return nullptr;
  }
  event->semaphore = semaphore;
  event->mapped = mapped;
  return event;
}

void SetOutcome(int* outcome, int value) {
  if (outcome) *outcome = value;
}

}  // namespace

// ---- Named events -------------------------------------------------------

NamedEvent* OpenNamedEventOwnedBy(const char* name, long owner, int* outcome, long* foundOwner) {
  SetOutcome(outcome, kEventAbsent);
  char semName[kEventNameBytes + 2];
  if (!name || !SemaphoreName(name, semName)) return nullptr;
#if defined(__linux__)
  // A named semaphore is the file /dev/shm/sem.NAME holding the semaphore
  // itself. The file is opened once, its owner checked on that descriptor,
  // and the same file mapped: what was checked is what is used.
  char path[kEventNameBytes + 16];
  const int length = std::snprintf(path, sizeof path, "/dev/shm/sem.%s", semName + 1);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return nullptr;
  const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  if (fd < 0) {
    // An event that exists but cannot be opened (another user's, mode
    // 0600, or a link) is another user's.
    if (errno != ENOENT && lstat(path, &info) == 0) {
      SetOutcome(outcome, kEventForeign);
      if (foundOwner) *foundOwner = static_cast<long>(info.st_uid);
    }
    return nullptr;
  }
  if (fstat(fd, &info) != 0) {
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(info.st_mode) || static_cast<long>(info.st_uid) != owner) {
    close(fd);
    SetOutcome(outcome, kEventForeign);
    if (foundOwner) *foundOwner = static_cast<long>(info.st_uid);
    return nullptr;
  }
  if (info.st_size < static_cast<off_t>(sizeof(sem_t))) {
    close(fd);
    return nullptr;
  }
  void* mapping = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mapping == MAP_FAILED) return nullptr;
  NamedEvent* event = Wrap(static_cast<sem_t*>(mapping), true);
#else
  // Without a file behind the semaphore there is no owner to check.
  (void)owner;
  (void)foundOwner;
  sem_t* semaphore = sem_open(semName, 0);
  if (semaphore == SEM_FAILED) return nullptr;
  NamedEvent* event = Wrap(semaphore, false);
#endif
  if (event) SetOutcome(outcome, kEventOpened);
  return event;
}

NamedEvent* OpenNamedEvent(const char* name, int* outcome, long* owner) {
  return OpenNamedEventOwnedBy(name, static_cast<long>(geteuid()), outcome, owner);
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
  if (event->mapped) {
    munmap(event->semaphore, sizeof(sem_t));
  } else {
    sem_close(event->semaphore);
  }
  delete event;
}

NamedEvent* CreateNamedEvent(const char* name) {
  char semName[kEventNameBytes + 2];
  if (!name || !SemaphoreName(name, semName)) return nullptr;
  sem_t* semaphore = sem_open(semName, O_CREAT | O_EXCL, 0600, 0u);
  if (semaphore != SEM_FAILED) return Wrap(semaphore, false);
  // A name that already exists is used only when it is this user's own.
  if (errno != EEXIST) return nullptr;
  return OpenNamedEvent(name);
}

bool SignalNamedEvent(NamedEvent* event) {
  return event && sem_post(event->semaphore) == 0;
}

void DestroyNamedEvent(NamedEvent* event, const char* name) {
  CloseNamedEvent(event);
  if (name) UnlinkNamedEvent(name);
}

bool UnlinkNamedEvent(const char* name) {
  char semName[kEventNameBytes + 2];
  if (!name || !SemaphoreName(name, semName)) return false;
  return sem_unlink(semName) == 0;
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

void* GlobalResize(void* block, std::uint64_t oldBytes, std::uint64_t bytes) {
  if (!block || bytes > 0xFFFFFFFFull) return nullptr;
  const std::size_t size = bytes == 0 ? 1 : static_cast<std::size_t>(bytes);
  void* resized = std::realloc(block, size);
  if (!resized) return nullptr;
  if (bytes > oldBytes) {
    std::memset(static_cast<unsigned char*>(resized) + oldBytes, 0,
                static_cast<std::size_t>(bytes - oldBytes));
  }
  return resized;
}

// ---- Files --------------------------------------------------------------

std::FILE* OpenFile(const std::string& path, const char* mode) {
  if (path.empty() || !mode) return nullptr;
  return std::fopen(path.c_str(), mode);
}

namespace {

// The stream over a new file's descriptor; on failure the descriptor is
// closed and the reason returned. Nothing here allocates but fdopen, so no
// exception can leave a descriptor open.
const char* AttachStream(int fd, TemporaryFile* file) {
  file->stream = fdopen(fd, "w+b");
  if (file->stream) return nullptr;
  const int error = errno;
  close(fd);
  return std::strerror(error);
}

const char* CreateNamed(int folderDescriptor, TemporaryFile* file) {
  // Names are tried until one is free, as mkstemp does.
  // Shared by calls on several threads.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long stamp = (static_cast<unsigned long>(now.tv_nsec) ^
                                 (static_cast<unsigned long>(getpid()) << 12) ^
                                 (++counter * 2654435761ul)) & 0xFFFFFFul;
    char name[32];
    std::snprintf(name, sizeof name, "tmpis%06lx", stamp);
    const int fd = openat(folderDescriptor, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::strerror(errno);
    }
    // The name goes at once; from here on only the descriptor leads to the
    // file. If someone moved the file away before, the name no longer led
    // to it, and the file still has a name of theirs: it is not used.
    unlinkat(folderDescriptor, name, 0);
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_nlink != 0) {
      close(fd);
      return "the new file was moved or linked by another process";
    }
    return AttachStream(fd, file);
  }
  return "no free file name";
}

// The file in the folder, unnamed where the file system allows it.
const char* CreateIn(const char* folder, TemporaryFile* file) {
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::strerror(errno);
  const char* failure = nullptr;
  bool tried = false;
#ifdef O_TMPFILE
  // An unnamed file in the folder: nothing to see, swap or leave behind.
  const int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) {
    failure = AttachStream(fd, file);
    tried = true;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    failure = std::strerror(errno);
    tried = true;
  }
#endif
  // File systems without unnamed files get a named one, unlinked at once.
  if (!tried) failure = CreateNamed(dir, file);
  close(dir);
  return failure;
}

}  // namespace

bool CreateNamedTemporaryFile(int folderDescriptor, TemporaryFile* file, std::string* reason) {
  const char* failure = CreateNamed(folderDescriptor, file);
  if (failure) *reason = failure;
  return !failure;
}

bool CreateTemporaryFile(TemporaryFile* file, std::string* folder, std::string* reason) {
  if (!file || !folder || !reason) return false;
  file->stream = nullptr;
  const char* env = std::getenv("TMPDIR");
  *folder = (env && *env) ? env : "/tmp";
  while (folder->size() > 1 && folder->back() == '/') folder->pop_back();
  // Only after every descriptor is closed or handed to the stream does
  // anything allocate again.
  const char* failure = CreateIn(folder->c_str(), file);
  if (failure) *reason = failure;
  return !failure;
}

void CloseTemporaryFile(TemporaryFile* file) {
  if (!file || !file->stream) return;
  std::fclose(file->stream);
  file->stream = nullptr;
}

bool ReadFileAt(std::FILE* stream, std::uint64_t offset, void* bytes, std::size_t count) {
  const int descriptor = fileno(stream);
  if (descriptor < 0) return false;
  unsigned char* at = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    const ssize_t n = pread(descriptor, at, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string EnvironmentValue(const char* name) {
  const char* value = name ? std::getenv(name) : nullptr;
  return value ? value : "";
}

int ProcessId() { return static_cast<int>(getpid()); }

std::string SystemMessage(unsigned long code) { return std::strerror(static_cast<int>(code)); }

void ReleaseFreeHeapMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
