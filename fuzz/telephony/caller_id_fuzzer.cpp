// The caller's name-address of an incoming call comes from the network: whatever it holds, the
// number and display name that go into the blank-separated INCOMING event carry no blank and no
// control character and are valid UTF-8; and a dialled number normalises to digits and "*".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text_encoding.h"
#include "telephony/call_control.h"
#include "telephony/call_events.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool FitsAField(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return IsValidUtf8(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  CallerId id = ParseCallerId(text);
  Check(FitsAField(id.number));
  Check(FitsAField(id.displayName));

  std::string number = NormalizeNumber(text);
  Check(number.size() <= text.size() + 1);
  for (char c : number) Check((c >= '0' && c <= '9') || c == '*');
  if (text.size() > kMaxDialledNumberLength) Check(number.empty());
  return 0;
}
