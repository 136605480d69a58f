// Child processes for the media benchmarks: a user agent driven through its standard input.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

// A child process with a pipe to its standard input and its output in a file; its resource
// usage is read when it ends.
class Child {
 public:
  // `env` holds extra NAME=value settings for the child (e.g. LD_PRELOAD).
  Child(const std::vector<std::string> &argv, const std::string &outFile, const std::vector<std::string> &env = {})
      : m_out(outFile) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      setpgid(0, 0);  // its own group, so that whatever it starts ends with it
      for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
      dup2(fds[0], 0);
      const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char *> args;
      for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[0]);
    m_in = fds[1];
  }
  ~Child() { stop(); }
  // Ends it (and what it started) at once.
  void stop() {
    if (m_in >= 0) close(m_in);
    m_in = -1;
    if (m_pid > 0) {
      kill(-m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
  }
  void send(const std::string &line) {
    const std::string l = line + "\n";
    if (m_in >= 0) (void)!::write(m_in, l.data(), l.size());
  }
  // Writes raw bytes to its standard input (blocking while the pipe is full); false once it
  // stopped reading.
  bool write(const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0 && m_in >= 0) {
      const ssize_t w = ::write(m_in, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return n == 0;
  }
  std::string output() const {
    std::ifstream in(m_out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool waitFor(const std::string &text, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Closes standard input and waits (killing it after `timeout`); CPU seconds and peak RSS.
  bool finish(double *cpu, long *rssKb, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    if (m_in >= 0) close(m_in);
    m_in = -1;
    const auto deadline = Clock::now() + timeout;
    rusage ru{};
    int status = 0;
    pid_t got = 0;
    while ((got = wait4(m_pid, &status, WNOHANG, &ru)) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (got == 0) return false;
    m_pid = -1;
    *cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    *rssKb = ru.ru_maxrss;
    return true;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  std::string m_out;
};

}  // namespace benchsupport
