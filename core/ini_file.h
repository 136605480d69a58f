// The INI facility: a parsed INI text that keeps its layout, and one open file per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One INI text as an ordered list of entries (groups, keys, comments).
//
// Reading: UTF-8 when the text starts with EF BB BF, else ISO 8859-1 (converted to UTF-8).
// Lines end at LF, CR or CR LF; leading blanks and tabs are skipped and empty lines dropped.
// ";" starts a comment (one blank after it is not part of it), "[" names a group up to "]",
// anything else is a key: name up to the first "=" without trailing blanks and tabs, value
// after it without leading and trailing blanks and tabs. A line without "=" is kept as it is
// and written back unchanged; it is no key. Keys before the first group belong to no group.
// Group and key names compare without regard to case (ASCII and Latin-1 letters).
//
// Writing (serialize): EF BB BF, LF, then each entry + LF: "[name]", "name = value", "; text".
// A changed key keeps its place and takes the letter case of the last write; a new key goes to
// the end of its group (before the first group when no group is selected); a new group after
// the last entry.
//
// Not thread-safe; one owner at a time.
class IniDocument {
 public:
  static IniDocument parse(std::string_view text);
  std::string serialize() const;

  // The empty name selects the keys outside any group. A missing group makes reads return
  // their defaults and the next write create the group after the last entry.
  void selectGroup(std::string_view name);

  // The value of `key` in the selected group without leading and trailing blanks and tabs, or
  // nullopt when it is missing.
  std::optional<std::string> read(std::string_view key) const;

  // Replaces or appends `key` in the selected group. Refuses (false, nothing changed) what
  // would not read back as the same key: a name that is empty after trimming, starts with
  // "[" or ";", or holds "=", and a name or value holding CR, LF or a zero byte; also a
  // selected group name holding "]", CR, LF or a zero byte.
  bool write(std::string_view key, std::string_view value);

  // Removes every group of that name with all its keys; false when there is none.
  bool removeGroup(std::string_view name);

  // Group names in file order, and the keys (name, value) of the selected group in file order.
  std::vector<std::string> groups() const;
  std::vector<std::pair<std::string, std::string>> keys() const;

  // The whole content in file order: first the keys outside any group (name empty), then every
  // group as it stands in the text (a name that occurs twice gives two sections).
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
  };
  std::vector<Section> sections() const;

  // True after any write or removal since parsing.
  bool changed() const { return m_changed; }

 private:
  enum class Kind { Group, Key, Comment, Other };
  struct Entry {
    Kind kind;
    std::string name;   // group or key name, comment text, or the whole unreadable line
    std::string value;  // keys only
  };

  // Index range [first, last) of the selected group's keys; first == npos when it is missing.
  std::pair<size_t, size_t> selectedRange() const;

  std::vector<Entry> m_entries;
  std::string m_group;
  bool m_changed = false;
};

// The per-thread INI facility. A thread has at most one open file; all operations below work on
// it and do nothing (reads give their defaults, writes and removals give false) when none is open.

// Opens the text held by `file` (shared with the caller) with no group selected. Flags other
// than 0 are refused (false). When this thread still has a file open, that one is closed first.
bool IniOpen(std::shared_ptr<std::string> file, int flags);

// Closes this thread's file; when anything was changed, the file's text is replaced by the
// serialized layout first. No-op when nothing is open.
void IniClose();

bool IniIsOpen();
void IniSelectGroup(std::string_view name);
std::string IniReadString(std::string_view key, std::string_view def);
// The decimal number (optional sign) at the start of the value, 0 when it does not start with
// one (saturating at the int64 limits); `def` when the key is missing.
int64_t IniReadInteger(std::string_view key, int64_t def);
bool IniWriteString(std::string_view key, std::string_view value);
// Written with six decimals ("1.500000").
bool IniWriteDouble(std::string_view key, double value);
bool IniRemoveGroup(std::string_view name);
std::vector<std::string> IniGroups();
std::vector<std::pair<std::string, std::string>> IniKeys();
std::vector<IniDocument::Section> IniSections();
