// YAML text to JsonValue (yaml-cpp); kept in its own translation unit so the heavy header stays here.
#include "config/yaml_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace tryx::config {

namespace {

// Deepest nesting converted; deeper documents are refused rather than recursed into.
constexpr int kMaxDepth = 128;

struct YamlFailure {
  std::string message;
};

bool one_of(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text == word) return true;
  }
  return false;
}

// A plain (unquoted) scalar resolved by the YAML 1.2 core schema: null, bool, integer, float, else string.
JsonValue plain_scalar(const std::string& text) {
  if (one_of(text, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (one_of(text, {"true", "True", "TRUE"})) return true;
  if (one_of(text, {"false", "False", "FALSE"})) return false;
  if (one_of(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN",
                    ".NAN"})) {
    return nullptr;  // JSON has no infinity or NaN.
  }
  // Integers: an optional sign and decimal digits; 0x and 0o forms too.
  const std::size_t sign = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  const std::string_view body = std::string_view(text).substr(sign);
  const auto all_of = [](std::string_view digits, std::string_view allowed) {
    return !digits.empty() && digits.find_first_not_of(allowed) == std::string_view::npos;
  };
  int base = 0;
  std::string_view digits;
  if (all_of(body, "0123456789")) {
    base = 10;
    digits = body;
  } else if (sign == 0 && body.starts_with("0x") && all_of(body.substr(2), "0123456789abcdefABCDEF")) {
    base = 16;
    digits = body.substr(2);
  } else if (sign == 0 && body.starts_with("0o") && all_of(body.substr(2), "01234567")) {
    base = 8;
    digits = body.substr(2);
  }
  if (base != 0) {
    const std::string copy(digits);
    errno = 0;
    const unsigned long long magnitude = std::strtoull(copy.c_str(), nullptr, base);
    if (errno == 0) {
      constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
      if (text[0] != '-') {
        if (magnitude <= kMax) return static_cast<std::int64_t>(magnitude);
        return magnitude;
      }
      if (magnitude <= kMax + 1) return static_cast<std::int64_t>(0 - magnitude);
    }
    // Integers beyond 64 bits are read as floats below.
  }
  // Floats: digits with a point and/or an exponent.
  if (all_of(body, "0123456789.eE+-") && body.find_first_of("0123456789") != std::string_view::npos &&
      body.find_first_of("0123456789") <= 1) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (*end == '\0' && errno != ERANGE && std::isfinite(value)) return value;
  }
  return text;
}

// Converts a loaded document, counting what it builds: the loaded nodes share every aliased node, but the
// value repeats it at each alias.
class Converter {
 public:
  explicit Converter(std::size_t budget) : budget_(budget) {}

  JsonValue to_json(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) throw YamlFailure{"recursion limit exceeded"};
    spend(1);
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined: return nullptr;
      case YAML::NodeType::Scalar:
        spend(node.Scalar().size());
        // Quoted scalars carry the tag "!" and stay strings; plain ones ("?") are resolved.
        if (node.Tag() == "?") return plain_scalar(node.Scalar());
        return node.Scalar();
      case YAML::NodeType::Sequence: {
        JsonValue array = JsonValue::array();
        for (const auto& child : node) array.push_back(to_json(child, depth + 1));
        return array;
      }
      case YAML::NodeType::Map: {
        JsonValue object = JsonValue::object();
        for (const auto& pair : node) {
          // Keys are taken by their text; a key that is a sequence or a mapping has none.
          if (!pair.first.IsScalar() && !pair.first.IsNull()) throw YamlFailure{"mapping keys must be scalars"};
          const std::string key = pair.first.IsNull() ? "null" : pair.first.Scalar();
          spend(key.size());
          object[key] = to_json(pair.second, depth + 1);
        }
        return object;
      }
    }
    return nullptr;
  }

 private:
  void spend(std::size_t amount) {
    if (amount <= budget_) {
      budget_ -= amount;
      return;
    }
    throw YamlFailure{"the document expands too far through its aliases"};
  }

  std::size_t budget_;
};

// Takes the events of a document and keeps only where it started.
class DocumentStart : public YAML::EventHandler {
 public:
  YAML::Mark mark;

  void OnDocumentStart(const YAML::Mark& start) override { mark = start; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Checks that the text holds exactly one document, reading at most three. The library ends a document at a token
// that cannot start a node (a "," where a document begins, say) without taking it, so the next document starts at
// the same token and the text never runs out of documents: each must start past the one before.
Result<void, std::string> check_one_document(const std::string& text) {
  std::istringstream stream(text);
  YAML::Parser parser(stream);
  DocumentStart document;
  std::optional<YAML::Mark> previous;
  for (int count = 0; count < 3; ++count) {
    if (!parser.HandleNextDocument(document)) {
      if (count == 0) return fail(std::string("the text holds no YAML document"));
      if (count == 1) return {};
      break;
    }
    if (previous && document.mark.pos == previous->pos) {
      return fail(fmt::format("did not find expected node content at line {}, column {}", previous->line + 1,
                              previous->column + 1));
    }
    previous = document.mark;
  }
  return fail(std::string("the text holds more than one YAML document"));
}

}  // namespace

Result<JsonValue, std::string> parse_yaml_document(std::string_view text) {
  // YAML allows no NUL byte (an escaped one in a double-quoted scalar is "\0"); the library would read a raw one
  // in a plain scalar as the start of an escape.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? nul : nul - line_start - 1;
    return fail(fmt::format("unexpected NUL byte at line {}, column {}",
                            1 + std::count(before.begin(), before.end(), '\n'), column + 1));
  }
  try {
    const std::string copy(text);
    if (auto counted = check_one_document(copy); !counted) return fail(std::move(counted).error());
    Converter converter(kYamlExpansionAllowance + kYamlExpansionPerByte * text.size());
    return converter.to_json(YAML::Load(copy), 1);
  } catch (const YAML::Exception& error) {
    return fail(std::string(error.what()));
  } catch (const YamlFailure& failure) {
    return fail(failure.message);
  }
}

}  // namespace tryx::config
