// Configuration sources (files, directories, inline values) and how each one is read into a JsonValue.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json.hpp"
#include "common/result.hpp"
#include "config/config_error.hpp"

namespace tryx::config {

enum class ConfigFormat { toml, yaml, json };

// The format named by the extension of the path's last component (case-insensitive): toml; yaml or yml; json.
std::optional<ConfigFormat> format_from_path(std::string_view path);

struct FileSource {
  std::string path;
};
struct DirectorySource {
  std::string path;
};
struct InlineSource {
  JsonValue value;
};
using ConfigSource = std::variant<FileSource, DirectorySource, InlineSource>;

// Searched in this order; "~" stands for the home directory, the last one is relative to the working directory.
inline constexpr std::array<std::string_view, 4> kDefaultConfigDirs = {
    "/etc/ryx/conf", "~/.ryx/conf", "~/.config/ryx/conf", "./ryx/conf"};

// Whether a directory source reads this entry: a regular file (links followed), a UTF-8 path, a known format.
bool is_config_file(const std::string& path);

// Reads the whole of a regular file; the error's text on failure. Anything else that a name can stand for (a
// FIFO, a device, a socket) is refused without reading: a FIFO would block the reader until some writer came,
// and a device may never end. The file is opened without waiting and checked once open, so it cannot be
// swapped for another kind between the check and the read. A file larger than `max_bytes` is refused
// ("file too large: N bytes, the limit is M"), unread when its size shows it.
Result<std::string, std::string> read_regular_file(const std::string& path,
                                                   std::uint64_t max_bytes = UINT64_MAX);

// Reads and parses one file. Read and parse failures are also reported on standard error.
Result<JsonValue, ConfigError> load_file(const std::string& path);

// Deep-merges the directory's configuration files in byte order of their names; broken files are skipped.
Result<JsonValue, ConfigError> load_directory(const std::string& path);

Result<JsonValue, ConfigError> load_source(const ConfigSource& source);

// Parses a file's text by its format; the error carries the reader's text.
Result<JsonValue, ConfigError> parse_config_text(ConfigFormat format, std::string_view text);

}  // namespace tryx::config
