// Header text readers.
#include "portal/header_fields.h"

#include <cctype>

namespace portal {
// Only blanks and tabs are trimmed; CR and LF stay.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

// The offset just past the empty line that ends the block starting at `from`, or npos.
size_t blockEnd(std::string_view headers, size_t from) {
  // Lines end at LF, with an optional CR before it; the block ends at the first empty line.
  for (size_t at = from; at < headers.size();) {
    size_t eol = headers.find('\n', at);
    // A last line with no LF means the block has no end, and npos is returned.
    if (eol == std::string_view::npos) return std::string_view::npos;
    std::string_view line = headers.substr(at, eol - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return eol + 1;
    at = eol + 1;
  }
  return std::string_view::npos;
}

// Removes the CR and LF characters that end the block.
std::string_view withoutClosingLine(std::string_view block) {
  while (!block.empty() && (block.back() == '\n' || block.back() == '\r')) block.remove_suffix(1);
  return block;
}

}  // namespace

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  // Compares ASCII letters without regard to case, using tolower on unsigned char.
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string_view FirstHeaderBlock(std::string_view headers) {
  const size_t end = blockEnd(headers, 0);
  // With no empty line, the whole text counts as the first block.
  return withoutClosingLine(end == std::string_view::npos ? headers : headers.substr(0, end));
}

std::string_view LastHeaderBlock(std::string_view headers) {
  std::string_view last;
  // Walks through consecutive blocks; a last block with no ending is ignored. For "…100
  // Continue\r\n\r\nHTTP/1.1 200 OK\r\n…\r\n\r\n" the result is the 200 block, and an empty view
  // when no block is complete.
  for (size_t from = 0; from < headers.size();) {
    const size_t end = blockEnd(headers, from);
    if (end == std::string_view::npos) break;
    last = withoutClosingLine(headers.substr(from, end - from));
    from = end;
  }
  return last;
}

std::optional<std::string> HeaderFieldValue(std::string_view block, std::string_view name) {
  for (size_t at = 0; at < block.size();) {
    size_t eol = block.find('\n', at);
    if (eol == std::string_view::npos) eol = block.size();
    std::string_view line = block.substr(at, eol - at);
    at = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The name must be followed directly by ':', so "Content-Type :" does not match; the first
    // matching line wins.
    if (line.size() > name.size() && line[name.size()] == ':' && StartsWithNoCase(line, name))
      return std::string(TrimBlanks(line.substr(name.size() + 1)));
  }
  return std::nullopt;
}

int HeaderBlockStatus(std::string_view block) {
  // For "HTTP/1.1 404 Not Found", the three digits after the first blank give 404; anything else
  // gives 0.
  if (!StartsWithNoCase(block, "HTTP/")) return 0;
  const size_t blank = block.find(' ');
  // Makes sure three characters follow the blank before they are read.
  if (blank == std::string_view::npos || blank + 4 > block.size()) return 0;
  int status = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(block[i]))) return 0;
    status = status * 10 + (block[i] - '0');
  }
  return status;
}

}  // namespace portal
