// The record reading rules shared by every MCP record.
#include "mcp/record_reader.hpp"

namespace tryx::mcp::detail {

std::string invalid_type(const JsonValue& value, std::string_view expected) {
  return tryx::invalid_type(found_value(value), expected);
}

// The reader keeps a pointer to `value` and a view of `array_text`, so both must outlive it. Only
// the kind of value is tested here; lengths are checked as members are read and in finish().
Result<RecordReader, std::string> RecordReader::open(const JsonValue& value, std::string_view expectation,
                                                     std::string_view array_text, std::size_t members) {
  if (!value.is_object() && !value.is_array()) return fail(invalid_type(value, expectation));
  return RecordReader(value, array_text, members);
}

Result<const JsonValue*, std::string> RecordReader::member(std::size_t index, std::string_view name,
                                                           Presence presence, std::string_view alias) const {
  // In the array form position alone decides and the names are ignored. With two elements, index 2
  // reads as nullptr when defaulted, but fails with the length error when required or optional.
  if (value_->is_array()) {
    if (index < value_->size()) return &(*value_)[index];
    if (presence == Presence::defaulted) return static_cast<const JsonValue*>(nullptr);
    return fail(invalid_length(value_->size(), array_text_));
  }
  const JsonValue* found = nullptr;
  if (auto it = value_->find(std::string(name)); it != value_->end()) found = &*it;
  // Both spellings present is a duplicate even when one of them holds null, and the error gives
  // the main name whichever was used.
  if (!alias.empty()) {
    if (auto it = value_->find(std::string(alias)); it != value_->end()) {
      if (found != nullptr) return fail(duplicate_field(name));
      found = &*it;
    }
  }
  if (found == nullptr && presence == Presence::required) return fail(missing_field(name));
  return found;
}

Result<std::string, std::string> RecordReader::text(std::size_t index, std::string_view name, Presence presence,
                                                    std::string_view alias) const {
  auto found = member(index, name, presence, alias);
  if (!found) return fail(std::move(found.error()));
  // A required member that is absent has already failed in member(), so nullptr here means one
  // that may be left out. An explicit null is a found value and fails the string test below.
  if (*found == nullptr) return std::string();
  if (!(*found)->is_string()) return fail(invalid_type(**found, "a string"));
  return (*found)->get<std::string>();
}

Result<std::optional<std::string>, std::string> RecordReader::optional_text(std::size_t index, std::string_view name,
                                                                            std::string_view alias) const {
  auto found = member(index, name, Presence::optional, alias);
  if (!found) return fail(std::move(found.error()));
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>();
  if (!(*found)->is_string()) return fail(invalid_type(**found, "a string"));
  return std::optional<std::string>((*found)->get<std::string>());
}

Result<std::optional<bool>, std::string> RecordReader::optional_bool(std::size_t index, std::string_view name) const {
  auto found = member(index, name, Presence::optional);
  if (!found) return fail(std::move(found.error()));
  if (*found == nullptr || (*found)->is_null()) return std::optional<bool>();
  if (!(*found)->is_boolean()) return fail(invalid_type(**found, "a boolean"));
  return std::optional<bool>((*found)->get<bool>());
}

Result<JsonValue, std::string> RecordReader::any(std::size_t index, std::string_view name,
                                                 std::string_view alias) const {
  // Read as defaulted, so a short array is accepted and the caller cannot tell an absent member
  // from an explicit null.
  auto found = member(index, name, Presence::defaulted, alias);
  if (!found) return fail(std::move(found.error()));
  if (*found == nullptr) return JsonValue();
  return **found;
}

Result<void, std::string> RecordReader::finish() const {
  // Only the array form is limited; unknown members of an object are passed over. An array too
  // short is reported by member() instead.
  if (value_->is_array() && value_->size() > members_) {
    return fail(invalid_length(value_->size(), kFewerElements));
  }
  return {};
}

}  // namespace tryx::mcp::detail
