// Loading of configuration files and directories.
#include "config/sources.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "config/home.hpp"
#include "config/merge.hpp"
#include "logging/log.hpp"

namespace tryx::config {

namespace {

// Turns a source into one value: an inline value is copied, a file is read, checked as UTF-8 and
// parsed, and a directory is the deep merge of its files. File failures travel up as error values,
// with read and parse failures also printed on standard error. A directory load drops its files'
// errors after a debug message, so that print is where they remain visible at normal log levels.
constexpr const char* kTarget = "config::loader";

// The line is formatted in full and written with one call, so its pieces are not written
// separately.
void report(std::string_view what, const std::string& path, const std::string& error) {
  const std::string line = fmt::format("Failed to {} config file '{}': {}\n", what, path, error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<std::string, std::string> read_regular_file(const std::string& path, std::uint64_t max_bytes) {
  // `O_CLOEXEC` keeps the descriptor from leaking into programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error_text(errno));
  // Every failure after the open leaves through here so the descriptor is closed. The error text
  // is built before the call, so `close` cannot change the `errno` it reports.
  const auto refuse = [fd](std::string error) -> Result<std::string, std::string> {
    ::close(fd);
    return fail(std::move(error));
  };
  const auto too_large = [max_bytes](std::uint64_t size) {
    return fmt::format("file too large: {} bytes, the limit is {}", size, max_bytes);
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return refuse(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) {
    return refuse(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string("not a regular file"));
  }
  // An early way out only; the loop below counts the bytes really read, since the reported size
  // need not match them.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return refuse(too_large(static_cast<std::uint64_t>(st.st_size)));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return refuse(os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since it was measured.
    if (text.size() > max_bytes) return refuse(too_large(text.size()));
  }
  ::close(fd);
  return text;
}

// Works on the text alone, without touching the disk. "/a/b.YAML/." loses its "/.", leaves the
// name "b.YAML" and gives yaml.
std::optional<ConfigFormat> format_from_path(std::string_view path) {
  // The last ordinary component: trailing "/" and "/." are not components of their own.
  for (;;) {
    if (path.ends_with("/")) {
      path.remove_suffix(1);
    } else if (path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path made only of slashes ends up empty here.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".yaml" has no format, while
  // "a.b.yaml" is judged by its last dot.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  if (!is_valid_utf8(extension)) return std::nullopt;
  // The accepted words are ASCII and no other character lower-cases into ASCII letters among them.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "toml") return ConfigFormat::toml;
  if (extension == "yaml" || extension == "yml") return ConfigFormat::yaml;
  if (extension == "json") return ConfigFormat::json;
  return std::nullopt;
}

bool is_config_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_valid_utf8(path) &&
         format_from_path(path).has_value();
}

Result<JsonValue, ConfigError> load_file(const std::string& path) {
  struct stat st{};
  // Checked before the format, so a missing file reports `not_found` even when its extension is
  // unknown.
  if (::stat(path.c_str(), &st) != 0) return fail(ConfigError{ConfigError::Kind::not_found, path});
  const std::optional<ConfigFormat> format = format_from_path(path);
  if (!format) return fail(ConfigError{ConfigError::Kind::unsupported_format, path});

  auto text = read_regular_file(path);
  // Doubles as the failure flag: it stays empty only when the text was read and is valid UTF-8.
  std::string read_error;
  if (!text) {
    read_error = text.error();
  } else if (!is_valid_utf8(*text)) {
    read_error = "stream did not contain valid UTF-8";
  }
  if (!read_error.empty()) {
    report("read", path, read_error);
    return fail(ConfigError{ConfigError::Kind::load, fmt::format("Failed to read {}: {}", path, read_error)});
  }

  auto value = parse_config_text(*format, *text);
  if (!value) {
    // Printed before the error is moved out on the next line.
    report("parse", path, value.error().display());
    return fail(std::move(value).error());
  }
  return std::move(value).value();
}

// Fails only when the directory cannot be opened. With no usable file in it the result is an empty
// object, which the loader counts as a successful load.
Result<JsonValue, ConfigError> load_directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(ConfigError{ConfigError::Kind::io, os_error_text(errno)});
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because a later `readdir` may overwrite the entry.
    names.emplace_back(name);
  }
  ::closedir(dir);
  // Byte order of the names (std::string compares as unsigned char): 10.yaml before 2.yaml, B before a.
  std::sort(names.begin(), names.end());

  const std::string base = path.ends_with('/') ? path : path + "/";
  JsonValue result = JsonValue::object();
  for (const std::string& name : names) {
    const std::string file = base + name;
    // Subdirectories and files of other kinds are passed over silently; they are not errors.
    if (!is_config_file(file)) continue;
    auto value = load_file(file);
    if (!value) {
      TRYX_DEBUG(kTarget, "跳过文件 {}: {}", file, value.error().display());
      continue;
    }
    // Files of one directory always combine by deep merge, later names over earlier ones.
    result = merge_values_deep(std::move(result), std::move(value).value());
  }
  return result;
}

Result<JsonValue, ConfigError> load_source(const ConfigSource& source) {
  // Returns a copy, so the source can be loaded again.
  if (const auto* inline_source = std::get_if<InlineSource>(&source)) return inline_source->value;
  if (const auto* file = std::get_if<FileSource>(&source)) return load_file(file->path);
  // Only the directory alternative is left here; a new source type needs its own branch above, or
  // `std::get` throws.
  return load_directory(std::get<DirectorySource>(source).path);
}

}  // namespace tryx::config
