// libFuzzer target for the presence document reader: any text a peer may put in a NOTIFY body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sipstack/pidf.h"

namespace {

// Checked when built with -DKALMI_PIDF_FUZZ_STRICT (the default), a fault the reader once had: a
// note longer than the limit cut at a byte count, splitting a UTF-8 sequence.
#ifdef KALMI_PIDF_FUZZ_STRICT
constexpr bool kStrict = true;
#else
constexpr bool kStrict = false;
#endif

// Well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool isUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // cut short
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char *>(data), size);
  sipstack::PresenceDocument doc;
  doc.hasBasic = doc.open = true;
  doc.note = "stale";
  const bool presence = sipstack::parsePidf(xml, &doc);

  // Oversized documents are refused outright.
  if (size > 65536 && presence) std::abort();
  if (size <= 65536) {
    // Nothing of the caller's old value survives, the note stays short, and "open" needs <basic>.
    if (doc.note == "stale" && xml.find("stale") == std::string_view::npos) std::abort();
    if (doc.note.size() > 1024) std::abort();
    if (doc.open && !doc.hasBasic) std::abort();
    // A note taken from a UTF-8 document is UTF-8 itself (it goes on to the user interface).
    if (kStrict && isUtf8(xml) && !isUtf8(doc.note)) std::abort();
    // The reader is a pure function of its input.
    sipstack::PresenceDocument again;
    if (sipstack::parsePidf(xml, &again) != presence || again.hasBasic != doc.hasBasic ||
        again.open != doc.open || again.note != doc.note)
      std::abort();
  }
  if (sipstack::parsePidf(xml, nullptr)) std::abort();
  return 0;
}
