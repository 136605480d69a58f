// Reader of the phone book's CSV export.
#include "portal/form_text.h"
#include "portal/page_readers.h"

namespace portal {
namespace {

// Splits at every ';' with no quote handling: n semicolons give n+1 fields, so an empty line gives
// one empty field and a trailing ';' gives a trailing empty field.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t semi = line.find(';', start);
    fields.push_back(line.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return fields;
}

// One-based access: number 0 or a number past the field count gives an empty view, so short rows
// read as empty fields.
std::string_view field(const std::vector<std::string_view> &fields, size_t number) {
  return number >= 1 && number <= fields.size() ? fields[number - 1] : std::string_view();
}

// A header cell with its surrounding quotes removed, used as a number's label; "\"Work\"" gives
// Work. A header row with fewer cells gives an empty label.
std::string label(const std::vector<std::string_view> &header, size_t number) {
  std::string_view cell = field(header, number);
  while (!cell.empty() && cell.front() == '"') cell.remove_prefix(1);
  while (!cell.empty() && cell.back() == '"') cell.remove_suffix(1);
  return std::string(cell);
}

// Only spaces are trimmed here, not tabs.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Lines end at LF; a CR before it is dropped.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // A text ending in '\n' gives no trailing empty line, because the loop stops once start reaches
  // the size.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<Contact_Structure> ReadPhoneBookCsv(std::string_view text) {
  std::vector<Contact_Structure> contacts;
  const auto lines = splitLines(text);
  if (lines.empty()) return contacts;
  const auto header = splitFields(lines[0]);
  // Data rows start after the header row; empty lines are skipped.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    // Every double quote is removed from a data row before splitting, so "\"Doe\";\"Jane\"" gives
    // fields Doe and Jane. The header row keeps its quotes and label strips them per cell.
    std::string line;
    for (char c : lines[i])
      if (c != '"') line += c;
    const auto fields = splitFields(line);
    Contact_Structure contact;
    contact.familyName = UnescapeUnicode(field(fields, 1));
    contact.givenName = UnescapeUnicode(field(fields, 2));
    contact.organizationName = UnescapeUnicode(field(fields, 3));
    contact.contactType = 1;
    // Fields 4 to 8 may hold several numbers separated by commas, each with the same label. "123,
    // 456" gives 123 and 456, while "123,,456" stops at the empty piece and gives only 123.
    for (size_t n = 4; n <= 8; ++n) {
      const std::string_view numbers = field(fields, n);
      if (numbers.empty()) continue;
      size_t start = 0;
      for (;;) {
        const size_t comma = numbers.find(',', start);
        const std::string_view piece =
            numbers.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (piece.empty()) break;
        contact.phoneNumbers.push_back({label(header, n), std::string(trimBlanks(piece))});
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
    // Field 12 is taken whole, with no comma splitting and no trimming.
    if (const std::string_view twelve = field(fields, 12); !twelve.empty())
      contact.phoneNumbers.push_back({label(header, 12), std::string(twelve)});
    contacts.push_back(std::move(contact));
  }
  return contacts;
}

bool LooksLikePhoneBookCsv(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
  // Leading whitespace is skipped only to find the first real character; an empty or all-blank
  // body, or one starting with '<', is refused.
  if (i == body.size() || body[i] == '<') return false;
  // The ';' test looks at the first line counted from the start of the body; with no line break
  // the whole body counts.
  const std::string_view first = body.substr(0, body.find('\n'));
  return first.find(';') != std::string_view::npos;
}

}  // namespace portal
