// Texts of the SIP stack layer's status codes.
#include "sipstack/status.h"

#include "sipstack/media/media_status.h"

#include <cstring>
#include <string_view>

namespace sipstack {

// Turns the stack's status codes into readable text and maps errno values and media results onto
// those codes. errorText tries the table of general codes first, then the media range, then the OS
// range (text from strerror_r), then the SIP range (a reason phrase), and ends with a generic
// "Unknown error N". statusFromErrno offsets any errno it does not map into the OS range, so
// errorText can still find that errno's text.
static_assert(media::kMediaInvalidSlot == kMediaErrorBase + 1, "media codes follow kMediaErrorBase");

namespace {

// Reason phrases of the SIP status codes (RFC 3261 and extensions).
std::string_view sipReason(int code) {
  // Returns an empty view for any code not listed; errorText then falls back to "SIP status N"
  // rather than an empty string.
  switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 305: return "Use Proxy";
    case 380: return "Alternative Service";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 421: return "Extension Required";
    case 423: return "Interval Too Brief";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 485: return "Ambiguous";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 491: return "Request Pending";
    case 493: return "Undecipherable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    default: return {};
  }
}

// An empty view here means the status is not a general code, and errorText goes on to check the
// numeric ranges.
std::string_view generalText(Status status) {
  switch (status) {
    case kSuccess: return "Success";
    case kErrUnknown: return "Unknown Error";
    case kErrPending: return "Pending operation";
    case kErrInvalidArgument: return "Invalid argument";
    case kErrNameTooLong: return "Name too long";
    case kErrNotFound: return "Not found";
    case kErrNoMemory: return "Not enough memory";
    case kErrBug: return "BUG DETECTED!";
    case kErrTimedOut: return "Operation timed out";
    case kErrTooMany: return "Too many objects of the specified type";
    case kErrBusy: return "Object is busy";
    case kErrNotSupported: return "Option/operation is not supported";
    case kErrInvalidOperation: return "Invalid operation";
    case kErrCancelled: return "Operation cancelled";
    case kErrExists: return "Object already exists";
    case kErrEndOfFile: return "End of file";
    case kErrTooBig: return "Size is too big";
    case kErrResolve: return "gethostbyname() has returned error";
    case kErrTooSmall: return "Size is too short";
    case kErrIgnored: return "Ignored";
    case kErrSipInvalidUri: return "Invalid URI";
    case kErrSessionTerminated: return "INVITE session already terminated";
    case kErrInvalidState: return "Invalid operation for the current call state";
    case kErrStackNotRunning: return "SIP stack is not running";
    case kErrMediaUnavailable: return "Media engine is not available";
    case kErrWrongThread: return "Operation is not allowed on the SIP stack's own thread";
    default: return {};
  }
}

}  // namespace

std::string errorText(Status status) {
  // The general table is checked first, so a code it lists gets this text even if it also falls
  // inside one of the ranges below.
  if (std::string_view text = generalText(status); !text.empty()) return std::string(text);
  if (status > kMediaErrorBase && status < kMediaErrorEnd) return media::mediaStatusText(status);
  // The errno is the offset from kOsErrorBase, and only offsets 1 to 9999 count. For example
  // kOsErrorBase + 13 asks strerror_r for errno 13.
  if (status > kOsErrorBase && status < kOsErrorBase + 10000) {
    char buf[256] = {};
    const int err = status - kOsErrorBase;
    // The GNU strerror_r returns the text; the POSIX one fills buf.
    auto result = strerror_r(err, buf, sizeof buf);
    // The branch is chosen at compile time by the return type. The GNU variant may return a
    // pointer to static text that is not buf, so its result is used directly; the POSIX variant
    // returns an int and leaves text only in buf.
    if constexpr (std::is_same_v<decltype(result), char *>) {
      return result ? std::string(result) : "Unknown error " + std::to_string(err);
    } else {
      return buf[0] ? std::string(buf) : "Unknown error " + std::to_string(err);
    }
  }
  // Covers SIP codes 100 to 699 offset by kSipErrorBase. For example kSipErrorBase + 486 gives
  // "Busy Here", while kSipErrorBase + 499 is not listed and gives "SIP status 499".
  if (status >= kSipErrorBase + 100 && status < kSipErrorBase + 700) {
    const int code = status - kSipErrorBase;
    std::string_view reason = sipReason(code);
    if (reason.empty()) return "SIP status " + std::to_string(code);
    return std::string(reason);
  }
  // Any other status, including negative ones outside every range, is reported with its raw
  // number.
  return "Unknown error " + std::to_string(status);
}

Status statusFromMedia(int result) {
  if (result == 0) return kSuccess;
  // Media codes pass through unchanged, so errorText later finds their text through
  // media::mediaStatusText.
  if (result > kMediaErrorBase && result < kMediaErrorEnd) return result;
  // Positive results below 1000 are taken as errno values. Anything else, such as a negative
  // result or 1000 and above outside the media range, becomes kErrUnknown.
  if (result > 0 && result < 1000) return statusFromErrno(result);
  return kErrUnknown;
}

Status statusFromErrno(int err) {
  if (err == 0) return kSuccess;
  switch (err) {
    case EINVAL: return kErrInvalidArgument;
    case ENOMEM: return kErrNoMemory;
    case ENOENT: return kErrNotFound;
    case ETIMEDOUT: return kErrTimedOut;
    // EALREADY and EEXIST fall through to the same code, as do EPROTO and EBADMSG below, which
    // both become kErrInvalidArgument.
    case EALREADY:
    case EEXIST: return kErrExists;
    case ENOTSUP: return kErrNotSupported;
    case EBUSY: return kErrBusy;
    case EPROTO:
    case EBADMSG: return kErrInvalidArgument;
    // An unmapped errno keeps its number inside the OS range, so errorText can recover its system
    // text later.
    default: return kOsErrorBase + err;
  }
}

}  // namespace sipstack
