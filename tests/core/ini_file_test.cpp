// The INI facility: reading and writing rules, and the one open file per thread.
#include "core/ini_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace {

// Prefix put before texts meant to be read as UTF-8. Text without it is read as Latin-1, as
// TextWithoutByteOrderMarkIsLatin1 shows.
const std::string kBom = "\xEF\xBB\xBF";

}  // namespace

// The text tests several reading rules. CR, LF and CRLF all end a line, and blanks and tabs around
// names and values are dropped. Keys before the first header belong to the group named "". Group
// and key names match without regard to letter case. A '#' inside a value is kept. A repeated
// header stays a separate entry in groups(), and lookup finds the first match: "kalmi", not
// "second".
TEST(IniDocument, ReadingRules) {
  const std::string text = kBom +
                           "  ; a comment\r\nloose = 1\n[Main]\r  Reseller\t =\t kalmi  \n\n\t[user]\nName=Grüße\n"
                           "Empty =\nPort = 8080 # x\n[Main]\nReseller = second";
  IniDocument doc = IniDocument::parse(text);
  struct Case {
    const char *group;
    const char *key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", "loose", "1"},          {"", "LOOSE", "1"},          {"MAIN", "reseller", "kalmi"},
      {"User", "name", "Grüße"},   {"user", "Empty", ""},       {"user", "port", "8080 # x"},
      {"Main", "loose", {}},       {"Missing", "Name", {}},     {"", "; a comment", {}},
  };
  for (const Case &c : cases) {
    doc.selectGroup(c.group);
    EXPECT_EQ(doc.read(c.key), c.expected) << c.group << "/" << c.key;
  }
  EXPECT_EQ(doc.groups(), (std::vector<std::string>{"Main", "user", "Main"}));
  doc.selectGroup("user");
  EXPECT_EQ(doc.keys(), (std::vector<std::pair<std::string, std::string>>{{"Name", "Grüße"}, {"Empty", ""}, {"Port", "8080 # x"}}));
  // Parsing alone never marks the document as changed.
  EXPECT_FALSE(doc.changed());
}

TEST(IniDocument, TextWithoutByteOrderMarkIsLatin1) {
  IniDocument doc = IniDocument::parse("[G]\nk = Gr\xFC\xDF" "e\n");
  doc.selectGroup("g");
  EXPECT_EQ(doc.read("K"), "Grüße");
}

TEST(IniDocument, WritingKeepsOrderAndPlacesNewEntries) {
  IniDocument doc = IniDocument::parse(kBom + "[A]\r\nx = 1\r\n; note\r\n[B]\r\ny = 2\r\nbroken line\r\n");
  doc.selectGroup("a");
  EXPECT_TRUE(doc.write("X", "10"));  // in place, letter case of this write
  EXPECT_TRUE(doc.write("z", "3"));   // end of its group
  doc.selectGroup("");
  EXPECT_TRUE(doc.write("top", "t"));  // before the first group
  doc.selectGroup("C");
  EXPECT_TRUE(doc.write("c", "4"));  // new group after the last entry
  EXPECT_TRUE(doc.write("c", "5"));
  doc.selectGroup("b");
  EXPECT_TRUE(doc.write("w", " padded "));
  EXPECT_TRUE(doc.changed());
  // Output is in LF form as "name = value", and serialize puts a line break right after the mark.
  // "top" goes before [A]. "X" replaces "x" in place. "z" follows "; note" at the end of [A]. "w"
  // follows the kept "broken line". [C] is appended, and its second write replaces "c = 4". The
  // value " padded " is written verbatim, giving "w =  padded ".
  EXPECT_EQ(doc.serialize(), kBom + "\ntop = t\n[A]\nX = 10\n; note\nz = 3\n[B]\ny = 2\nbroken line\nw =  padded \n[C]\nc = 5\n");
  doc.selectGroup("B");
  EXPECT_EQ(doc.read("W"), "padded") << "values read back without outer blanks";
}

// Both [Keys] and [keys] match "KEYS", so both are removed with their keys. The second call finds
// nothing left and returns false.
TEST(IniDocument, RemoveGroupTakesItsKeys) {
  IniDocument doc = IniDocument::parse(kBom + "[Keys]\na = 1\n[Other]\nb = 2\n[keys]\nc = 3\n");
  EXPECT_TRUE(doc.removeGroup("KEYS"));
  EXPECT_FALSE(doc.removeGroup("KEYS"));
  EXPECT_EQ(doc.serialize(), kBom + "\n[Other]\nb = 2\n");
  doc.selectGroup("Keys");
  EXPECT_EQ(doc.read("a"), std::nullopt);
}

