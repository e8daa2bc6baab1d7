/*
 * Compares UTF-8 names without regard to case. Both texts are decoded to code points, lowered by
 * the locale's ctype facet and handed to its collate facet, whose sign becomes the ordering. The
 * locale is picked once from the environment, with fallbacks, and the comparator built from it
 * serves later calls.
 */
#include "util/localized_compare.h"

#include <cstdlib>
#include <optional>

namespace tavrin {

namespace {

std::string userCollationLocaleName() {
    // The first variable that is set and not empty wins, so an empty LC_ALL falls through to
    // LC_COLLATE.
    for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "C";
}

bool isPlainC(const std::string& name) {
    return name == "C" || name == "POSIX";
}

}  // namespace

std::optional<std::locale> LocalizedComparator::namedLocale(const std::string& name) {
    try {
        // Only collation and character classes come from the named locale; number formats and the
        // rest stay classic. The constructor throws runtime_error for an unknown name.
        return std::locale(std::locale::classic(), name.c_str(), std::locale::collate | std::locale::ctype);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

LocalizedComparator::LocalizedComparator(const std::locale& locale) : locale_(locale) {}

const LocalizedComparator& LocalizedComparator::user() {
    // Initialised once, even with several threads calling; later changes to the environment have
    // no effect.
    static const LocalizedComparator comparator = [] {
        const std::string name = userCollationLocaleName();
        std::optional<std::locale> locale;
        if (!isPlainC(name)) {
            locale = namedLocale(name);
        }
        if (!locale) {
            // The C locale folds ASCII letters only; its UTF-8 form knows every letter's case.
            locale = namedLocale("C.UTF-8");
        }
        return LocalizedComparator(locale.value_or(std::locale::classic()));
    }();
    return comparator;
}

std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        // The smallest code point that needs this length. E0 80 80 decodes to 0, below 0x800, and
        // is refused as overlong.
        char32_t minimum = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07, minimum = 0x10000;
        }
        // The length test comes first, so a sequence cut off by the end of the text is never read
        // past it.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // E2 82 AC gives 0x2, then 0x82, then 0x20AC, which passes; surrogates do not.
        if (valid && code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
            out.push_back(code);
            i += length;
        } else {
            out.push_back(U'\uFFFD');
            // Skips one byte only, so a character after a broken lead survives: C3 41 becomes
            // U+FFFD and 'A'.
            ++i;
        }
    }
    return out;
}

std::wstring LocalizedComparator::folded(std::string_view text) const {
    static_assert(sizeof(wchar_t) == sizeof(char32_t), "wide characters hold code points");
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(locale_);
    const std::u32string codes = decodeUtf8(text);
    std::wstring wide(codes.begin(), codes.end());
    ctype.tolower(wide.data(), wide.data() + wide.size());
    return wide;
}

std::weak_ordering LocalizedComparator::compare(std::string_view a, std::string_view b) const {
    const std::wstring left = folded(a);
    const std::wstring right = folded(b);
    const auto& collate = std::use_facet<std::collate<wchar_t>>(locale_);
    const int order =
        collate.compare(left.data(), left.data() + left.size(), right.data(), right.data() + right.size());
    if (order < 0) {
        return std::weak_ordering::less;
    }
    if (order > 0) {
        return std::weak_ordering::greater;
    }
    return std::weak_ordering::equivalent;
}

std::weak_ordering localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
    return LocalizedComparator::user().compare(a, b);
}

}  // namespace tavrin
