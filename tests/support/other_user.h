// Running part of a test as another, unprivileged user. The suites run as root in CI, where a
// permission check never refuses; cases that need an ordinary user, or a second user beside this
// one, run in a forked child that drops to such a uid first.
#ifndef QUORIN_TESTS_SUPPORT_OTHER_USER_H_
#define QUORIN_TESTS_SUPPORT_OTHER_USER_H_

#include <errno.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace quorin::test {

// Two uids that no account of a test machine uses for anything else.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr uid_t kOtherUid = 12345;

// Only root can become another user.
inline bool CanSwitchUser() { return ::geteuid() == 0; }

// Drops this process to user (as group too, with no supplementary groups), for good.
inline bool BecomeUser(uid_t user) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0;
}

// Runs body in a forked child as user and returns what body returned (its exit status), 125 when
// the child could not become user, or 126 when it ended otherwise. body runs in the child only:
// what it changes stays there, and a gtest assertion in it does not reach the parent, so it
// reports through its result.
inline int RunAsUser(uid_t user, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) {
    return 126;
  }
  if (child == 0) {
    ::_exit(BecomeUser(user) ? body() : 125);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return 126;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_OTHER_USER_H_