// write refuses several names: empty or blank ones, ones containing '=' or a line break, and ones
// starting with '[' or ';' after blanks. It also refuses values holding CR, LF or NUL, and group
// names holding ']' or a line break. A refused write leaves the document unchanged.
TEST(IniDocument, RefusesWhatWouldNotReadBack) {
  const std::string original = kBom + "[G]\nk = v\n";
  IniDocument doc = IniDocument::parse(original);
  doc.selectGroup("G");
  struct Case {
    const char *name;
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"EmptyName", "", "v"},         {"BlankName", " \t", "v"},         {"EqualsInName", "a=b", "v"},
      {"GroupLikeName", "[x", "v"},   {"CommentLikeName", " ;x", "v"},   {"LineBreakInName", "a\nb", "v"},
      {"LfInValue", "k", "a\nb"},     {"CrInValue", "k", "a\rb"},        {"ZeroInValue", "k", std::string("a\0b", 3)},
  };
  for (const Case &c : cases) EXPECT_FALSE(doc.write(c.key, c.value)) << c.name;
  for (const char *group : {"G]", "G\nH", "G\rH"}) {
    doc.selectGroup(group);
    EXPECT_FALSE(doc.write("k", "v")) << group;
  }
  EXPECT_FALSE(doc.changed());
  EXPECT_EQ(doc.serialize(), kBom + "\n[G]\nk = v\n");
}

// Integers are read from their leading digits: "42abc" gives 42 and "+5" gives 5. Text with no
// digits and empty values give 0. A missing key gives the default. A value too large saturates to
// the int64 maximum. Doubles are written with six decimals.
TEST(IniFacility, ReadsDefaultsIntegersAndDoubles) {
  auto file = std::make_shared<std::string>(kBom + "[N]\na = 42abc\nb = -7\nc = abc\nd =\ne = 99999999999999999999\nf = +5\n");
  // The shared string stands in for the file's content. IniClose writes the result back into it,
  // as the check on the last line of this test shows.
  ASSERT_TRUE(IniOpen(file, 0));
  IniSelectGroup("n");
  struct Case {
    const char *key;
    int64_t expected;
  };
  for (const Case &c : {Case{"a", 42}, Case{"b", -7}, Case{"c", 0}, Case{"d", 0}, Case{"missing", -1},
                        Case{"e", std::numeric_limits<int64_t>::max()}, Case{"f", 5}}) {
    EXPECT_EQ(IniReadInteger(c.key, -1), c.expected) << c.key;
  }
  EXPECT_EQ(IniReadString("missing", "de"), "de");
  EXPECT_TRUE(IniWriteDouble("vol", 1.5));
  EXPECT_TRUE(IniWriteDouble("zero", 0));
  EXPECT_EQ(IniReadString("vol", ""), "1.500000");
  EXPECT_EQ(IniReadString("zero", ""), "0.000000");
  IniClose();
  EXPECT_NE(file->find("vol = 1.500000\nzero = 0.000000\n"), std::string::npos) << *file;
}

// Any flags other than 0 make IniOpen fail. With no file open, reads return the default and writes
// fail. Closing an unchanged file leaves it byte for byte as it was, CRLF included. A changed file
// is written back in LF form.
TEST(IniFacility, OneOpenFilePerThread) {
  const std::string firstText = kBom + "[A]\r\nk = 1\r\n";
  auto first = std::make_shared<std::string>(firstText);
  auto second = std::make_shared<std::string>(kBom + "[B]\r\nk = 2\r\n");
  EXPECT_FALSE(IniOpen(first, 1)) << "only flags 0 are known";
  EXPECT_FALSE(IniIsOpen());
  EXPECT_EQ(IniReadString("k", "none"), "none");
  EXPECT_FALSE(IniWriteString("k", "x"));

  ASSERT_TRUE(IniOpen(first, 0));
  IniClose();
  EXPECT_EQ(*first, firstText) << "an unchanged file is not rewritten";

  ASSERT_TRUE(IniOpen(first, 0));
  IniSelectGroup("A");
  IniWriteString("k", "changed");
  // The facility is per thread, so this thread sees no open file even while the main thread holds
  // one.
  std::thread other([] {
    EXPECT_FALSE(IniIsOpen()) << "another thread has its own facility";
    EXPECT_EQ(IniReadString("k", "none"), "none");
  });
  other.join();
  ASSERT_TRUE(IniOpen(second, 0)) << "opening again closes the previous file";
  EXPECT_EQ(*first, kBom + "\n[A]\nk = changed\n") << "and writes it back";
  IniSelectGroup("B");
  EXPECT_EQ(IniReadString("k", ""), "2");
  IniClose();
  EXPECT_FALSE(IniIsOpen());
}
