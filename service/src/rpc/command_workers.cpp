/*
 * Runs submitted jobs on a fixed set of threads, with a cap on how many each uid may have running.
 * Submit appends to a queue, and each worker loops in Work, where NextJob picks the job to take.
 * The queue, the running counts and the stop flag are shared under mutex_, which is released while
 * a job runs.
 */
#include "command_workers.h"

#include <algorithm>

namespace quorind {

CommandWorkers::CommandWorkers(size_t count) : perUid_(std::max<size_t>(1, count - 1)) {
  for (size_t i = 0; i < std::max<size_t>(1, count); ++i) {
    threads_.emplace_back([this] { Work(); });
  }
}

CommandWorkers::~CommandWorkers() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void CommandWorkers::Submit(uint32_t uid, std::function<void()> job) {
  {
    const std::lock_guard lock(mutex_);
    waiting_.push_back({uid, std::move(job)});
  }
  changed_.notify_one();
}

// Call with mutex_ held. With 4 workers perUid_ is 3, so a uid with 3 running jobs is passed over
// and a later job of another uid goes first.
std::deque<CommandWorkers::Job>::iterator CommandWorkers::NextJob() {
  return std::find_if(waiting_.begin(), waiting_.end(), [this](const Job& job) {
    const auto running = runningByUid_.find(job.uid);
    return running == runningByUid_.end() || running->second < perUid_;
  });
}

void CommandWorkers::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto next = waiting_.end();
    changed_.wait(lock, [&] {
      next = NextJob();
      return stopping_ || next != waiting_.end();
    });
    if (stopping_) {
      return;
    }
    Job job = std::move(*next);
    waiting_.erase(next);
    ++runningByUid_[job.uid];
    lock.unlock();
    job.run();
    job.run = nullptr;  // what the job holds goes before the count drops
    lock.lock();
    if (--runningByUid_[job.uid] == 0) {
      runningByUid_.erase(job.uid);
    }
    changed_.notify_all();  // a job of this user may now run
  }
}

}  // namespace quorind
