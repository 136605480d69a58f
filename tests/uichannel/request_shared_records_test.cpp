// Records the dispatcher shares with the main thread, written by requests while another thread
// reads them: every read sees one request's values whole.
#include "uichannel/request_dispatcher.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "telephony/calls_map.h"

namespace {

// Both tests run this many rounds; the first also expects the last round's value, kRounds, to
// remain at the end.
constexpr int kRounds = 2000;

TEST(RequestSharedRecords, PortalViewPlacementIsReadWhole) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const ExternalBrowser_Structure p = ExternalBrowser();
      // Each request writes one number into all four fields, so any mismatch means this read mixed
      // the values of two requests.
      if (p.width != p.height || p.height != p.top || p.top != p.left) ++torn;
    }
  });
  for (int i = 1; i <= kRounds; ++i) {
    const std::string n = std::to_string(i);
    std::vector<std::string> arguments{R"({"width":)" + n + R"(,"height":)" + n + R"(,"top":)" + n + R"(,"left":)" + n + "}"};
    ASSERT_EQ(HandleRequest("EXTERNAL_BROWSER", arguments), "OK");
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(ExternalBrowser().left, kRounds);
}

TEST(RequestSharedRecords, SoundDeviceChoiceIsChangedInOneStep) {
  std::vector<std::string> start{"-1", "0"};
  // Starting from -1 and 0 makes in + 1 == out hold before the reader thread starts checking.
  ASSERT_EQ(HandleRequest("AUDIODEV", start), "OK");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      // The reader holds the calls map's lock while reading both devices, so a request's change
      // counts as torn only if it is visible half-done under that lock.
      auto lock = CallsMap.Lock();
      if (CallsMap.SoundDeviceIn() + 1 != CallsMap.SoundDeviceOut()) ++torn;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Round i sets in to i and out to i + 1, so the pair keeps in + 1 == out after every whole
    // change.
    std::vector<std::string> arguments{std::to_string(i), std::to_string(i + 1)};
    ASSERT_EQ(HandleRequest("AUDIODEV", arguments), "OK");
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // Leaves the devices at -1 and -2 once done; the result of this request is not checked.
  std::vector<std::string> defaults{"-1", "-2"};
  HandleRequest("AUDIODEV", defaults);
}

}  // namespace
