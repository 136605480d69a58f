// Reading the Refer-To of a transfer request: the URI to call and the headers it asks for.
#pragma once

#include <string>
#include <string_view>

namespace sipstack {

// What a Refer-To asks for. `refusal` is 0 when it can be followed, else the status code of
// the answer to the REFER (400 for text that cannot be read, 403 for a URI that is not sip: or
// sips:) with `reason` as its reason phrase.
struct ReferTarget {
  int refusal = 0;
  std::string reason;
  std::string uri;           // the URI to call, without its headers (`?...`)
  std::string replaces;      // the Replaces header value its headers carry, decoded; may be empty
  bool requireReplaces = false;  // its headers carry Require: replaces
};

// Reads a Refer-To header value (name-addr or addr-spec, RFC 3515 section 2.1, folded lines
// already joined). Of the URI's headers only Replaces and Require are kept; the others are
// ignored. A decoded value holding a control character, a URI with blanks or of more than
// 2048 bytes, or a broken %-escape is refused with 400. Pure: never fails otherwise.
ReferTarget readReferTo(std::string_view value);

}  // namespace sipstack
