// Writes records as the compact JSON objects the user interface reads.
#include "core/json_record_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

uint32_t JsonMemberHash(std::string_view name) {
  uint32_t h = 0;
  for (unsigned char c : name)
    h = h * 65599u + c;
  return h;
}

std::string JsonEscapeText(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  for (unsigned char c : text) {
    switch (c) {
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    default:
      if (c < 0x20) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out;
}

std::string JsonRealText(double value) {
  if (!std::isfinite(value))
    return "0";
  char buf[64];
  // General format with ten significant digits picks fixed or exponent form by size, so 0.1 gives
  // "0.1" and 1e20 gives "1e+20".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 10);
  return std::string(buf, res.ptr);
}

JsonRecordWriter &JsonRecordWriter::text(std::string_view name, std::string_view value) {
  return raw(name, "\"" + JsonEscapeText(value) + "\"");
}

JsonRecordWriter &JsonRecordWriter::integer(std::string_view name, int64_t value) {
  return raw(name, std::to_string(value));
}

JsonRecordWriter &JsonRecordWriter::real(std::string_view name, double value) {
  return raw(name, JsonRealText(value));
}

JsonRecordWriter &JsonRecordWriter::raw(std::string_view name, std::string json) {
  m_members.push_back({std::string(name), std::move(json)});
  return *this;
}

std::string JsonRecordWriter::str() const {
  // Newest first within one bucket: walk the members backwards, then sort stably by bucket.
  std::vector<const Member *> order;
  order.reserve(m_members.size());
  for (auto it = m_members.rbegin(); it != m_members.rend(); ++it)
    order.push_back(&*it);
  // A stable sort keeps the reversed order within a bucket: members a, b, c added in that order
  // with equal buckets come out as c, b, a.
  std::stable_sort(order.begin(), order.end(), [](const Member *a, const Member *b) {
    return JsonMemberHash(a->name) % 64 < JsonMemberHash(b->name) % 64;
  });
  std::string out = "{";
  for (const Member *m : order) {
    // More than the opening brace in the output means a member has been written, so a comma goes
    // before the next one.
    if (out.size() > 1)
      out += ',';
    out += '"';
    out += JsonEscapeText(m->name);
    out += "\":";
    out += m->json;
  }
  out += '}';
  return out;
}

std::string JsonArrayText(const std::vector<std::string> &items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i)
      out += ',';
    // Items are copied as they are, with no quoting or escaping.
    out += items[i];
  }
  out += ']';
  return out;
}
