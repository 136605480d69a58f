// Files that only this user may read or write, opened without following symbolic links.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Opens `path` for appending, creating it with mode 0600, without following a link and without
// waiting (a FIFO at the path is refused, not waited on). Refuses (returns -1) a symbolic link,
// anything that is not a regular file, a file owned by another user and a file with more than
// one name (a hard link would let the write land in another file). A file of this user that
// others may read is made 0600. The caller closes the returned descriptor.
int openPrivateAppend(const std::filesystem::path &path);

// Appends `bytes` to `path` as above, in one write. False when the file was refused or the
// write failed.
bool appendPrivateFile(const std::filesystem::path &path, std::string_view bytes);

// Replaces `path` with `bytes`: writes a 0600 temporary file in the same folder and renames it
// over the target, so readers see either the old or the new content, never a mix.
bool replacePrivateFile(const std::filesystem::path &path, std::string_view bytes);

// Reads a whole regular file without following a symbolic link. nullopt when it is missing,
// a link, not regular or unreadable.
std::optional<std::string> readFileNoFollow(const std::filesystem::path &path);

}  // namespace platform
