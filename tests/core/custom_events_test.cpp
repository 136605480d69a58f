// Posting custom events to the main loop's sink.
#include "core/custom_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

// Without a sink a post returns false; with one, each accepted post reaches the sink with its four
// values in order.
TEST(CustomEvents, PostingNeedsASinkAndAKnownCode) {
  SetCustomEventSink(nullptr);
  EXPECT_FALSE(PostCustomEvent(Event_RegState, 0, 0, 1)) << "no main loop yet";

  std::vector<std::tuple<int, int64_t, int64_t, int64_t>> got;
  SetCustomEventSink([&got](int code, int64_t object, int64_t type, int64_t data) { got.emplace_back(code, object, type, data); });
  EXPECT_TRUE(PostCustomEvent(Event_IncomingCall, 3, 0, -7));
  EXPECT_TRUE(PostCustomEvent(UI_Event_Close));
  EXPECT_TRUE(PostCustomEvent(Event_GatewayAdded));
  // Codes around those accepted below (0x10000, 0x1000b, 0x10014) are refused and never reach the
  // sink.
  for (int bad : {0x10005, 0xFFFF, 0x10015, 0}) EXPECT_FALSE(PostCustomEvent(bad)) << std::hex << bad;
  SetCustomEventSink(nullptr);
  // The tuples show the numbers Event_IncomingCall, UI_Event_Close and Event_GatewayAdded post as,
  // and that omitted arguments arrive as 0.
  EXPECT_EQ(got, (std::vector<std::tuple<int, int64_t, int64_t, int64_t>>{
                     {0x1000b, 3, 0, -7}, {0x10000, 0, 0, 0}, {0x10014, 0, 0, 0}}));
  EXPECT_FALSE(PostCustomEvent(Event_RegState));
}

// Four threads post without pause while the sink is swapped 200 times; the test needs no crash or
// hang and at least one post reaching the final sink.
TEST(CustomEvents, PostersOnManyThreadsWhileTheSinkIsReplaced) {
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      while (!stop) PostCustomEvent(Event_CallState, 0, 1, 2);
    });
  }
  for (int i = 0; i < 200; ++i) {
    SetCustomEventSink([&received](int, int64_t, int64_t, int64_t) { ++received; });
    SetCustomEventSink(nullptr);
  }
  SetCustomEventSink([&received](int, int64_t, int64_t, int64_t) { ++received; });
  while (received == 0) std::this_thread::yield();
  // Stops only after a post has reached the last sink, so received > 0 does not depend on timing.
  stop = true;
  for (auto &p : posters) p.join();
  SetCustomEventSink(nullptr);
  EXPECT_GT(received.load(), 0);
}
