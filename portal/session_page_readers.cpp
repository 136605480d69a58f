// Readers of the login answers' cookies and the account page.
#include "portal/page_readers.h"

#include "portal/header_fields.h"

namespace portal {
namespace {

// cookie-octet of RFC 6265: visible ASCII except DQUOTE, comma, semicolon and backslash.
bool isCookieOctet(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
}

}  // namespace

// Goes through the headers line by line and takes only the first Set-Cookie line whose cookie name
// equals `name` exactly, with case counting. Later lines with the same name are never looked at,
// even when that first value is refused. For example, `Set-Cookie: sessionid="ab"; Path=/` gives
// "ab".
std::string SetCookieValue(std::string_view headers, std::string_view name) {
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find('\n', start);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(start, end - start);
    // When the last line has no newline, start becomes size + 1 and the loop ends.
    start = end + 1;
    // Strips the CR of a CRLF line ending so that it does not end up in the value.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!StartsWithNoCase(line, "Set-Cookie:")) continue;
    // 11 is the length of "Set-Cookie:". The prefix test ignores case, so "set-cookie:" also gets
    // here.
    std::string_view pair = line.substr(11);
    // Attributes after the first ';' (Path, Expires and so on) are dropped, leaving only
    // name=value.
    pair = TrimBlanks(pair.substr(0, pair.find(';')));
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || TrimBlanks(pair.substr(0, eq)) != name) continue;
    std::string_view value = TrimBlanks(pair.substr(eq + 1));
    // Removes one pair of surrounding double quotes. A lone quote stays and then fails the octet
    // check.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    for (char c : value)
      if (!isCookieOctet(c)) return {};
    return std::string(value);
  }
  return {};
}

// Returns 1 only when all three cookies are found and non-empty. Either way, all four session
// fields are overwritten, and missing values are left empty, as in "csrftoken=; logged_in=;
// sessionid=".
int ParsePortalCookies(PortalSession &session, std::string_view headers) {
  session.csrftoken = SetCookieValue(headers, "csrftoken");
  session.sessionid = SetCookieValue(headers, "sessionid");
  session.logged_in = SetCookieValue(headers, "logged_in");
  session.Cookie = "csrftoken=" + session.csrftoken + "; logged_in=" + session.logged_in +
                   "; sessionid=" + session.sessionid;
  return !session.sessionid.empty() && !session.csrftoken.empty() && !session.logged_in.empty() ? 1 : 0;
}

// Scrapes the page as plain text. Each field stays empty when its marker or its closing quote is
// not found.
AccountPage ReadAccountPage(std::string_view body) {
  AccountPage page;
  constexpr std::string_view kIdMarker = "\"webhook_set-0-user\"";
  const size_t id = body.find(kIdMarker);
  if (id != std::string_view::npos) {
    // Skips the marker and 8 more characters, then takes everything up to the next double quote.
    // The bound check keeps substr's start inside body.
    const size_t from = id + kIdMarker.size() + 8;
    if (from <= body.size()) {
      const size_t quote = body.find('"', from);
      if (quote != std::string_view::npos) page.accountId = std::string(body.substr(from, quote - from));
    }
  }
  const size_t list = body.find("ccounts\">");
  if (list != std::string_view::npos) {
    const size_t option = body.find("option value", list);
    // 14 is the 12 characters of "option value" plus the two characters after them, so the value
    // is read from there up to the next quote.
    if (option != std::string_view::npos && option + 14 <= body.size()) {
      const size_t quote = body.find('"', option + 14);
      if (quote != std::string_view::npos) page.phoneAccount = std::string(body.substr(option + 14, quote - option - 14));
    }
  }
  return page;
}

}  // namespace portal
