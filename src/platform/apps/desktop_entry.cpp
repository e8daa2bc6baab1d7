/*
 * Keeps the keys of a desktop entry as raw text and interprets them only when asked. parse fills
 * values_ with trimmed but still escaped strings, and value() resolves the escapes at each read,
 * so the other accessors build on it. Exec goes through two layers in a fixed order: value escapes
 * first, then the quoting rules in splitExec, after which execProgram picks the program from the
 * words.
 */
#include "platform/apps/desktop_entry.h"

namespace tavrin::apps {

namespace {

// A carriage return counts as blank, so files with CRLF line ends read the same. The result is a
// view into the argument and lives no longer than it.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string unescapeValue(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept; the test also keeps the
        // ++i below inside the text.
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out.push_back(raw[i]);
            continue;
        }
        // Four backslashes in the file become two here, and splitExec turns those two into one
        // inside quotes. A backslash before a quote mark passes through unchanged, so splitExec
        // still sees it.
        switch (raw[++i]) {
            case 's':
                out.push_back(' ');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case '\\':
                out.push_back('\\');
                break;
            default:  // not a value escape: kept for the Exec quoting rules
                out.push_back('\\');
                out.push_back(raw[i]);
        }
    }
    return out;
}

// The "=" needs a name before it and no slash in that name: "PATH=/usr/bin" is an assignment,
// "/opt/a=b/run" is a program and "=x" is neither skipped nor split.
bool isEnvironmentAssignment(const std::string& word) {
    const auto equals = word.find('=');
    return equals != std::string::npos && equals > 0 && word.find('/') > equals;
}

}  // namespace

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text) {
    DesktopEntry entry;
    bool inGroup = false;
    bool seenGroup = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // Any other header ends the group, so an Exec in an action group cannot be taken for
            // the application's own.
            inGroup = line == "[Desktop Entry]";
            seenGroup = seenGroup || inGroup;
            continue;
        }
        // Only the first "=" separates, so "Exec=env A=1 app" has the key "Exec" and the value
        // "env A=1 app".
        const auto equals = line.find('=');
        if (!inGroup || equals == std::string_view::npos) {
            continue;
        }
        const std::string key(trim(line.substr(0, equals)));
        // The first occurrence of a key counts.
        entry.values_.emplace(key, std::string(trim(line.substr(equals + 1))));
    }
    if (!seenGroup) {
        return std::nullopt;
    }
    return entry;
}

std::optional<std::string> DesktopEntry::value(const std::string& key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return unescapeValue(found->second);
}

bool DesktopEntry::isVisibleApplication() const {
    // A missing Type compares unequal and fails, while a missing flag counts as false; only the
    // exact text "true" sets a flag.
    return value("Type") == "Application" && !flag("NoDisplay") && !flag("Hidden");
}

std::optional<std::string> DesktopEntry::localizedName(std::string_view locale) const {
    // ll_CC.ENCODING@MODIFIER: the encoding plays no part in the match.
    std::string_view modifier;
    // The modifier comes off before the encoding: cutting at the dot first would lose "@euro" from
    // "de_CH.UTF-8@euro". Country and modifier keep their "_" and "@", so plain joining rebuilds
    // the keys.
    if (const auto at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at);
        locale = locale.substr(0, at);
    }
    if (const auto dot = locale.find('.'); dot != std::string_view::npos) {
        locale = locale.substr(0, dot);
    }
    std::string_view language = locale;
    std::string_view country;
    if (const auto underscore = locale.find('_'); underscore != std::string_view::npos) {
        language = locale.substr(0, underscore);
        country = locale.substr(underscore);
    }
    std::vector<std::string> keys;
    if (!language.empty() && language != "C" && language != "POSIX") {
        const std::string lang(language);
        if (!country.empty() && !modifier.empty()) {
            keys.push_back(lang + std::string(country) + std::string(modifier));
        }
        if (!country.empty()) {
            keys.push_back(lang + std::string(country));
        }
        if (!modifier.empty()) {
            keys.push_back(lang + std::string(modifier));
        }
        keys.push_back(lang);
    }
    for (const auto& key : keys) {
        if (auto name = value("Name[" + key + "]")) {
            return name;
        }
    }
    return value("Name");
}

std::vector<std::string> splitExec(std::string_view exec) {
    std::vector<std::string> words;
    std::string word;
    // Tracked apart from the word's length, so that a pair of quotes with nothing between them
    // still yields an empty word.
    bool inWord = false;
    bool quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size()) {
                word.push_back(exec[++i]);
            } else {
                word.push_back(c);
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) {
                words.push_back(std::move(word));
                word.clear();
                inWord = false;
            }
        } else if (c == '"') {
            quoted = true;
            inWord = true;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    return words;
}

std::optional<std::string> DesktopEntry::execProgram() const {
    const auto exec = value("Exec");
    if (!exec) {
        return std::nullopt;
    }
    const auto words = splitExec(*exec);
    std::size_t i = 0;
    if (i < words.size() && (words[i] == "env" || words[i] == "/usr/bin/env")) {
        ++i;
        // For "env -u LANG A=1 /usr/bin/app" the index goes 1, 3, 4 and stops at the program. A
        // trailing "-u" moves it past the end, which the size test below catches.
        while (i < words.size() && (isEnvironmentAssignment(words[i]) || words[i].starts_with('-'))) {
            const bool takesValue =
                words[i] == "-u" || words[i] == "-C" || words[i] == "--unset" || words[i] == "--chdir";
            i += takesValue ? 2 : 1;
        }
    }
    if (i >= words.size() || words[i].empty()) {
        return std::nullopt;
    }
    return words[i];
}

}  // namespace tavrin::apps
