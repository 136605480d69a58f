// Writes records as the compact JSON objects the user interface reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The writer's member-table hash of a member name: h starts at 0 and becomes
// h * 65599 + byte for each byte of the name (32-bit, wrapping).
uint32_t JsonMemberHash(std::string_view name);

// `text` as the content of a JSON string (without the quotes): backspace, tab, line feed, form
// feed and carriage return as \b \t \n \f \r, the double quote and the backslash behind a
// backslash, every other control character below 0x20 as \u00xx (lower-case hex); the slash
// and every byte from 0x7f up stay as they are.
std::string JsonEscapeText(std::string_view text);

// `value` with up to ten significant digits, independent of the locale ("1.5", "0.1",
// "1e+20"); NaN and infinities, which JSON cannot carry, as 0.
std::string JsonRealText(double value);

// One record as a compact JSON object. Members are added in the record's field order; the
// object lists them by JsonMemberHash(name) mod 64 ascending and, within one value, the
// member added last first. So a record {callId, callState, playDialTone} comes out as
// {"playDialTone":..,"callId":..,"callState":..}. Member names must be distinct; they are
// written escaped.
class JsonRecordWriter {
public:
  JsonRecordWriter &text(std::string_view name, std::string_view value);
  JsonRecordWriter &integer(std::string_view name, int64_t value);
  JsonRecordWriter &real(std::string_view name, double value);
  // `json` must already be one valid JSON value (a nested record or a list).
  JsonRecordWriter &raw(std::string_view name, std::string json);

  // The object text, e.g. {"a":1,"b":"x"}; "{}" for a record without members.
  std::string str() const;

private:
  struct Member {
    std::string name;
    std::string json;
  };
  std::vector<Member> m_members; // in the order they were added
};

// A list of JSON values (each already valid JSON) as one compact array, in list order.
std::string JsonArrayText(const std::vector<std::string> &items);
