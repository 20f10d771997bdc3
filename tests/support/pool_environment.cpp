// Lets a test executable run its cases with the library's loops and tasks on
// worker threads: with IS_TEST_THREADS=N in the environment the main thread
// gets a pool of N threads for the whole run (tests/CMakeLists.txt runs the
// kernel tests that way a second time), so every result the tests pin down
// must come out the same on threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/worker_pool.h"

namespace {

class PoolEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char* threads = std::getenv("IS_TEST_THREADS");
    if (threads != nullptr && std::atoi(threads) > 1) pool_.reset(new ScopedWorkerPool(std::atoi(threads)));
  }
  void TearDown() override { pool_.reset(); }

 private:
  std::unique_ptr<ScopedWorkerPool> pool_;
};

testing::Environment* const kPoolEnvironment = testing::AddGlobalTestEnvironment(new PoolEnvironment);

}  // namespace
