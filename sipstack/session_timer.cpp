// Session timers: the peer's Session-Expires and Min-SE, and the refresh and expiry delays.
#include "sipstack/session_timer.h"

#include <algorithm>
#include <string>

#include "sipstack/header_text.h"

namespace sipstack {
namespace {

// The limit passed to readNumber for Session-Expires and Min-SE: the largest signed 32-bit value,
// so the later casts to uint32_t keep every accepted number.
constexpr uint64_t kMaxSeconds = 0x7fffffffu;

// The first header of the kind, by libre's id or else by its compact name.
const struct sip_hdr *firstHeader(const struct sip_msg *msg, enum sip_hdrid id, const char *compact) {
  if (const struct sip_hdr *hdr = sip_msg_hdr(msg, id)) return hdr;
  // A header that libre did not file under `id` is looked up as an extension header by its compact
  // name ("x" for Session-Expires, "k" for Supported).
  return sip_msg_xhdr(msg, compact);
}

// Whether a comma-separated list in any header of the kind names `token`.
bool listsToken(const struct sip_msg *msg, enum sip_hdrid id, const char *compact, const char *token) {
  struct Search {
    const char *token;
    bool found = false;
  } search{token};
  // Unfolds each header value, splits it at commas and compares each trimmed item without case;
  // for "timer, 100rel" and token "100rel", the items are "timer" and "100rel", so it is found.
  auto scan = [](const struct sip_hdr *hdr, const struct sip_msg *, void *arg) {
    auto *s = static_cast<Search *>(arg);
    const std::string text = unfolded(view(hdr->val));
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      if (equalsIgnoreCase(trim(rest.substr(0, comma)), s->token)) s->found = true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return s->found;
  };
  sip_msg_hdr_apply(msg, true, id, scan, &search);
  // The compact name is searched only when the full name found nothing; allowsMethod passes
  // nullptr, so Allow has no compact form here.
  if (!search.found && compact) sip_msg_xhdr_apply(msg, true, compact, scan, &search);
  return search.found;
}

}  // namespace

std::optional<SessionExpires> readSessionExpires(const struct sip_msg *msg) {
  if (!msg) return std::nullopt;
  const struct sip_hdr *hdr = firstHeader(msg, SIP_HDR_SESSION_EXPIRES, "x");
  if (!hdr) return std::nullopt;
  const std::string text = unfolded(view(hdr->val));
  const std::string_view value = trim(text);
  const size_t semicolon = value.find(';');
  uint64_t seconds = 0;
  // A zero interval counts as no Session-Expires at all, so callers see std::nullopt rather than a
  // zero timer.
  if (!readNumber(trim(value.substr(0, semicolon)), kMaxSeconds, &seconds) || seconds == 0)
    return std::nullopt;
  SessionExpires result;
  result.seconds = static_cast<uint32_t>(seconds);
  if (semicolon != std::string_view::npos) {
    const std::string params(value.substr(semicolon));
    struct pl paramsPl;
    struct pl refresher;
    pl_set_str(&paramsPl, params.c_str());
    // A refresher other than uac or uas leaves `refresher` at the SessionExpires default.
    if (msg_param_decode(&paramsPl, "refresher", &refresher) == 0) {
      if (pl_strcasecmp(&refresher, "uac") == 0) result.refresher = Refresher::Uac;
      if (pl_strcasecmp(&refresher, "uas") == 0) result.refresher = Refresher::Uas;
    }
  }
  return result;
}

uint32_t readMinSe(const struct sip_msg *msg) {
  if (!msg) return 0;
  const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_MIN_SE);
  // Zero stands for no Min-SE, both when the header is missing and when its number cannot be read.
  if (!hdr) return 0;
  const std::string text = unfolded(view(hdr->val));
  const std::string_view value = trim(text);
  uint64_t seconds = 0;
  if (!readNumber(trim(value.substr(0, value.find(';'))), kMaxSeconds, &seconds)) return 0;
  return static_cast<uint32_t>(seconds);
}

