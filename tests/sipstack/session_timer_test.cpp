// Reading Session-Expires, Min-SE, Supported and Allow from received messages, and the refresh
// and expiry delays of a session interval.
#include "sipstack/session_timer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sipstack/re_handle.h"

using namespace sipstack;

namespace {

// An OPTIONS request with `headers` (complete lines) added, as libre reads it off the wire.
ReHandle<struct sip_msg> requestWith(const std::string &headers) {
  const std::string text =
      "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
      "From: <sip:bob@127.0.0.1>;tag=1\r\n"
      "To: <sip:alice@127.0.0.1>\r\n"
      "Call-ID: c1\r\n"
      "CSeq: 1 OPTIONS\r\n" +
      headers + "Content-Length: 0\r\n\r\n";
  ReHandle<struct mbuf> mb(mbuf_alloc(text.size()));
  EXPECT_EQ(mbuf_write_str(mb.get(), text.c_str()), 0);
  mb.get()->pos = 0;
  ReHandle<struct sip_msg> msg;
  EXPECT_EQ(sip_msg_decode(msg.out(), mb.get()), 0) << text;
  return msg;
}

TEST(SessionTimerTest, SessionExpiresIsReadWithItsRefresher) {
  const struct {
    const char *name;
    const char *headers;
    bool present;
    uint32_t seconds;
    Refresher refresher;
  } cases[] = {
      {"with refresher uac", "Session-Expires: 1800;refresher=uac\r\n", true, 1800, Refresher::Uac},
      {"refresher in capitals", "Session-Expires: 90;refresher=UAS\r\n", true, 90, Refresher::Uas},
      {"compact form", "x: 120;refresher=uas\r\n", true, 120, Refresher::Uas},
      {"without refresher", "Session-Expires: 600\r\n", true, 600, Refresher::Unspecified},
      {"blanks around the parts", "Session-Expires:  300 ;refresher=uac\r\n", true, 300, Refresher::Uac},
      {"unknown refresher", "Session-Expires: 300;refresher=both\r\n", true, 300, Refresher::Unspecified},
      {"zero", "Session-Expires: 0\r\n", false, 0, Refresher::Unspecified},
      {"not a number", "Session-Expires: soon\r\n", false, 0, Refresher::Unspecified},
      {"beyond 2^31 - 1", "Session-Expires: 2147483648\r\n", false, 0, Refresher::Unspecified},
      {"absent", "", false, 0, Refresher::Unspecified},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto msg = requestWith(c.headers);
    ASSERT_TRUE(msg);
    const auto se = readSessionExpires(msg.get());
    ASSERT_EQ(se.has_value(), c.present);
    if (!se) continue;
    EXPECT_EQ(se->seconds, c.seconds);
    EXPECT_EQ(se->refresher, c.refresher);
  }
}

TEST(SessionTimerTest, MinSeSupportedAndAllowAreRead) {
  EXPECT_EQ(readMinSe(requestWith("Min-SE: 90\r\n").get()), 90u);
  EXPECT_EQ(readMinSe(requestWith("Min-SE: 120;lr\r\n").get()), 120u);
  EXPECT_EQ(readMinSe(requestWith("Min-SE: many\r\n").get()), 0u);
  EXPECT_EQ(readMinSe(requestWith("").get()), 0u);

  EXPECT_TRUE(supportsOption(requestWith("Supported: replaces, timer\r\n").get(), "timer"));
  EXPECT_TRUE(supportsOption(requestWith("Supported: replaces\r\nSupported: Timer\r\n").get(), "timer"));
  EXPECT_TRUE(supportsOption(requestWith("k: timer\r\n").get(), "timer"));
  EXPECT_FALSE(supportsOption(requestWith("Supported: timers, 100rel\r\n").get(), "timer"));
  EXPECT_FALSE(supportsOption(requestWith("").get(), "timer"));

  EXPECT_TRUE(allowsMethod(requestWith("Allow: INVITE, ACK, UPDATE\r\n").get(), "UPDATE"));
  EXPECT_TRUE(allowsMethod(requestWith("Allow: INVITE\r\nAllow: UPDATE, BYE\r\n").get(), "UPDATE"));
  EXPECT_FALSE(allowsMethod(requestWith("Allow: INVITE, ACK, BYE\r\n").get(), "UPDATE"));
}

// Retry-After (RFC 3261, section 20.33) may carry a comment and parameters after its seconds;
// they used to read as 0, and a 500 to our hold was tried again a few milliseconds later.
TEST(SessionTimerTest, RetryAfterIsReadWithCommentsAndParameters) {
  const struct {
    const char *name;
    const char *value;
    std::optional<uint32_t> seconds;
  } cases[] = {
      {"plain", "3", 3u},
      {"zero", "0", 0u},
      {"comment", "3 (busy)", 3u},
      {"comment with blanks and a quote", "120 (I'm in a meeting)", 120u},
      {"comment without a blank", "5(later)", 5u},
      {"parameter", "18000;duration=3600", 18000u},
      {"parameter after blanks", "18000 ; duration=3600", 18000u},
      {"comment and parameter", "120 (meeting) ;duration=60", 120u},
      {"blanks around", "  7  ", 7u},
      {"largest", "4294967295", 4294967295u},
      {"beyond 32 bits", "4294967296", std::nullopt},
      {"more than ten digits", "00000000003", std::nullopt},
      {"word", "soon", std::nullopt},
      {"number glued to a word", "3x", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"comment only", "(busy)", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRetryAfter(c.value), c.seconds);
    const std::string header = std::string("Retry-After: ") + c.value + "\r\n";
    if (*c.value) EXPECT_EQ(readRetryAfter(requestWith(header).get()), c.seconds);
  }
  EXPECT_EQ(readRetryAfter(requestWith("").get()), std::nullopt) << "missing";
}

TEST(SessionTimerTest, RefreshAtHalfAndExpiryBeforeTheEnd) {
  const struct {
    uint32_t interval;
    uint64_t refreshMs, expiryMs;
  } cases[] = {
      {4, 2000, 2667},          // a third before the end
      {90, 45000, 60000},       // a third is 30 s
      {1800, 900000, 1768000},  // at most 32 s before the end
      {1, 500, 667},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.interval);
    EXPECT_EQ(sessionRefreshDelayMs(c.interval), c.refreshMs);
    EXPECT_EQ(sessionExpiryDelayMs(c.interval), c.expiryMs);
  }
}

