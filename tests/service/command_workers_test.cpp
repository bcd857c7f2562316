// Which job a free worker takes: the user with the fewest running goes first, and the users other
// than root and quorind's own cannot take every worker.
#include "command_workers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quorind::test {
namespace {

using namespace std::chrono_literals;

// Jobs that tell when they start and, when held, run until they are let go, one by one or all.
class Jobs {
 public:
  std::function<void()> Job(const std::string& name, bool held = true) {
    return [this, name, held] {
      std::unique_lock lock(mutex_);
      started_.push_back(name);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held || released_ > 0 || all_; });
      released_ -= held && released_ > 0 ? 1 : 0;
    };
  }
  // Waits until count jobs have started; what started, in order.
  std::vector<std::string> Started(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return started_.size() >= count; });
    return started_;
  }
  void ReleaseOne() {
    const std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  void ReleaseAll() {
    const std::lock_guard lock(mutex_);
    all_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  int released_ = 0;
  bool all_ = false;
};

TEST(CommandWorkersTest, TheUserWithTheFewestRunningGoesFirstAndAPartStaysForRoot) {
  Jobs jobs;
  CommandWorkers workers(4, {0});
  ASSERT_EQ(workers.sharedLimit(), 3u);
  for (int i = 0; i < 6; ++i) {
    workers.Submit(1000, jobs.Job("a" + std::to_string(i)));
  }
  EXPECT_THAT(jobs.Started(3), ::testing::UnorderedElementsAre("a0", "a1", "a2"))
      << "three of four workers for the users other than root";
  workers.Submit(1001, jobs.Job("b0"));
  workers.Submit(0, jobs.Job("root", false));
  EXPECT_EQ(jobs.Started(4).back(), "root") << "the fourth is root's at once";
  jobs.ReleaseOne();
  EXPECT_EQ(jobs.Started(5).back(), "b0") << "before a's fourth: b has none running";
  jobs.ReleaseAll();
  EXPECT_EQ(jobs.Started(8).size(), 8u);
}

}  // namespace
}  // namespace quorind::test
