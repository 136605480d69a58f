// Page readers of the provisioning portal, on fixture pages in the portal's markup.
#include "provisioning/portal_pages.h"

#include <gtest/gtest.h>

namespace provisioning {
namespace {

// A link after the "Select reseller" text wins over earlier links, so case one yields 77, not 1;
// without that text the first link counts, and a link lacking its closing slash gives an empty id.
TEST(PortalPagesTest, HomePageResellerId) {
  struct Case {
    const char *name;
    const char *page;
    const char *id;
  } cases[] = {
      {"after the select text", "<a href=\"/reseller/reseller/1/\">x</a> Select reseller <a href=\"/reseller/reseller/77/\">", "77"},
      {"first link without the select text", "<a href=\"/reseller/reseller/5/\">a</a><a href=\"/reseller/reseller/6/\">", "5"},
      {"no link", "Select reseller: none", ""},
      {"link without closing slash", "Select reseller /reseller/reseller/12", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(ReadHomeResellerId(c.page), c.id) << c.name;
}

// Unlike list names, this name keeps its entities; an unterminated cell or a page without a Name
// row gives an empty string.
TEST(PortalPagesTest, ResellerNameIsTakenUndecoded) {
  EXPECT_EQ(ReadResellerName("<tr><th>Name:</th><td>Fox &amp; Co</td></tr>"), "Fox &amp; Co");
  EXPECT_EQ(ReadResellerName("<tr><th>Name:</th><td>unterminated"), "");
  EXPECT_EQ(ReadResellerName("<p>no table</p>"), "");
}

TEST(PortalPagesTest, ResellerListLinks) {
  const std::string page =
      "<a href=\"/reseller/reseller/10/\">Alpha &amp;lt;1&amp;gt;</a>"
      "<a href=\"/reseller/reseller/11/\"></a>"                 // empty text: skipped
      "<a href=\"/reseller/reseller/12/\">Gr\\u00fcn &quot;GmbH&quot; &#38;</a>"
      "<a href=\"/reseller/reseller/13";                        // cut short: scan ends
  // The empty-text link 11 is dropped and the cut-short link 13 ends the scan, leaving 10 and 12.
  const auto list = ReadResellerList(page);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "10");
  EXPECT_EQ(list[0].name, "Alpha <1>");  // "&amp;" decoded before "&lt;" and "&gt;"
  EXPECT_EQ(list[1].id, "12");
  EXPECT_EQ(list[1].name, "Gr\xC3\xBCn \"GmbH\" &#38;");  // numeric references stay in names
}

TEST(PortalPagesTest, CustomerRowsBelongToTheirResellerOnly) {
  auto row = [](const std::string &reseller, const std::string &id, const std::string &name) {
    return "<tr><td><a href=\"/reseller/reseller/" + reseller + "/\">R</a></td><td><a href=\"/customer/customer/" +
           id + "/\" data-display=\"" + name + "\">x</a></td></tr>";
  };
  // Rows are kept by the reseller link in their first cell, not by position; names come from
  // data-display, with backslash-u escapes decoded to UTF-8.
  const std::string page = row("12", "1", "One") + row("123", "2", "Other's") + row("12", "3", "Th\\u00e9o");
  const auto list = ReadCustomerList(page, "12");
  ASSERT_EQ(list.size(), 2u) << "reseller 12 must not take the customers of 123";
  EXPECT_EQ(list[0].id, "1");
  EXPECT_EQ(list[0].name, "One");
  EXPECT_EQ(list[1].id, "3");
  EXPECT_EQ(list[1].name, "Th\xC3\xA9o");
}

TEST(PortalPagesTest, CustomerRowWithoutClosingQuoteKeepsAnEmptyName) {
  // The reseller link's empty text does not matter here; the unclosed data-display keeps the entry
  // with its id and an empty name instead of dropping it.
  const std::string page = "<a href=\"/reseller/reseller/4/\"></a><a href=\"/customer/customer/9/\" data-display=\"Open";
  const auto list = ReadCustomerList(page, "4");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "9");
  EXPECT_EQ(list[0].name, "");
}

// Same markup as the fake portal's extensions page: a call-group link around the number, a name
// cell, then account links separated by <br>.
std::string extensionRow(const std::string &group, const std::string &number, const std::string &name,
                         const std::string &accounts) {
  return "<tr><td><a href='#' onclick=\"toggleRow(this)\">+</a> <a href=\"/account/callgroup/" + group + "/\">" +
         number + "</a></td><td>" + name + "</td><td>" + accounts + "</td></tr>\n";
}

TEST(PortalPagesTest, ExtensionTableWithAccounts) {
  const std::string page =
      "<table>" +
      extensionRow("g1", "201", "Front desk",
                   "<a href=\"/account/phoneaccount/a1/\">acc201</a><br><a href=\"/account/phoneaccount/a2/\">acc201b</a>") +
      extensionRow("g2", "202", "", "") + "</table>";
  const auto list = ReadExtensionTable(page);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].callGroupId, "g1");
  EXPECT_EQ(list[0].number, "201");
  EXPECT_EQ(list[0].name, "Front desk");
  ASSERT_EQ(list[0].accounts.size(), 2);
  EXPECT_EQ(list[0].accounts.items[0].id, "a1");
  EXPECT_EQ(list[0].accounts.items[0].name, "acc201");
  EXPECT_EQ(list[0].accounts.items[1].id, "a2");
  EXPECT_EQ(list[1].number, "202");
  EXPECT_EQ(list[1].name, "");
  // An empty accounts cell gives an extension with no accounts, not a skipped row.
  EXPECT_TRUE(list[1].accounts.empty());
}

