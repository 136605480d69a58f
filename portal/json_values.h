// Reading members of JSON answers the way the portal's and the CRM's records take them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace portal {

// The member `name` of object `o` (exact name), or null when `o` is no object or lacks it.
inline const nlohmann::json *JsonMember(const nlohmann::json &o, std::string_view name) {
  if (!o.is_object()) return nullptr;
  const auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

// A JSON string's text; a missing member or any other value gives the empty text.
inline std::string JsonTextOf(const nlohmann::json *v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A JSON number (truncated toward zero, 0 beyond the 64-bit range) or true/false as 1/0; a
// missing member or any other value gives 0.
inline int64_t JsonIntegerOf(const nlohmann::json *v) {
  if (!v) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    return d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

}  // namespace portal
