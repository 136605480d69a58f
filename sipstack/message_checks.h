// Checks every SIP message from the network must pass before any handler sees it. libre parses
// leniently (it reads a missing header as empty, wraps numbers that are too large and keeps the
// first of duplicated headers), so what it lets through can still not be processed safely.
#pragma once

#include <string>
#include <string_view>

struct sip_msg;

namespace sipstack {

// What to do with a received request.
struct RequestVerdict {
  enum class Action { Pass, Drop, Reply };
  Action action = Action::Pass;
  int code = 0;             // the response for Action::Reply
  std::string reason;       // its reason phrase
  std::string extraHeaders; // complete header lines ("Name: value\r\n") the response carries
};

// A request without Via cannot be answered and is dropped (so is a broken ACK, which gets no
// response); a request the stack cannot read gets 400 (so does an INVITE whose Contact names no
// SIP or SIPS URI), an unknown Request-URI scheme 416, an unknown required extension 420 with
// Unsupported, an INVITE body other than SDP 415 with Accept. Header values folded over several
// lines are read as one line.
RequestVerdict checkRequest(const struct sip_msg *msg);

// Whether a received response may go on to the transactions: its status code is three digits
// in 100..699 and it names its transaction (one Via, Call-ID, From, To and a readable CSeq).
bool responseAcceptable(const struct sip_msg *msg);

// A 2xx to an INVITE without Contact: the dialog has no remote target.
bool isInviteSuccessWithoutContact(const struct sip_msg *msg);

// The extensions this stack implements: the Supported header of our INVITEs and answers. A
// Require of anything else is refused with 420.
inline constexpr const char *kSupportedExtensions = "replaces, timer";
bool isSupportedExtension(std::string_view option);

// The methods we answer: the Allow header of our INVITEs, answers and refusals.
inline constexpr const char *kAllowedMethods =
    "INVITE, ACK, BYE, CANCEL, OPTIONS, REFER, NOTIFY, SUBSCRIBE, INFO, UPDATE";

}  // namespace sipstack