TEST(PortalPagesTest, ExtensionTableEdges) {
  // No call-group link, no entry.
  EXPECT_TRUE(ReadExtensionTable("<table><tr><td>no rows</td></tr></table>").empty());
  // A row without its name cell ends the scan after that row's entry.
  const std::string cut = "<tr><td><a href='#' onclick=\"t()\">+</a> <a href=\"/account/callgroup/g9/\">209</a>";
  const auto list = ReadExtensionTable(cut);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].callGroupId, "g9");
  EXPECT_EQ(list[0].number, "209");
}

// Password cells decode named entities in one pass, so "&amp;lt;" ends as "&lt;", and decimal or
// hex numeric references to UTF-8, unlike names. Unknown names, a lone surrogate, an empty
// reference and one without ";" stay as written. An empty cell is an empty password; a page
// without the cell gives no value.
TEST(PortalPagesTest, AccountPasswordCell) {
  struct Case {
    const char *name;
    const char *page;
    std::optional<std::string> password;
  } cases[] = {
      {"plain", "<tr><th>Password</th><td>s3cret</td></tr>", "s3cret"},
      {"named entities once", "<th>Password</th><td>a&amp;b&lt;c&gt;&quot;</td>", "a&b<c>\""},
      {"single pass", "<th>Password</th><td>&amp;lt;</td>", "&lt;"},
      {"numeric references", "<th>Password</th><td>&#65;&#x42;&#x1F600;</td>", "AB\xF0\x9F\x98\x80"},
      {"unknown and broken references stay", "<th>Password</th><td>&bogus;&#xD800;&#;&amp</td>",
       "&bogus;&#xD800;&#;&amp"},
      {"empty cell", "<th>Password</th><td></td>", ""},
      {"no cell (expired session)", "<p>Redirecting</p>", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(ReadAccountPassword(c.page), c.password) << c.name;
}

// Letters, digits and -_.~ pass unchanged; every other byte becomes %XX in upper-case hex, so
// UTF-8 ü becomes two escapes.
TEST(PortalPagesTest, PercentEncodingOfQueryValues) {
  EXPECT_EQ(PercentEncodeComponent("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(PercentEncodeComponent("Fox & Co+1=2"), "Fox%20%26%20Co%2B1%3D2");
  EXPECT_EQ(PercentEncodeComponent("a/b?c#d%"), "a%2Fb%3Fc%23d%25");
  EXPECT_EQ(PercentEncodeComponent("\xC3\xBC"), "%C3%BC");
}

}  // namespace
}  // namespace provisioning
