// The stalling TCP relay: one poll loop over the listener and every connection pair.
#include "support/stalling_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

namespace {

int listenOnLoopback(int *port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int connectToLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

StallingRelay::StallingRelay(int targetPort) : m_targetPort(targetPort) {
  m_listen = listenOnLoopback(&m_port);
  if (m_listen < 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
    m_port = 0;
    return;
  }
  m_thread = std::thread([this] { serve(); });
}

StallingRelay::~StallingRelay() {
  m_ending = true;
  if (m_wake[1] >= 0) (void)!::write(m_wake[1], "x", 1);
  if (m_thread.joinable()) m_thread.join();
  for (const Pair &pair : m_pairs) {
    ::close(pair.client);
    if (pair.server >= 0) ::close(pair.server);
  }
  for (int fd : {m_listen, m_wake[0], m_wake[1]})
    if (fd >= 0) ::close(fd);
}

void StallingRelay::stall() {
  m_stalled = true;
  ++m_generation;
}

void StallingRelay::redirect(int targetPort) {
  m_targetPort = targetPort;
  ++m_generation;
}

int StallingRelay::accepted() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_accepted;
}

void StallingRelay::serve() {
  char buffer[16384];
  while (!m_ending.load()) {
    std::vector<pollfd> fds{{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    for (const Pair &pair : m_pairs) {
      fds.push_back({pair.client, POLLIN, 0});
      fds.push_back({pair.server, POLLIN, 0});  // -1 is skipped by poll
    }
    if (::poll(fds.data(), fds.size(), 200) < 0) continue;
    const size_t polled = m_pairs.size();
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          ++m_accepted;
        }
        const int generation = m_generation.load();
        m_pairs.push_back({client, m_stalled.load() ? -1 : connectToLoopback(m_targetPort.load()), generation});
      }
    }
    // The polled pairs' entries line up from index 2 on; a closed side ends its pair.
    std::vector<Pair> kept;
    for (size_t i = 0; i < polled; ++i) {
      Pair pair = m_pairs[i];
      bool open = true;
      for (int side = 0; side < 2 && open; ++side) {
        const pollfd &entry = fds[2 + 2 * i + side];
        if (entry.fd < 0 || !(entry.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(entry.fd, buffer, sizeof buffer);
        if (n <= 0) {
          open = false;
          break;
        }
        const int to = side == 0 ? pair.server : pair.client;
        if (pair.generation == m_generation.load() && to >= 0) (void)!::write(to, buffer, static_cast<size_t>(n));
      }
      if (open) {
        kept.push_back(pair);
      } else {
        ::close(pair.client);
        if (pair.server >= 0) ::close(pair.server);
      }
    }
    for (size_t i = polled; i < m_pairs.size(); ++i) kept.push_back(m_pairs[i]);
    m_pairs = std::move(kept);
  }
}

}  // namespace testsupport
