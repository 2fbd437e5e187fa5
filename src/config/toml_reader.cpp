// TOML text to JsonValue (toml++); kept in its own translation unit so the heavy header stays here.
#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/sources.hpp"
#include "config/toml_nesting.hpp"

namespace tryx::config {

namespace {

// Marker key of a TOML date-time kept as its TOML text.
constexpr const char* kDateTimeKey = "$__toml_private_datetime";

// Prints the value through toml++'s stream operator and wraps the text in an object with one
// member, so a date stays distinct from a string: 2024-05-01 becomes {"$__toml_private_datetime":
// "2024-05-01"}.
template <class T>
JsonValue date_time_value(const T& value) {
  std::ostringstream text;
  text << value;
  return JsonValue::object({{kDateTimeKey, text.str()}});
}

// Recurses once per nested table or array and checks no depth itself; it relies on parse_toml_text
// having bounded the nesting first.
JsonValue to_json(const toml::node& node) {
  // The as_...() calls below return null for another type; they are dereferenced unchecked because
  // the case has already matched it.
  switch (node.type()) {
    case toml::node_type::table: {
      JsonValue object = JsonValue::object();
      for (const auto& [key, child] : *node.as_table()) object[std::string(key.str())] = to_json(child);
      return object;
    }
    case toml::node_type::array: {
      JsonValue array = JsonValue::array();
      for (const auto& child : *node.as_array()) array.push_back(to_json(child));
      return array;
    }
    case toml::node_type::string: return JsonValue(node.as_string()->get());
    case toml::node_type::integer: return JsonValue(node.as_integer()->get());
    case toml::node_type::floating_point: {
      // JSON has no infinity or NaN: such values become null.
      const double value = node.as_floating_point()->get();
      return std::isfinite(value) ? JsonValue(value) : JsonValue(nullptr);
    }
    case toml::node_type::boolean: return JsonValue(node.as_boolean()->get());
    case toml::node_type::date: return date_time_value(node.as_date()->get());
    case toml::node_type::time: return date_time_value(node.as_time()->get());
    case toml::node_type::date_time: return date_time_value(node.as_date_time()->get());
    default: return JsonValue(nullptr);
  }
}

}  // namespace

// The root is a table, so success gives an object, an empty one for empty text. Both failures
// carry Kind::toml and end in "at line L column C".
Result<JsonValue, ConfigError> parse_toml_text(std::string_view text) {
  if (const auto deep = toml_too_deep_at(text, kMaxJsonDepth)) {
    return fail(ConfigError{ConfigError::Kind::toml,
                            fmt::format("recursion limit exceeded at line {} column {}", deep->line, deep->column)});
  }
  // Only parse errors become a ConfigError; another exception, such as std::bad_alloc, passes to
  // the caller.
  try {
    const toml::table table = toml::parse(text);
    return to_json(table);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    std::ostringstream message;
    message << error.description() << " at line " << where.line << " column " << where.column;
    return fail(ConfigError{ConfigError::Kind::toml, message.str()});
  }
}

}  // namespace tryx::config
