#include "platform/worker_pool.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// One ParallelFor in progress. Lives on the stack of the thread that runs
// it, which leaves only when no other thread can reach it any more: it is
// out of the pool's list and every block that began has ended.
struct LoopRun {
  RowLoop loop;
  std::int64_t count = 0;
  std::int64_t blocks = 0;
  std::int64_t nextBlock = 0;  // the first block not yet begun
  std::int64_t begun = 0;
  std::int64_t ended = 0;
  std::exception_ptr error;    // of the first block that threw
  LoopRun* next = nullptr;     // in the pool's list of loops with blocks left
};

// Blocks per thread: a few, so that blocks of uneven cost even out.
constexpr std::int64_t kBlocksPerThread = 4;

thread_local WorkerPool* tPool = nullptr;
thread_local bool tWorker = false;
thread_local bool tInBlock = false;

}  // namespace

struct WorkerPool {
  std::mutex mutex;
  std::condition_variable wake;      // workers: work arrived, or stop
  std::condition_variable finished;  // waiters: a block or a task ended
  LoopRun* loops = nullptr;          // loops with blocks not yet begun, oldest first
  PoolTask* head = nullptr;          // queued tasks, oldest first
  PoolTask* tail = nullptr;
  bool stopping = false;
  int threadCount = 1;
  std::vector<std::thread> threads;
};

namespace {

using Lock = std::unique_lock<std::mutex>;

void Unlink(WorkerPool* pool, LoopRun* run) {
  for (LoopRun** at = &pool->loops; *at != nullptr; at = &(*at)->next) {
    if (*at == run) {
      *at = run->next;
      run->next = nullptr;
      return;
    }
  }
}

// Begins the next block of run (the lock held on entry and on return),
// runs it unlocked and books its end.
void RunNextBlock(WorkerPool* pool, LoopRun* run, Lock& lock) {
  const std::int64_t b = run->nextBlock++;
  ++run->begun;
  if (run->nextBlock == run->blocks) Unlink(pool, run);
  lock.unlock();
  const std::int64_t begin = run->count * b / run->blocks;
  const std::int64_t end = run->count * (b + 1) / run->blocks;
  std::exception_ptr error;
  const bool wasInBlock = tInBlock;
  tInBlock = true;
  try {
    run->loop.body(run->loop.context, begin, end);
  } catch (...) {
    error = std::current_exception();
  }
  tInBlock = wasInBlock;
  lock.lock();
  if (error) {
    if (!run->error) run->error = error;
    // The blocks not yet begun are not begun at all.
    if (run->nextBlock < run->blocks) {
      run->nextBlock = run->blocks;
      Unlink(pool, run);
    }
  }
  ++run->ended;
  if (run->ended == run->begun && run->nextBlock == run->blocks) pool->finished.notify_all();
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

// Runs a task taken out of the queue (lock held on entry and return).
void RunTaskLocked(WorkerPool* pool, PoolTask* task, Lock& lock) {
  task->state = kTaskRunning;
  lock.unlock();
  RunTaskBody(task);
  lock.lock();
  task->state = kTaskDone;
  pool->finished.notify_all();
}

void WorkerMain(WorkerPool* pool) {
  tPool = pool;
  tWorker = true;
  Lock lock(pool->mutex);
  for (;;) {
    if (pool->loops != nullptr) {
      RunNextBlock(pool, pool->loops, lock);
      continue;
    }
    if (PoolTask* task = pool->head) {
      Unqueue(pool, task);
      RunTaskLocked(pool, task, lock);
      continue;
    }
    if (pool->stopping) return;
    pool->wake.wait(lock);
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
  for (int i = 1; i < threads; ++i) {
    try {
      pool->threads.emplace_back(WorkerMain, pool);
    } catch (...) {
      break;  // the system will not start more threads (or has no memory for them)
    }
  }
  pool->threadCount = 1 + static_cast<int>(pool->threads.size());
  if (pool->threads.empty()) {
    delete pool;
    return nullptr;
  }
  return pool;
}

void StopWorkerPool(WorkerPool* pool) {
  if (pool == nullptr) return;
  {
    Lock lock(pool->mutex);
    pool->stopping = true;
    while (PoolTask* task = pool->head) {
      Unqueue(pool, task);
      task->state = kTaskDropped;
    }
    pool->wake.notify_all();
  }
  for (std::thread& thread : pool->threads) thread.join();
  delete pool;
}

int WorkerPoolThreads(const WorkerPool* pool) { return pool ? pool->threadCount : 1; }

ScopedWorkerPool::ScopedWorkerPool(int threads) : pool(StartWorkerPool(threads)), previous(tPool) {
  tPool = pool;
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
  if (pool != nullptr) {
    const std::int64_t most = kBlocksPerThread * pool->threadCount;
    if (blocks > most) blocks = most;
  }
  if (pool == nullptr || tInBlock || blocks < 2) {
    loop.body(loop.context, 0, count);
    return;
  }
  LoopRun run;
  run.loop = loop;
  run.count = count;
  run.blocks = blocks;
  Lock lock(pool->mutex);
  LoopRun** last = &pool->loops;
  while (*last != nullptr) last = &(*last)->next;
  *last = &run;
  pool->wake.notify_all();
  while (run.nextBlock < run.blocks) RunNextBlock(pool, &run, lock);
  while (run.ended != run.begun) pool->finished.wait(lock);
  lock.unlock();
  if (run.error) std::rethrow_exception(run.error);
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
  if (task->state != kTaskIdle || pool->stopping) return;
  task->state = kTaskQueued;
  task->next = nullptr;
  if (pool->tail) {
    pool->tail->next = task;
  } else {
    pool->head = task;
  }
  pool->tail = task;
  pool->wake.notify_one();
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
