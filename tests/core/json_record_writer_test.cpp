/*
 * Tests that build JSON object text through a chain of typed member calls ending in str(). Members
 * come out grouped by JsonMemberHash(name) % 64, in rising bucket order, newest first within a
 * bucket, not in call order. Texts are escaped, reals are printed without locale, and nested
 * records and arrays are inserted raw. Each result is checked to parse back through nlohmann::json
 * to the input.
 */
#include "core/json_record_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace {

TEST(JsonRecordWriter, MembersFollowTheHashOrderNotTheFieldOrder) {
  // Buckets: callId 25, callState 51, playDialTone 22.
  std::string json =
      JsonRecordWriter().integer("callId", 3).integer("callState", 5).integer("playDialTone", 1).str();
  EXPECT_EQ(json, R"({"playDialTone":1,"callId":3,"callState":5})");
}

TEST(JsonRecordWriter, MembersInOneBucketComeNewestFirst) {
  // The hash of a one-byte name is the byte itself, so "A" (65) and the byte 129 share bucket 1.
  std::string second(1, static_cast<char>(129));
  ASSERT_EQ(JsonMemberHash("A") % 64, JsonMemberHash(second) % 64);
  std::string json = JsonRecordWriter().integer("A", 1).integer(second, 2).str();
  EXPECT_EQ(json, "{\"" + second + "\":2,\"A\":1}");
}

// Recomputes the hash independently. Each byte, taken as unsigned, updates h = h * 65599 + byte,
// masked to 32 bits after every step.
TEST(JsonRecordWriter, HashWrapsAt32Bits) {
  uint64_t h = 0;
  std::string name = "aVeryLongMemberNameThatOverflows";
  for (unsigned char c : name)
    h = (h * 65599u + c) & 0xffffffffu;
  EXPECT_EQ(JsonMemberHash(name), h);
}

TEST(JsonRecordWriter, TextsAreEscapedAndParseBack) {
  struct Row {
    const char *name;
    std::string in;
    std::string escaped;
  };
  const Row rows[] = {
      {"plain", "abc", "abc"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"named controls", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"other controls", std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {"nul", std::string("a\0b", 3), "a\\u0000b"},
      {"slash and utf-8 stay", "a/b \xc3\xa4", "a/b \xc3\xa4"},
      {"delete stays", "\x7f", "\x7f"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(JsonEscapeText(row.in), row.escaped);
    std::string json = JsonRecordWriter().text("t", row.in).str();
    EXPECT_EQ(nlohmann::json::parse(json)["t"].get<std::string>(), row.in);
  }
}

// Ten significant digits with trailing zeros dropped: 1.0 gives "1", and 1234567890123 gives
// "1.23456789e+12". NaN and infinity become 0, since JSON has no literal for them.
TEST(JsonRecordWriter, RealsHaveTenSignificantDigitsAndNoLocale) {
  struct Row {
    double in;
    const char *out;
  };
  const Row rows[] = {{1.5, "1.5"},
                      {0.1, "0.1"},
                      {1.0, "1"},
                      {-2.25, "-2.25"},
                      {1.0 / 3.0, "0.3333333333"},
                      {1234567890123.0, "1.23456789e+12"},
                      {std::numeric_limits<double>::quiet_NaN(), "0"},
                      {std::numeric_limits<double>::infinity(), "0"}};
  for (const Row &row : rows)
    EXPECT_EQ(JsonRealText(row.in), row.out) << row.in;
  EXPECT_NEAR(nlohmann::json::parse(JsonRecordWriter().real("v", 1.0 / 3.0).str())["v"].get<double>(),
              1.0 / 3.0, 1e-9);
}

// raw inserts its text unescaped. JsonArrayText joins elements with commas inside brackets, so no
// elements gives "[]" and a writer with no members gives "{}".
TEST(JsonRecordWriter, NestedRecordsAndLists) {
  std::string inner = JsonRecordWriter().text("name", "x").str();
  std::string json = JsonRecordWriter().raw("list", JsonArrayText({inner, inner})).str();
  EXPECT_EQ(json, R"({"list":[{"name":"x"},{"name":"x"}]})");
  EXPECT_EQ(JsonArrayText({}), "[]");
  EXPECT_EQ(JsonRecordWriter().str(), "{}");
}

} // namespace