std::optional<uint32_t> parseRetryAfter(std::string_view value) {
  const std::string text = unfolded(value);
  const std::string_view trimmed = trim(text);
  size_t digits = 0;
  while (digits < trimmed.size() && trimmed[digits] >= '0' && trimmed[digits] <= '9') ++digits;
  uint64_t seconds = 0;
  // Only the leading digits count: "120;duration=60" gives 120, and "120 (busy)" gives 120 with
  // the comment ignored.
  if (!readNumber(trimmed.substr(0, digits), UINT32_MAX, &seconds)) return std::nullopt;
  // What follows the number is a comment or parameters (their content does not matter here),
  // never more of a word: "3x" is no delta-seconds.
  const std::string_view rest = trim(trimmed.substr(digits));
  if (!rest.empty() && rest.front() != '(' && rest.front() != ';') return std::nullopt;
  return static_cast<uint32_t>(seconds);
}

std::optional<uint32_t> readRetryAfter(const struct sip_msg *msg) {
  if (!msg) return std::nullopt;
  const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_RETRY_AFTER);
  if (!hdr) return std::nullopt;
  return parseRetryAfter(view(hdr->val));
}

bool supportsOption(const struct sip_msg *msg, const char *option) {
  return msg && listsToken(msg, SIP_HDR_SUPPORTED, "k", option);
}

bool allowsMethod(const struct sip_msg *msg, const char *method) {
  return msg && listsToken(msg, SIP_HDR_ALLOW, nullptr, method);
}

uint32_t grantedInterval(uint32_t seconds, uint32_t minimumSeconds) {
  // The largest of the request, the minimum and one second: (90, 120) gives 120, and (0, 0) gives
  // 1.
  return std::max({seconds, minimumSeconds, 1u});
}

bool peerRefreshesAfterRequest(Refresher named, bool peerSupportsTimer, bool peerRefreshedBefore) {
  // A requester that does not know the extension cannot refresh, whatever a proxy wrote.
  if (!peerSupportsTimer) return false;
  // Without a refresher parameter, whoever refreshed before keeps doing so.
  if (named == Refresher::Unspecified) return peerRefreshedBefore;
  return named == Refresher::Uac;
}

// After our request is answered, the peer (the UAS) refreshes only when the answer names uas.
bool peerRefreshesAfterAnswer(Refresher named) { return named == Refresher::Uas; }

uint64_t sessionRefreshDelayMs(uint32_t intervalSeconds) {
  // A refresh falls at half the interval: 1800 s gives 900000 ms.
  return static_cast<uint64_t>(intervalSeconds) * 1000 / 2;
}

uint64_t sessionExpiryDelayMs(uint32_t intervalSeconds) {
  const uint64_t interval = static_cast<uint64_t>(intervalSeconds) * 1000;
  // Expiry comes a third of the interval early, at most 32 s early: 1800 s gives 1768000 ms, and
  // 90 s gives 60000 ms.
  return interval - std::min<uint64_t>(32000, interval / 3);
}

uint64_t refreshRetryDelayMs(uint64_t untilExpiryMs, uint32_t intervalSeconds) {
  const uint64_t delay = untilExpiryMs / 2;
  // A retry waits half the time left unless that is shorter than interval/32 (at least 1 ms); then
  // 0 means there is no time for one: with 1800 s, the shortest is 56250 ms, so 100000 ms left
  // gives 0.
  const uint64_t shortest = std::max<uint64_t>(static_cast<uint64_t>(intervalSeconds) * 1000 / 32, 1);
  return delay >= shortest ? delay : 0;
}

std::string sessionTimerHeaders(uint32_t intervalSeconds, bool weRefresh, uint32_t minSe) {
  std::string headers = "Session-Expires: " + std::to_string(std::max(intervalSeconds, 1u)) +
                        (weRefresh ? ";refresher=uac" : ";refresher=uas") + "\r\n";
  // Min-SE is written only when positive, matching readMinSe's use of 0 for none.
  if (minSe > 0) headers += "Min-SE: " + std::to_string(minSe) + "\r\n";
  return headers;
}

}  // namespace sipstack
