// Reader of the recent-calls page ("/stats/recent/"), German or English.
#include <array>
#include <cctype>
#include <cstdio>

#include "portal/date_mask.h"
#include "portal/form_text.h"
#include "portal/header_fields.h"
#include "portal/page_readers.h"

namespace portal {
namespace {

constexpr size_t npos = std::string_view::npos;

size_t findFrom(std::string_view text, std::string_view what, size_t from) {
  // A cursor past the end, as a row search can leave it, yields npos rather than a search from an
  // invalid position.
  return from > text.size() ? npos : text.find(what, from);
}

// Leading blanks, an optional sign, then decimal digits up to the first other character.
int64_t integerValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  // Digits stop being added once the value reaches 100000000000, so a long digit run cannot
  // overflow; " 12)" gives 12, and text with no digits gives 0.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 100000000000LL; ++i) v = v * 10 + (s[i] - '0');
  return negative ? -v : v;
}

// Any other language gives seven empty names, so readRow matches no weekday and keeps its default
// of one day back.
std::array<std::string_view, 7> weekdayNames(std::string_view language) {
  if (language == "de") return {"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"};
  if (language == "en") return {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  return {};
}

std::string twoDigits(int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

// "3:07 p.m." -> "15:07"; "9:05 a.m." -> "09:05"; "11 p.m." -> "23:00".
std::string englishTime(std::string_view time) {
  // The hour is read from the text before the first colon, and the minutes from the text up to a
  // second colon. Only "p.m." hours below 12 gain 12, so "12:30 p.m." stays "12:30".
  const size_t colon = time.find(':');
  const int64_t hourValue = integerValue(time.substr(0, colon));
  int64_t minute = 0;
  if (colon != npos) {
    const std::string_view rest = time.substr(colon + 1);
    minute = integerValue(rest.substr(0, rest.find(':')));
  }
  int64_t hour = hourValue;
  if (time.find("p.m.") != npos && hour < 12) hour += 12;
  return twoDigits(hour) + ":" + twoDigits(minute);
}

// The primary subtag of the first language of a Content-Language field, in lower case.
std::string headerLanguage(std::string_view headers) {
  // The last header block is used so that, after redirects, the final answer's field counts:
  // "de-DE, en" gives "de".
  const std::optional<std::string> field = HeaderFieldValue(LastHeaderBlock(headers), "Content-Language");
  if (!field) return {};
  std::string lang = field->substr(0, field->find_first_of(",;- \t"));
  for (auto &c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lang;
}

std::string pageLanguage(std::string_view body) {
  const size_t at = body.find("Content-Language:");
  if (at == npos) return {};
  // 17 is the length of "Content-Language:"; the value runs to the line end with its leading
  // blanks removed.
  const size_t from = at + 17;
  const size_t end = body.find("\r\n", from);
  if (end == npos) return {};
  std::string_view lang = body.substr(from, end - from);
  while (!lang.empty() && lang.front() == ' ') lang.remove_prefix(1);
  return std::string(lang);
}

// The text of a cell: `marker` found from `cursor`, value from 13 characters (date) or
// 13 characters (time) after its start up to the next "<". Moves the cursor as the page needs.
std::string cellText(std::string_view row, std::string_view marker, size_t &cursor) {
  const size_t at = findFrom(row, marker, cursor);
  if (at == npos) return {};
  // Marker plus 2 skips the closing quote and ">": for class="date (11 characters) the value
  // starts 13 characters after the marker.
  const size_t from = at + marker.size() + 2;
  const size_t end = findFrom(row, "<", from);
  if (end == npos) {
    // Without a closing "<", the next cell is searched for again from the row start.
    cursor = 0;
    return {};
  }
  cursor = end;
  return std::string(row.substr(from, end - from));
}

RecentCallRecord readRow(std::string_view row, std::string_view phoneAccount, std::string_view language,
                         int64_t today) {
  RecentCallRecord r;
  size_t cursor = 0;

  // " direction " is 11 characters long; the class text after it up to the quote decides the
  // direction. An incoming row with "missed" anywhere in it is unanswered; any other incoming row
  // is answered and gets `phoneAccount` as callee. Outgoing rows keep an empty state.
  if (const size_t d = row.find(" direction "); d != npos) {
    const size_t quote = findFrom(row, "\"", d + 11);
    if (quote != npos) {
      r.direction = row.substr(d + 11, quote - d - 11).starts_with("in") ? "in" : "out";
      cursor = quote;
      if (r.direction == "in") {
        if (row.find("missed") != npos) {
          r.state = "nicht beantwortet";
        } else {
          r.callee = std::string(phoneAccount);
          r.state = "beantwortet";
        }
      }
    } else {
      cursor = 0;
    }
  }

  if (const size_t n = findFrom(row, "data-phonenumber=", cursor); n != npos) {
    // 17 characters of "data-phonenumber=" plus 1 skip the opening quote. The number is the caller
    // of an incoming call and the callee of an outgoing one.
    const size_t quote = findFrom(row, "\"", n + 18);
    if (quote != npos) {
      const std::string number(row.substr(n + 18, quote - n - 18));
      (r.direction == "in" ? r.caller : r.callee) = number;
      cursor = quote;
    } else {
      cursor = 0;
    }
  }

  if (const size_t c = findFrom(row, "class=\"count", cursor); c != npos) {
    const size_t open = findFrom(row, ">(", c + 12);
    if (open != npos) {
      // At most three characters after ">(" are read, so ">(12)" gives 12.
      r.count = integerValue(row.substr(open + 2, 3));
      cursor = open + 2;
    } else {
      cursor = 0;
    }
  }

  // Date and time share the cursor, so the time cell is searched for only after the date cell.
  std::string dateText = cellText(row, "class=\"date", cursor);
  std::string timeText = cellText(row, "class=\"time", cursor);
  if (!timeText.empty() && language == "en") timeText = englishTime(timeText);

  std::string date;
  // A date cell with no time cell holds a time of today, which is why the date comes from `today`.
  if (!dateText.empty() && timeText.empty()) {
    timeText = language == "en" ? englishTime(dateText) : dateText;
    date = FormatDate(today, "%yyyy-%mm-%dd");
  } else if (!dateText.empty() && static_cast<unsigned char>(dateText[0]) > '9') {
    const auto names = weekdayNames(language);
    int64_t back = 1;
    for (int i = 0; i < 7; ++i) {
      if (!names[i].empty() && names[i] == dateText) {
        back = ((WeekdayOf(today) - i) % 7 + 7) % 7;
        break;
      }
    }
    date = FormatDate(today - back * 86400, "%yyyy-%mm-%dd");
  } else {
    int64_t value = -1;
    if (language == "de") value = ReadDate(dateText, "%dd.%mm.%yyyy");
    else if (language == "en") value = ReadDate(dateText, "%mm/%dd/%yyyy");
    // A date that does not read in the page's layout is kept as raw text.
    date = value >= 0 ? FormatDate(value, "%yyyy-%mm-%dd") : dateText;
  }
  r.datetime = date + " " + timeText;
  r.timestamp = ReadDate(r.datetime, "%yyyy-%mm-%dd %hh:%ii");
  return r;
}

}  // namespace

std::vector<RecentCallRecord> ReadRecentCallsPage(std::string_view body, std::string_view phoneAccount,
                                                  int64_t today, std::string_view headers) {
  std::vector<RecentCallRecord> records;
  std::string language = pageLanguage(body);
  if (language.empty()) language = headerLanguage(headers);

  std::string_view text = body;
  // The rows are read from inside the "tab-all" table only when both its open and close tags are
  // found; otherwise the whole body is searched.
  if (const size_t table = body.find("id=\"tab-all\""); table != npos) {
    const size_t open = body.find("<table", table);
    const size_t close = open == npos ? npos : body.find("</table", open);
    if (close != npos) text = body.substr(open, close - open);
  }

  constexpr std::string_view kRow = "<tr class=\"recent-call\"";
  // Each row runs from its opening tag to the next "</tr>"; a row without a closing tag ends the
  // reading.
  for (size_t start = text.find(kRow); start != npos;) {
    const size_t end = text.find("</tr>", start);
    if (end == npos) break;
    records.push_back(readRow(text.substr(start, end - start), phoneAccount, language, today));
    start = text.find(kRow, end);
  }
  return records;
}

History_Structure HistoryOfRecentCall(const RecentCallRecord &record) {
  History_Structure h;
  h.datetime = record.datetime;
  h.direction = record.direction;
  h.caller = UnescapeUnicode(record.caller);
  h.callee = UnescapeUnicode(record.callee);
  // The reader never fills duration, so this is normally 0.
  h.duration = integerValue(record.duration);
  h.state = record.state;
  h.count = record.count;
  return h;
}

}  // namespace portal
