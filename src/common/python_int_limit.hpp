// The longest integer Python builds from decimal text. Python refuses to read an integer of more digits than its
// limit (sys.get_int_max_str_digits(), 4300 unless the program changes it): json.loads and int() raise ValueError
// for it. A value the module holds is handed to Python as JSON text read by json.loads, so such an integer is
// refused where it would enter (a tool call's arguments, a restored session) instead of failing every later read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tryx {

// Python's default limit; the module holds to it whatever the program sets.
inline constexpr std::size_t kPythonIntMaxDigits = 4300;

// True when `number`, a JSON number, is an integer (no fraction, no exponent) of more digits than
// kPythonIntMaxDigits; the sign does not count.
bool integer_too_long_for_python(std::string_view number) noexcept;

// The offset in JSON text of the first integer outside its strings that is too long for Python; npos if none.
// In text that is not JSON the answer means nothing.
std::size_t integer_too_long_for_python_at(std::string_view json_text) noexcept;

// What such an integer is refused with: "integer of 5000 digits, beyond Python's limit of 4300 digits".
std::string integer_too_long_for_python_text(std::string_view number);

}  // namespace tryx
