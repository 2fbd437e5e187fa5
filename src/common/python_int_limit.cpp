// Finding the integers of JSON text too long for Python to read.
#include "common/python_int_limit.hpp"

#include <fmt/format.h>

#include "common/json.hpp"

namespace tryx {
namespace {

constexpr std::string_view kNumberBytes = "0123456789+-.eE";

// The digits of an integer's text: all of it but a leading minus.
std::size_t digit_count(std::string_view number) noexcept {
  return number.starts_with('-') ? number.size() - 1 : number.size();
}

}  // namespace

bool integer_too_long_for_python(std::string_view number) noexcept {
  // Checked by length first: almost every number is far shorter than the limit.
  return digit_count(number) > kPythonIntMaxDigits && number.find_first_of(".eE") == std::string_view::npos;
}

std::size_t integer_too_long_for_python_at(std::string_view json_text) noexcept {
  JsonStringTracker strings;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (!strings.outside(c) || (c != '-' && (c < '0' || c > '9'))) continue;
    std::size_t end = json_text.find_first_not_of(kNumberBytes, i);
    if (end == std::string_view::npos) end = json_text.size();
    if (integer_too_long_for_python(json_text.substr(i, end - i))) return i;
    i = end - 1;
  }
  return std::string_view::npos;
}

std::string integer_too_long_for_python_text(std::string_view number) {
  return fmt::format("integer of {} digits, beyond Python's limit of {} digits", digit_count(number),
                     kPythonIntMaxDigits);
}

}  // namespace tryx
