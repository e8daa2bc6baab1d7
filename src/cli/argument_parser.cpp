/*
 * Turns command-line arguments into texts keyed by long option name, and those texts into numbers
 * or strings on request. Options are declared first through the add methods; parse then matches
 * the arguments against the declarations and fills in defaults, and the queries read the resulting
 * map. Syntax errors come out of parse, while a text of the wrong type is noticed only when a
 * query runs convertValue on it. Both travel as ArgumentParserError values, and so does a request
 * for help.
 */
#include "cli/argument_parser.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace tavrin {

std::string ArgumentParserError::description() const {
    switch (kind_) {
        case Kind::unknownOption:
            return "Unknown option: " + first_;
        case Kind::missingValue:
            return "Missing value for option: " + first_;
        case Kind::invalidValue:
            // The option is stored first and the refused text second, so they are read in reverse:
            // option "port" with text "abc" gives "Invalid value 'abc' for option: port".
            return "Invalid value '" + second_ + "' for option: " + first_;
        case Kind::validationFailed:
            return first_;
        // A request for help has no text of its own, so callers have to look at kind() before they
        // print this.
        case Kind::helpRequested:
            return "";
    }
    return "";
}

SimpleArgumentParser::SimpleArgumentParser(std::string programName, std::string abstract,
                                           std::string discussion)
    : programName_(std::move(programName)),
      abstract_(std::move(abstract)),
      discussion_(std::move(discussion)) {}

void SimpleArgumentParser::addOption(std::string name, std::optional<std::string> shortName, std::string help,
                                     std::optional<std::string> defaultValue) {
    // The two booleans are isFlag and isArray, in the field order of ArgumentConfig; none of the
    // three add methods sets both.
    configs_.push_back(
        {std::move(name), std::move(shortName), std::move(help), false, false, std::move(defaultValue)});
}

void SimpleArgumentParser::addArrayOption(std::string name, std::optional<std::string> shortName,
                                          std::string help) {
    configs_.push_back({std::move(name), std::move(shortName), std::move(help), false, true, std::nullopt});
}

void SimpleArgumentParser::addFlag(std::string name, std::optional<std::string> shortName, std::string help) {
    configs_.push_back({std::move(name), std::move(shortName), std::move(help), true, false, std::nullopt});
}

namespace {

bool startsWithDash(const std::string& text) {
    return !text.empty() && text.front() == '-';
}

}  // namespace

// Arguments are taken from left to right and the first problem ends the parse: "--bad --help"
// reports an undeclared "bad", not the request for help.
ParseResult<void> SimpleArgumentParser::parse(const std::vector<std::string>& arguments) {
    std::size_t index = 0;
    while (index < arguments.size()) {
        const std::string& argument = arguments[index];
        // Tested before the declarations, so a declared "help" cannot be reached by this spelling.
        // An option with a single value still takes a following "--help" as its value.
        if (argument == "--help" || argument == "-h") {
            return unexpected(ArgumentParserError::helpRequested());
        }
        // An empty argument ends up here too, as do stray words that no option consumed.
        if (!startsWithDash(argument)) {
            return unexpected(ArgumentParserError::unknownOption(argument));
        }
        // One leading dash works like two.
        const std::string typed = argument.substr(argument.rfind("--", 0) == 0 ? 2 : 1);
        const ArgumentConfig* config = nullptr;
        // Long and short names are compared alike, so "-port" and "--p" both find an option "port"
        // with short name "p". The first matching declaration wins.
        for (const auto& candidate : configs_) {
            if (candidate.name == typed || (candidate.shortName && *candidate.shortName == typed)) {
                config = &candidate;
                break;
            }
        }
        if (config == nullptr) {
            return unexpected(ArgumentParserError::unknownOption(argument));
        }
        if (config->isFlag) {
            // Stored under the long name whichever spelling was typed. Assignment replaces an
            // earlier entry, so a repeated option keeps its last value or list.
            parsedValues_[config->name] = {"true"};
            ++index;
            continue;
        }
        if (index + 1 == arguments.size()) {
            return unexpected(ArgumentParserError::missingValue(argument));
        }
        if (config->isArray) {
            std::vector<std::string> taken;
            std::size_t next = index + 1;
            // The list runs up to the next argument with a dash: "--pids 4 5 -v" stores "4" and
            // "5" and continues at "-v". A negative number ends the list as well.
            while (next < arguments.size() && !startsWithDash(arguments[next])) {
                taken.push_back(arguments[next]);
                ++next;
            }
            if (taken.empty()) {
                return unexpected(ArgumentParserError::missingValue(argument));
            }
            parsedValues_[config->name] = std::move(taken);
            index = next;
            continue;
        }
        // A single value is the next argument, whatever it begins with.
        parsedValues_[config->name] = {arguments[index + 1]};
        index += 2;
    }
    // Runs after the loop so that typed values take precedence; from here on a query cannot tell a
    // default from a typed value.
    for (const auto& config : configs_) {
        if (config.defaultValue && !parsedValues_.contains(config.name)) {
            parsedValues_[config.name] = {*config.defaultValue};
        }
    }
    return {};
}

