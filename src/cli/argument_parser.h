/*
 * Keeps declared options as data and typed input as text, and converts that text only when a query
 * names a type. The map from long option name to texts links the two halves: parse fills it and
 * the queries read it, so parse has to succeed first. The typed queries end in the convertValue
 * overload for their type, and getValue is getOptionalValue with absence turned into an error.
 * Results come back as ParseResult, holding either the value or an ArgumentParserError.
 */
#pragma once

// A small command-line option parser: long options (one or two leading dashes), flags, single
// values and value lists, typed queries, and a help text built from the declarations.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.h"

namespace tavrin {

// Names are kept without dashes: parse strips them before comparing and helpText puts them back.
// With isFlag and isArray both false, the option takes exactly one value.
struct ArgumentConfig {
    std::string name;
    std::optional<std::string> shortName;
    std::string help;
    bool isFlag = false;
    bool isArray = false;
    // Kept as text and converted like typed input, so a default that does not fit the queried type
    // gives invalidValue at the query, not at the declaration.
    std::optional<std::string> defaultValue;
};

class ArgumentParserError {
  public:
    enum class Kind { unknownOption, missingValue, invalidValue, validationFailed, helpRequested };

    static ArgumentParserError unknownOption(std::string argument) {
        return {Kind::unknownOption, std::move(argument), {}};
    }
    static ArgumentParserError missingValue(std::string option) {
        return {Kind::missingValue, std::move(option), {}};
    }
    static ArgumentParserError invalidValue(std::string option, std::string value) {
        return {Kind::invalidValue, std::move(option), std::move(value)};
    }
    static ArgumentParserError validationFailed(std::string message) {
        return {Kind::validationFailed, std::move(message), {}};
    }
    static ArgumentParserError helpRequested() { return {Kind::helpRequested, {}, {}}; }

    Kind kind() const { return kind_; }
    // The text printed after "Error: ".
    std::string description() const;

    friend bool operator==(const ArgumentParserError&, const ArgumentParserError&) = default;

  private:
    // Private, so that errors are built by the factories above, which place the texts where
    // description() looks for them.
    ArgumentParserError(Kind kind, std::string first, std::string second)
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

    Kind kind_;
    // The option or argument concerned, or the whole message for validationFailed; empty for
    // helpRequested.
    std::string first_;
    // The text that was refused; filled for invalidValue alone.
    std::string second_;
};

template <typename T>
using ParseResult = Expected<T, ArgumentParserError>;

class SimpleArgumentParser {
  public:
    SimpleArgumentParser(std::string programName, std::string abstract, std::string discussion);

    void addOption(std::string name, std::optional<std::string> shortName, std::string help,
                   std::optional<std::string> defaultValue = std::nullopt);
    void addArrayOption(std::string name, std::optional<std::string> shortName, std::string help);
    void addFlag(std::string name, std::optional<std::string> shortName, std::string help);

    ParseResult<void> parse(const std::vector<std::string>& arguments);

    bool getFlag(const std::string& name) const;

    // Typed queries; T is std::string, std::int32_t or double.
    template <typename T>
    ParseResult<T> getValue(const std::string& name) const;
    template <typename T>
    ParseResult<std::optional<T>> getOptionalValue(const std::string& name) const;
    template <typename T>
    ParseResult<std::vector<T>> getArrayValue(const std::string& name) const;

    std::string helpText() const;
    // Writes the help text to standard output.
    void printHelp() const;

    const std::map<std::string, std::vector<std::string>>& parsedValues() const { return parsedValues_; }
    const std::vector<ArgumentConfig>& configs() const { return configs_; }

  private:
    std::string programName_;
    std::string abstract_;
    std::string discussion_;
    std::vector<ArgumentConfig> configs_;
    // After parse an entry holds at least one text: "true" for a flag, one for a single value, one
    // or more for an array option. An option that was neither typed nor given a default has no
    // entry.
    std::map<std::string, std::vector<std::string>> parsedValues_;
};

// One text converted to a value, or invalidValue(optionName, text).
ParseResult<std::string> convertValue(const std::string& text, const std::string& optionName, std::string*);
// The unnamed pointer only selects the overload and is never read. The overloads must be declared
// ahead of the templates below, because argument-dependent lookup on standard types would not
// search this namespace for them.
ParseResult<std::int32_t> convertValue(const std::string& text, const std::string& optionName, std::int32_t*);
ParseResult<double> convertValue(const std::string& text, const std::string& optionName, double*);

template <typename T>
ParseResult<std::optional<T>> SimpleArgumentParser::getOptionalValue(const std::string& name) const {
    const auto found = parsedValues_.find(name);
    if (found == parsedValues_.end()) {
        // Absence counts as success with an empty optional; the error case is left for a text that
        // does not convert.
        return std::optional<T>();
    }
    // Uses the first text only, so an array option queried this way yields its first element.
    auto converted = convertValue(found->second.front(), name, static_cast<T*>(nullptr));
    if (!converted) {
        return unexpected(std::move(converted).error());
    }
    return std::optional<T>(std::move(converted).value());
}

template <typename T>
ParseResult<T> SimpleArgumentParser::getValue(const std::string& name) const {
    auto optional = getOptionalValue<T>(name);
    if (!optional) {
        return unexpected(std::move(optional).error());
    }
    // The outer check was for a failed conversion, this one is for an absent option. The error
    // carries the bare name, such as "port", whereas parse reports the argument as typed, such as
    // "--port".
    if (!optional.value()) {
        return unexpected(ArgumentParserError::missingValue(name));
    }
    return std::move(*optional.value());
}

template <typename T>
ParseResult<std::vector<T>> SimpleArgumentParser::getArrayValue(const std::string& name) const {
    std::vector<T> values;
    const auto found = parsedValues_.find(name);
    // An absent option gives an empty list and no error.
    if (found == parsedValues_.end()) {
        return values;
    }
    for (const auto& text : found->second) {
        auto converted = convertValue(text, name, static_cast<T*>(nullptr));
        // One text that does not convert fails the whole query, and the values converted before it
        // are discarded.
        if (!converted) {
            return unexpected(std::move(converted).error());
        }
        values.push_back(std::move(converted).value());
    }
    return values;
}

}  // namespace tavrin
