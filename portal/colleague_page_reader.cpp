// Reader of the colleague lists embedded in the portal's start page.
#include "portal/form_text.h"
#include "portal/json_values.h"
#include "portal/page_readers.h"

namespace portal {
namespace {

// Returns -1 for a non-hex character; callers test for that before they use the value.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a JavaScript string literal's body into UTF-8. Escape units are gathered as UTF-16 so
// that a surrogate pair written as two \u escapes gives its one character.
std::string decodeJsString(std::string_view s) {
  std::u16string units;
  std::string out;
  // Pending units must be flushed before any plain byte or other escape is appended, or the output
  // order would change.
  auto flushUnits = [&] {
    if (!units.empty()) out += utf16ToUtf8(units);
    units.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash that is the last character is copied as it stands.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      flushUnits();
      out += s[i];
      continue;
    }
    const char e = s[++i];
    int value = -1;
    if (e == 'u') {
      int v = 0;
      // Four characters must follow the 'u'; a non-hex digit makes d -1 and stops the loop, and
      // the partial v is then discarded.
      bool ok = i + 4 < s.size();
      for (int k = 1; ok && k <= 4; ++k) {
        const int d = hexDigit(s[i + k]);
        ok = d >= 0;
        v = v * 16 + d;
      }
      if (ok) {
        units.push_back(static_cast<char16_t>(v));
        i += 4;
        continue;
      }
    } else if (e == 'x' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      value = hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]);
      i += 2;
    }
    flushUnits();
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'x':
        // An \x value goes into the unit buffer, so "\xe9" becomes U+00E9 written as two UTF-8
        // bytes, not the raw byte 0xE9.
        if (value >= 0) units.push_back(static_cast<char16_t>(value));
        else out += 'x';
        break;
      default: out += e; break;  // \' \" \\ \/ and anything else stand for themselves
    }
  }
  flushUnits();
  return out;
}

std::string textMember(const nlohmann::json &o, const char *name) { return JsonTextOf(JsonMember(o, name)); }

int64_t integerMember(const nlohmann::json &o, const char *name) { return JsonIntegerOf(JsonMember(o, name)); }

Mein_Kalmi_Colleague_Structure colleagueOf(const nlohmann::json &o) {
  Mein_Kalmi_Colleague_Structure c;
  // A non-object gives a default colleague, and ReadColleaguePage still appends it for a
  // colleagues entry.
  if (!o.is_object()) return c;
  c.accountcode = textMember(o, "accountcode");
  c.image = textMember(o, "image");
  c.full_name = textMember(o, "full_name");
  c.first_name = textMember(o, "first_name");
  c.last_name = textMember(o, "last_name");
  c.status = textMember(o, "status");
  c.initial_status = textMember(o, "initial_status");
  c.custom_away_status = textMember(o, "custom_away_status");
  c.use_custom_away_status = integerMember(o, "use_custom_away_status");
  c.id = integerMember(o, "id");
  return c;
}

// The JSON text of the block that follows `marker`, up to the next "',".
std::optional<std::string> embeddedBlock(std::string_view body, std::string_view marker) {
  // Only the first occurrence of the marker is used.
  const size_t at = body.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at + marker.size();
  // The block ends at the first "')," after the marker, which closes the JSON.parse call.
  const size_t end = body.find("'),", from);
  if (end == std::string_view::npos) return std::nullopt;
  // The literal's escapes are decoded before the JSON is parsed, because the page holds JSON
  // inside a JavaScript string.
  return decodeJsString(body.substr(from, end - from));
}

}  // namespace

std::vector<Mein_Kalmi_Colleague_Structure> ReadColleaguePage(std::string_view body) {
  std::vector<Mein_Kalmi_Colleague_Structure> colleagues;
  Mein_Kalmi_Colleague_Structure own;
  // The page's own user is read first but appended last, after all colleagues.
  if (auto block = embeddedBlock(body, "user_info: JSON.parse('")) {
    const auto json = nlohmann::json::parse(*block, nullptr, false);
    if (!json.is_discarded()) own = colleagueOf(json);
  }
  if (auto block = embeddedBlock(body, "colleagues: JSON.parse('")) {
    const auto json = nlohmann::json::parse(*block, nullptr, false);
    // A colleagues value that is not an array, or does not parse, adds nothing.
    if (!json.is_discarded() && json.is_array())
      for (const auto &entry : json) colleagues.push_back(colleagueOf(entry));
  }
  // The own record is added only if it has an account code, so a missing or unparsable user_info
  // adds no entry.
  if (!own.accountcode.empty()) colleagues.push_back(own);
  return colleagues;
}

Contact_Structure ColleagueContact(const Mein_Kalmi_Colleague_Structure &colleague) {
  Contact_Structure c;
  c.familyName = UnescapeUnicode(colleague.last_name);
  c.givenName = UnescapeUnicode(colleague.first_name);
  c.organizationName = " Meine Kollegen";
  c.imageData = colleague.image;
  c.contactType = 0;
  c.status = colleague.initial_status;
  // The status message is set only when the flag is non-zero; otherwise it keeps its default.
  if (colleague.use_custom_away_status != 0) c.statusMsg = colleague.custom_away_status;
  // The account code is the contact's only number, labelled "Intern".
  c.phoneNumbers.push_back({"Intern", colleague.accountcode});
  return c;
}

}  // namespace portal
