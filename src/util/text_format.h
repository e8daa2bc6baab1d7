#pragma once

// Text forms of numbers for log context values and error descriptions.

#include <cstdint>
#include <span>
#include <string>

namespace tavrin {

// The shortest decimal text that reads back as the same double, always with a fractional part
// ("0.2", "2.0", "48000.0"), and "nan", "inf" or "-inf" for those values.
std::string formatDouble(double value);

// "true" or "false".
std::string formatBool(bool value);

// "[" + the numbers in decimal joined by ", " + "]"; "[]" when empty.
std::string formatList(std::span<const std::int32_t> values);

// The numbers in decimal joined by ", ", without brackets.
std::string joinNumbers(std::span<const std::int32_t> values, const std::string& separator = ", ");

}  // namespace tavrin
