// The worker pool: loops cover their range once whatever the thread count,
// failures come back to the caller, tasks run exactly once (on a worker or
// on their waiter), and one thread means no thread at all.
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_paths.h"

namespace {

// The parameter is the number of threads, so each TEST_P body runs once for each count listed in
// the instantiation below.
class WorkerPoolTest : public testing::TestWithParam<int> {};

TEST_P(WorkerPoolTest, LoopsCoverEveryRowOnceAlsoNested) {
  ScopedWorkerPool scope(GetParam());
  EXPECT_EQ(WorkerPoolThreads(scope.pool), GetParam());
  for (const std::int64_t count : {0, 1, 2, 7, 100, 12345}) {
    // The extra slot past the end must stay 0, which catches a block that runs one row too far. It
    // also keeps the vector non-empty for a count of 0.
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count) + 1);
    std::atomic<int> nested{0};
    ParallelFor(count, 3, [&](std::int64_t begin, std::int64_t end) {
      ASSERT_LE(0, begin);
      // Blocks are never empty, so for a count of 0 the body must not run at all.
      ASSERT_LT(begin, end);
      ASSERT_LE(end, count);
      for (std::int64_t i = begin; i < end; ++i) ++hits[static_cast<std::size_t>(i)];
      // A loop inside a block runs whole on the block's thread (a loop too
      // short to split runs unsplit, and then its body is no block).
      const std::thread::id self = std::this_thread::get_id();
      const bool split = end - begin < count;
      ParallelFor(10, 1, [&](std::int64_t b, std::int64_t e) {
        if (split) {
          EXPECT_EQ(std::this_thread::get_id(), self);
          EXPECT_EQ(e - b, 10);
        }
        nested += static_cast<int>(e - b);
      });
    });
    for (std::int64_t i = 0; i < count; ++i) ASSERT_EQ(hits[static_cast<std::size_t>(i)], 1) << i;
    EXPECT_EQ(hits[static_cast<std::size_t>(count)], 0);
    if (count > 0) {
      // However the outer loop was split, each of its blocks adds exactly 10. The number of blocks
      // is left open, so only divisibility can be checked.
      EXPECT_EQ(nested % 10, 0);
    }
  }
}

TEST_P(WorkerPoolTest, AFailingBlockComesBackToTheCallerAfterTheOthersEnded) {
  ScopedWorkerPool scope(GetParam());
  std::atomic<int> running{0};
  std::atomic<int> after{0};
  bool caught = false;
  try {
    ParallelFor(1000, 1, [&](std::int64_t begin, std::int64_t end) {
      ++running;
      // Blocks do not overlap, so exactly one contains row 500 and throws. It adds nothing to
      // after, which therefore stays below 1000. With one thread the single block is 0 to 1000 and
      // after stays 0.
      if (begin <= 500 && 500 < end) {
        // Balances the increment above before leaving, so that a nonzero count after the loop can
        // only mean a block still in progress.
        --running;
        throw std::bad_alloc();
      }
      for (std::int64_t i = begin; i < end; ++i) ++after;
      --running;
    });
  } catch (const std::bad_alloc&) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(running, 0) << "a block was still running when the loop returned";
  EXPECT_LT(after, 1000);
  // The pool goes on working.
  std::atomic<int> sum{0};
  ParallelFor(100, 1, [&](std::int64_t begin, std::int64_t end) { sum += static_cast<int>(end - begin); });
  EXPECT_EQ(sum, 100);
}

struct Counter {
  std::atomic<int> runs{0};
  // Not atomic: the task writes it, and the test reads it only after waiting for that task.
  std::thread::id where;
  bool fail = false;
};

void CountRun(void* context) {
  auto* counter = static_cast<Counter*>(context);
  // Counted before the throw, so a failing task also shows exactly one run.
  ++counter->runs;
  counter->where = std::this_thread::get_id();
  if (counter->fail) throw std::runtime_error("task failed");
}

