// Checks of the UI texts that go into SIP URIs.
#include "telephony/call_control.h"

#include <cctype>

namespace {

bool IsHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool IsValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

bool IsValidSipUser(std::string_view user) {
  if (user.empty() || user.size() > 128) return false;
  for (char c : user) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
    switch (c) {
      case ';': case '?': case '>': case '<': case '@': case ':': case '"': case '\\': case '/':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool IsValidSipDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  std::string_view host = domain;
  std::string_view port;
  if (domain.front() == '[') {
    size_t close = domain.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    std::string_view inner = domain.substr(1, close - 1);
    for (char c : inner) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    std::string_view rest = domain.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    return IsValidPort(rest.substr(1));
  }
  size_t colon = domain.find(':');
  if (colon != std::string_view::npos) {
    host = domain.substr(0, colon);
    port = domain.substr(colon + 1);
    if (!IsValidPort(port)) return false;
  }
  if (host.empty() || host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    if (!IsHostNameChar(c)) return false;
  }
  return true;
}

bool IsValidSipTransport(std::string_view transport) {
  if (transport.size() != 3) return false;
  std::string lower;
  for (char c : transport) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "udp" || lower == "tcp";
}
