// Loopback ports for test peers, handed out from blocks that one test process holds.
#include "test_ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <random>

namespace sipstacktest {

namespace {

// Below the kernel's ephemeral range and the media engine's RTP ports (16384 and up), so that
// neither takes a port between its check and its use.
constexpr int kFirst = 10000;
constexpr int kBlockSize = 64;
constexpr int kBlocks = (16000 - kFirst) / kBlockSize;
constexpr int kMaxCount = 128;

bool rangeFree(int first, int count) {
  for (int port = first; port < first + count; ++port) {
    if (!loopbackPortFree(port)) return false;
  }
  return true;
}

// Holds a block for the life of the process: a Unix socket bound to a name of the abstract
// namespace, which the kernel frees when the process ends, however it ends. -1 when another
// process holds it.
int holdBlock(int block) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const int length = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "kalmi-test-ports-%d-%d",
                                   kBlockSize, kFirst + block * kBlockSize);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class PortBlocks {
 public:
  uint16_t take(int count) {
    if (count < 1 || count > kMaxCount) return 0;
    std::lock_guard lock(m_mutex);
    for (int attempt = 0; attempt < 4 * kBlocks; ++attempt) {
      if (m_next + count > m_end && !holdRun(count)) return 0;
      const int first = m_next;
      if (rangeFree(first, count)) {
        m_next += count;
        return static_cast<uint16_t>(first);
      }
      ++m_next;  // taken by something that does not share this scheme
    }
    return 0;
  }

 private:
  // Takes enough consecutive blocks for `count` ports, starting at a random block so that
  // processes seldom try the same ones; they are handed out from m_next on.
  bool holdRun(int count) {
    const int blocks = (count + kBlockSize - 1) / kBlockSize;
    const int start = std::uniform_int_distribution<int>(0, kBlocks - 1)(m_random);
    for (int i = 0; i < kBlocks; ++i) {
      const int first = (start + i) % kBlocks;
      if (first + blocks > kBlocks) continue;
      int held = 0;
      int fds[(kMaxCount + kBlockSize - 1) / kBlockSize];
      while (held < blocks && (fds[held] = holdBlock(first + held)) >= 0) ++held;
      if (held < blocks) {
        for (int j = 0; j < held; ++j) close(fds[j]);
        continue;
      }
      m_next = kFirst + first * kBlockSize;
      m_end = m_next + blocks * kBlockSize;
      return true;
    }
    return false;
  }

  std::mutex m_mutex;  // guards every member below
  std::mt19937 m_random{std::random_device{}()};
  int m_next = 0;  // the next port to hand out
  int m_end = 0;   // the end of the blocks that m_next is in
};

}  // namespace

bool loopbackPortFree(int port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    if (!bound) return false;
  }
  return true;
}

uint16_t freePort(int count) {
  static PortBlocks blocks;
  return blocks.take(count);
}

}  // namespace sipstacktest