TEST_P(WorkerPoolTest, TasksRunOnceAndKeepWhatTheyThrew) {
  ScopedWorkerPool scope(GetParam());
  constexpr int kTasks = 40;
  std::vector<Counter> counters(kTasks);
  // Sized once and never grown, because tasks are submitted by address and must not move while the
  // pool may use them.
  std::vector<PoolTask> tasks(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    // Tasks 3, 10, 17, 24, 31 and 38 fail. All of them are waited for; the dropped one, 39, is not
    // among them.
    counters[i].fail = i % 7 == 3;
    PrepareTask(&tasks[i], &CountRun, &counters[i]);
    SubmitTask(&tasks[i]);
    SubmitTask(&tasks[i]);  // a second submission changes nothing
  }
  // A worker may already have taken this task, so with several threads it runs once or not at all.
  DropTask(&tasks[kTasks - 1]);
  for (int i = 0; i < kTasks - 1; ++i) {
    WaitTask(&tasks[i]);
    // Waiting again for a finished task returns without running it a second time.
    WaitTask(&tasks[i]);
    EXPECT_EQ(tasks[i].state, kTaskDone);
    EXPECT_EQ(counters[i].runs, 1) << i;
    // WaitTask does not rethrow. The exception stays in the task, where the caller has to look for
    // it.
    EXPECT_EQ(static_cast<bool>(tasks[i].error), counters[i].fail) << i;
  }
  EXPECT_LE(counters[kTasks - 1].runs, 1);
  if (GetParam() == 1) {  // without threads a task runs on its waiter, a dropped one never.
    EXPECT_EQ(counters[0].where, std::this_thread::get_id());
    EXPECT_EQ(counters[kTasks - 1].runs, 0);
    EXPECT_EQ(tasks[kTasks - 1].state, kTaskDropped);
  }
}

// A task that hands out the next one, as a pipeline does.
struct Chain {
  std::vector<PoolTask>* tasks;
  std::atomic<int>* runs;
  int index;
};

void RunChain(void* context) {
  auto* link = static_cast<Chain*>(context);
  ++*link->runs;
  // Submits the next link before this one counts as done, so whoever has waited for link i knows
  // that link i + 1 has been submitted. The last link, 29, submits nothing.
  if (link->index + 1 < static_cast<int>(link->tasks->size()))
    SubmitTask(&(*link->tasks)[static_cast<std::size_t>(link->index) + 1]);
}

TEST_P(WorkerPoolTest, TasksSubmittedByTasksRunOnceAndCanBeDropped) {
  ScopedWorkerPool scope(GetParam());
  for (const bool dropTail : {false, true}) {
    constexpr int kLinks = 30;
    std::vector<PoolTask> tasks(kLinks);
    std::vector<Chain> links(kLinks);
    std::atomic<int> runs{0};
    for (int i = 0; i < kLinks; ++i) {
      links[i] = Chain{&tasks, &runs, i};
      PrepareTask(&tasks[i], &RunChain, &links[i]);
    }
    SubmitTask(&tasks[0]);
    const int waited = dropTail ? kLinks / 2 : kLinks;
    // The order matters: the wait for each link ensures that the next one has been submitted
    // before its own turn comes.
    for (int i = 0; i < waited; ++i) WaitTask(&tasks[i]);
    // With the tail dropped these are links 15 to 29, which may be finished, queued or not yet
    // submitted, hence only an upper bound on runs. Each must be waited for or dropped before the
    // vectors go out of scope, since the tasks point into them.
    for (int i = waited; i < kLinks; ++i) DropTask(&tasks[i]);
    for (int i = 0; i < waited; ++i) EXPECT_EQ(tasks[i].state, kTaskDone) << i;
    if (!dropTail) {
      EXPECT_EQ(runs, kLinks);
    }
    EXPECT_LE(runs, kLinks);
  }
}

TEST_P(WorkerPoolTest, LoopsInsideTasksUseThePool) {
  ScopedWorkerPool scope(GetParam());
  struct Work {
    std::atomic<long> sum{0};
  } work;
  PoolTask task;
  PrepareTask(
      &task,
      [](void* context) {
        auto* w = static_cast<Work*>(context);
        // This loop starts inside a task rather than on the thread that owns the scope. WaitTask
        // must not return before all of its blocks have ended, or the sum would be short.
        ParallelFor(10000, 10, [w](std::int64_t begin, std::int64_t end) {
          for (std::int64_t i = begin; i < end; ++i) w->sum += i;
        });
      },
      &work);
  SubmitTask(&task);
  WaitTask(&task);
  EXPECT_FALSE(task.error);
  // The sum of 0 to 9999 is 49995000. A skipped row other than 0, or a row done twice, would
  // change it.
  EXPECT_EQ(work.sum, 10000L * 9999 / 2);
}

