// The page address handed to the web view, and which addresses may leave the program.
#include "core/gui/page_address.h"

#include <gtest/gtest.h>

#include <QUrlQuery>

namespace {

struct AddressCase {
  const char *name;
  QString path;
  int networkMode;
  int port;
  const char *expected;  // fully encoded
};

TEST(UiPageAddress, Table) {
  const AddressCase cases[] = {
      {"plain folder, IPv4", "/opt/kalmi/resources/index.html", 1, 12345,
       "file:///opt/kalmi/resources/index.html?wsa=127.0.0.1&wsp=12345#splash"},
      {"IPv6 server", "/opt/kalmi/resources/index.html", 0x10000001, 10000,
       "file:///opt/kalmi/resources/index.html?wsa=[::1]&wsp=10000#splash"},
      {"blank, hash and question mark in folder names", "/home/a b/#x?y/resources/index.html", 1, 20000,
       "file:///home/a%20b/%23x%3Fy/resources/index.html?wsa=127.0.0.1&wsp=20000#splash"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    QUrl url = UiPageAddress(c.path, c.networkMode, c.port);
    EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(), c.expected);
    // What the page reads back from its own address.
    EXPECT_EQ(url.toLocalFile(), c.path);
    QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue("wsp").toInt(), c.port);
    EXPECT_EQ(query.queryItemValue("wsa"), (c.networkMode & 0x10000000) ? "[::1]" : "127.0.0.1");
    EXPECT_EQ(url.fragment(), "splash");
  }
}

TEST(IsExternallyOpenable, Table) {
  const std::pair<const char *, bool> cases[] = {
      {"https://portal.example/help", true},
      {"HTTP://example.org", true},
      {"mailto:support@example.org", true},
      {"tel:+4930123456", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"smb://server/share", false},
      {"-help", false},
      {"", false},
      {"https://example.org/\nsecond", false},
      {"/usr/bin/xterm", false},
  };
  for (const auto &[url, ok] : cases) EXPECT_EQ(IsExternallyOpenable(url), ok) << url;
}

}  // namespace
