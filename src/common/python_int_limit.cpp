// Finding the integers of JSON text too long for Python to read.
#include "common/python_int_limit.hpp"

#include <fmt/format.h>

#include "common/json.hpp"

namespace tryx {
namespace {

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
  std::size_t found = std::string_view::npos;
  for_each_json_number(json_text, [&found](std::size_t at, std::string_view number) {
    if (integer_too_long_for_python(number)) found = at;
    return found == std::string_view::npos;
  });
  return found;
}

std::string integer_too_long_for_python_text(std::string_view number) {
  return fmt::format("integer of {} digits, beyond Python's limit of {} digits", digit_count(number),
                     kPythonIntMaxDigits);
}

}  // namespace tryx