// A count of 1 takes the path without any pool; the others start workers. The generator gives
// readable suffixes such as threads8.
INSTANTIATE_TEST_SUITE_P(Threads, WorkerPoolTest, testing::Values(1, 2, 3, 8),
                         [](const testing::TestParamInfo<int>& info) {
                           return "threads" + std::to_string(info.param);
                         });

TEST(WorkerPool, OneThreadStartsNoThreadAndNoPool) {
  ScopedWorkerPool scope(1);
  EXPECT_EQ(scope.pool, nullptr);
  EXPECT_EQ(CurrentWorkerPool(), nullptr);
  const std::thread::id self = std::this_thread::get_id();
  ParallelFor(1000, 1, [&](std::int64_t begin, std::int64_t end) {
    EXPECT_EQ(begin, 0);
    EXPECT_EQ(end, 1000);
    EXPECT_EQ(std::this_thread::get_id(), self);
  });
}

TEST(WorkerPool, ThePoolBelongsToItsScope) {
  // Remembered rather than assumed to be null, so the last check means that the scope restored
  // what it found.
  WorkerPool* const outside = CurrentWorkerPool();
  {
    ScopedWorkerPool scope(3);
    EXPECT_EQ(CurrentWorkerPool(), scope.pool);
    // Owning the pool does not make the calling thread one of its workers.
    EXPECT_FALSE(OnWorkerThread());
    std::atomic<int> onWorkers{0};
    ParallelFor(64, 1, [&](std::int64_t, std::int64_t) {
      if (OnWorkerThread()) ++onWorkers;
    });
  }
  EXPECT_EQ(CurrentWorkerPool(), outside);
}

TEST(WorkerPool, ThreadCountFromTheEnvironment) {
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown, which becomes 1 here. Larger
  // machines are held to kMaxJobThreads.
  const int machine = hardware < 1 ? 1 : (hardware > kMaxJobThreads ? kMaxJobThreads : hardware);
  // A value made only of digits and above 0 is used, capped at 64 even when it is too long for an
  // integer. Zero, empty text, a sign, a trailing letter, a leading space or no variable at all
  // falls back to the machine's count.
  const struct {
    const char* value;
    int threads;
  } cases[] = {
      {"1", 1}, {"2", 2}, {"7", 7}, {"64", 64}, {"65", 64}, {"100000000000000000000", 64},
      {"0", machine}, {"", machine}, {"-3", machine}, {"4x", machine}, {" 4", machine}, {nullptr, machine},
  };
  for (const auto& c : cases) {
    ScopedEnvironment variable(kThreadCountVariable, c.value);
    EXPECT_EQ(JobThreadCount(), c.threads) << (c.value ? c.value : "(unset)");
  }
}

// ---- The contracts, each made to happen every time ---------------------------
//
// The orders these tests need are rare on their own: a block that throws on
// a worker (the calling thread usually takes the first blocks), a block
// still running when its loop would return, a task queued while both task
// workers are busy. The tests hold threads inside blocks and tasks, or at
// the pool's stall, until the order has happened; a hold that times out
// fails the test rather than let it pass by luck.

// Spins (yielding) until done() or the time is up; true when done() held.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// What a worker's block throws, told apart from anything else.
struct WorkerThrow {};

class PoolContractsOnThreads : public testing::TestWithParam<int> {};

// A block that throws on a worker: its exception is not lost, it comes back
// to the thread that called the loop. The calling thread's blocks hold until
// a worker has thrown, so the throw is a worker's every time.
TEST_P(PoolContractsOnThreads, AWorkersThrowComesBackToTheCaller) {
  ScopedWorkerPool scope(GetParam());
  std::atomic<bool> thrown{false};
  std::atomic<bool> heldTooLong{false};
  bool caught = false;
  try {
    ParallelFor(64, 1, [&](std::int64_t, std::int64_t) {
      if (OnWorkerThread()) {
        if (!thrown.exchange(true)) throw WorkerThrow();
      } else if (!WaitUntil([&] { return thrown.load(); })) {
        heldTooLong = true;
      }
    });
  } catch (const WorkerThrow&) {
    caught = true;
  }
  ASSERT_FALSE(heldTooLong) << "no worker took a block";
  EXPECT_TRUE(caught) << "the worker's exception was lost";
}

// Counts the claims of blocks at the pool's stall.
struct ClaimCount {
  std::atomic<std::int64_t> claims{0};
  std::atomic<std::int64_t> blocks{0};
};

