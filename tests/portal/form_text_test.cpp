/*
 * Table-driven checks of the text helpers used to build portal forms and queries: UrlEncode,
 * UnescapeUnicode, PercentEncodeQuery and the UTF-8/UTF-16 converters. Each test walks an array of
 * Case rows, compares the helper's result with the expected bytes and tags any failure with the
 * row's name, so one run reports every mismatching row.
 */
#include "portal/form_text.h"

#include <gtest/gtest.h>

namespace {

// One table row: a label printed on failure, the input and the exact expected output. The
// std::string fields let a row hold embedded NUL bytes.
struct Case {
  const char *name;
  std::string in;
  std::string out;
};

// UrlEncode escapes only the listed punctuation as %XX with upper-case hex digits and passes the
// other bytes shown here through, including brackets, high bytes and control bytes. For example
// "x+y=z" becomes "x%2By%3Dz" because both '+' and '=' are in the set.
TEST(UrlEncode, EncodesExactlyTheFormCharacters) {
  const Case cases[] = {
      {"blank", "a b", "a%20b"},
      {"percent once", "100%", "100%25"},
      {"plus and equals", "x+y=z", "x%2By%3Dz"},
      {"dot underscore dash tilde", "user.name_1-2~", "user%2Ename%5F1%2D2%7E"},
      {"ampersand in user name", "a b&c", "a%20b%26c"},
      {"all 23", "% -_.!~*'();/?:@&=+$,\"#",
       "%25%20%2D%5F%2E%21%7E%2A%27%28%29%3B%2F%3F%3A%40%26%3D%2B%24%2C%22%23"},
      {"kept ASCII", "<>[]{}|^\\`", "<>[]{}|^\\`"},
      {"UTF-8 kept", "\xC3\xA4", "\xC3\xA4"},
      {"controls kept", std::string("a\tb\nc\0d", 7), std::string("a\tb\nc\0d", 7)},
      {"empty", "", ""},
  };
  // The controls row uses the (pointer, length) constructor with 7, so the NUL inside survives in
  // both input and output. A plain literal would end at it.
  for (const auto &c : cases) EXPECT_EQ(UrlEncode(c.in), c.out) << c.name;
}

TEST(UnescapeUnicode, ReplacesEscapesAsThePortalsWriteThem) {
  const Case cases[] = {
      {"umlaut", "Gr\\u00fcn", "Gr\xC3\xBCn"},
      {"upper-case digits", "Gr\\u00FCn", "Gr\xC3\xBCn"},
      {"equal escapes at once", "\\u0041\\u0041", "AA"},
      {"not hexadecimal removed", "a\\uZZZZb", "ab"},
      {"leading digits kept", "\\u41G0", "A"},
      {"short escape at end removed", "abc\\u12", "abc"},
      {"produced backslash forms new escape", "\\u005cu0041", "A"},
      {"backslash does not protect", "\\\\u0041", "\\A"},
      {"upper-case U is no escape", "\\U0041", "\\U0041"},
      {"surrogate pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"lone surrogate", "x\\ud83dy", "x\xEF\xBF\xBDy"},
      {"no escape", "plain \xC3\xA4", "plain \xC3\xA4"},
      {"empty", "", ""},
      {"lone backslash u", "\\u", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(UnescapeUnicode(c.in), c.out) << c.name;
}

// Letters, digits and the kept punctuation pass through. Blanks become %20, and braces, quotes,
// brackets, '%' and every UTF-8 byte become upper-case %XX.
TEST(PercentEncodeQuery, KeepsTheUnreservedAndSubDelimiters) {
  const Case cases[] = {
      {"search expression", "{\"maxSize\": 1, \"where\": []}", "%7B%22maxSize%22:%201,%20%22where%22:%20%5B%5D%7D"},
      {"kept", "!#$&'()*,-./:;=?@_~aZ09", "!#$&'()*,-./:;=?@_~aZ09"},
      {"UTF-8 bytes", "\xC3\xA4", "%C3%A4"},
      {"percent", "%", "%25"},
  };
  for (const auto &c : cases) EXPECT_EQ(portal::PercentEncodeQuery(c.in), c.out) << c.name;
}

// The first check covers sequences of one to four bytes; the four-byte one must survive the trip
// through a surrogate pair. The other two show that unusable input bytes come back as replacement
// sequences, one per rejected byte.
TEST(Utf16, RoundTripsAndReplacesBrokenBytes) {
  EXPECT_EQ(portal::utf16ToUtf8(portal::utf8ToUtf16("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80")),
            "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(portal::utf16ToUtf8(portal::utf8ToUtf16("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(portal::utf16ToUtf8(portal::utf8ToUtf16("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
