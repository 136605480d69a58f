// fork/exec helper for tests that compare with independent command-line tools.
#include "support/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace testsupport {

// The child's standard input, output and error are pipes. The parent writes the input and drains
// both outputs in one poll loop, until both outputs close and the input is either fully written or
// has failed.
CommandResult runCommand(const std::vector<std::string> &argv, const std::string &input) {
  CommandResult r;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    // Descriptors made by dup2 lack close-on-exec, so 0, 1 and 2 survive execvp while the original
    // pipe ends close.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // A failed exec ends the child with 127, and the caller sees that as the exit code.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Ignoring SIGPIPE turns a write to a child that has quit into an error that closes the input,
  // rather than ending this process.
  signal(SIGPIPE, SIG_IGN);
  // Non-blocking input, so a child that writes a lot before reading all its input never
  // deadlocks against us: we keep draining its output between partial writes.
  fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  // Empty input is closed at once, so the child sees end of file; the negative fd makes poll skip
  // that entry.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  int open = 2;
  while (open > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      bool retry = n < 0 && (errno == EAGAIN || errno == EINTR);
      if ((n <= 0 && !retry) || written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Each byte becomes its high nibble, then its low one: "\x01\xff" gives "01ff".
std::string toHex(const std::string &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

}  // namespace testsupport
