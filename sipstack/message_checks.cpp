// Checks of received SIP messages before libre's transactions and our handlers see them.
#include "sipstack/message_checks.h"

#include <re.h>

#include <cstdint>
#include <string_view>

#include "sipstack/header_text.h"

namespace sipstack {
namespace {

constexpr uint32_t kMaxCSeq = 0x7fffffffu;  // 2^31 - 1: a larger CSeq leaves no room for a BYE

// Quoted strings (display names, parameter values) must be closed; a backslash escapes the next
// character inside them.
bool quotesBalanced(std::string_view text) {
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (quoted && text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '"') quoted = !quoted;
  }
  return !quoted;
}

bool headerQuotesBalanced(const struct sip_msg *msg, enum sip_hdrid id) {
  const struct sip_hdr *bad = sip_msg_hdr_apply(
      msg, true, id,
      [](const struct sip_hdr *hdr, const struct sip_msg *, void *) {
        return !quotesBalanced(view(hdr->val));
      },
      nullptr);
  return bad == nullptr;
}

// The CSeq value "number method", with the number below 2^31.
bool cseqReadable(const struct sip_msg *msg, std::string *method) {
  if (sip_msg_hdr_count(msg, SIP_HDR_CSEQ) != 1) return false;
  const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_CSEQ);
  const std::string text = unfolded(view(hdr->val));
  const std::string_view value = trim(text);
  const size_t space = value.find_first_of(" \t");
  if (space == std::string_view::npos) return false;
  uint64_t number = 0;
  if (!readNumber(value.substr(0, space), kMaxCSeq, &number)) return false;
  *method = std::string(trim(value.substr(space)));
  return !method->empty() && method->find_first_of(" \t") == std::string::npos;
}

// The headers that name a transaction and a dialog: exactly one each, readable.
bool identityHeadersReadable(const struct sip_msg *msg, std::string *cseqMethod) {
  if (sip_msg_hdr_count(msg, SIP_HDR_CALL_ID) != 1 || trim(view(msg->callid)).empty())
    return false;
  if (sip_msg_hdr_count(msg, SIP_HDR_FROM) != 1 || !pl_isset(&msg->from.auri)) return false;
  if (sip_msg_hdr_count(msg, SIP_HDR_TO) != 1 || !pl_isset(&msg->to.auri)) return false;
  if (!cseqReadable(msg, cseqMethod)) return false;
  for (enum sip_hdrid id : {SIP_HDR_FROM, SIP_HDR_TO, SIP_HDR_CONTACT, SIP_HDR_ROUTE,
                            SIP_HDR_RECORD_ROUTE, SIP_HDR_REFER_TO, SIP_HDR_REFERRED_BY}) {
    if (!headerQuotesBalanced(msg, id)) return false;
  }
  return true;
}

// Content-Length, when present: one header, a plain decimal number, no larger than the body
// that arrived (libre frames stream transports by it; a datagram carries what it carries).
bool contentLengthConsistent(const struct sip_msg *msg) {
  const uint32_t count = sip_msg_hdr_count(msg, SIP_HDR_CONTENT_LENGTH);
  if (count == 0) return msg->tp == SIP_TRANSP_UDP;
  if (count > 1) return false;
  uint64_t length = 0;
  if (!readNumber(trim(unfolded(view(msg->clen))), UINT32_MAX, &length)) return false;
  const size_t body = msg->mb ? mbuf_get_left(msg->mb) : 0;
  return length <= body;
}

bool hasBody(const struct sip_msg *msg) { return msg->mb && mbuf_get_left(msg->mb) > 0; }

bool isSdp(const struct sip_msg *msg) {
  return pl_isset(&msg->ctyp.type) && equalsIgnoreCase(view(msg->ctyp.type), "application") &&
         equalsIgnoreCase(view(msg->ctyp.subtype), "sdp");
}

// The options of Require headers we do not implement, comma separated; empty when none.
std::string unsupportedRequirements(const struct sip_msg *msg) {
  std::string unsupported;
  sip_msg_hdr_apply(
      msg, true, SIP_HDR_REQUIRE,
      [](const struct sip_hdr *hdr, const struct sip_msg *, void *arg) {
        auto *out = static_cast<std::string *>(arg);
        const std::string text = unfolded(view(hdr->val));
        std::string_view rest = text;
        while (!rest.empty()) {
          const size_t comma = rest.find(',');
          const std::string_view option = trim(rest.substr(0, comma));
          rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
          if (option.empty() || isSupportedExtension(option)) continue;
          if (!out->empty()) *out += ", ";
          out->append(option.data(), option.size());
        }
        return false;
      },
      &unsupported);
  return unsupported;
}

