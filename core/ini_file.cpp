// INI parsing and writing with the layout rules of the settings file, and the per-thread open file.
#include "core/ini_file.h"

#include <charconv>
#include <limits>

#include "core/text_encoding.h"

namespace {

// The UTF-8 byte-order mark: it alone decides how parse decodes the text, and serialize always
// writes it.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view trimLeft(std::string_view s) {
  const size_t p = s.find_first_not_of(" \t");
  // A line of only blanks and tabs trims to the empty view.
  return p == std::string_view::npos ? std::string_view{} : s.substr(p);
}

std::string_view trimRight(std::string_view s) {
  const size_t p = s.find_last_not_of(" \t");
  return p == std::string_view::npos ? std::string_view{} : s.substr(0, p + 1);
}

// Case folding is done by FoldCase, so names are compared in their folded form.
bool sameName(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

// The explicit length 3 puts the zero byte into the set; a plain literal would end at it.
bool holdsLineBreakOrZero(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

IniDocument IniDocument::parse(std::string_view text) {
  std::string utf8;
  // Only the mark is stripped; any text without it is converted from Latin-1 byte by byte, even if
  // it is UTF-8.
  if (text.substr(0, kBom.size()) == kBom) {
    utf8 = std::string(text.substr(kBom.size()));
  } else {
    utf8 = Latin1ToUtf8(text);
  }
  IniDocument doc;
  std::string_view rest(utf8);
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      // CR LF counts as one break and a lone CR or LF as one each: "a\r\rb" gives "a", an empty
      // line that is dropped, and "b".
      const bool crlf = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n';
      rest.remove_prefix(end + (crlf ? 2 : 1));
    }
    line = trimLeft(line);
    if (line.empty()) continue;
    if (line[0] == ';') {
      line.remove_prefix(1);
      // Dropping one blank lets serialize's "; " restore it, so "; x" comes back unchanged and
      // ";x" comes back as "; x".
      if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
      doc.m_entries.push_back({Kind::Comment, std::string(line), {}});
    } else if (line[0] == '[') {
      line.remove_prefix(1);
      // Text after "]" is lost; without "]" the whole rest names the group: "[abc" gives "abc".
      doc.m_entries.push_back({Kind::Group, std::string(line.substr(0, line.find(']'))), {}});
    } else if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      // Unlike write, parsing accepts an empty key name, as in "=1".
      doc.m_entries.push_back(
          {Kind::Key, std::string(trimRight(line.substr(0, eq))), std::string(trimRight(trimLeft(line.substr(eq + 1))))});
    } else {
      doc.m_entries.push_back({Kind::Other, std::string(line), {}});
    }
  }
  return doc;
}

std::string IniDocument::serialize() const {
  std::string out(kBom);
  // The LF after the mark gives the text an empty first line, which parse drops again.
  out += '\n';
  for (const Entry &e : m_entries) {
    switch (e.kind) {
      case Kind::Group: out += "[" + e.name + "]"; break;
      case Kind::Key: out += e.name + " = " + e.value; break;
      case Kind::Comment: out += "; " + e.name; break;
      case Kind::Other: out += e.name; break;
    }
    out += '\n';
  }
  return out;
}

void IniDocument::selectGroup(std::string_view name) { m_group = std::string(name); }

std::pair<size_t, size_t> IniDocument::selectedRange() const {
  size_t first = 0;
  // With no group selected the range runs from the first entry to the first group line.
  if (!m_group.empty()) {
    first = std::string::npos;
    for (size_t i = 0; i < m_entries.size(); ++i) {
      // Only the first group of that name is used, so keys in a later duplicate are neither read
      // nor written.
      if (m_entries[i].kind == Kind::Group && sameName(m_entries[i].name, m_group)) {
        first = i + 1;
        break;
      }
    }
    if (first == std::string::npos) return {first, first};
  }
  size_t last = first;
  while (last < m_entries.size() && m_entries[last].kind != Kind::Group) ++last;
  return {first, last};
}

std::optional<std::string> IniDocument::read(std::string_view key) const {
  const auto [first, last] = selectedRange();
  if (first == std::string::npos) return std::nullopt;
  for (size_t i = first; i < last; ++i) {
    if (m_entries[i].kind == Kind::Key && sameName(m_entries[i].name, key)) {
      // Values are trimmed here as well because write stores them as given: writing " v " reads
      // back as "v".
      return std::string(trimRight(trimLeft(m_entries[i].value)));
    }
  }
  return std::nullopt;
}

bool IniDocument::write(std::string_view key, std::string_view value) {
  const std::string_view name = trimLeft(key);
  // Every check runs on the left-trimmed name that parse would see; a "]" in the group name would
  // cut that name short when the text is parsed again.
  if (trimRight(name).empty() || name[0] == '[' || name[0] == ';' || name.find('=') != std::string_view::npos ||
      holdsLineBreakOrZero(name) || holdsLineBreakOrZero(value) || holdsLineBreakOrZero(m_group) ||
      m_group.find(']') != std::string::npos) {
    return false;
  }
  auto [first, last] = selectedRange();
  // An empty group name always yields first == 0, so only a missing named group gets here.
  if (first == std::string::npos) {
    m_entries.push_back({Kind::Group, m_group, {}});
    // An empty range right after the new group line makes the loop below find nothing and the key
    // go directly after the group line.
    first = last = m_entries.size();
  }
  m_changed = true;
  for (size_t i = first; i < last; ++i) {
    Entry &e = m_entries[i];
    if (e.kind == Kind::Key && sameName(e.name, name)) {
      // The trimmed name replaces the stored one, so the entry takes the case of the last write.
      e.name = std::string(trimRight(name));
      e.value = std::string(value);
      return true;
    }
  }
  // last is the index of the next group line, or the end, so a new key lands at the end of its
  // group.
  m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(last),
                   Entry{Kind::Key, std::string(trimRight(name)), std::string(value)});
  return true;
}