// After a refused refresh the next try comes at half of what is left before the expiry, until
// that is less than a 32nd of the interval: a few tries, then the session ends at its expiry.
TEST(SessionTimerTest, RefusedRefreshIsTriedAgainBeforeTheExpiry) {
  const struct {
    const char *name;
    uint32_t interval;
    uint64_t untilExpiryMs;
    uint64_t retryMs;
  } cases[] = {
      {"4 s, refused at the refresh", 4, 667, 333},
      {"4 s, second refusal", 4, 334, 167},
      {"4 s, too close to the expiry", 4, 166, 0},
      {"90 s, refused at the refresh", 90, 15000, 7500},
      {"90 s, last try", 90, 5700, 2850},
      {"90 s, no time left for one", 90, 5600, 0},
      {"1800 s, refused at the refresh", 1800, 868000, 434000},
      {"expiry already passed", 90, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refreshRetryDelayMs(c.untilExpiryMs, c.interval), c.retryMs);
  }
  // However the refusals fall, a session gets only a handful of tries.
  for (const uint32_t interval : {1u, 4u, 90u, 1800u, 86400u}) {
    SCOPED_TRACE(interval);
    uint64_t left = sessionExpiryDelayMs(interval) - sessionRefreshDelayMs(interval);
    int tries = 0;
    for (uint64_t delay = refreshRetryDelayMs(left, interval); delay > 0; delay = refreshRetryDelayMs(left, interval)) {
      left -= delay;
      ++tries;
    }
    EXPECT_LE(tries, 5);
  }
}

// Our requests name the interval and who refreshes ("uac": we, who send the request), and the
// Min-SE a 422 or the peer asked for.
TEST(SessionTimerTest, HeadersOfOurRequestsNameTheRefresher) {
  EXPECT_EQ(sessionTimerHeaders(1800, true, 0), "Session-Expires: 1800;refresher=uac\r\n");
  EXPECT_EQ(sessionTimerHeaders(90, false, 0), "Session-Expires: 90;refresher=uas\r\n");
  EXPECT_EQ(sessionTimerHeaders(600, true, 600), "Session-Expires: 600;refresher=uac\r\nMin-SE: 600\r\n");
}

// A peer that refreshes may grant less than our minimum; we watch it as if it had granted the
// minimum. (When we refresh, its interval is kept: the peer expects our refresh by then.)
TEST(SessionTimerTest, GrantedIntervalIsRaisedToOurMinimum) {
  const struct {
    const char *name;
    uint32_t granted, minimum;
    uint32_t interval;
    uint64_t refreshMs, expiryMs;
  } cases[] = {
      {"1 s against the usual minimum", 1, 90, 90, 45000, 60000},
      {"just below the minimum", 89, 90, 90, 45000, 60000},
      {"the minimum itself", 90, 90, 90, 45000, 60000},
      {"above the minimum", 1800, 90, 1800, 900000, 1768000},
      {"1 s against a shortened minimum", 1, 6, 6, 3000, 4000},
      {"no minimum", 1, 0, 1, 500, 667},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t interval = grantedInterval(c.granted, c.minimum);
    EXPECT_EQ(interval, c.interval);
    EXPECT_EQ(sessionRefreshDelayMs(interval), c.refreshMs);
    EXPECT_EQ(sessionExpiryDelayMs(interval), c.expiryMs);
  }
}

// Who refreshes after the peer's request and after the 2xx to ours: the role stays where it
// was unless the refresher parameter moves it.
TEST(SessionTimerTest, RefresherRoleStaysWithItsSide) {
  const struct {
    const char *name;
    Refresher named;
    bool peerSupportsTimer;
    bool peerRefreshedBefore;
    bool peerRefreshes;
  } requests[] = {
      {"peer names itself", Refresher::Uac, true, false, true},
      {"peer, the refresher, names itself again", Refresher::Uac, true, true, true},
      {"peer names us", Refresher::Uas, true, true, false},
      {"peer names nobody, was the refresher", Refresher::Unspecified, true, true, true},
      {"peer names nobody, we were the refresher", Refresher::Unspecified, true, false, false},
      {"peer without the extension names itself", Refresher::Uac, false, true, false},
      {"peer without the extension names nobody", Refresher::Unspecified, false, true, false},
  };
  for (const auto &c : requests) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peerRefreshesAfterRequest(c.named, c.peerSupportsTimer, c.peerRefreshedBefore),
              c.peerRefreshes);
  }
  EXPECT_TRUE(peerRefreshesAfterAnswer(Refresher::Uas));
  EXPECT_FALSE(peerRefreshesAfterAnswer(Refresher::Uac));
  EXPECT_FALSE(peerRefreshesAfterAnswer(Refresher::Unspecified));
}

}  // namespace
