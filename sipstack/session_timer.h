// Session timers (RFC 4028): reading the peer's Session-Expires and Min-SE, and when to refresh
// or give up. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sip_msg;

namespace sipstack {

// Who sends the session refreshes, as a Session-Expires header names it. `Uac` is the side
// that sent the request the header belongs to (or answers), not the call's caller.
enum class Refresher { Unspecified, Uac, Uas };

struct SessionExpires {
  uint32_t seconds = 0;  // >= 1
  Refresher refresher = Refresher::Unspecified;
};

// The Session-Expires header of `msg` (or its compact form "x"); nullopt when there is none or
// its value is not a number in 1..2^31-1 seconds.
std::optional<SessionExpires> readSessionExpires(const struct sip_msg *msg);

// The Min-SE of `msg` in seconds; 0 when it has none or it does not read.
uint32_t readMinSe(const struct sip_msg *msg);

// A Retry-After value (RFC 3261, section 20.33): delta-seconds, optionally followed by a
// comment in parentheses and parameters (";duration=3600"), with blanks between. The seconds
// (0..2^32-1), or nullopt when the value does not start with a number of at most ten digits.
std::optional<uint32_t> parseRetryAfter(std::string_view value);

// The Retry-After of `msg` in seconds (parseRetryAfter); nullopt without one or when it does
// not read.
std::optional<uint32_t> readRetryAfter(const struct sip_msg *msg);

// Whether `msg` lists `option` in a Supported header (or its compact form "k").
bool supportsOption(const struct sip_msg *msg, const char *option);

// Whether `msg` lists `method` in an Allow header.
bool allowsMethod(const struct sip_msg *msg, const char *method);

// The interval we watch a session that the peer refreshes with: `seconds`, raised to our
// minimum, so that a peer granting less than that is not held to a shorter watch than we ask
// of peers. (When we refresh, the peer's interval is kept as it is: the peer expects our
// refresh by then.)
uint32_t grantedInterval(uint32_t seconds, uint32_t minimumSeconds);

// The session timer's headers of a request of ours (re-INVITE, UPDATE) in a session with an
// interval of `intervalSeconds` (>= 1): Session-Expires naming the refresher ("uac", the side
// sending the request, when `weRefresh`), and Min-SE when `minSe` is not 0 (the largest a 422
// or the peer named). Each line ends in CRLF.
std::string sessionTimerHeaders(uint32_t intervalSeconds, bool weRefresh, uint32_t minSe);

// Whether the peer refreshes after its INVITE, re-INVITE or UPDATE naming `named`. It does when
// it names itself (and knows the extension); when it names nobody, the role stays with the peer
// if it already had it, else we take it.
bool peerRefreshesAfterRequest(Refresher named, bool peerSupportsTimer, bool peerRefreshedBefore);

// Whether the peer refreshes after the 2xx to our request naming `named` ("uas" is the peer).
bool peerRefreshesAfterAnswer(Refresher named);

// The refresher sends its refresh at half the interval: milliseconds from the last refresh.
uint64_t sessionRefreshDelayMs(uint32_t intervalSeconds);

// The other side gives up when no refresh came by the interval less a third of it, at most
// 32 seconds less: milliseconds from the last refresh.
uint64_t sessionExpiryDelayMs(uint32_t intervalSeconds);

// After our refresh was refused (not 408 or 481), `untilExpiryMs` before the session expires:
// milliseconds until we try again, half of what is left; 0 (no more tries) when that is less
// than a 32nd of the interval. So a session refused every time gets a few spaced tries
// (about log2(32) = 5 at most) and ends at its expiry.
uint64_t refreshRetryDelayMs(uint64_t untilExpiryMs, uint32_t intervalSeconds);

}  // namespace sipstack
