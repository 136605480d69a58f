// The running instance's door: one short request ("RAISE") and its one-line answer per
// connection.
#include "platform/session/instance_door.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr char kRequest[] = "RAISE\n";
constexpr char kRaised[] = "OK\n";
constexpr char kEnding[] = "ENDING\n";
constexpr int kRequestWaitMs = 1000;  // a connected asker sends its line at once

bool socketAddress(const std::filesystem::path &file, sockaddr_un &address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = file.string();
  // sun_path must also hold the terminating NUL, so a path of its full size is refused, as is an
  // empty one.
  if (text.empty() || text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Reads up to `size` bytes until a line end, the peer's close or `waitMs`. What was read.
std::string readLine(int fd, std::size_t size, int waitMs) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // Stops at size bytes, a newline, the deadline, a poll timeout or error, or recv returning 0 or
  // failing; the remaining time is recomputed each round.
  while (line.size() < size && line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[16];
    // Never asks for more than size still allows, so the result stays within size bytes.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - line.size()), 0);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line;
}

void answer(int client, const std::function<bool()> &raise) {
  // The limit is sizeof kRequest, 7 with its NUL, so "RAISE\n" fits, while a line with extra bytes
  // read after it compares unequal and gets no reply.
  if (readLine(client, sizeof kRequest, kRequestWaitMs) != kRequest) return;
  // The raise callback picks the reply: true sends OK, false sends ENDING.
  const char *reply = raise() ? kRaised : kEnding;
  // MSG_NOSIGNAL keeps an asker that has already closed from raising SIGPIPE; the reply is sent
  // once and its result is not checked.
  [[maybe_unused]] ssize_t n = ::send(client, reply, std::strlen(reply), MSG_NOSIGNAL);
}

}  // namespace

bool InstanceDoor::Open(const std::filesystem::path &socketFile, std::function<bool()> raise, std::string *error) {
  // Any door already open is closed first, so Open can be called again.
  Close();
  sockaddr_un address;
  if (!socketAddress(socketFile, address)) {
    if (error) *error = socketFile.string() + ": path too long for a socket";
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ::unlink(socketFile.c_str());  // a previous run's; the instance lock says none listens there
  // Up to 8 askers may queue; a bind or listen failure closes the socket and leaves the door
  // closed.
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    if (error) *error = socketFile.string() + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  m_fd = fd;
  m_file = socketFile;
  // The worker holds fd and raise by value and answers one connection at a time, so a silent asker
  // holds the others up for at most kRequestWaitMs.
  m_thread.start("instance door", [fd, raise = std::move(raise)](BoundedThread::Control &control) {
    while (!control.stop.raised()) {
      if ((control.stop.waitForFd(fd, POLLIN, -1) & POLLIN) == 0) continue;
      // The listening socket is non-blocking, so accept4 fails instead of hanging when a pending
      // connection is gone before it is taken, and the loop goes back to waiting.
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client, raise);
      ::close(client);
    }
  });
  return true;
}

void InstanceDoor::Close() {
  if (m_fd < 0) return;
  // The file goes first, so that an asker from now on finds nobody and waits for the lock.
  ::unlink(m_file.c_str());
  // The worker is stopped before m_fd is closed, with up to 2 seconds to leave its wait.
  m_thread.stopAndJoin(std::chrono::milliseconds(2000));
  ::close(m_fd);
  m_fd = -1;
}

InstanceDoor::Answer InstanceDoor::Ask(const std::filesystem::path &socketFile, std::chrono::milliseconds limit) {
  sockaddr_un address;
  if (!socketAddress(socketFile, address)) return Answer::NoAnswer;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Answer::NoAnswer;
  Answer result = Answer::NoAnswer;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1)) {
    // sizeof kEnding, 8, holds the longest reply "ENDING\n"; limit bounds the wait for it.
    const std::string reply = readLine(fd, sizeof kEnding, static_cast<int>(limit.count()));
    if (reply == kRaised) result = Answer::Raised;
    else if (reply == kEnding) result = Answer::Ending;
  }
  ::close(fd);
  // NoAnswer covers an unusable path, no listener, a failed send, a timeout and any reply other
  // than the two known lines.
  return result;
}

}  // namespace platform
