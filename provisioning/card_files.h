// Files the tool writes for "Copy as File" and "Save as File".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace provisioning {

// A private folder for this run's "Copy as File" pictures: made 0700 under `parent` (made
// 0700 when missing), locked for the run, files written 0600 without following links, and
// removed with its content by remove() or the destructor. A later run removes the folders of
// runs that ended without cleaning up (their lock is gone); folders of running instances stay.
class CopyFileFolder {
 public:
  // The default parent: $XDG_RUNTIME_DIR/kalmi-provisioning, or
  // $XDG_CACHE_HOME (~/.cache)/kalmi-provisioning when there is no runtime folder.
  static std::filesystem::path defaultParent();

  // Creates the folder after removing stale ones. nullopt when it cannot be made safely
  // (parent not a directory of ours, a link, ...).
  static std::optional<CopyFileFolder> create(const std::filesystem::path &parent);

  CopyFileFolder(CopyFileFolder &&other) noexcept;
  CopyFileFolder &operator=(CopyFileFolder &&other) noexcept;
  ~CopyFileFolder();

  const std::filesystem::path &path() const { return m_path; }

  // Writes `bytes` as <folder>/<fileName> (a single name: "/" and names "." and ".." refused),
  // replacing an earlier file of the same name. The path, or nullopt on failure.
  std::optional<std::filesystem::path> write(std::string_view fileName, std::string_view bytes);

  // Deletes the folder with everything in it and releases the lock.
  void remove();

 private:
  CopyFileFolder(std::filesystem::path path, int lockFd) : m_path(std::move(path)), m_lockFd(lockFd) {}
  std::filesystem::path m_path;
  int m_lockFd = -1;
};

// Writes `bytes` to `path` chosen by the user in the save dialog: created or truncated with mode
// 0644 (a picture meant to be handed on), refusing a symbolic link at the path. False on failure.
bool WriteSavedFile(const std::filesystem::path &path, std::string_view bytes);

}  // namespace provisioning
