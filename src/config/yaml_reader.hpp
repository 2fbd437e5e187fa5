// The one YAML reader of the system: configuration files and the front matter of skill files both read through it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tryx::config {

// Reads a text that holds exactly one YAML document into a JsonValue: mappings become objects (keys by their
// text), sequences arrays, plain scalars null, booleans, integers, floats or strings by the YAML 1.2 core
// schema, quoted scalars strings. Fails with the reader's text when the text does not parse, holds a NUL byte,
// holds no document or more than one, nests deeper than 128 levels, or expands too far through its aliases (an
// alias repeats the whole node it names, so a few hundred bytes of aliases of aliases can stand for gigabytes).
Result<JsonValue, std::string> parse_yaml_document(std::string_view text);

// How far a document may expand, counted in nodes plus bytes of scalar text (keys included): a fixed
// allowance, plus a multiple of the text's own size, which a document without aliases never reaches.
inline constexpr std::size_t kYamlExpansionAllowance = 256 * 1024;
inline constexpr std::size_t kYamlExpansionPerByte = 4;

}  // namespace tryx::config
