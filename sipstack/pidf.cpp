// A small tolerant reader for presence documents.
#include "sipstack/pidf.h"

#include <cctype>

namespace sipstack {
namespace {

// The length of the longest prefix of `text` of at most `limit` bytes that does not end inside a
// UTF-8 sequence, so a cut note never ends in a partial character.
size_t utf8Prefix(const std::string &text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

constexpr size_t kMaxDocument = 65536;
constexpr size_t kMaxNote = 1024;

std::string_view localName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string decodeEntities(std::string_view text) {
  static constexpr struct {
    std::string_view entity;
    char ch;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto &e : kEntities) {
        if (text.substr(i, e.entity.size()) == e.entity) {
          out += e.ch;
          i += e.entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// One start tag found at `pos`: its local name, and where its content begins.
struct Tag {
  std::string_view name;
  size_t contentBegin = 0;
  bool selfClosing = false;
  bool closing = false;
};

bool nextTag(std::string_view xml, size_t &pos, Tag *tag) {
  while (true) {
    const size_t lt = xml.find('<', pos);
    if (lt == std::string_view::npos) return false;
    const size_t gt = xml.find('>', lt);
    if (gt == std::string_view::npos) return false;
    pos = gt + 1;
    std::string_view inside = xml.substr(lt + 1, gt - lt - 1);
    if (inside.empty() || inside[0] == '?' || inside[0] == '!') continue;
    tag->closing = inside[0] == '/';
    if (tag->closing) inside.remove_prefix(1);
    tag->selfClosing = !inside.empty() && inside.back() == '/';
    size_t nameEnd = 0;
    while (nameEnd < inside.size() && !std::isspace(static_cast<unsigned char>(inside[nameEnd])) &&
           inside[nameEnd] != '/')
      ++nameEnd;
    tag->name = localName(inside.substr(0, nameEnd));
    tag->contentBegin = pos;
    return true;
  }
}

}  // namespace

bool parsePidf(std::string_view xml, PresenceDocument *doc) {
  if (!doc || xml.size() > kMaxDocument) return false;
  *doc = {};
  bool presence = false;
  bool haveNote = false;
  size_t pos = 0;
  Tag tag;
  while (nextTag(xml, pos, &tag)) {
    if (tag.closing || tag.selfClosing) continue;
    if (tag.name == "presence") {
      presence = true;
      continue;
    }
    if (tag.name != "basic" && tag.name != "note") continue;
    const size_t end = xml.find('<', tag.contentBegin);
    if (end == std::string_view::npos) break;
    const std::string text = trim(decodeEntities(xml.substr(tag.contentBegin, end - tag.contentBegin)));
    if (tag.name == "basic" && !doc->hasBasic) {
      doc->hasBasic = true;
      doc->open = text == "open";
    } else if (tag.name == "note" && !haveNote) {
      haveNote = true;
      doc->note = text.substr(0, utf8Prefix(text, kMaxNote));
    }
  }
  return presence;
}

}  // namespace sipstack
