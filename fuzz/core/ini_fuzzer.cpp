// Fuzzes the INI parser: a parsed text written out and parsed again holds the same content,
// and the JSON export of any content is valid JSON.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ini_file.h"
#include "core/settings_json.h"

namespace {

bool sameContent(const IniDocument &a, const IniDocument &b) {
  const auto sa = a.sections(), sb = b.sections();
  if (sa.size() != sb.size()) return false;
  for (size_t i = 0; i < sa.size(); ++i) {
    if (sa[i].name != sb[i].name || sa[i].keys != sb[i].keys) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const IniDocument doc = IniDocument::parse(text);
  const std::string written = doc.serialize();
  const IniDocument again = IniDocument::parse(written);
  if (!sameContent(doc, again) || again.serialize() != written) std::abort();

  if (!IniOpen(std::make_shared<std::string>(text), 0)) std::abort();
  const std::string json = SettingsToJson();
  IniClose();
  if (!nlohmann::json::accept(json)) std::abort();
  return 0;
}
