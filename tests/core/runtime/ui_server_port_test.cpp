// The port search for the UI server: every port of the range once, wrapping, IPv4 before IPv6.
#include "core/runtime/ui_server_port.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace {

struct PortCase {
  const char *name;
  int start;
  std::set<std::pair<int, std::string>> free;  // what opens
  int expectedPort;                             // 0: none
  std::string expectedAddress;
  std::vector<std::pair<int, std::string>> firstTries;  // the first attempts, in order
  size_t expectedTries;
};

TEST(UiServerPort, SearchTable) {
  const std::string v4 = "127.0.0.1", v6 = "::1";
  const PortCase cases[] = {
      {"first port free", 12344, {{12345, v4}}, 12345, v4, {{12345, v4}}, 1},
      {"random start 9999 begins at 10000", 9999, {{10000, v4}}, 10000, v4, {{10000, v4}}, 1},
      {"IPv4 taken, IPv6 free", 12344, {{12345, v6}}, 12345, v6, {{12345, v4}, {12345, v6}}, 2},
      {"start 19998 wraps to the bottom of the range",
       19998,
       {{10000, v4}},
       10000,
       v4,
       {{19999, v4}, {19999, v6}, {20000, v4}, {20000, v6}, {10000, v4}},
       5},
      {"only the port below the start is free", 15000, {{14999, v6}}, 14999, v6, {{15001, v4}}, 2 * 10000},
      {"nothing free: every port tried once on both", 19998, {}, 0, "", {{19999, v4}}, 2 * 10001},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int, std::string>> tried;
    auto result = OpenUiServerOnFreePort(c.start, [&](int port, const std::string &address) {
      tried.emplace_back(port, address);
      // Any non-null pointer stands for an opened server here.
      return c.free.count({port, address}) ? std::shared_ptr<WsServer>(reinterpret_cast<WsServer *>(1), [](WsServer *) {})
                                           : nullptr;
    });
    EXPECT_EQ(result.port, c.expectedPort);
    EXPECT_EQ(result.server != nullptr, c.expectedPort != 0);
    ASSERT_GE(tried.size(), c.firstTries.size());
    EXPECT_EQ(std::vector(tried.begin(), tried.begin() + c.firstTries.size()), c.firstTries);
    EXPECT_EQ(tried.size(), c.expectedTries);
    if (c.expectedPort) EXPECT_EQ(tried.back(), std::make_pair(c.expectedPort, c.expectedAddress));
    std::set<std::pair<int, std::string>> distinct(tried.begin(), tried.end());
    EXPECT_EQ(distinct.size(), tried.size()) << "a port was tried twice";
    for (auto &[port, address] : tried) {
      EXPECT_GE(port, kUiPortFirst);
      EXPECT_LE(port, kUiPortLast);
    }
  }
}

TEST(UiServerPort, RandomStartLeadsIntoTheRange) {
  for (int i = 0; i < 200; ++i) {
    int start = RandomUiPortStart();
    EXPECT_GE(start, kUiPortFirst - 1);
    EXPECT_LE(start, kUiPortLast - 1);
  }
}

}  // namespace
