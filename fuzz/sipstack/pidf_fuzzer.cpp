// libFuzzer target for the presence document reader: any text a peer may put in a NOTIFY body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sipstack/pidf.h"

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
    // The reader is a pure function of its input.
    sipstack::PresenceDocument again;
    if (sipstack::parsePidf(xml, &again) != presence || again.hasBasic != doc.hasBasic ||
        again.open != doc.open || again.note != doc.note)
      std::abort();
  }
  if (sipstack::parsePidf(xml, nullptr)) std::abort();
  return 0;
}
