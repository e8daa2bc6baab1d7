/*
 * Builds locale-independent text for doubles, booleans and integer lists; the bracketed list form
 * wraps the plain joined one.
 */
#include "util/text_format.h"

#include <array>
#include <charconv>
#include <cmath>

namespace tavrin {

std::string formatDouble(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    // to_chars writes no terminating null, so the end pointer bounds the text.
    std::string text(buffer.data(), result.ptr);
    // Whole numbers get ".0"; exponent forms already read back as a double and are left alone.
    if (text.find_first_of(".e") == std::string::npos) {
        // 48000 comes out as "48000" and becomes "48000.0"; "1e+20" has an 'e' and stays.
        text += ".0";
    }
    return text;
}

std::string formatBool(bool value) {
    return value ? "true" : "false";
}

std::string joinNumbers(std::span<const std::int32_t> values, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Separators go only between numbers, so an empty list gives empty text.
        if (i > 0) {
            text += separator;
        }
        text += std::to_string(values[i]);
    }
    return text;
}

std::string formatList(std::span<const std::int32_t> values) {
    return "[" + joinNumbers(values) + "]";
}

}  // namespace tavrin
