// Reads the deployment file beside the program.
#include "platform/deployment_settings.h"

#include <cstdlib>

#include "platform/app_paths.h"
#include "platform/private_file.h"

namespace platform {
namespace {

// Returns an empty view when s holds only blanks, tabs, CR and LF.
std::string_view trim(std::string_view s) {
  const char *ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits per byte in either case; an odd count or any other character gives nullopt, and an
// empty input gives an empty string.
std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

struct Loaded {
  DeploymentSettings settings;
  std::string error;
};

const Loaded &loaded() {
  // Built once, on the first call; C++ initializes a function-local static only once even when
  // several threads arrive together.
  static const Loaded instance = [] {
    Loaded l;
    std::string err;
    auto path = DeploymentSettings::defaultPath();
    if (auto s = DeploymentSettings::load(path, &err)) {
      l.settings = std::move(*s);
    } else {
      l.error = err;
    }
    return l;
  }();
  return instance;
}

}  // namespace

std::optional<DeploymentSettings> DeploymentSettings::parse(std::string_view text, std::string *error) {
  DeploymentSettings out;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // The text is consumed one line at a time; the last line needs no newline, and trim also
    // removes a CR before it.
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    // Comment markers count only at the start of the trimmed line, so "a = 1 # x" keeps "1 # x" as
    // its value.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    size_t eq = line.find('=');
    // A line without '=' or with nothing before it fails the whole parse, not just that line.
    if (eq == std::string_view::npos || trim(line.substr(0, eq)).empty()) {
      if (error) *error = "line " + std::to_string(lineNo) + ": expected Name = value";
      return std::nullopt;
    }
    std::string name(trim(line.substr(0, eq)));
    // Everything after the first '=' belongs to the value, so "k = a=b" stores "a=b".
    std::string_view value = trim(line.substr(eq + 1));
    if (value.starts_with("hex:")) {
      auto bytes = decodeHex(value.substr(4));
      if (!bytes) {
        if (error) *error = "line " + std::to_string(lineNo) + ": bad hexadecimal value for " + name;
        return std::nullopt;
      }
      // A repeated name keeps the value from its last line.
      out.m_values[name] = std::move(*bytes);
    } else {
      out.m_values[name] = std::string(value);
    }
  }
  return out;
}

std::optional<DeploymentSettings> DeploymentSettings::load(const std::filesystem::path &file,
                                                           std::string *error) {
  // The file is read without following a symbolic link; a missing, linked or non-regular file ends
  // up here.
  auto text = readFileNoFollow(file);
  if (!text) {
    if (error) *error = "cannot read deployment file " + file.string();
    return std::nullopt;
  }
  std::string err;
  auto parsed = parse(*text, &err);
  if (!parsed && error) *error = file.string() + ": " + err;
  return parsed;
}

std::filesystem::path DeploymentSettings::defaultPath() {
  if (const char *env = std::getenv("KALMI_DEPLOYMENT_FILE"); env && *env) return env;
  return resourceDir() / "deployment.conf";
}

std::string DeploymentSettings::value(std::string_view name) const {
  // The std::less<> comparator lets a string_view be looked up without building a std::string.
  auto it = m_values.find(name);
  return it == m_values.end() ? std::string() : it->second;
}

bool DeploymentSettings::has(std::string_view name) const { return m_values.find(name) != m_values.end(); }

std::optional<std::string> DeploymentSettings::bytes16(std::string_view name) const {
  auto it = m_values.find(name);
  // Length is counted in bytes after hex decoding, so "hex:" followed by 32 digits qualifies.
  if (it == m_values.end() || it->second.size() != 16) return std::nullopt;
  return it->second;
}

// Both accessors share the single load, so the settings and the error always come from the same
// attempt.
const DeploymentSettings &deploymentSettings() { return loaded().settings; }

const std::string &deploymentSettingsError() { return loaded().error; }

}  // namespace platform
