// The ordered JSON writer: string escaping and the number forms of the chat-completion records.
#include "llm/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/utf8.hpp"

namespace tryx::llm::json_write {

// Appends JSON fragments to the caller's string and holds no state; commas depend on the flag the
// caller passes to key. Member names and text both pass through string, which makes a repaired
// copy only when the bytes are not valid UTF-8. f32 lays out its digits itself, while value leaves
// the work to to_json_text.
void string(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
    return;
  }
  std::string repaired;
  append_utf8_lossy(repaired, text);
  append_json_string(out, repaired);
}

void f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form, then laid out by magnitude.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // atoi needs a terminated string, which the view is not; "+13" reads as 13.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (negative) out += '-';
  // Decided on the decimal exponent of the shortest digits: 1e-6 <= |v| < 1e13 is written plainly.
  bool fixed = exponent >= -6 && exponent <= 12;
  // Tested after the sign is written, so negative zero comes out as -0.0.
  if (v == 0.0f) {
    out += "0.0";
  } else if (fixed) {
    int point = exponent + 1;  // digits before the decimal point
    // 0.0015 has digits 15 and exponent -3, so point is -2 and two zeros follow "0.".
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // 1500 has digits 15 and point 4, so two zeros are added, giving 1500.0.
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    // to_string adds no padding, so the 1.5e-07 of to_chars becomes 1.5e-7.
    out += std::to_string(std::abs(exponent));
  }
}

std::string f32_text(float v) {
  std::string out;
  f32(out, v);
  return out;
}

void u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void value(std::string& out, const JsonValue& v) { out += to_json_text(v); }

// Each object needs its own flag, set to true before its first member.
void key(std::string& out, std::string_view name, bool& first) {
  if (!first) out += ',';
  first = false;
  string(out, name);
  out += ':';
}

}  // namespace tryx::llm::json_write
