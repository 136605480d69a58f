// Feeds arbitrary portal answers to the provisioning tool's page readers and checks what they
// promise: no crash, ids that can never carry a "/" into a request path, encoded values made of
// unreserved characters and escapes only, entity decoding that never grows a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "provisioning/portal_connection.h"
#include "provisioning/portal_pages.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool noSlash(const std::string &s) { return s.find('/') == std::string::npos; }

void checkEncoded(const std::string &value) {
  const std::string e = provisioning::PercentEncodeComponent(value);
  for (size_t i = 0; i < e.size(); ++i) {
    const char c = e[i];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) continue;
    auto hex = [&](size_t at) { return at < e.size() && ((e[at] >= '0' && e[at] <= '9') || (e[at] >= 'A' && e[at] <= 'F')); };
    check(c == '%' && hex(i + 1) && hex(i + 2));
    i += 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace provisioning;
  const std::string text(reinterpret_cast<const char *>(data), size);

  check(noSlash(ReadHomeResellerId(text)));
  ReadResellerName(text);
  for (const ResellerEntry &r : ReadResellerList(text)) {
    check(!r.id.empty() && !r.name.empty() && noSlash(r.id));
    checkEncoded(r.id);
    checkEncoded(r.name);
  }
  for (const CustomerEntry &c : ReadCustomerList(text, "12")) check(noSlash(c.id));
  for (const ExtensionEntry &e : ReadExtensionTable(text)) {
    check(noSlash(e.callGroupId));
    for (const PhoneAccountEntry &a : e.accounts.items) check(noSlash(a.id));
  }
  if (const auto password = ReadAccountPassword(text)) check(password->size() <= text.size());
  check(DecodeHtmlText(text).size() <= text.size());
  if (const auto cookie = ParseSessionCookie(text)) check(!cookie->empty() && cookie->find(';') == std::string::npos);
  return 0;
}
