#include "platform/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

// How loops reach the workers without a lock: every thread of a pool owns
// one loop slot (a thread runs at most one loop at a time; loops inside its
// blocks run whole). A slot's generation is odd while its loop is open.
// A worker that wants to help registers as a visitor, then reads the
// generation again: only when it is unchanged does it claim blocks, and the
// owner closes the loop (generation even again) and waits until no visitor
// is left before the slot is used again. Tasks and sleeping go through the
// pool's mutex.

namespace {

struct LoopSlot {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::int64_t> nextBlock{0};  // claimed by fetch_add; >= blocks: none left
  std::atomic<int> visitors{0};
  std::atomic<bool> failed{false};         // a block threw: the rest are skipped
  std::atomic<bool> ownerSleeps{false};
  // Set by the owner before the loop opens; blocks is read by visitors
  // before they know the loop is theirs.
  RowLoop loop{};
  std::int64_t count = 0;
  std::atomic<std::int64_t> blocks{0};
  std::exception_ptr error;  // of the first block that threw, under the pool's mutex
};

// Blocks per thread: a few, so that blocks of uneven cost even out.
constexpr std::int64_t kBlocksPerThread = 4;

// Workers that take tasks; the others only help with loops. Tasks take the
// large blocks (a picture being read), and an allocator with a heap per
// thread (glibc's) keeps what a thread freed for that thread: the fewer
// threads that hold such blocks, the less memory the job keeps.
constexpr int kTaskWorkers = 2;

// How long a thread that ran out of work keeps looking before it sleeps:
// the loops of one kernel follow each other within microseconds, and a
// sleeping thread takes far longer to wake.
constexpr std::chrono::microseconds kSpinTime{50};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until done() or kSpinTime passed; true when done() held. Yields now
// and then, so that a busy machine runs the threads that have work.
template <class Done>
bool SpinUntil(Done done) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1;; ++i) {
    if (done()) return true;
    CpuRelax();
    if (i % 64 == 0) {
      if (std::chrono::steady_clock::now() - start > kSpinTime) return done();
      if (i % 512 == 0) std::this_thread::yield();
    }
  }
}

IS_THREAD_LOCAL WorkerPool* tPool = nullptr;
IS_THREAD_LOCAL int tSlot = 0;  // the calling thread owns slot 0, worker k slot k
IS_THREAD_LOCAL bool tWorker = false;
IS_THREAD_LOCAL bool tInBlock = false;

}  // namespace

struct WorkerPool {
  std::mutex mutex;
  std::condition_variable wake;      // workers: work arrived, or stop
  std::condition_variable finished;  // a loop's visitors left, or a task ended
  PoolTask* head = nullptr;          // queued tasks, oldest first
  PoolTask* tail = nullptr;
  std::atomic<bool> stopping{false};
  // Bumped whenever a task is queued or a loop opens, for spinning workers.
  std::atomic<unsigned> epoch{0};
  std::atomic<int> sleepers{0};  // workers waiting on wake
  std::atomic<int> queuedTasks{0};
  std::atomic<const PoolStall*> stall{nullptr};  // tests only
  int slotCount = 0;    // slots the workers look at, fixed before they start
  int threadCount = 1;  // the threads that did start, the calling thread included
  LoopSlot slots[kMaxJobThreads];
  std::vector<std::thread> threads;
};

