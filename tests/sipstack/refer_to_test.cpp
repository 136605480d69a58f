// The Refer-To reader: the forms peers send, the Replaces and Require they carry, and what is
// refused (and with which code).
#include "sipstack/refer_to.h"

#include <gtest/gtest.h>

using sipstack::readReferTo;

namespace {

TEST(ReferToTest, FormsPeersSend) {
  const struct {
    const char *name;
    const char *value;
    const char *uri;
    const char *replaces;
    bool requireReplaces;
  } cases[] = {
      {"name-addr", "<sip:carol@example.com>", "sip:carol@example.com", "", false},
      {"display name with a bracket in quotes", "\"Carol <home>\" <sip:carol@example.com;transport=tcp>;x=1",
       "sip:carol@example.com;transport=tcp", "", false},
      {"addr-spec", "sip:carol@10.0.0.1:5080", "sip:carol@10.0.0.1:5080", "", false},
      {"sips in capitals", " <SIPS:carol@example.com> ", "SIPS:carol@example.com", "", false},
      {"Replaces and Require, escaped",
       "<sip:carol@example.com?Replaces=abc%40host%3Bto-tag%3D7%3Bfrom-tag%3D9&Require=replaces>",
       "sip:carol@example.com", "abc@host;to-tag=7;from-tag=9", true},
      {"header names in any case, others ignored",
       "<sip:carol@example.com?subject=hi&REPLACES=x%3Bto-tag%3D1%3Bfrom-tag%3D2>", "sip:carol@example.com",
       "x;to-tag=1;from-tag=2", false},
      {"Require with other tags", "<sip:c@h?Require=100rel%2C%20replaces>", "sip:c@h", "", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = readReferTo(c.value);
    EXPECT_EQ(target.refusal, 0) << target.reason;
    EXPECT_EQ(target.uri, c.uri);
    EXPECT_EQ(target.replaces, c.replaces);
    EXPECT_EQ(target.requireReplaces, c.requireReplaces);
  }
}

TEST(ReferToTest, WhatIsRefused) {
  const struct {
    const char *name;
    std::string value;
    int code;
  } cases[] = {
      {"empty", "", 400},
      {"blanks only", "  ", 400},
      {"tel", "<tel:+4930123>", 403},
      {"http", "<http://example.com/>", 403},
      {"no scheme", "<carol@example.com>", 400},
      {"scheme only", "<sip:>", 400},
      {"unclosed bracket", "<sip:carol@example.com", 400},
      {"unclosed quote", "\"Carol <sip:carol@example.com>", 400},
      {"blank inside", "<sip:car ol@example.com>", 400},
      {"NUL inside", std::string("<sip:carol\0@example.com>", 24), 400},
      {"broken escape", "<sip:c@h?Replaces=ab%4>", 400},
      {"escape of a line break", "<sip:c@h?Replaces=a%0D%0AX:%20y>", 400},
      {"header without a value", "<sip:c@h?Replaces>", 400},
      {"two Replaces", "<sip:c@h?Replaces=a&Replaces=b>", 400},
      {"empty Replaces", "<sip:c@h?Replaces=>", 400},
      {"too long", "<sip:" + std::string(2100, 'a') + "@h>", 400},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = readReferTo(c.value);
    EXPECT_EQ(target.refusal, c.code);
    EXPECT_FALSE(target.reason.empty());
  }
}

}  // namespace
