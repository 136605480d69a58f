/*
 * Checks the readers that turn portal pages, header text and exports into structures: date masks,
 * cookie values, account and colleague pages, recent-call tables in two languages, the phone-book
 * CSV and the branding search answer. It also covers the JSON writers and the header-field
 * helpers. Fixture pages are read from tests/portal/pages under the source directory, and every
 * reading relative to a date is pinned to kThursday, so weekday names and "today" resolve the same
 * way on every run.
 */
#include "portal/page_readers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "portal/date_mask.h"
#include "portal/header_fields.h"
#include "portal/portal_json.h"

namespace {

using namespace portal;

// Reads a fixture as raw bytes. A file that cannot be opened yields an empty string, so the test
// then fails on its content checks rather than here.
std::string page(const std::string &name) {
  std::ifstream in(std::string(KALMI_SOURCE_DIR) + "/tests/portal/pages/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Thursday, 2021-03-11 14:00 on the local wall clock.
const int64_t kThursday = ReadDate("2021-03-11 14:00", "%yyyy-%mm-%dd %hh:%ii");

// WeekdayOf gives 4 for this Thursday, and subtracting 86400 steps back one day to 2021-03-10.
// ReadDate returns a negative value when it refuses text: a missing minute, an impossible date
// such as 31 February, trailing characters, a word, or hour 24. Single-digit day, month and hour
// are accepted.
TEST(DateMask, FormatsAndReadsTheMaskTokens) {
  ASSERT_EQ(WeekdayOf(kThursday), 4);
  EXPECT_EQ(FormatDate(kThursday, "%dd.%mm.%yyyy %hh:%ii:%ss"), "11.03.2021 14:00:00");
  EXPECT_EQ(FormatDate(kThursday - 86400, "%yyyy%mm%dd"), "20210310");
  struct Case {
    const char *text, *mask;
    bool valid;
  } cases[] = {
      {"5.3.2021", "%dd.%mm.%yyyy", true},   {"05.03.2021", "%dd.%mm.%yyyy", true},
      {"2021-03-05 9:05", "%yyyy-%mm-%dd %hh:%ii", true},
      {"2021-03-05 ", "%yyyy-%mm-%dd %hh:%ii", false}, {"31.02.2021", "%dd.%mm.%yyyy", false},
      {"05.03.2021x", "%dd.%mm.%yyyy", false}, {"gestern", "%dd.%mm.%yyyy", false},
      {"2021-03-05 24:00", "%yyyy-%mm-%dd %hh:%ii", false},
  };
  for (const auto &c : cases) EXPECT_EQ(ReadDate(c.text, c.mask) >= 0, c.valid) << c.text;
}

// The value comes from a Set-Cookie line whose cookie name matches exactly; the header name itself
// is matched in any case. The value ends at ';' or at the line end, and surrounding quotes are
// dropped. A value holding a blank counts as none, and with two matching lines the first one wins.
TEST(SetCookieValue, ReadsOnlyWellFormedCookieValues) {
  struct Case {
    const char *name;
    std::string headers;
    std::string expected;
  } cases[] = {
      {"with attributes", "HTTP/1.1 200 OK\r\nSet-Cookie: csrftoken=abc123; expires=Thu\r\n\r\n", "abc123"},
      {"last line without semicolon", "Set-Cookie: csrftoken=abc123", "abc123"},
      {"quoted", "Set-Cookie: csrftoken=\"abc\"; Path=/\r\n", "abc"},
      {"empty value", "Set-Cookie: csrftoken=; Path=/\r\n", ""},
      {"blank inside value", "Set-Cookie: csrftoken=ab c; Path=/\r\n", ""},
      {"no line break across lines", "Set-Cookie: csrftoken=xyz\r\nContent-Type: text/html; charset=utf-8\r\n", "xyz"},
      {"only in other header", "X-Note: csrftoken=evil;\r\n", ""},
      {"first block wins", "Set-Cookie: csrftoken=one\r\n\r\nSet-Cookie: csrftoken=two\r\n", "one"},
      {"name must match whole", "Set-Cookie: xcsrftoken=no\r\n", ""},
      {"lower-case header name", "set-cookie: csrftoken=low\r\n", "low"},
  };
  for (const auto &c : cases) EXPECT_EQ(SetCookieValue(c.headers, "csrftoken"), c.expected) << c.name;
}

// s.Cookie is always rebuilt in the fixed order csrftoken, logged_in, sessionid, whatever the
// order of the header lines. Empty headers give 0 and three empty values. Fields that are not
// cookies, such as MyAccountID, are left untouched.
TEST(ParsePortalCookies, BuildsTheCookieHeaderInItsOrder) {
  PortalSession s;
  s.MyAccountID = "keep";
  EXPECT_EQ(ParsePortalCookies(s, ""), 0);
  EXPECT_EQ(s.Cookie, "csrftoken=; logged_in=; sessionid=");
  EXPECT_EQ(s.MyAccountID, "keep");
  EXPECT_EQ(ParsePortalCookies(s, "Set-Cookie: sessionid=s1; HttpOnly\r\nSet-Cookie: logged_in=True; Path=/\r\n"
                                  "Set-Cookie: csrftoken=c1; Path=/\r\n"),
            1);
  EXPECT_EQ(s.Cookie, "csrftoken=c1; logged_in=True; sessionid=s1");
  // A redirect chain that first says False keeps the first value.
  EXPECT_EQ(ParsePortalCookies(s, "Set-Cookie: logged_in=False\r\n\r\nSet-Cookie: logged_in=True\r\n"
                                  "Set-Cookie: sessionid=s\r\nSet-Cookie: csrftoken=c\r\n"),
            1);
  EXPECT_EQ(s.logged_in, "False");
}

// The account id is the value attribute after the webhook_set-0-user marker, and phoneAccount is
// empty when the page names none. A page that ends right after the marker gives an empty id
// instead of a read past the end.
TEST(ReadAccountPage, FindsAccountIdAndFirstPhoneAccount) {
  auto p = ReadAccountPage(page("account.html"));
  EXPECT_EQ(p.accountId, "4711");
  ASSERT_TRUE(p.phoneAccount);
  EXPECT_EQ(*p.phoneAccount, "sip-200-eva");
  p = ReadAccountPage("<input name=\"webhook_set-0-user\" value=\"12\">");
  EXPECT_EQ(p.accountId, "12");
  EXPECT_FALSE(p.phoneAccount);
  p = ReadAccountPage("<html>login</html>");
  EXPECT_EQ(p.accountId, "");
  p = ReadAccountPage("\"webhook_set-0-user\"");  // cut off right after the marker
  EXPECT_EQ(p.accountId, "");
}

// Colleague records come from the page's JSON.parse('...') script blocks with their escapes
// undone, and the own record from user_info is appended last. ColleagueContact turns
// use_custom_away_status 1 into status "busy" with the custom message, and flag 0 into an empty
// message. The organization name keeps its leading blank.
TEST(ReadColleaguePage, DecodesTheScriptEscapesAndAppendsTheOwnRecord) {
  const auto list = ReadColleaguePage(page("start.html"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].accountcode, "201");
  EXPECT_EQ(list[0].last_name, "O'Brien");
  EXPECT_EQ(list[0].custom_away_status, "Im Termin \"Nord\"");
  EXPECT_EQ(list[0].use_custom_away_status, 1);
  EXPECT_EQ(list[0].id, 8);
  EXPECT_EQ(list[1].accountcode, "100");
  EXPECT_EQ(list[1].full_name, "Lena Gr\xC3\xBCn");
  EXPECT_EQ(list[2].accountcode, "200");  // own record last
  EXPECT_EQ(list[2].use_custom_away_status, 0);

  const auto jan = ColleagueContact(list[0]);
  EXPECT_EQ(jan.familyName, "O'Brien");
  EXPECT_EQ(jan.organizationName, " Meine Kollegen");
  EXPECT_EQ(jan.status, "busy");
  EXPECT_EQ(jan.statusMsg, "Im Termin \"Nord\"");
  ASSERT_EQ(jan.phoneNumbers.size(), 1u);
  EXPECT_EQ(jan.phoneNumbers[0].label, "Intern");
  EXPECT_EQ(jan.phoneNumbers[0].value, "201");
  EXPECT_EQ(ColleagueContact(list[1]).statusMsg, "");
}

// Each JSON block is parsed on its own, so a broken colleagues block still leaves the own record
// (count 1). An own record without accountcode is dropped. An unterminated block yields nothing.
// Members of the wrong type still leave the record in the list.
TEST(ReadColleaguePage, DamagedBlocksAreSkipped) {
  struct Case {
    const char *name;
    std::string body;
    size_t count;
  } cases[] = {
      {"no markers", "<html>login</html>", 0},
      {"own record only", "user_info: JSON.parse('{\"accountcode\": \"5\"}'),", 1},
      {"own record without accountcode", "user_info: JSON.parse('{\"id\": 5}'),", 0},
      {"bad colleague JSON", "colleagues: JSON.parse('[{,]'), user_info: JSON.parse('{\"accountcode\": \"5\"}'),", 1},
      {"unterminated block", "colleagues: JSON.parse('[{\"accountcode\": \"1\"}]", 0},
      {"wrong member types", "colleagues: JSON.parse('[{\"accountcode\": 1, \"id\": \"x\"}]'),", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(ReadColleaguePage(c.body).size(), c.count) << c.name;
}

// Only rows inside the tab-all table are read. A full date is taken as written. A weekday name
// counts back from kThursday (Dienstag gives 2021-03-09) and keeps the hour text "9:05" as
// written. A time alone means today, and any other word means yesterday. A missed call has an
// empty callee, while an answered incoming call takes the own phone account as callee.
TEST(ReadRecentCallsPage, GermanPage) {
  const auto rows = ReadRecentCallsPage(page("recent_de.html"), "sip-200-eva", kThursday);
  ASSERT_EQ(rows.size(), 4u);  // the row outside the tab-all table is not read
  EXPECT_EQ(rows[0].direction, "in");
  EXPECT_EQ(rows[0].caller, "+4930123");
  EXPECT_EQ(rows[0].callee, "sip-200-eva");
  EXPECT_EQ(rows[0].state, "beantwortet");
  EXPECT_EQ(rows[0].count, 2);
  EXPECT_EQ(rows[0].datetime, "2021-03-05 14:35");
  EXPECT_EQ(FormatDate(rows[0].timestamp, "%yyyy-%mm-%dd %hh:%ii"), "2021-03-05 14:35");

  EXPECT_EQ(rows[1].state, "nicht beantwortet");
  EXPECT_EQ(rows[1].callee, "");
  EXPECT_EQ(rows[1].datetime, "2021-03-09 9:05");  // Dienstag: two days back; German time as written
  EXPECT_GE(rows[1].timestamp, 0);
  EXPECT_EQ(HistoryOfRecentCall(rows[1]).caller, "0171 5");

  EXPECT_EQ(rows[2].direction, "out");
  EXPECT_EQ(rows[2].callee, "200");
  EXPECT_EQ(rows[2].count, 0);
  EXPECT_EQ(rows[2].datetime, "2021-03-11 11:20");  // only a time: today

  EXPECT_EQ(rows[3].count, 123);
  EXPECT_EQ(rows[3].datetime, "2021-03-10 08:00");  // not a weekday name: yesterday
}

// "Thursday" resolves to the pinned day itself, 2021-03-11, and the last row lands three days
// before it, on 2021-03-08.
TEST(ReadRecentCallsPage, EnglishPage) {
  const auto rows = ReadRecentCallsPage(page("recent_en.html"), "me", kThursday);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].datetime, "2021-03-05 15:07");
  EXPECT_EQ(rows[0].count, 7);
  EXPECT_EQ(rows[1].datetime, "2021-03-11 12:30");  // Thursday is today
  EXPECT_EQ(rows[1].callee, "me");
  EXPECT_EQ(rows[2].datetime, "2021-03-11 09:05");
  EXPECT_EQ(rows[3].datetime, "2021-03-08 23:00");
}

// Without the tab-all marker the whole page is scanned. A row cut off at the end is dropped while
// complete rows before it stay. Rows whose markers lack a closing quote, or sit at the very end,
// still count as one row with empty fields, so reading never runs past the text.
TEST(ReadRecentCallsPage, DamagedPages) {
  struct Case {
    const char *name;
    std::string body;
    size_t count;
  } cases[] = {
      {"login page", "<html><form>login</form></html>", 0},
      {"no table marker: whole page", "<tr class=\"recent-call\"><td data-phonenumber=\"1\"></td></tr>", 1},
      {"cut off inside a row", "<tr class=\"recent-call\">a</tr><tr class=\"recent-call\"><td", 1},
      {"direction without quote", "<tr class=\"recent-call\" x direction in</tr>", 1},
      {"markers at the very end", "<tr class=\"recent-call\">data-phonenumber=class=\"count class=\"date</tr>", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(ReadRecentCallsPage(c.body, "", kThursday).size(), c.count) << c.name;
}

// Fields are split at every ';' and quotes carry no meaning, so a ';' inside a quoted organization
// shifts "GmbH" into the first number. A number field ends at the first empty piece, a field of
// only blanks gives one empty number, and a comma-separated value stays one number. A lone
// three-field line yields no contact.
TEST(ReadPhoneBookCsv, FieldsAndNumbersAsTheExportWritesThem) {
  const auto contacts = ReadPhoneBookCsv(page("phonebook.csv"));
  ASSERT_EQ(contacts.size(), 4u);
  const auto &m = contacts[0];
  EXPECT_EQ(m.familyName, "M\xC3\xBCller");
  EXPECT_EQ(m.organizationName, "Acme");  // quotes carry no meaning: split at the ";" inside
  EXPECT_EQ(m.contactType, 1);
  ASSERT_EQ(m.phoneNumbers.size(), 4u);
  EXPECT_EQ(m.phoneNumbers[0].label, "Telefon");
  EXPECT_EQ(m.phoneNumbers[0].value, "GmbH");
  EXPECT_EQ(m.phoneNumbers[1].label, "Mobil");
  EXPECT_EQ(m.phoneNumbers[1].value, "030 1");
  EXPECT_EQ(m.phoneNumbers[2].value, "030 2");  // stops at the empty piece
  EXPECT_EQ(m.phoneNumbers[3].label, "Privat");
  EXPECT_EQ(m.phoneNumbers[3].value, "");  // only blanks: one empty number
  EXPECT_EQ(contacts[1].familyName, "Solo");
  EXPECT_TRUE(contacts[1].phoneNumbers.empty());
  ASSERT_EQ(contacts[2].phoneNumbers.size(), 1u);
  EXPECT_EQ(contacts[2].phoneNumbers[0].value, "040 9");
  ASSERT_EQ(contacts[3].phoneNumbers.size(), 1u);
  EXPECT_EQ(contacts[3].phoneNumbers[0].label, "Zentrale");
  EXPECT_EQ(contacts[3].phoneNumbers[0].value, "0800 1, 0800 2");
  EXPECT_TRUE(ReadPhoneBookCsv("a;b;c\n").empty());
}

// Refuses empty text, an HTML page even with a ';' in it and leading CRLF, and plain text that
// merely holds a ';'.
TEST(LooksLikePhoneBookCsv, RefusesPagesThatAreNoExport) {
  EXPECT_TRUE(LooksLikePhoneBookCsv(page("phonebook.csv")));
  EXPECT_FALSE(LooksLikePhoneBookCsv(""));
  EXPECT_FALSE(LooksLikePhoneBookCsv("\r\n<!DOCTYPE html><html>;</html>"));
  EXPECT_FALSE(LooksLikePhoneBookCsv("Please log in\nagain;"));
}

// Member names are matched without regard to case, and values are copied exactly as written. Text
// that is not JSON gives no answer, while a JSON array gives an answer with total 0.
TEST(ReadBrandingSearchAnswer, ReadsMembersWithoutRegardToCase) {
  const auto answer = ReadBrandingSearchAnswer(page("branding.json"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->total, 1);
  ASSERT_EQ(answer->list.size(), 1u);
  const auto &b = answer->list[0];
  EXPECT_EQ(b.name, "Acme/Blau");
  EXPECT_EQ(b.description, "list");  // a value is never rewritten
  EXPECT_EQ(b.deleted, 0);
  EXPECT_EQ(b.wexaresellernumber, 12);
  EXPECT_EQ(b.assignedUserName, "");
  EXPECT_FALSE(ReadBrandingSearchAnswer("not json"));
  EXPECT_EQ(ReadBrandingSearchAnswer("[1,2]")->total, 0);
  // The UI's answer carries the integers as numbers.
  const std::string json = DeviceBrandingJson(b);
  EXPECT_NE(json.find("\"wexaresellernumber\":12"), std::string::npos);
  EXPECT_NE(json.find("\"deleted\":0"), std::string::npos);
}

// String values get their '"' escaped, phoneNumbers is written as an array of objects, and an
// empty list is written as "[]".
TEST(PortalJson, ContactAndHistoryRecords) {
  Contact_Structure c;
  c.familyName = "A\"B";
  c.phoneNumbers.push_back({"Intern", "1"});
  const std::string contacts = ContactListJson({c});
  EXPECT_EQ(contacts.front(), '[');
  EXPECT_NE(contacts.find("\"familyName\":\"A\\\"B\""), std::string::npos);
  EXPECT_NE(contacts.find("\"phoneNumbers\":[{"), std::string::npos);
  EXPECT_EQ(ContactListJson({}), "[]");
  History_Structure h;
  h.count = 3;
  EXPECT_NE(HistoryListJson({h}).find("\"count\":3"), std::string::npos);
}

}  // namespace

namespace {

// Blocks are separated by an empty line, and FirstHeaderBlock and LastHeaderBlock return a block
// without its closing CRLF CRLF. HeaderBlockStatus reads the code from both HTTP/1.1 and HTTP/2
// status lines and gives 0 without one. HeaderFieldValue matches whole names in any case, trims
// blanks around the value, only looks at the block it is given, and accepts bare LF line ends.
// Text with no complete block has no last block.
TEST(HeaderFields, NamesCompareWithoutRegardToCaseAndBlocksSplit) {
  const std::string chain =
      "HTTP/1.1 302 Found\r\nLocation: /login-again\r\nSet-Cookie: a=1\r\n\r\n"
      "HTTP/2 200\r\ncontent-type: text/html\r\ncontent-language:  de \r\n\r\n";
  EXPECT_EQ(FirstHeaderBlock(chain), "HTTP/1.1 302 Found\r\nLocation: /login-again\r\nSet-Cookie: a=1");
  EXPECT_EQ(LastHeaderBlock(chain), "HTTP/2 200\r\ncontent-type: text/html\r\ncontent-language:  de ");
  EXPECT_EQ(HeaderBlockStatus(FirstHeaderBlock(chain)), 302);
  EXPECT_EQ(HeaderBlockStatus(LastHeaderBlock(chain)), 200);
  EXPECT_EQ(HeaderBlockStatus("no status line"), 0);
  struct Case {
    const char *name;
    std::optional<std::string> value;
  } cases[] = {
      {"Content-Language", "de"}, {"CONTENT-TYPE", "text/html"}, {"Content", std::nullopt},
      {"Language", std::nullopt}, {"Location", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(HeaderFieldValue(LastHeaderBlock(chain), c.name), c.value) << c.name;
  EXPECT_EQ(HeaderFieldValue("location: https://p.test/home/\nx: y", "Location"), "https://p.test/home/");
  EXPECT_EQ(LastHeaderBlock("HTTP/1.1 200 OK\r\nX: 1"), "") << "no complete block";
}

}  // namespace
