// Standard Base64 (RFC 4648 alphabet with '+' and '/', '=' padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string base64Encode(std::string_view bytes);

// Decodes standard Base64; white space (blank, tab, CR, LF) is skipped. nullopt on any other
// character outside the alphabet, misplaced padding or a length that is not whole quanta.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace platform
