// The shared texts of record reading errors and the names of found values.
#include "common/record_text.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tryx {
namespace {

// Gives a double its shortest text that reads back the same. Whole finite values below 1e16 in
// magnitude get one decimal, so 3 becomes "3.0" and cannot be taken for an integer; from 1e16 on
// the exponent form serves, "1e+16".
std::string float_text(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16) {
    // The longest text here is a sign, 16 digits and ".0", well within the buffer.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
  }
  char buffer[64];
  // Seventeen significant digits identify every finite double, so the loop below finds a match for
  // each of them. This text is returned only for NaN, which compares unequal even to itself.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  // The shortest text that reads back the same value.
  for (int digits = 1; digits <= 17; ++digits) {
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*g", digits, value);
    // For 1.25 the tries give "1", then "1.2", then "1.25", the first that parses back to the same
    // value.
    if (std::strtod(shorter, nullptr) == value) return shorter;
  }
  return buffer;
}

}  // namespace

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string struct_with_elements(std::string_view record, std::size_t count) {
  return "struct " + std::string(record) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string_view found_name(FoundKind kind) {
  switch (kind) {
    case FoundKind::null: return "null";
    case FoundKind::boolean: return "boolean";
    case FoundKind::integer: return "integer";
    case FoundKind::floating: return "floating point";
    case FoundKind::string: return "string";
    case FoundKind::sequence: return "sequence";
    // Leaves the switch so that the return after it ends every path.
    case FoundKind::map: break;
  }
  return "map";
}

FoundKind found_kind(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null: return FoundKind::null;
    case JsonValue::value_t::boolean: return FoundKind::boolean;
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_integer: return FoundKind::integer;
    case JsonValue::value_t::number_float: return FoundKind::floating;
    case JsonValue::value_t::string: return FoundKind::string;
    case JsonValue::value_t::array: return FoundKind::sequence;
    // Takes objects and also any type not listed above, whereas found_value calls such a type
    // "value".
    default: return FoundKind::map;
  }
}

std::string found_shown(FoundKind kind, std::string_view shown) {
  switch (kind) {
    case FoundKind::boolean:
    case FoundKind::integer:
    // The other kinds fall to the default below, where `shown` is ignored.
    case FoundKind::floating: return std::string(found_name(kind)) + " `" + std::string(shown) + "`";
    case FoundKind::string: return "string " + debug_quoted(shown);
    default: return std::string(found_name(kind));
  }
}

std::string found_value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::boolean: return found_shown(FoundKind::boolean, value.get<bool>() ? "true" : "false");
    // Unsigned and signed numbers are read apart: 18446744073709551615 taken as a signed 64-bit
    // integer would be shown as -1.
    case JsonValue::value_t::number_unsigned:
      return found_shown(FoundKind::integer, std::to_string(value.get<std::uint64_t>()));
    case JsonValue::value_t::number_integer:
      return found_shown(FoundKind::integer, std::to_string(value.get<std::int64_t>()));
    case JsonValue::value_t::number_float: return found_shown(FoundKind::floating, float_text(value.get<double>()));
    case JsonValue::value_t::string: return found_shown(FoundKind::string, value.get_ref<const std::string&>());
    case JsonValue::value_t::null:
    case JsonValue::value_t::array:
    case JsonValue::value_t::object: return std::string(found_name(found_kind(value)));
    default: return "value";
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Unsigned, so that bytes from 0x80 up do not turn negative and pass the control-character test
  // below; UTF-8 sequences therefore go through byte by byte, unchanged and unchecked.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tryx
