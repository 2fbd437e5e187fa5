// Which members of one record a reader has met, whether it reads an object (members by name, in any order) or
// an array (members by position), and the shared text for each way the record can be wrong.
//
//   RecordFields fields("Usage", keys);                        // keys: the member names in declared order
//   std::size_t i = fields.index_of(key);                      // keys.size() for a member the record lacks
//   if (auto twice = fields.mark(i)) return fail(*twice);      // "duplicate field `key`"
//   if (auto missing = fields.first_missing()) return fail(*missing);
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/record_text.hpp"

namespace tryx {

class RecordFields {
 public:
  // `keys` (at most 64) is borrowed for the tracker's life.
  RecordFields(std::string_view record, std::span<const char* const> keys) noexcept : record_(record), keys_(keys) {}

  std::size_t size() const noexcept { return keys_.size(); }
  // The position of `key` among the members; size() when the record has no such member.
  std::size_t index_of(std::string_view key) const noexcept {
    std::size_t i = 0;
    while (i < keys_.size() && key != keys_[i]) ++i;
    return i;
  }
  // Marks member `index` met; the duplicate-field text when it was met before.
  std::optional<std::string> mark(std::size_t index) {
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen_ & bit) return duplicate_field(keys_[index]);
    seen_ |= bit;
    return std::nullopt;
  }
  bool met(std::size_t index) const noexcept { return (seen_ >> index) & 1u; }
  std::uint64_t seen() const noexcept { return seen_; }

  // The missing-field text for the first member not met, of all of them or of `required` (positions).
  std::optional<std::string> first_missing() const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (!met(i)) return missing_field(keys_[i]);
    }
    return std::nullopt;
  }
  std::optional<std::string> first_missing(std::initializer_list<std::size_t> required) const {
    for (std::size_t i : required) {
      if (!met(i)) return missing_field(keys_[i]);
    }
    return std::nullopt;
  }

  // "struct Name with K elements": what the array form is expected to be.
  std::string array_expectation() const { return struct_with_elements(record_, keys_.size()); }
  // "invalid length N, expected struct Name with K elements", for an array form of `length` values.
  std::string invalid_array_length(std::size_t length) const { return invalid_length(length, array_expectation()); }
  // "invalid type: <found>, expected struct Name", for a value that is neither form.
  std::string not_a_record(std::string_view found) const { return invalid_type(found, "struct " + std::string(record_)); }

 private:
  std::string_view record_;
  std::span<const char* const> keys_;
  std::uint64_t seen_ = 0;
};

}  // namespace tryx
