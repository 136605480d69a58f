// Reading fields out of an answer's header text (the blocks HttpsResponse::headers holds).
// Field names compare without regard to case: HTTP/2 front ends send them in lower case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace portal {

// `s` without the blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view s);

// True when `text` starts with `prefix`, ASCII letters compared without regard to case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// The first header block of `headers`: its status line and fields up to the empty line that
// closes it (without that line); all of `headers` when no empty line follows.
std::string_view FirstHeaderBlock(std::string_view headers);
// The last complete block of `headers` (the final answer of a redirect chain); empty when none.
std::string_view LastHeaderBlock(std::string_view headers);

// The value of the first field `name` in `block` (blanks and tabs around it removed), or
// nullopt when no line of the block is that field. Lines end with "\r\n" or "\n".
std::optional<std::string> HeaderFieldValue(std::string_view block, std::string_view name);

// The status code of a block's status line ("HTTP/1.1 302 Found", "HTTP/2 302"), 0 when the
// block does not start with one.
int HeaderBlockStatus(std::string_view block);

}  // namespace portal