namespace {

using Lock = std::unique_lock<std::mutex>;

// Calls the pool's stall, if a test set one.
inline void Stall(WorkerPool* pool, PoolStallPoint point, std::int64_t block, std::int64_t blocks) {
  if (const PoolStall* stall = pool->stall.load(std::memory_order_acquire))
    stall->wait(stall->context, point, block, blocks);
}

// Claims and runs blocks of slot until none is left; returns the exception
// of a block that threw, if any.
std::exception_ptr RunBlocks(WorkerPool* pool, LoopSlot* slot) {
  std::exception_ptr error;
  const bool wasInBlock = tInBlock;
  tInBlock = true;
  for (;;) {
    const std::int64_t b = slot->nextBlock.fetch_add(1);
    if (b >= slot->blocks) break;
    Stall(pool, PoolStallPoint::BlockClaimed, b, slot->blocks);
    if (slot->failed.load(std::memory_order_relaxed)) continue;
    const std::int64_t begin = slot->count * b / slot->blocks;
    const std::int64_t end = slot->count * (b + 1) / slot->blocks;
    try {
      slot->loop.body(slot->loop.context, begin, end);
    } catch (...) {
      error = std::current_exception();
      slot->failed.store(true, std::memory_order_relaxed);
      break;
    }
  }
  tInBlock = wasInBlock;
  return error;
}

void KeepError(WorkerPool* pool, LoopSlot* slot, std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(pool->mutex);
  if (!slot->error) slot->error = error;
}

// Helps with one open loop; false when no loop had blocks left.
bool HelpWithLoop(WorkerPool* pool) {
  for (int k = 0; k < pool->slotCount; ++k) {
    LoopSlot* slot = &pool->slots[k];
    const std::uint64_t g = slot->generation.load();
    if ((g & 1) == 0 || slot->nextBlock.load(std::memory_order_relaxed) >= slot->blocks) continue;
    slot->visitors.fetch_add(1);
    if (slot->generation.load() == g) {
      std::exception_ptr error = RunBlocks(pool, slot);
      if (error) KeepError(pool, slot, error);
    }
    if (slot->visitors.fetch_sub(1) == 1 && slot->ownerSleeps.load()) {
      std::lock_guard<std::mutex> lock(pool->mutex);
      pool->finished.notify_all();
    }
    return true;
  }
  return false;
}

bool AnyOpenLoop(WorkerPool* pool) {
  for (int k = 0; k < pool->slotCount; ++k) {
    const LoopSlot& slot = pool->slots[k];
    if ((slot.generation.load() & 1) != 0 && slot.nextBlock.load(std::memory_order_relaxed) < slot.blocks)
      return true;
  }
  return false;
}

void Unqueue(WorkerPool* pool, PoolTask* task) {
  PoolTask* previous = nullptr;
  for (PoolTask* t = pool->head; t != nullptr; previous = t, t = t->next) {
    if (t != task) continue;
    if (previous) {
      previous->next = t->next;
    } else {
      pool->head = t->next;
    }
    if (pool->tail == t) pool->tail = previous;
    t->next = nullptr;
    pool->queuedTasks.fetch_sub(1);
    return;
  }
}

void RunTaskBody(PoolTask* task) {
  try {
    task->run(task->context);
  } catch (...) {
    task->error = std::current_exception();
  }
}

// Runs a task taken out of the queue (lock held on entry and on return).
void RunTaskLocked(WorkerPool* pool, PoolTask* task, Lock& lock) {
  task->state = kTaskRunning;
  lock.unlock();
  if (tWorker) Stall(pool, PoolStallPoint::TaskTaken, 0, 0);
  RunTaskBody(task);
  lock.lock();
  task->state = kTaskDone;
  pool->finished.notify_all();
}

// Wakes sleeping workers after work was published (the epoch bumped).
void WakeSleepers(WorkerPool* pool, bool all) {
  if (pool->sleepers.load() == 0) return;
  std::lock_guard<std::mutex> lock(pool->mutex);
  if (all) {
    pool->wake.notify_all();
  } else {
    pool->wake.notify_one();
  }
}

void WorkerMain(WorkerPool* pool, int slot) {
  tPool = pool;
  tSlot = slot;
  tWorker = true;
  for (;;) {
    if (HelpWithLoop(pool)) continue;
    if ((slot <= kTaskWorkers && pool->queuedTasks.load() != 0) || pool->stopping.load()) {
      Lock lock(pool->mutex);
      if (PoolTask* task = pool->head) {
        Unqueue(pool, task);
        RunTaskLocked(pool, task, lock);
        continue;
      }
      if (pool->stopping.load()) return;
    }
    const unsigned seen = pool->epoch.load();
    if (SpinUntil([pool, seen] { return pool->epoch.load(std::memory_order_relaxed) != seen; }))
      continue;
    Lock lock(pool->mutex);
    pool->sleepers.fetch_add(1);
    // Looked at again after counting as a sleeper: whoever publishes later
    // sees the count and wakes this thread.
    while (!AnyOpenLoop(pool) && (slot > kTaskWorkers || pool->head == nullptr) &&
           !pool->stopping.load())
      pool->wake.wait(lock);
    pool->sleepers.fetch_sub(1);
  }
}

}  // namespace

