/*
 * Forks a child that drops its groups and becomes nobody/nogroup before running a body, and passes
 * the body's text back through a close-on-exec pipe. The parent keeps only the read end. output()
 * reads it until end of file or a deadline, then kills and reaps the child and clears its pid, so
 * the destructor does neither a second time.
 */
#include "support/other_user_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

bool canRunAsOtherUser() { return ::geteuid() == 0; }

OtherUserChild::OtherUserChild(std::function<std::string()> body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  m_pid = ::fork();
  if (m_pid == 0) {
    ::close(fds[0]);
    std::string out = "<switch failed>";
    // Groups go first and the user last, since a process that is already nobody may no longer
    // change its groups.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(NogroupGid, NogroupGid, NogroupGid) == 0 &&
        ::setresuid(NobodyUid, NobodyUid, NobodyUid) == 0)
      out = body();
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  if (m_pid < 0) {
    ::close(fds[0]);
    return;
  }
  m_read = fds[0];
}

OtherUserChild::~OtherUserChild() {
  if (m_read >= 0) ::close(m_read);
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
}

std::string OtherUserChild::output(std::chrono::milliseconds limit) {
  std::string out;
  if (m_pid <= 0) return "<not started>";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{m_read, POLLIN, 0};
    // A poll result of 0 means time ran out. End of file comes only once the child exits, because
    // the parent closed its own write end.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      out = "<timeout>";
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(m_read, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::kill(m_pid, SIGKILL);  // a no-op for a child that ended
  ::waitpid(m_pid, nullptr, 0);
  m_pid = -1;
  return out;
}

}  // namespace testsupport