// Every Contact names a SIP or SIPS URI (the dialog's remote target); true without Contact.
bool contactsAreSipUris(const struct sip_msg *msg) {
  const struct sip_hdr *bad = sip_msg_hdr_apply(
      msg, true, SIP_HDR_CONTACT,
      [](const struct sip_hdr *hdr, const struct sip_msg *, void *) {
        struct sip_addr addr;
        if (sip_addr_decode(&addr, &hdr->val) != 0) return true;
        return !equalsIgnoreCase(view(addr.uri.scheme), "sip") && !equalsIgnoreCase(view(addr.uri.scheme), "sips");
      },
      nullptr);
  return bad == nullptr;
}

RequestVerdict reply(int code, const char *reason, std::string extra = {}) {
  RequestVerdict verdict;
  verdict.action = RequestVerdict::Action::Reply;
  verdict.code = code;
  verdict.reason = reason;
  verdict.extraHeaders = std::move(extra);
  return verdict;
}

}  // namespace

bool isSupportedExtension(std::string_view option) {
  return equalsIgnoreCase(option, "replaces") || equalsIgnoreCase(option, "timer");
}

RequestVerdict checkRequest(const struct sip_msg *msg) {
  RequestVerdict drop;
  drop.action = RequestVerdict::Action::Drop;
  if (!msg || !msg->req) return drop;
  // Responses go where the top Via says: without one there is nowhere to answer.
  if (!sip_msg_hdr(msg, SIP_HDR_VIA) || !pl_isset(&msg->via.sentby)) return drop;
  const bool isAck = !pl_strcmp(&msg->met, "ACK");
  std::string cseqMethod;
  if (!identityHeadersReadable(msg, &cseqMethod) || cseqMethod != view(msg->met) ||
      !contentLengthConsistent(msg)) {
    return isAck ? drop : reply(400, "Bad Request");
  }
  if (isAck) return {};
  if (!equalsIgnoreCase(view(msg->uri.scheme), "sip") &&
      !equalsIgnoreCase(view(msg->uri.scheme), "sips"))
    return reply(416, "Unsupported URI Scheme");
  const bool isCancel = !pl_strcmp(&msg->met, "CANCEL");
  if (!isCancel) {
    const std::string unsupported = unsupportedRequirements(msg);
    if (!unsupported.empty())
      return reply(420, "Bad Extension", "Unsupported: " + unsupported + "\r\n");
  }
  if (!pl_strcmp(&msg->met, "INVITE") && !contactsAreSipUris(msg)) return reply(400, "Bad Request");
  if (!pl_strcmp(&msg->met, "INVITE") && hasBody(msg)) {
    if (!isSdp(msg)) return reply(415, "Unsupported Media Type", "Accept: application/sdp\r\n");
    const struct sip_hdr *encoding = sip_msg_hdr(msg, SIP_HDR_CONTENT_ENCODING);
    if (encoding && !equalsIgnoreCase(trim(unfolded(view(encoding->val))), "identity"))
      return reply(415, "Unsupported Media Type",
                   "Accept: application/sdp\r\nAccept-Encoding: identity\r\n");
  }
  return {};
}

bool responseAcceptable(const struct sip_msg *msg) {
  if (!msg || msg->req || !msg->mb) return false;
  // libre reads the status code with as many digits as there are and keeps 16 bits of it; read
  // the text itself: the token after the version.
  const char *begin = msg->ver.p + msg->ver.l;
  const char *end = reinterpret_cast<const char *>(msg->mb->buf) + msg->mb->end;
  if (!msg->ver.p || begin >= end || *begin != ' ') return false;
  ++begin;
  const char *stop = begin;
  while (stop < end && *stop != ' ' && *stop != '\r' && *stop != '\n') ++stop;
  const std::string_view code(begin, static_cast<size_t>(stop - begin));
  uint64_t value = 0;
  if (code.size() != 3 || !readNumber(code, 699, &value) || value < 100) return false;
  if (!sip_msg_hdr(msg, SIP_HDR_VIA)) return false;
  std::string cseqMethod;
  return identityHeadersReadable(msg, &cseqMethod) && contentLengthConsistent(msg);
}

bool isInviteSuccessWithoutContact(const struct sip_msg *msg) {
  return msg && !msg->req && msg->scode >= 200 && msg->scode < 300 &&
         !pl_strcmp(&msg->cseq.met, "INVITE") && !sip_msg_hdr(msg, SIP_HDR_CONTACT);
}

}  // namespace sipstack