int JobThreadCount() {
  if (const char* text = std::getenv(kThreadCountVariable)) {
    long long value = 0;
    bool digits = *text != '\0';
    for (const char* p = text; *p; ++p) {
      if (*p < '0' || *p > '9') {
        digits = false;
        break;
      }
      if (value < kMaxJobThreads) value = value * 10 + (*p - '0');
    }
    if (digits && value >= 1) return value < kMaxJobThreads ? static_cast<int>(value) : kMaxJobThreads;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware < 1) return 1;
  return hardware < static_cast<unsigned>(kMaxJobThreads) ? static_cast<int>(hardware) : kMaxJobThreads;
}

WorkerPool* StartWorkerPool(int threads) {
  if (threads > kMaxJobThreads) threads = kMaxJobThreads;
  if (threads <= 1) return nullptr;
  // Without memory for the pool the job runs on its own thread.
  WorkerPool* pool = new (std::nothrow) WorkerPool;
  if (pool == nullptr) return nullptr;
  try {
    pool->threads.reserve(static_cast<std::size_t>(threads - 1));
  } catch (...) {
    delete pool;
    return nullptr;
  }
  pool->slotCount = threads;
  for (int i = 1; i < threads; ++i) {
    try {
      pool->threads.emplace_back(WorkerMain, pool, i);
    } catch (...) {
      break;  // the system will not start more threads (or has no memory for them)
    }
  }
  if (pool->threads.empty()) {
    delete pool;
    return nullptr;
  }
  // Read by the workers only in loops and tasks, which come later.
  pool->threadCount = 1 + static_cast<int>(pool->threads.size());
  return pool;
}

void StopWorkerPool(WorkerPool* pool) {
  if (pool == nullptr) return;
  {
    Lock lock(pool->mutex);
    pool->stopping.store(true);
    while (PoolTask* task = pool->head) {
      Unqueue(pool, task);
      task->state = kTaskDropped;
    }
    pool->epoch.fetch_add(1);
    pool->wake.notify_all();
  }
  for (std::thread& thread : pool->threads) thread.join();
  delete pool;
}

int WorkerPoolThreads(const WorkerPool* pool) { return pool ? pool->threadCount : 1; }

ScopedWorkerPool::ScopedWorkerPool(int threads) : pool(StartWorkerPool(threads)), previous(tPool) {
  tPool = pool;
  tSlot = 0;
}

ScopedWorkerPool::~ScopedWorkerPool() {
  tPool = previous;
  StopWorkerPool(pool);
}

WorkerPool* CurrentWorkerPool() { return tPool; }

bool OnWorkerThread() { return tWorker; }

