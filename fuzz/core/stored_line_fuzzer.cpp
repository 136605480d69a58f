// Fuzzes the strict reading of settings lines: any line is either refused or read as its
// lenient reading gives it; whatever is read writes back to a line that reads the same; and
// every line text the settings can hold is read back from what it is written as.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/crypt_line.h"
#include "core/settings_secrets.h"
#include "core/text_encoding.h"

namespace {

const std::string kKey = "Fz7#kQ2@mW9!rT4x";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "kalmi-stored-line-fuzzer.conf";
  std::ofstream(file) << "SettingsKey = " << kKey << "\nSettingsIV = hex:0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";
  ::setenv("KALMI_DEPLOYMENT_FILE", file.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);

  // As a stored line.
  if (const auto text = ReadStoredLine(input, kKey)) {
    if (CryptLine(input, 0, kKey) != *text) std::abort();
    const auto again = ReadStoredLine(CryptLine(*text, 1, kKey), kKey);
    if (again != text) std::abort();
  }

  // As a line's text: UTF-8 without line breaks or zero bytes is what the settings hold.
  if (IsValidUtf8(input) && input.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) {
    const std::string line = CryptLine(input, 1, kKey);
    const auto read = ReadStoredLine(line, kKey);
    if (!read || *read != CryptLine(line, 0, kKey)) std::abort();
  }
  return 0;
}