bool IniDocument::removeGroup(std::string_view name) {
  bool removed = false;
  // i does not advance after an erase, so a duplicate group right after the removed one is
  // examined and removed too.
  for (size_t i = 0; i < m_entries.size();) {
    if (m_entries[i].kind == Kind::Group && sameName(m_entries[i].name, name)) {
      size_t end = i + 1;
      while (end < m_entries.size() && m_entries[end].kind != Kind::Group) ++end;
      m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i),
                      m_entries.begin() + static_cast<std::ptrdiff_t>(end));
      removed = true;
    } else {
      ++i;
    }
  }
  m_changed = m_changed || removed;
  return removed;
}

std::vector<std::string> IniDocument::groups() const {
  std::vector<std::string> out;
  for (const Entry &e : m_entries) {
    if (e.kind == Kind::Group) out.push_back(e.name);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> IniDocument::keys() const {
  std::vector<std::pair<std::string, std::string>> out;
  const auto [first, last] = selectedRange();
  if (first == std::string::npos) return out;
  for (size_t i = first; i < last; ++i) {
    if (m_entries[i].kind == Kind::Key) out.emplace_back(m_entries[i].name, trimRight(trimLeft(m_entries[i].value)));
  }
  return out;
}

std::vector<IniDocument::Section> IniDocument::sections() const {
  // Starts with one unnamed section for the keys before any group, present even when there are
  // none.
  std::vector<Section> out(1);
  for (const Entry &e : m_entries) {
    if (e.kind == Kind::Group) {
      out.push_back({e.name, {}});
    } else if (e.kind == Kind::Key) {
      out.back().keys.emplace_back(e.name, trimRight(trimLeft(e.value)));
    }
  }
  return out;
}

namespace {

// This thread's open file: the document and the text it came from (written back on close).
struct OpenIni {
  IniDocument doc;
  std::shared_ptr<std::string> file;
};
// thread_local gives each thread its own open file, so threads never see each other's document.
thread_local std::optional<OpenIni> t_open;

}  // namespace

bool IniOpen(std::shared_ptr<std::string> file, int flags) {
  // The previous file is closed, and written back when changed, even if this open is then refused.
  IniClose();
  if (!file || flags != 0) return false;
  t_open.emplace(OpenIni{IniDocument::parse(*file), std::move(file)});
  return true;
}

void IniClose() {
  if (!t_open) return;
  // serialize rebuilds the whole text, so a changed file comes back without empty lines and with
  // every key as "name = value".
  if (t_open->doc.changed()) *t_open->file = t_open->doc.serialize();
  t_open.reset();
}

bool IniIsOpen() { return t_open.has_value(); }

void IniSelectGroup(std::string_view name) {
  if (t_open) t_open->doc.selectGroup(name);
}

std::string IniReadString(std::string_view key, std::string_view def) {
  if (!t_open) return std::string(def);
  auto v = t_open->doc.read(key);
  return v ? *v : std::string(def);
}

int64_t IniReadInteger(std::string_view key, int64_t def) {
  if (!t_open) return def;
  auto v = t_open->doc.read(key);
  if (!v) return def;
  std::string_view s(*v);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    const auto d = static_cast<uint64_t>(c - '0');
    // The test keeps n * 10 + d at or below kMax + 1, and n stays there once reached:
    // "-9223372036854775808" reads exactly, larger numbers saturate. Reading stops at the first
    // non-digit: "12px" gives 12, "px" 0.
    n = n > (kMax + 1 - d) / 10 ? kMax + 1 : n * 10 + d;
  }
  // kMax + 1 exists only as the magnitude of the smallest value, so it maps to the minimum.
  if (negative) return n > kMax ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return n > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(n);
}

bool IniWriteString(std::string_view key, std::string_view value) { return t_open && t_open->doc.write(key, value); }

bool IniWriteDouble(std::string_view key, double value) {
  char buf[512];
  // Fixed notation of the largest finite double needs about 317 characters, which fits in the
  // buffer.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  return IniWriteString(key, std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

bool IniRemoveGroup(std::string_view name) { return t_open && t_open->doc.removeGroup(name); }

std::vector<std::string> IniGroups() { return t_open ? t_open->doc.groups() : std::vector<std::string>{}; }

std::vector<std::pair<std::string, std::string>> IniKeys() {
  return t_open ? t_open->doc.keys() : std::vector<std::pair<std::string, std::string>>{};
}

std::vector<IniDocument::Section> IniSections() {
  return t_open ? t_open->doc.sections() : std::vector<IniDocument::Section>{};
}