void RunRowLoop(std::int64_t count, std::int64_t minBlock, const RowLoop& loop) {
  if (count <= 0) return;
  if (minBlock < 1) minBlock = 1;
  WorkerPool* pool = tPool;
  std::int64_t blocks = count / minBlock;
  if (pool != nullptr) blocks = std::min(blocks, kBlocksPerThread * pool->threadCount);
  if (pool == nullptr || tInBlock || blocks < 2) {
    loop.body(loop.context, 0, count);
    return;
  }
  LoopSlot* slot = &pool->slots[tSlot];
  slot->loop = loop;
  slot->count = count;
  slot->blocks = blocks;
  slot->nextBlock.store(0);
  slot->failed.store(false);
  slot->ownerSleeps.store(false);
  slot->error = nullptr;
  const std::uint64_t open = slot->generation.load() + 1;
  slot->generation.store(open);
  pool->epoch.fetch_add(1);
  WakeSleepers(pool, true);
  std::exception_ptr error = RunBlocks(pool, slot);
  // Closed: no visitor that comes now claims a block. Those inside finish
  // the blocks they claimed.
  slot->generation.store(open + 1);
  if (slot->visitors.load() != 0 &&
      !SpinUntil([slot] { return slot->visitors.load() == 0; })) {
    Lock lock(pool->mutex);
    slot->ownerSleeps.store(true);
    while (slot->visitors.load() != 0) pool->finished.wait(lock);
  }
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (!error) error = slot->error;
    slot->error = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

void TouchPagesInParallel(void* block, std::size_t bytes) {
  // Stretches of 2 MiB: one page table's worth on common systems.
  constexpr std::size_t kPage = 4096, kStretch = std::size_t{1} << 21;
  if (tPool == nullptr || bytes < 2 * kStretch) return;
  char* base = static_cast<char*>(block);
  const std::int64_t stretches = static_cast<std::int64_t>((bytes + kStretch - 1) / kStretch);
  ParallelFor(stretches, 1, [base, bytes](std::int64_t first, std::int64_t end) {
    const std::size_t from = static_cast<std::size_t>(first) * kStretch;
    const std::size_t to = std::min(bytes, static_cast<std::size_t>(end) * kStretch);
    for (std::size_t at = from; at < to; at += kPage) base[at] = 0;
  });
}

void PrepareTask(PoolTask* task, void (*run)(void* context), void* context) {
  task->run = run;
  task->context = context;
  task->error = nullptr;
  task->state = kTaskIdle;
  task->pool = tPool;
  task->next = nullptr;
}

void SubmitTask(PoolTask* task) {
  WorkerPool* pool = task->pool;
  if (pool == nullptr) return;  // runs when it is waited for
  Lock lock(pool->mutex);
  if (task->state != kTaskIdle || pool->stopping.load()) return;
  task->state = kTaskQueued;
  task->next = nullptr;
  if (pool->tail) {
    pool->tail->next = task;
  } else {
    pool->head = task;
  }
  pool->tail = task;
  pool->queuedTasks.fetch_add(1);
  pool->epoch.fetch_add(1);
  // Only some workers take tasks, so every sleeper is woken to look.
  if (pool->sleepers.load() != 0) pool->wake.notify_all();
}

void WaitTask(PoolTask* task) {
  WorkerPool* pool = task->pool;
  if (pool == nullptr) {
    if (task->state == kTaskIdle) {
      task->state = kTaskRunning;
      RunTaskBody(task);
      task->state = kTaskDone;
    }
    return;
  }
  Lock lock(pool->mutex);
  if (task->state == kTaskQueued) Unqueue(pool, task);
  if (task->state == kTaskQueued || task->state == kTaskIdle) {
    RunTaskLocked(pool, task, lock);
    return;
  }
  while (task->state == kTaskRunning) pool->finished.wait(lock);
}

void DropTask(PoolTask* task) {
  WorkerPool* pool = task->pool;
  if (pool == nullptr) {
    if (task->state == kTaskIdle) task->state = kTaskDropped;
    return;
  }
  Lock lock(pool->mutex);
  if (task->state == kTaskQueued) Unqueue(pool, task);
  if (task->state == kTaskQueued || task->state == kTaskIdle) {
    task->state = kTaskDropped;
    return;
  }
  while (task->state == kTaskRunning) pool->finished.wait(lock);
}

void SetWorkerPoolStall(WorkerPool* pool, const PoolStall* stall) {
  if (pool != nullptr) pool->stall.store(stall, std::memory_order_release);
}
