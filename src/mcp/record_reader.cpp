// The record reading rules shared by every MCP record.
#include "mcp/record_reader.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "llm/error.hpp"

namespace tryx::mcp::detail {
namespace {

std::string float_text(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  // The shortest text that reads back the same value.
  for (int digits = 1; digits <= 17; ++digits) {
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*g", digits, value);
    if (std::strtod(shorter, nullptr) == value) return shorter;
  }
  return buffer;
}

}  // namespace

std::string describe_found(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      return "null";
    case JsonValue::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case JsonValue::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case JsonValue::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case JsonValue::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case JsonValue::value_t::string:
      return "string " + llm::debug_quoted(value.get_ref<const std::string&>());
    case JsonValue::value_t::array:
      return "sequence";
    case JsonValue::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const JsonValue& value, std::string_view expected) {
  return "invalid type: " + describe_found(value) + ", expected " + std::string(expected);
}

Result<RecordReader, std::string> RecordReader::open(const JsonValue& value, std::string_view expectation,
                                                     std::string_view array_text, std::size_t members) {
  if (!value.is_object() && !value.is_array()) return fail(invalid_type(value, expectation));
  return RecordReader(value, array_text, members);
}

Result<const JsonValue*, std::string> RecordReader::member(std::size_t index, std::string_view name,
                                                           Presence presence, std::string_view alias) const {
  if (value_->is_array()) {
    if (index < value_->size()) return &(*value_)[index];
    if (presence == Presence::defaulted) return static_cast<const JsonValue*>(nullptr);
    return fail("invalid length " + std::to_string(value_->size()) + ", expected " + std::string(array_text_));
  }
  const JsonValue* found = nullptr;
  if (auto it = value_->find(std::string(name)); it != value_->end()) found = &*it;
  if (!alias.empty()) {
    if (auto it = value_->find(std::string(alias)); it != value_->end()) {
      if (found != nullptr) return fail("duplicate field `" + std::string(name) + "`");
      found = &*it;
    }
  }
  if (found == nullptr && presence == Presence::required) return fail("missing field `" + std::string(name) + "`");
  return found;
}

Result<std::string, std::string> RecordReader::text(std::size_t index, std::string_view name, Presence presence,
                                                    std::string_view alias) const {
  auto found = member(index, name, presence, alias);
  if (!found) return fail(std::move(found.error()));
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
  auto found = member(index, name, Presence::defaulted, alias);
  if (!found) return fail(std::move(found.error()));
  if (*found == nullptr) return JsonValue();
  return **found;
}

Result<void, std::string> RecordReader::finish() const {
  if (value_->is_array() && value_->size() > members_) {
    return fail("invalid length " + std::to_string(value_->size()) + ", expected fewer elements in array");
  }
  return {};
}

}  // namespace tryx::mcp::detail
