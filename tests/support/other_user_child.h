// A child process that runs as another user (nobody / nogroup), for tests of what the program
// lets other local users do. Needs root to switch users.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

inline constexpr uid_t NobodyUid = 65534;
inline constexpr gid_t NogroupGid = 65534;

// True when this process may start children as another user (it runs as root).
bool canRunAsOtherUser();

class OtherUserChild {
 public:
  // Forks a child that drops every group and becomes nobody / nogroup, then runs `body`; the text
  // that `body` returns is the child's output. The child writes "<switch failed>" when it cannot
  // become nobody.
  explicit OtherUserChild(std::function<std::string()> body);
  ~OtherUserChild();  // kills a child still running and reaps it
  OtherUserChild(const OtherUserChild &) = delete;
  OtherUserChild &operator=(const OtherUserChild &) = delete;

  bool started() const { return m_pid > 0; }
  // Waits up to `limit` for the child's end and returns its output ("<timeout>" when it did not
  // end in time; the child is then killed).
  std::string output(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t m_pid = -1;
  int m_read = -1;
};

}  // namespace testsupport