void CountClaim(void* context, PoolStallPoint point, std::int64_t, std::int64_t blocks) {
  auto* count = static_cast<ClaimCount*>(context);
  if (point != PoolStallPoint::BlockClaimed) return;
  count->blocks = blocks;
  ++count->claims;
}

// A throw stops the blocks not yet begun. On two threads: the worker's
// first block throws once the calling thread is inside a block, which then
// holds until every block has been claimed (the worker skips the rest), so
// any block that begins after the throw would be one the throw should have
// stopped.
TEST(PoolContracts, AThrowStopsTheBlocksNotYetBegun) {
  ScopedWorkerPool scope(2);
  ASSERT_EQ(WorkerPoolThreads(scope.pool), 2);
  ClaimCount count;
  const PoolStall stall{&CountClaim, &count};
  SetWorkerPoolStall(scope.pool, &stall);
  std::atomic<bool> thrown{false}, callerInBlock{false};
  std::atomic<int> begunAfterThrow{0}, bodies{0};
  std::atomic<bool> heldTooLong{false};
  bool caught = false;
  try {
    ParallelFor(1000, 1, [&](std::int64_t, std::int64_t) {
      ++bodies;
      if (thrown) ++begunAfterThrow;
      if (OnWorkerThread()) {
        if (thrown) return;
        if (!WaitUntil([&] { return callerInBlock.load(); })) heldTooLong = true;
        thrown = true;
        throw WorkerThrow();
      }
      callerInBlock = true;
      if (!WaitUntil([&] {
            return thrown.load() && count.blocks > 0 && count.claims == count.blocks;
          })) {
        heldTooLong = true;
      }
    });
  } catch (const WorkerThrow&) {
    caught = true;
  }
  SetWorkerPoolStall(scope.pool, nullptr);
  ASSERT_FALSE(heldTooLong);
  EXPECT_TRUE(caught);
  ASSERT_GT(count.blocks, 2);
  EXPECT_EQ(begunAfterThrow, 0) << "of " << count.blocks << " blocks, " << bodies << " ran";
}

// A loop returns only once every block that began has ended. The calling
// thread's blocks hold until a worker has begun one, which then holds until
// the loop returns (or 200 ms pass): it must never see the loop returned.
TEST_P(PoolContractsOnThreads, ALoopReturnsOnlyOnceEveryBlockHasEnded) {
  ScopedWorkerPool scope(GetParam());
  std::atomic<bool> workerBegan{false}, returned{false}, sawReturned{false};
  std::atomic<int> workerBlocksRunning{0};
  std::atomic<bool> heldTooLong{false};
  ParallelFor(64, 1, [&](std::int64_t, std::int64_t) {
    if (!OnWorkerThread()) {
      if (!WaitUntil([&] { return workerBegan.load(); })) heldTooLong = true;
      return;
    }
    ++workerBlocksRunning;
    workerBegan = true;
    if (WaitUntil([&] { return returned.load(); }, std::chrono::milliseconds(200))) sawReturned = true;
    --workerBlocksRunning;
  });
  returned = true;
  EXPECT_FALSE(heldTooLong) << "no worker took a block";
  EXPECT_TRUE(WaitUntil([&] { return workerBlocksRunning == 0; }));
  EXPECT_FALSE(sawReturned) << "the loop returned while a worker's block still ran";
}

INSTANTIATE_TEST_SUITE_P(Threads, PoolContractsOnThreads, testing::Values(2, 4),
                         [](const testing::TestParamInfo<int>& info) {
                           return "threads" + std::to_string(info.param);
                         });

// A task that says it runs and holds until released.
struct HeldTask {
  PoolTask task;
  std::atomic<bool>* release = nullptr;
  std::atomic<int>* running = nullptr;
  std::atomic<int>* mostRunning = nullptr;
  std::atomic<int> runs{0};
  bool onWorker = false;
};

void RunHeldTask(void* context) {
  auto* held = static_cast<HeldTask*>(context);
  ++held->runs;
  held->onWorker = OnWorkerThread();
  const int now = ++*held->running;
  int most = held->mostRunning->load();
  while (now > most && !held->mostRunning->compare_exchange_weak(most, now)) {
  }
  WaitUntil([held] { return held->release->load(); });
  --*held->running;
}

void PrepareHeld(HeldTask* held, std::atomic<bool>* release, std::atomic<int>* running,
                 std::atomic<int>* mostRunning) {
  held->release = release;
  held->running = running;
  held->mostRunning = mostRunning;
  PrepareTask(&held->task, &RunHeldTask, held);
}

