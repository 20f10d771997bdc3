// The worker pool: loops cover their range once whatever the thread count,
// failures come back to the caller, tasks run exactly once (on a worker or
// on their waiter), and one thread means no thread at all.
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <string>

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

TEST(WorkerPool, TasksRunOnTwoWorkersAtMostOrOnTheirWaiter) {
  // Tasks hold the large blocks of a job; the fewer threads take them, the
  // less memory a per-thread heap keeps.
  ScopedWorkerPool scope(8);
  constexpr int kTasks = 24;
  struct Record {
    std::thread::id where;
  };
  std::vector<Record> records(kTasks);
  std::vector<PoolTask> tasks(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    PrepareTask(
        &tasks[i],
        [](void* context) {
          static_cast<Record*>(context)->where = std::this_thread::get_id();
          // Keeps a worker busy long enough for others to take tasks. Without it, one thread could
          // finish them all and the limit would go untested.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        &records[i]);
    SubmitTask(&tasks[i]);
  }
  for (PoolTask& task : tasks) WaitTask(&task);
  std::set<std::thread::id> workers;
  for (const Record& r : records)
    if (r.where != std::this_thread::get_id()) workers.insert(r.where);
  // Tasks run by the waiter are left out of the set. Of the remaining threads there must be at
  // least one and no more than two, although the pool was asked for eight.
  EXPECT_GE(workers.size(), 1u);
  EXPECT_LE(workers.size(), 2u);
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

}  // namespace