bool SimpleArgumentParser::getFlag(const std::string& name) const {
    const auto found = parsedValues_.find(name);
    // front() has an element to read because parse stores no empty list.
    return found != parsedValues_.end() && found->second.front() == "true";
}

ParseResult<std::string> convertValue(const std::string& text, const std::string&, std::string*) {
    return text;
}

// Takes an optional sign and then decimal digits only; spaces, an empty text and a lone sign are
// refused.
ParseResult<std::int32_t> convertValue(const std::string& text, const std::string& optionName,
                                       std::int32_t*) {
    const auto invalid = [&] { return unexpected(ArgumentParserError::invalidValue(optionName, text)); };
    std::size_t position = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        position = 1;
    }
    if (position == text.size()) {
        return invalid();
    }
    std::int64_t magnitude = 0;
    for (; position < text.size(); ++position) {
        const char c = text[position];
        if (c < '0' || c > '9') {
            return invalid();
        }
        magnitude = magnitude * 10 + (c - '0');
        // The bound is the magnitude of the smallest 32-bit value, so "-2147483648" gets through.
        // "2147483648" gets through here too and is refused by the range check below. Testing
        // after each digit keeps a long text from overflowing the 64-bit magnitude.
        if (magnitude > 2147483648LL) {
            return invalid();
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return invalid();
    }
    return static_cast<std::int32_t>(value);
}

namespace {

// strtod in the "C" locale, whatever locale the process runs in.
class CLocale {
  public:
    CLocale() : locale_(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0))) {}
    ~CLocale() {
        // newlocale returns a null handle when it fails, and that must not reach freelocale.
        if (locale_ != static_cast<locale_t>(0)) {
            freelocale(locale_);
        }
    }
    // The object owns its handle; a copy would free the same locale twice.
    CLocale(const CLocale&) = delete;
    CLocale& operator=(const CLocale&) = delete;
    locale_t get() const { return locale_; }

  private:
    locale_t locale_;
};

}  // namespace

ParseResult<double> convertValue(const std::string& text, const std::string& optionName, double*) {
    const auto invalid = [&] { return unexpected(ArgumentParserError::invalidValue(optionName, text)); };
    if (text.empty()) {
        return invalid();
    }
    // strtod skips leading white space, so without this " 1.5" would be accepted.
    switch (text.front()) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
            return invalid();
        default:
            break;
    }
    static const CLocale cLocale;
    char* end = nullptr;
    // Parsing stops at the first character that does not fit: "1.5x" leaves end at the "x", and a
    // text with no number leaves it at the start. Both fail the comparison below.
    const double value = strtod_l(text.c_str(), &end, cLocale.get());
    // An embedded NUL would end the C string early: the whole text must be consumed.
    if (end != text.c_str() + text.size()) {
        return invalid();
    }
    return value;
}

std::string SimpleArgumentParser::helpText() const {
    std::string text = abstract_ + "\n";
    if (!discussion_.empty()) {
        text += "\n" + discussion_ + "\n";
    }
    text += "\nUSAGE:\n    " + programName_ + " [OPTIONS]\n";
    const auto optionLine = [](const ArgumentConfig& config, bool withDefault) {
        std::string line = "    ";
        if (config.shortName) {
            line += "-" + *config.shortName + ", ";
        }
        line += "--" + config.name + "    " + config.help;
        if (withDefault && config.defaultValue) {
            line += " (default: " + *config.defaultValue + ")";
        }
        return line + "\n";
    };
    // Collected apart, so options and flags each keep their declaration order however they were
    // mixed, and an empty group gets no heading.
    std::string options;
    std::string flags;
    for (const auto& config : configs_) {
        if (config.isFlag) {
            flags += optionLine(config, false);
        } else {
            options += optionLine(config, true);
        }
    }
    if (!options.empty()) {
        text += "\nOPTIONS:\n" + options;
    }
    if (!flags.empty()) {
        text += "\nFLAGS:\n" + flags;
    }
    // Written by hand because parse handles help itself, without an entry in configs_.
    text += "\n    -h, --help    Show this help message\n";
    return text;
}

void SimpleArgumentParser::printHelp() const {
    std::cout << helpText() << std::flush;
}

}  // namespace tavrin
