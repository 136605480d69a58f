// Ports for test peers: free when handed out, and never handed out by two test processes at once.
#include "test_ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sipstacktest::freePort;

// Another test process holding `times` ranges of `count` ports from freePort, until it goes.
class PortHolder {
 public:
  PortHolder(int count, int times) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const std::string countText = std::to_string(count), timesText = std::to_string(times);
      execl(KALMI_PORT_HOLDER, KALMI_PORT_HOLDER, countText.c_str(), timesText.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<size_t>(n));
      if (std::count(text.begin(), text.end(), '\n') == times) break;
    }
    close(out[0]);
    std::istringstream lines(text);
    for (unsigned first; lines >> first;) {
      for (int i = 0; i < count; ++i) m_ports.insert(static_cast<int>(first) + i);
    }
  }
  ~PortHolder() {
    if (m_in >= 0) close(m_in);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  const std::set<int> &ports() const { return m_ports; }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  std::set<int> m_ports;
};

// A port handed to a peer that has not bound it yet (SIPp binds its media ports a moment after
// its start) must not go to the peer of a test running beside it: neither a single port into
// another's range nor a range over another's single port. Every port of a range is free, and
// none is handed out twice.
TEST(FreePort, PortsOfOneTestProcessNeverGoToAnother) {
  struct Case {
    const char *name;
    int otherCount, otherTimes, count, times;
  };
  const Case cases[] = {
      {"single ports beside SIPp media ranges", sipstacktest::kSippMediaPorts, 50, 1, 300},
      {"SIPp media ranges beside single ports", 1, 200, sipstacktest::kSippMediaPorts, 75},
      {"baresip RTP ranges beside each other", 41, 5, 41, 5},
  };
  std::set<int> handedOut;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PortHolder other(c.otherCount, c.otherTimes);
    ASSERT_EQ(other.ports().size(), static_cast<size_t>(c.otherCount * c.otherTimes));
    for (int i = 0; i < c.times; ++i) {
      const int first = freePort(c.count);
      ASSERT_NE(first, 0);
      for (int port = first; port < first + c.count; ++port) {
        EXPECT_EQ(other.ports().count(port), 0u) << port << " belongs to another test process";
        EXPECT_TRUE(handedOut.insert(port).second) << port << " handed out twice";
        EXPECT_TRUE(sipstacktest::loopbackPortFree(port)) << port << " is taken";
        if (HasFailure()) return;
      }
    }
  }
}

// The ports are below the kernel's ephemeral ports and the media engine's RTP ports (from 16384),
// which take ports without asking.
TEST(FreePort, PortsStayBelowTheRangesTakenWithoutAsking) {
  for (int count : {1, sipstacktest::kSippMediaPorts, 41, 128}) {
    const int first = freePort(count);
    ASSERT_GE(first, 1024) << count;
    EXPECT_LT(first + count - 1, 16384) << count;
  }
  EXPECT_EQ(freePort(0), 0);
  EXPECT_EQ(freePort(129), 0);
}

}  // namespace
