// Reading the Refer-To of a transfer request.
#include "sipstack/refer_to.h"

#include "sipstack/header_text.h"

namespace sipstack {
namespace {

constexpr size_t kMaxUri = 2048;

ReferTarget refused(int code, const char *reason) {
  ReferTarget target;
  target.refusal = code;
  target.reason = reason;
  return target;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %-decodes a URI header value; false for a broken escape or a decoded control character
// (the value goes into a header line of our INVITE).
bool decodeHeaderValue(std::string_view text, std::string *out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (isControl(static_cast<unsigned char>(c))) return false;
    out->push_back(c);
  }
  return true;
}

// The URI of a name-addr ("Name" <uri>;params) or of an addr-spec (the whole value).
bool uriOf(std::string_view value, std::string_view *uri) {
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      const size_t close = value.find('>', i + 1);
      if (close == std::string_view::npos) return false;
      *uri = trim(value.substr(i + 1, close - i - 1));
      return true;
    }
  }
  if (quoted) return false;
  *uri = value;
  return true;
}

}  // namespace

ReferTarget readReferTo(std::string_view value) {
  std::string_view uri;
  if (!uriOf(trim(value), &uri) || uri.empty()) return refused(400, "Bad Refer-To");
  if (uri.size() > kMaxUri) return refused(400, "Bad Refer-To");
  for (char c : uri) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == '"') return refused(400, "Bad Refer-To");
  }
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return refused(400, "Bad Refer-To");
  const std::string_view scheme = uri.substr(0, colon);
  for (char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return refused(400, "Bad Refer-To");
  }
  if (!equalsIgnoreCase(scheme, "sip") && !equalsIgnoreCase(scheme, "sips"))
    return refused(403, "Refer-To URI Not Supported");
  ReferTarget target;
  const size_t question = uri.find('?');
  target.uri = std::string(uri.substr(0, question));
  if (target.uri.size() <= colon + 1) return refused(400, "Bad Refer-To");
  if (question == std::string_view::npos) return target;
  std::string_view headers = uri.substr(question + 1);
  while (!headers.empty()) {
    const size_t amp = headers.find('&');
    const std::string_view header = headers.substr(0, amp);
    headers = amp == std::string_view::npos ? std::string_view() : headers.substr(amp + 1);
    const size_t eq = header.find('=');
    if (eq == std::string_view::npos || eq == 0) return refused(400, "Bad Refer-To");
    std::string name;
    std::string decoded;
    if (!decodeHeaderValue(header.substr(0, eq), &name) ||
        !decodeHeaderValue(header.substr(eq + 1), &decoded))
      return refused(400, "Bad Refer-To");
    if (equalsIgnoreCase(name, "Replaces")) {
      decoded = std::string(trim(decoded));
      if (decoded.empty() || !target.replaces.empty()) return refused(400, "Bad Refer-To");
      target.replaces = decoded;
    } else if (equalsIgnoreCase(name, "Require")) {
      // A list of option tags: "replaces" among them.
      std::string_view tags = decoded;
      while (!tags.empty()) {
        const size_t comma = tags.find(',');
        if (equalsIgnoreCase(trim(tags.substr(0, comma)), "replaces")) target.requireReplaces = true;
        tags = comma == std::string_view::npos ? std::string_view() : tags.substr(comma + 1);
      }
    }
  }
  return target;
}

}  // namespace sipstack
