#include "command_workers.h"

#include <algorithm>

namespace quorind {

namespace {

size_t SharedLimit(size_t count) { return count > 1 ? count - std::max<size_t>(1, count / 4) : 1; }

}  // namespace

CommandWorkers::CommandWorkers(size_t count, std::vector<uint32_t> privileged)
    : privileged_(std::move(privileged)),
      count_(std::max<size_t>(1, count)),
      sharedLimit_(SharedLimit(count_)) {
  for (size_t i = 0; i < count_; ++i) {
    threads_.emplace_back([this] { Work(); });
  }
}

CommandWorkers::~CommandWorkers() {
  {
    const MutexLock lock(mutex_);
    stopping_ = true;
    for (auto& [uid, user] : users_) {
      user.waiting.clear();  // the running ones still count, until they end
    }
    turn_.clear();
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void CommandWorkers::Submit(uint32_t uid, std::function<void()> job) {
  {
    const MutexLock lock(mutex_);
    User& user = users_[uid];
    const bool joinsTurn = user.waiting.empty();
    bool inTurn = false;
    try {
      if (joinsTurn) {
        turn_.push_back(uid);
        inTurn = true;
      }
      user.waiting.push_back(std::move(job));
    } catch (...) {
      if (inTurn) {
        turn_.pop_back();
      }
      if (user.waiting.empty() && user.running == 0) {
        users_.erase(uid);
      }
      throw;
    }
  }
  changed_.notify_one();
}

bool CommandWorkers::Privileged(uint32_t uid) const {
  return std::find(privileged_.begin(), privileged_.end(), uid) != privileged_.end();
}

// Of the users with waiting jobs that may start one, the first in turn of those with the fewest
// running.
uint32_t CommandWorkers::NextUser() const {
  uint32_t next = kNone;
  size_t fewest = 0;
  for (const uint32_t uid : turn_) {
    const size_t running = users_.at(uid).running;
    if ((next == kNone || running < fewest) && (Privileged(uid) || sharedRunning_ < sharedLimit_)) {
      next = uid;
      fewest = running;
    }
  }
  return next;
}

void CommandWorkers::Work() {
  MutexLock lock(mutex_);
  for (;;) {
    uint32_t uid = kNone;
    while (!stopping_ && (uid = NextUser()) == kNone) {
      changed_.wait(lock.native());
    }
    if (stopping_) {
      return;
    }
    User& user = users_.at(uid);
    std::function<void()> job = std::move(user.waiting.front());
    user.waiting.pop_front();
    // To the back of the turn, in place (nothing to allocate), or out of it.
    const auto place = std::find(turn_.begin(), turn_.end(), uid);
    std::rotate(place, place + 1, turn_.end());
    if (user.waiting.empty()) {
      turn_.pop_back();
    }
    ++user.running;
    sharedRunning_ += Privileged(uid) ? 0 : 1;
    lock.native().unlock();  // the job touches nothing that mutex_ guards
    job();
    job = nullptr;  // what the job holds goes before the count drops
    lock.native().lock();
    Finished(uid);
  }
}

void CommandWorkers::Finished(uint32_t uid) {
  sharedRunning_ -= Privileged(uid) ? 0 : 1;
  const auto found = users_.find(uid);
  if (--found->second.running == 0 && found->second.waiting.empty()) {
    users_.erase(found);
  }
  changed_.notify_all();  // a job of this user, or of the others, may now run
}

}  // namespace quorind
