// Reading a presence document (PIDF, RFC 3863) into the few facts the buddy list shows.
#pragma once

#include <string>
#include <string_view>

namespace sipstack {

struct PresenceDocument {
  bool hasBasic = false;  // a <basic> element was found
  bool open = false;      // its text was "open"
  std::string note;       // text of the first <note> (tuple or person), entities decoded, trimmed
};

// Reads `xml` (at most 65536 bytes). False when it is not a presence document (no <presence>
// element); never throws. Namespace prefixes are ignored.
bool parsePidf(std::string_view xml, PresenceDocument *doc);

}  // namespace sipstack
