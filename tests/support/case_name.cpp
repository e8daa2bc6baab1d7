/*
 * Builds test case names by cutting text into runs of letters and digits and spelled-out
 * characters, joined by underscores. A command line is named argument by argument: optionName()
 * gets the first try, and where it returns nothing the argument goes through the text overload.
 * Both overloads put a fixed word in place of an empty result, so a name is not left blank.
 */
#include "support/case_name.h"

#include <cctype>
#include <cstdio>

namespace tavrin::testing {

namespace {

bool isAlphanumeric(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

std::string spelled(char c) {
    switch (c) {
        case '+':
            return "plus";
        case '-':
            return "minus";
        case '.':
            return "dot";
        case ',':
            return "comma";
        case ' ':
            return "space";
        case '\t':
            return "tab";
        case '_':
            return "underscore";
        default: {
            char code[8];
            // The cast keeps a negative char from being sign-extended: '/' gives "x2F" and the
            // byte 0xC3 gives "xC3".
            std::snprintf(code, sizeof(code), "x%02X", static_cast<unsigned char>(c));
            return code;
        }
    }
}

// Appends a word, after an underscore when the name already holds one.
void append(std::string& name, const std::string& word) {
    if (!name.empty()) {
        name += '_';
    }
    name += word;
}

// A long or short option's name with its hyphens as underscores, or empty for anything else.
std::string optionName(const std::string& argument) {
    std::size_t dashes = 0;
    while (dashes < argument.size() && argument[dashes] == '-') {
        ++dashes;
    }
    // The length test comes before the letter is read, so "--" is no option. Nor is "-5", which
    // caseName() then spells "minus_5".
    if (dashes == 0 || dashes > 2 || dashes == argument.size() ||
        !std::isalpha(static_cast<unsigned char>(argument[dashes]))) {
        return {};
    }
    std::string name = dashes == 1 ? "short_" : "";
    for (std::size_t i = dashes; i < argument.size(); ++i) {
        const char c = argument[i];
        if (isAlphanumeric(c)) {
            name += c;
        } else if (c == '-') {
            name += '_';
        } else {
            // "--rate=48000" ends here and is spelled out whole, as "minus_minus_rate_x3D_48000".
            return {};
        }
    }
    return name;
}

}  // namespace

std::string caseName(std::string_view text) {
    std::string name;
    std::string word;
    for (const char c : text) {
        if (isAlphanumeric(c)) {
            word += c;
            continue;
        }
        if (!word.empty()) {
            append(name, word);
            word.clear();
        }
        append(name, spelled(c));
    }
    // A run that reaches the end of the text has no later character to flush it: the "b" of "a+b"
    // is added here.
    if (!word.empty()) {
        append(name, word);
    }
    return name.empty() ? "empty" : name;
}

std::string caseName(const std::vector<std::string>& arguments) {
    std::string name;
    for (const std::string& argument : arguments) {
        const std::string option = optionName(argument);
        append(name, option.empty() ? caseName(argument) : option);
    }
    return name.empty() ? "none" : name;
}

}  // namespace tavrin::testing
