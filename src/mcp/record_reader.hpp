// Reading typed records out of JSON values by one set of rules, with the shared error texts
// (common/record_text.hpp) and found values named with the value shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/record_text.hpp"
#include "common/result.hpp"

namespace tryx::mcp::detail {

// The invalid-type text for `value`, named with the value shown (found_value).
std::string invalid_type(const JsonValue& value, std::string_view expected);

// Whether a member may be left out. Defaulted members read an absent member as their default (and refuse
// null); optional members read absent and null alike as absent, but must be present in the array form.
enum class Presence { required, optional, defaulted };

// One record being read from an object (members by name) or an array (members by position).
class RecordReader {
 public:
  // Fails with the invalid-type error naming `expectation` ("struct X") for any other value.
  static Result<RecordReader, std::string> open(const JsonValue& value, std::string_view expectation,
                                                std::string_view array_text, std::size_t members);

  // The member `index` / `name` (or its second name `alias`), nullptr when absent; fails on a required
  // member that is absent, on both names given, or on an array too short for a member that must be there.
  Result<const JsonValue*, std::string> member(std::size_t index, std::string_view name, Presence presence,
                                               std::string_view alias = {}) const;

  Result<std::string, std::string> text(std::size_t index, std::string_view name, Presence presence,
                                        std::string_view alias = {}) const;
  Result<std::optional<std::string>, std::string> optional_text(std::size_t index, std::string_view name,
                                                                std::string_view alias = {}) const;
  Result<std::optional<bool>, std::string> optional_bool(std::size_t index, std::string_view name) const;
  // Any JSON value; absent reads as null.
  Result<JsonValue, std::string> any(std::size_t index, std::string_view name, std::string_view alias = {}) const;

  // An array form with more elements than the record has members fails.
  Result<void, std::string> finish() const;

 private:
  RecordReader(const JsonValue& value, std::string_view array_text, std::size_t members)
      : value_(&value), array_text_(array_text), members_(members) {}
  const JsonValue* value_;
  std::string_view array_text_;
  std::size_t members_;
};

}  // namespace tryx::mcp::detail
