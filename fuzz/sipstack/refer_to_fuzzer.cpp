// libFuzzer target for the Refer-To reader: any header value a peer may put in a REFER. What it
// accepts must be safe to call and to copy into the header lines of our INVITE.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sipstack/refer_to.h"

namespace {

bool hasControlOrBlank(std::string_view text, bool blanksAllowed) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || (!blanksAllowed && u == ' ')) return true;
  }
  return false;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const sipstack::ReferTarget target = sipstack::readReferTo(text);
  if (target.refusal != 0) {
    if ((target.refusal != 400 && target.refusal != 403) || target.reason.empty()) std::abort();
    return 0;
  }
  if (!startsWithNoCase(target.uri, "sip:") && !startsWithNoCase(target.uri, "sips:")) std::abort();
  if (target.uri.size() > 2048 || target.uri.find('?') != std::string_view::npos) std::abort();
  if (hasControlOrBlank(target.uri, false) || hasControlOrBlank(target.replaces, true)) std::abort();
  return 0;
}