// Tasks hold the large blocks of a job; the fewer threads take them, the
// less memory a per-thread heap keeps. On eight threads six tasks are
// queued and none is waited for: two workers take one each, and the others
// are left alone however long they wait.
TEST(PoolContracts, OnlyTwoWorkersTakeTasks) {
  ScopedWorkerPool scope(8);
  ASSERT_EQ(WorkerPoolThreads(scope.pool), 8);
  std::atomic<bool> release{false};
  std::atomic<int> running{0}, mostRunning{0};
  std::vector<HeldTask> tasks(6);
  for (HeldTask& held : tasks) {
    PrepareHeld(&held, &release, &running, &mostRunning);
    SubmitTask(&held.task);
  }
  EXPECT_TRUE(WaitUntil([&] { return running == 2; })) << "the two task workers did not both start";
  // Long enough for any other worker to take one, were it allowed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(mostRunning, 2);
  release = true;
  for (HeldTask& held : tasks) WaitTask(&held.task);
  for (const HeldTask& held : tasks) EXPECT_EQ(held.runs, 1);
}

// A task dropped while it waits in the queue (both task workers busy) never
// runs and leaves the queue: a task queued after it is taken by a worker
// once the workers are free, and the dropped one is not taken before it.
TEST(PoolContracts, ATaskDroppedWhileQueuedNeverRuns) {
  ScopedWorkerPool scope(4);
  ASSERT_EQ(WorkerPoolThreads(scope.pool), 4);
  std::atomic<bool> release{false};
  std::atomic<int> running{0}, mostRunning{0};
  std::vector<HeldTask> blockers(2);
  for (HeldTask& held : blockers) {
    PrepareHeld(&held, &release, &running, &mostRunning);
    SubmitTask(&held.task);
  }
  ASSERT_TRUE(WaitUntil([&] { return running == 2; }));
  Counter dropped;
  PoolTask victim;
  PrepareTask(&victim, &CountRun, &dropped);
  SubmitTask(&victim);
  EXPECT_EQ(victim.state, kTaskQueued);
  DropTask(&victim);
  EXPECT_EQ(victim.state, kTaskDropped);
  EXPECT_EQ(victim.next, nullptr);
  release = true;
  // Run by a worker, never by this thread: its state is watched, not waited.
  Counter after;
  PoolTask sentinel;
  PrepareTask(&sentinel, &CountRun, &after);
  SubmitTask(&sentinel);
  EXPECT_TRUE(WaitUntil([&] { return after.runs == 1; }));
  WaitTask(&sentinel);
  for (HeldTask& held : blockers) WaitTask(&held.task);
  EXPECT_EQ(dropped.runs, 0) << "the dropped task ran";
  EXPECT_EQ(victim.state, kTaskDropped);
}

// Every block and every task waits a little at random: loops still cover
// their range once, a throw still comes back, tasks still run once.
void RandomStall(void* context, PoolStallPoint, std::int64_t, std::int64_t) {
  auto* seed = static_cast<std::atomic<unsigned>*>(context);
  std::minstd_rand random(seed->fetch_add(1));
  const int pause = static_cast<int>(random() % 4);
  if (pause == 0) return;
  if (pause == 1) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
  }
}

TEST(PoolContracts, RandomStallsChangeNothing) {
  ScopedWorkerPool scope(4);
  std::atomic<unsigned> seed{1};
  const PoolStall stall{&RandomStall, &seed};
  SetWorkerPoolStall(scope.pool, &stall);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::atomic<int>> hits(500);
    ParallelFor(500, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) ++hits[static_cast<std::size_t>(i)];
    });
    for (const auto& hit : hits) ASSERT_EQ(hit, 1);
    bool caught = false;
    try {
      ParallelFor(100, 1, [&](std::int64_t begin, std::int64_t) {
        if (begin == 0) throw WorkerThrow();
      });
    } catch (const WorkerThrow&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
    std::vector<Counter> counters(6);
    std::vector<PoolTask> tasks(6);
    for (int i = 0; i < 6; ++i) {
      PrepareTask(&tasks[i], &CountRun, &counters[i]);
      SubmitTask(&tasks[i]);
    }
    DropTask(&tasks[5]);
    for (int i = 0; i < 5; ++i) WaitTask(&tasks[i]);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(counters[i].runs, 1);
    EXPECT_LE(counters[5].runs, 1);
  }
  SetWorkerPoolStall(scope.pool, nullptr);
}

}  // namespace
