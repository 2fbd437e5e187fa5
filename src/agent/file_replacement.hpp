// Replacing a file's content so that a failure at any step leaves the old file whole: the new content goes to a new
// file beside the target, which then replaces the target in one rename. Only where the directory's permissions
// refuse a new file is an existing file written in place, without that protection.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tryx::agent {

// Replaces the file at `path` with `bytes`: a new file in the same directory is written, flushed to disk and
// renamed over the target, so a failure at any step leaves the old file whole. The new file gets the mode and
// owner of the regular file it replaces (it is written readable by its owner only until then), or for a new
// path mode 0666 less the umask. Temporary files that killed saves of the same target left behind are
// removed first. Where the directory refuses a new file by its permissions, an existing regular file is
// written in place instead (truncated, then written; see write_in_place): it keeps its mode and owner, but a
// failure part-way leaves it truncated or partly written, and its other hard links see the new content.
// Failures are the system's text ("No such file or directory (os error 2)").
Result<void, std::string> replace_file(const std::string& path, std::string_view bytes);

// Writes `bytes` over the regular file that `checked` describes (what stat found at `target`), truncating it
// first. The path may name something else by the time it is opened (renamed over it meanwhile): it is opened without following a
// link and without blocking (opening a FIFO for writing waits for a reader, for good), and written only when what
// was opened is that same regular file; anything else is refused and left as it was.
// A regular file other than the checked one is refused with "the file was replaced during the save".
Result<void, std::string> write_in_place(const std::filesystem::path& target, const struct stat& checked,
                                         std::string_view bytes);

}  // namespace tryx::agent
