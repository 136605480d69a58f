// Feeds arbitrary server answers to every portal page reader and checks what they promise:
// no crash, cookie values that can never break a Cookie header, records whose texts are UTF-8
// where the reader decodes escapes, and JSON output that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text_encoding.h"
#include "portal/form_text.h"
#include "portal/page_readers.h"
#include "portal/portal_json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const int64_t thursday = 1615471200;  // 2021-03-11 14:00

  PortalSession session;
  portal::ParsePortalCookies(session, text);
  for (const std::string *v : {&session.sessionid, &session.csrftoken, &session.logged_in})
    for (char c : *v) check(c > 0x20 && c < 0x7f && c != ';' && c != ',' && c != '"' && c != '\\');

  portal::ReadAccountPage(text);

  const auto colleagues = portal::ReadColleaguePage(text);
  std::vector<Contact_Structure> contacts;
  for (const auto &c : colleagues) {
    check(IsValidUtf8(c.accountcode) || !IsValidUtf8(text));
    contacts.push_back(portal::ColleagueContact(c));
  }
  const auto phoneBook = portal::ReadPhoneBookCsv(text);
  contacts.insert(contacts.end(), phoneBook.begin(), phoneBook.end());
  const std::string contactJson = portal::ContactListJson(contacts);
  if (IsValidUtf8(text)) check(!nlohmann::json::parse(contactJson, nullptr, false).is_discarded());

  std::vector<History_Structure> calls;
  for (const auto &r : portal::ReadRecentCallsPage(text, "me", thursday)) calls.push_back(portal::HistoryOfRecentCall(r));
  const std::string callJson = portal::HistoryListJson(calls);
  if (IsValidUtf8(text)) check(!nlohmann::json::parse(callJson, nullptr, false).is_discarded());

  if (auto answer = portal::ReadBrandingSearchAnswer(text))
    for (const auto &b : answer->list) check(!nlohmann::json::parse(portal::DeviceBrandingJson(b), nullptr, false).is_discarded());

  UnescapeUnicode(text);
  UrlEncode(text);
  return 0;
}
