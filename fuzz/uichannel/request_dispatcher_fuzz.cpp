// libFuzzer target for the request dispatcher: any request text, split as the UI server splits
// it, reaches HandleRequest with the telephony engine stopped and a fresh settings file. Every
// answer must be a response the page understands, and the browser opener may only ever see a
// checked address.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/custom_events.h"
#include "core/encrypted_settings.h"
#include "uichannel/request_dispatcher.h"
#include "uichannel/ui_protocol.h"

namespace {

std::string SettingsFile;
std::string FuzzFolder;

void removeFuzzFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(FuzzFolder, ignored);
}

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

bool checkedUrl(const std::string &url) {
  if (url.empty() || url[0] == '-') return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  std::string lower;
  for (char c : url.substr(0, 8)) lower += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return startsWith(lower, "http://") || startsWith(lower, "https://") || startsWith(lower, "mailto:") ||
         startsWith(lower, "tel:");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char folder[] = "/tmp/request-dispatcher-fuzz-XXXXXX";
  if (!mkdtemp(folder)) abort();
  const std::string dir = folder;
  FuzzFolder = dir;
  atexit(removeFuzzFolder);
  std::ofstream(dir + "/deployment.conf")
      << "SettingsKey = Fz7#kQ2@wL9!pR4x\nSettingsIV = hex:00112233445566778899aabbccddeeff\n";
  setenv("KALMI_DEPLOYMENT_FILE", (dir + "/deployment.conf").c_str(), 1);
  SettingsFile = dir + "/dialcraft.ini";
  SetSettingsPaths(dir + "/", SettingsFile);
  SetCustomEventSink([](int, int64_t, int64_t, int64_t) {});
  SetOpenUrlOperation([](const std::string &url) {
    if (!checkedUrl(url)) abort();
    return 0;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ::unlink(SettingsFile.c_str());
  ParsedRequest request = ParseRequest("REQ 1 " + std::string(reinterpret_cast<const char *>(data), size));
  const std::string answer = HandleRequest(request.command, request.arguments);
  if (!(answer == "OK" || startsWith(answer, "OK ") || startsWith(answer, "ERROR ") || startsWith(answer, "Error ")))
    abort();
  return 0;
}
