// Parsing and matching of log specifications.
#include "logging/log_spec.hpp"

#include <array>

#include <fmt/format.h>

namespace tryx::logging {

namespace {

// The order has to match the numeric values of Level: level_from_word casts an index to a level,
// and level_word uses a level as the index.
constexpr std::array<std::string_view, 5> kWords = {"trace", "debug", "info", "warn", "error"};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

// Matching is exact and case-sensitive. "off" is not a level and gives nullopt, so parse handles
// it before calling this.
std::optional<Level> level_from_word(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::string_view level_word(Level level) noexcept { return kWords[static_cast<std::size_t>(level)]; }

std::optional<LogSpec> LogSpec::parse(std::string_view text) {
  LogSpec spec;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    // The prefix may be empty: "=warn" is accepted and matches every target, which makes it the
    // default for targets no longer prefix covers.
    const std::string_view prefix = trim(entry.substr(0, equals));
    const std::string_view word = trim(entry.substr(equals + 1));
    // Left empty, the filter means off. An unknown word rejects the whole specification, not just
    // its entry.
    LevelFilter filter;
    if (word != "off") {
      filter = level_from_word(word);
      if (!filter) return std::nullopt;
    }
    spec.entries_.push_back(Entry{std::string(prefix), filter});
  }
  return spec;
}

bool LogSpec::allows(Level level, std::string_view target) const noexcept {
  const Entry* best = nullptr;
  for (const Entry& entry : entries_) {
    // With "react=info,react::engine=off", the target "react::engine" matches both, and the
    // 13-byte prefix beats the 5-byte one, so it is off. Between equal prefixes the first entry
    // wins.
    if (target.starts_with(entry.prefix) && (best == nullptr || entry.prefix.size() > best->prefix.size())) {
      best = &entry;
    }
  }
  return best != nullptr && best->filter && level >= *best->filter;
}

// install_logger uses this as the facade's first, cheap threshold; records that pass it still have
// to pass allows().
LevelFilter LogSpec::most_detailed() const noexcept {
  LevelFilter result;
  for (const Entry& entry : entries_) {
    if (entry.filter && (!result || *entry.filter < *result)) result = entry.filter;
  }
  return result;
}

std::string log_file_spec(Level level) {
  const std::string_view word = level_word(level);
  // "h2" and "rustls" are the targets of the HTTP/2 and TLS libraries inside the messaging layer.
  return fmt::format("bus={0},agent={0},react={0},tryx={0},zenoh=off,h2=off,rustls=off", word);
}

}  // namespace tryx::logging
