// Worker threads of one stitching job: loops over rows split into blocks,
// and tasks handed out ahead of time. Threads change how fast a job runs,
// never what it computes, prints or reports.
//
// Who owns what, which thread does what:
// - The thread that runs the job (the host's thread that called the plug-in,
//   "the calling thread") starts the pool when the job begins and stops it
//   before the job returns: StopWorkerPool joins every worker, so no thread
//   outlives the call. With one thread there is no pool and no thread at
//   all: every loop runs whole and every task runs on the thread that waits
//   for it, in program order, which is the single-threaded program.
// - Workers compute only. The calling thread does every Lua call, every
//   progress report and cancellation poll, and writes every line of the
//   standard streams; what a task would print is captured
//   (platform/captured_output.h) and written by the calling thread where
//   the single-threaded program would have written it.
// - A thread finds its pool through ScopedWorkerPool (the calling thread,
//   for the duration of the job) or because it is one of the pool's workers.
//   Code that finds no pool runs everything on its own thread, so tests and
//   tools that call the library outside a job stay single-threaded.
// - ParallelFor: the caller's own thread works on the blocks too and returns
//   once all of them are done. Each block must write only what belongs to
//   its own range, so the result never depends on how blocks are spread.
//   A block that throws (std::bad_alloc) stops the blocks not yet begun,
//   and the exception is rethrown on the thread that called ParallelFor
//   after every block that had begun has ended. Inside a block, ParallelFor
//   runs its loop whole on that thread.
// - PoolTask: a record owned by the code that submits it, which keeps it
//   alive until WaitTask or DropTask returned. The task's function runs at
//   most once, on a worker or on the thread that waits for it; whatever it
//   throws is kept in the record for the waiter. Only the first two workers
//   take tasks (tasks hold large blocks, and an allocator with a heap per
//   thread keeps freed memory for the thread that freed it); every worker
//   helps with loops. Tasks must not wait for tasks submitted after them,
//   and loop blocks must not wait for tasks.
// - The pool allocates only when it starts (its threads); submitting,
//   waiting and loops take no memory, so they cannot fail on an exhausted
//   heap. A worker that the system refuses to start is simply not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <type_traits>

struct WorkerPool;  // opaque

// Thread-local state of the pool and of the captured output. On ELF systems
// in the initial-exec model: a loaded library's thread-local block is
// otherwise allocated on a thread's first use, and a worker started on an
// exhausted heap would end the process there.
#if defined(__ELF__)
#define IS_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))
#else
#define IS_THREAD_LOCAL thread_local
#endif

// Most threads a job uses, the calling thread included.
constexpr int kMaxJobThreads = 64;
// The environment variable that sets the number of threads of a job.
constexpr char kThreadCountVariable[] = "IMAGESTITCHING_THREADS";

// Threads for a job: IMAGESTITCHING_THREADS when it holds a decimal number
// from 1 up, else the machine's hardware threads; at most kMaxJobThreads.
// Read at every call.
int JobThreadCount();

// A pool of threads - 1 workers beside the calling thread; nullptr for one
// thread (or fewer), and also when not even the pool record can be had.
// Workers the system will not start are left out. Never throws.
WorkerPool* StartWorkerPool(int threads);
// Drops the tasks still queued, wakes the workers and joins them; then
// frees the pool. Nothing for nullptr.
void StopWorkerPool(WorkerPool* pool);
// Threads of the pool including the calling thread (1 for nullptr).
int WorkerPoolThreads(const WorkerPool* pool);

// Owner of a pool for the calling thread: starts it, makes it this thread's
// pool for the scope, stops it at the end.
struct ScopedWorkerPool {
  explicit ScopedWorkerPool(int threads);
  ~ScopedWorkerPool();
  ScopedWorkerPool(const ScopedWorkerPool&) = delete;
  ScopedWorkerPool& operator=(const ScopedWorkerPool&) = delete;
  WorkerPool* pool;
  WorkerPool* previous;
};

