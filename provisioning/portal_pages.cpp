// Readers of the provisioning portal's pages (marker searches that only move forward).
#include "provisioning/portal_pages.h"

#include <cstdint>

#include "portal/form_text.h"

namespace provisioning {

namespace {

constexpr std::string_view kResellerLink = "/reseller/reseller/";
constexpr std::string_view kCustomerLink = "/customer/customer/";
constexpr std::string_view kCallGroupLink = "/account/callgroup/";
constexpr std::string_view kPhoneAccountLink = "/account/phoneaccount/";
constexpr std::string_view kExtensionRow = "<a href='#' onclick=";
constexpr auto npos = std::string_view::npos;

// The half-open range [from, to) of the text.
std::string between(std::string_view text, size_t from, size_t to) { return std::string(text.substr(from, to - from)); }

void replaceAll(std::string &text, std::string_view what, std::string_view with) {
  size_t pos = 0;
  // The search resumes after the inserted text, so replacement text that contains `what` is not
  // replaced again.
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

// A code point as UTF-8 (valid: 1..0x10FFFF, no surrogate).
void appendUtf8(std::string &out, uint32_t cp) {
  std::u16string unit;
  // Code points above 0xFFFF become a surrogate pair: 0x1F600 gives 0xD800 + 0x3D = 0xD83D and
  // 0xDC00 + 0x200 = 0xDE00, which utf16ToUtf8 then turns into UTF-8.
  if (cp >= 0x10000) {
    unit += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    unit += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  } else {
    unit += static_cast<char16_t>(cp);
  }
  out += portal::utf16ToUtf8(unit);
}

// The code point of a numeric reference body ("#65", "#x41"), or 0 when it is not one.
uint32_t numericReference(std::string_view body) {
  // "#x41" is read as hexadecimal 41, giving 65; "#65" is read as decimal, also 65.
  if (body.size() < 2 || body[0] != '#') return 0;
  const bool hex = body[1] == 'x' || body[1] == 'X';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  // At most eight digits, and the range check after each digit keeps value from overflowing.
  if (digits.empty() || digits.size() > 8) return 0;
  uint32_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return 0;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    if (value > 0x10FFFF) return 0;
  }
  // 0 doubles as the failure value, so "&#0;" is never decoded.
  if (value >= 0xD800 && value <= 0xDFFF) return 0;
  return value;
}

}  // namespace

std::string ReadHomeResellerId(std::string_view page) {
  size_t start = page.find("Select reseller");
  // Without the "Select reseller" text the first reseller link of the whole page is taken.
  if (start == npos) start = 0;
  const size_t link = page.find(kResellerLink, start);
  if (link == npos) return {};
  const size_t idStart = link + kResellerLink.size();
  const size_t slash = page.find('/', idStart);
  if (slash == npos) return {};
  return between(page, idStart, slash);
}

std::string ReadResellerName(std::string_view page) {
  constexpr std::string_view marker = ">Name:</th><td>";
  const size_t m = page.find(marker);
  if (m == npos) return {};
  const size_t lt = page.find('<', m + marker.size());
  if (lt == npos) return {};
  return between(page, m + marker.size(), lt);
}

std::vector<ResellerEntry> ReadResellerList(std::string_view page) {
  std::vector<ResellerEntry> out;
  size_t pos = page.find(kResellerLink);
  while (pos != npos) {
    const size_t idStart = pos + kResellerLink.size();
    const size_t slash = page.find('/', idStart);
    if (slash == npos) break;
    const size_t gt = page.find('>', slash);
    if (gt == npos) break;
    const size_t lt = page.find('<', gt + 1);
    if (lt == npos) break;
    ResellerEntry entry;
    entry.id = between(page, idStart, slash);
    entry.name = DecodeHtmlEntities(UnescapeUnicode(between(page, gt + 1, lt)));
    if (!entry.id.empty() && !entry.name.empty()) out.push_back(std::move(entry));
    // The next search starts at the link text's closing '<', so the scan only moves forward.
    pos = page.find(kResellerLink, lt);
  }
  return out;
}

std::vector<CustomerEntry> ReadCustomerList(std::string_view page, std::string_view resellerId) {
  std::vector<CustomerEntry> out;
  const std::string marker = std::string(kResellerLink) + std::string(resellerId) + "/";
  size_t pos = page.find(marker);
  while (pos != npos) {
    const size_t link = page.find(kCustomerLink, pos + marker.size());
    if (link == npos) break;
    const size_t idStart = link + kCustomerLink.size();
    const size_t slash = page.find('/', idStart);
    if (slash == npos) break;
    CustomerEntry &entry = out.emplace_back();
    entry.id = between(page, idStart, slash);
    // The name attribute's value begins 17 characters after the id's closing "/".
    const size_t nameStart = slash + 17;
    // nameStart may lie past the end of a cut-short page; npos then ends the scan.
    const size_t quote = nameStart <= page.size() ? page.find('"', nameStart) : npos;
    if (quote == npos) break;
    entry.name = UnescapeUnicode(between(page, nameStart, quote));
    pos = page.find(marker, quote);
  }
  return out;
}

namespace {

// The phone accounts of one table cell, appended to `accounts`.
void readAccountCell(std::string_view cell, EntryList<PhoneAccountEntry> &accounts) {
  size_t link = cell.find(kPhoneAccountLink);
  while (link != npos) {
    const size_t idStart = link + kPhoneAccountLink.size();
    const size_t slash = cell.find('/', idStart);
    if (slash == npos) return;
    // The account is appended as soon as its id is known; without a following '>' it keeps an
    // empty name and the search goes on after its id.
    PhoneAccountEntry &account = accounts.append(PhoneAccountEntry{});
    account.id = between(cell, idStart, slash);
    const size_t gt = cell.find('>', slash);
    if (gt == npos) {
      link = cell.find(kPhoneAccountLink, slash);
      continue;
    }
    const size_t lt = cell.find('<', gt + 1);
    if (lt == npos) return;
    account.name = between(cell, gt + 1, lt);
    link = cell.find(kPhoneAccountLink, lt);
  }
}

}  // namespace

std::vector<ExtensionEntry> ReadExtensionTable(std::string_view page) {
  std::vector<ExtensionEntry> out;
  const size_t first = page.find(kExtensionRow);
  if (first == npos) return out;
  // 20 is the length of kExtensionRow, so the first call-group link is searched after the first
  // row marker.
  size_t pos = first + 20;
  for (;;) {
    const size_t group = page.find(kCallGroupLink, pos);
    if (group == npos) break;
    const size_t groupStart = group + kCallGroupLink.size();
    const size_t slash = page.find('/', groupStart);
    if (slash == npos) break;
    ExtensionEntry &entry = out.emplace_back();
    entry.callGroupId = between(page, groupStart, slash);
    // Without a '>' after the call-group id the row keeps only its id, and the next row is
    // searched from the id's '/'.
    size_t rowEnd = slash;
    const size_t gt = page.find('>', slash);
    if (gt != npos) {
      const size_t numberEnd = page.find('<', gt + 1);
      if (numberEnd == npos) break;
      entry.number = between(page, gt + 1, numberEnd);
      const size_t nameCell = page.find("<td>", numberEnd);
      if (nameCell == npos) break;
      const size_t nameEnd = page.find('<', nameCell + 4);
      if (nameEnd == npos) break;
      entry.name = between(page, nameCell + 4, nameEnd);
      const size_t cellStart = page.find("<td>", nameEnd);
      if (cellStart == npos) break;
      const size_t cellEnd = page.find("</td>", cellStart);
      if (cellEnd == npos) break;
      // Only the account cell is passed, so phone-account links of later rows are not taken into
      // this row.
      readAccountCell(page.substr(cellStart, cellEnd - cellStart), entry.accounts);
      rowEnd = cellEnd;
    }
    const size_t nextRow = page.find("<tr>", rowEnd);
    if (nextRow == npos) break;
    pos = nextRow + 20;
  }
  return out;
}

std::optional<std::string> ReadAccountPassword(std::string_view page) {
  constexpr std::string_view marker = ">Password</th><td>";
  const size_t m = page.find(marker);
  if (m == npos) return std::nullopt;
  const size_t lt = page.find('<', m + marker.size());
  if (lt == npos) return std::nullopt;
  // The cell text up to the next '<' goes through DecodeHtmlText, so "&amp;" in a password becomes
  // "&".
  return DecodeHtmlText(page.substr(m + marker.size(), lt - m - marker.size()));
}

std::string DecodeHtmlEntities(std::string_view text) {
  std::string out(text);
  // "&amp;quot;" shows the order: the &quot; pass finds nothing, then the &amp; pass gives
  // "&quot;", which stays.
  replaceAll(out, "&quot;", "\"");
  replaceAll(out, "&amp;", "&");
  replaceAll(out, "&lt;", "<");
  replaceAll(out, "&gt;", ">");
  return out;
}

std::string DecodeHtmlText(std::string_view text) {
  struct Named {
    std::string_view name;
    std::string_view value;
  };
  static constexpr Named kNamed[] = {{"quot", "\""}, {"amp", "&"},  {"lt", "<"},
                                     {"gt", ">"},    {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      const size_t semi = text.find(';', i + 1);
      // semi - i of at most 12 limits a reference body to 11 characters, so a lone '&' does not
      // reach a far ';'.
      if (semi != npos && semi - i <= 12) {
        const std::string_view body = text.substr(i + 1, semi - i - 1);
        bool decoded = false;
        for (const Named &n : kNamed) {
          if (body == n.name) {
            out += n.value;
            decoded = true;
            break;
          }
        }
        if (!decoded) {
          if (const uint32_t cp = numericReference(body); cp != 0) {
            appendUtf8(out, cp);
            decoded = true;
          }
        }
        if (decoded) {
          // After a decoded reference the scan continues behind its ';', so the produced text is
          // never read again.
          i = semi + 1;
          continue;
        }
      }
    }
    // Text that is not a known reference, including its '&', is copied byte by byte.
    out += text[i++];
  }
  return out;
}

std::string PercentEncodeComponent(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Upper nibble, then lower nibble: a blank (0x20) gives "%20", the UTF-8 byte 0xC3 gives
      // "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace provisioning
