// Mutexes, threads and the logger thread; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TempDir.h"
#include "aLogger.h"
#include "aMutex.h"
#include "aThread.h"
#include "aTime.h"

namespace {

// 255 characters is the longest name accepted, and it is returned unchanged. A 256-character name
// makes create fail, and a null name gives an empty identifier.
TEST(aMutex, NameLimits) {
  const std::string longest(255, 'm');
  aMutex* mutex = aMutex_Create(longest.c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(aMutex_Identifier(mutex), longest);
  EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
  // Destroy clears the caller's pointer, which is why a second destroy below returns aErrParam.
  EXPECT_EQ(mutex, nullptr);

  EXPECT_EQ(aMutex_Create(std::string(256, 'm').c_str()), nullptr);
  aMutex* unnamed = aMutex_Create(nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_STREQ(aMutex_Identifier(unnamed), "");
  aMutex_Destroy(&unnamed);
}

TEST(aMutex, LockingAndErrors) {
  aMutex* mutex = aMutex_Create("test");
  EXPECT_EQ(aMutex_Lock(mutex), aErrNone);
  // TryLock from the thread that already holds the mutex returns aErrBusy, so the mutex does not
  // re-enter for its owner.
  EXPECT_EQ(aMutex_TryLock(mutex), aErrBusy);
  EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
  EXPECT_EQ(aMutex_TryLock(mutex), aErrNone);
  EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
  EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_TryLock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_Unlock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
  EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
  EXPECT_EQ(aMutex_Destroy(&mutex), aErrParam);
}

struct Counter {
  aMutex* mutex;
  long value = 0;
};

// Each thread adds 20000 under the lock. The total comes out exact only if each increment is shut
// off from the other thread's.
void* add_many(void* argument) {
  Counter* counter = static_cast<Counter*>(argument);
  for (int i = 0; i < 20000; ++i) {
    aMutex_Lock(counter->mutex);
    ++counter->value;
    aMutex_Unlock(counter->mutex);
  }
  return nullptr;
}

TEST(aThread, ThreadsShareAMutex) {
  Counter counter{aMutex_Create("counter")};
  aThread* first = aThread_Create(add_many, &counter);
  aThread* second = aThread_Create(add_many, &counter);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Destroy waits for the thread to end, since value is read right after and must already be
  // 40000.
  EXPECT_EQ(aThread_Destroy(&first), aErrNone);
  EXPECT_EQ(aThread_Destroy(&second), aErrNone);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(counter.value, 40000);
  aMutex_Destroy(&counter.mutex);
  EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
  EXPECT_EQ(aThread_Destroy(nullptr), aErrParam);
  aThread_Yield();
}

// The logger under test, reachable from its poll function.
std::atomic<aLogger*> current_logger{nullptr};
std::atomic<int> polls{0};
std::atomic<int> inside_result{-1};
std::atomic<int> inside_destroy_result{-1};

// Runs on the logger thread. Only the first three polls write a line, so the file's content is
// fixed however long the thread runs. The third poll tries to disable and destroy its own logger,
// and the 1 ms sleep keeps the polling from spinning.
void write_polls(aFile* file, int identifier) {
  const int n = ++polls;
  if (n <= 3) aFile_Printf(file, "%d:%d\n", identifier, n);
  if (n == 3) {
    inside_result = aLogger_Disable(current_logger.load());
    aLogger* self = current_logger.load();
    inside_destroy_result = aLogger_Destroy(&self);
  }
  aTime_MSSleep(1);
}

TEST(aLogger, StopsOnlyFromOutsideItsThread) {
  testsupport::TempDir temp;
  const std::string path = (temp.path() / "log.txt").string();
  // This line survives in the result, so the logger appends to an existing file.
  std::ofstream(path) << "before\n";
  polls = 0;
  aLogger* logger = aLogger_Create(7, write_polls, path.c_str());
  ASSERT_NE(logger, nullptr);
  current_logger = logger;
  EXPECT_EQ(aLogger_Enable(logger), aErrNone);
  EXPECT_EQ(aLogger_Enable(logger), aErrNone);  // already running
  // Waits up to about 2 s for ten polls, well past the third, where the stop was tried from
  // inside.
  for (int i = 0; i < 2000 && polls < 10; ++i) aTime_MSSleep(1);
  // Disabling from inside returned success but the thread polled on.
  EXPECT_EQ(inside_result, aErrNone);
  EXPECT_EQ(inside_destroy_result, aErrBusy);
  EXPECT_GE(polls, 10);
  EXPECT_EQ(aLogger_Disable(logger), aErrNone);
  const int stopped_at = polls;
  // After the outside disable, the count must not change over 20 ms, which shows the thread has
  // stopped.
  aTime_MSSleep(20);
  EXPECT_EQ(polls, stopped_at);
  EXPECT_EQ(aLogger_Enable(logger), aErrNone);  // restartable
  EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
  EXPECT_EQ(logger, nullptr);

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // 7 is the identifier given at create and passed to every poll.
  EXPECT_EQ(text.str(), "before\n7:1\n7:2\n7:3\n");
}

TEST(aLogger, CreateFailures) {
  // Create returns nullptr when the log path cannot be opened or the poll function is null.
  EXPECT_EQ(aLogger_Create(1, write_polls, "/nonexistent-dir/log"), nullptr);
  EXPECT_EQ(aLogger_Create(1, nullptr, "/tmp/x"), nullptr);
  EXPECT_EQ(aLogger_Enable(nullptr), aErrParam);
  EXPECT_EQ(aLogger_Disable(nullptr), aErrParam);
  EXPECT_EQ(aLogger_Destroy(nullptr), aErrParam);
}

}  // namespace