// The pool of the current thread, or nullptr.
WorkerPool* CurrentWorkerPool();
// True on one of a pool's worker threads.
bool OnWorkerThread();

// ---- Loops ----------------------------------------------------------------

// body(context, begin, end) for consecutive ranges that cover [0, count).
struct RowLoop {
  void (*body)(void* context, std::int64_t begin, std::int64_t end);
  void* context;
};
// Runs loop over [0, count) in blocks of at least minBlock rows on the
// current thread's pool; the whole range on this thread without one.
void RunRowLoop(std::int64_t count, std::int64_t minBlock, const RowLoop& loop);

// Work (pixels, multiply-adds or the like) a block of a loop should hold,
// enough to outweigh handing it to another thread.
constexpr std::int64_t kBlockWork = 1 << 14;
// Rows of rowWork each that make a block of blockWork: at least one.
inline std::int64_t BlockRows(std::int64_t rowWork, std::int64_t blockWork = kBlockWork) {
  return rowWork >= blockWork ? 1 : blockWork / (rowWork > 0 ? rowWork : 1);
}

// The same with any callable body(begin, end).
template <class Body>
void ParallelFor(std::int64_t count, std::int64_t minBlock, Body&& body) {
  if (count <= 0) return;
  struct Call {
    static void Run(void* context, std::int64_t begin, std::int64_t end) {
      (*static_cast<typename std::remove_reference<Body>::type*>(context))(begin, end);
    }
  };
  RunRowLoop(count, minBlock, RowLoop{&Call::Run, &body});
}

// Writes a zero into every memory page of a fresh block, in parallel and a
// contiguous stretch per thread. The system maps a page at its first write;
// done here, before a loop whose threads each write all over the block
// (a transposed pass), those first writes neither collide nor repeat the
// mapping work on every thread. Only for blocks whose contents are
// overwritten before they are read.
void TouchPagesInParallel(void* block, std::size_t bytes);

// ---- Tasks ----------------------------------------------------------------

enum PoolTaskState { kTaskIdle = 0, kTaskQueued, kTaskRunning, kTaskDone, kTaskDropped };

struct PoolTask {
  void (*run)(void* context) = nullptr;
  void* context = nullptr;
  // What run threw, for the waiter; empty when it returned.
  std::exception_ptr error;
  // Kept by the pool: its state, the pool it was queued on, its place in
  // the queue.
  int state = kTaskIdle;
  WorkerPool* pool = nullptr;
  PoolTask* next = nullptr;
};

// Sets up a task record to run run(context) on the current thread's pool
// (or, without one, on the thread that waits for it).
void PrepareTask(PoolTask* task, void (*run)(void* context), void* context);
// Queues a prepared task on its pool; without a pool it stays idle until
// it is waited for. A task submitted twice, or after it ran or was dropped,
// is left as it is.
void SubmitTask(PoolTask* task);
// Returns once the task has run: runs it on this thread unless a worker
// has begun it, then waits for that worker. A dropped task stays dropped.
void WaitTask(PoolTask* task);
// The task will not run: taken out of the queue if it waits there; when a
// worker runs it, waits until it ends. Afterwards the record may go.
void DropTask(PoolTask* task);

// ---- Testing ----------------------------------------------------------------

// A stall, for tests only: the pool calls it at the points below, so that a
// test can hold a thread there (and make a rare order happen every time) or
// let it wait a little at random (and shake races out).
enum class PoolStallPoint {
  BlockClaimed,  // a thread claimed block `block` of `blocks`; it has not yet
                 // looked whether the loop failed, nor begun the block
  TaskTaken,     // a worker took a task off the queue and is about to run it
};
struct PoolStall {
  void (*wait)(void* context, PoolStallPoint point, std::int64_t block, std::int64_t blocks);
  void* context;
};
// Sets the stall of a pool (null: none, as every pool starts). Set it while
// no loop and no task of the pool runs; the record stays the caller's and
// must outlive its use. Nothing for a null pool.
void SetWorkerPoolStall(WorkerPool* pool, const PoolStall* stall);
