#pragma once

// A case-insensitive comparison of display names in the user's locale: names are folded to lower
// case and then ordered the way the locale orders words. Bytes that are not valid UTF-8 count as
// U+FFFD, so any text from another program can be compared.

#include <compare>
#include <locale>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class LocalizedComparator {
  public:
    // Orders by the given locale's collation and case rules.
    explicit LocalizedComparator(const std::locale& locale);

    // The comparator for the user's locale (LC_ALL, LC_COLLATE, LANG), made on first use. A locale
    // that is unset, unknown or plain C still folds the case of every letter, in code point order.
    static const LocalizedComparator& user();

    // A locale from a name, or none when the system does not have it.
    static std::optional<std::locale> namedLocale(const std::string& name);

    std::weak_ordering compare(std::string_view a, std::string_view b) const;

  private:
    std::wstring folded(std::string_view text) const;

    std::locale locale_;
};

// LocalizedComparator::user().compare(a, b).
std::weak_ordering localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

// Decodes UTF-8 into code points; each byte of an invalid sequence becomes U+FFFD.
std::u32string decodeUtf8(std::string_view text);

}  // namespace tavrin
