// The threads that run commands off the serving loops, so that a long command (a derivation of a
// million iterations, an RSA-4096 signature) of one client holds up no other client's calls.
// Jobs run in the order they came, except that one user's jobs take at most all workers but one
// while another user's wait: no user can take every worker.
#ifndef QUORIND_COMMAND_WORKERS_H_
#define QUORIND_COMMAND_WORKERS_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorind {

class CommandWorkers {
 public:
  explicit CommandWorkers(size_t count);
  CommandWorkers(const CommandWorkers&) = delete;
  CommandWorkers& operator=(const CommandWorkers&) = delete;
  // Lets the running jobs finish and drops the waiting ones.
  ~CommandWorkers();

  void Submit(uint32_t uid, std::function<void()> job);

 private:
  struct Job {
    uint32_t uid;
    std::function<void()> run;
  };

  void Work();
  // The first waiting job whose user is below its part of the workers, or end.
  std::deque<Job>::iterator NextJob();

  const size_t perUid_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> waiting_;
  std::unordered_map<uint32_t, size_t> runningByUid_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorind

#endif  // QUORIND_COMMAND_WORKERS_H_
