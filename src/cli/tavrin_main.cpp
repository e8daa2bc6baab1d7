/*
 * Turns the argument list into at most one call on Commands and an exit status. The parser built
 * by makeParser is the shared state: main fills it by parsing, tests the command flags in a fixed
 * order, and falls through to a capture when none is set. For a capture, readCaptureSettings reads
 * the options into a Tavrin value and checks the rules between them. Failures travel back as
 * values up to main, which has reportParserError or writeErrorLine print them. Options are looked
 * up by their text names, so a name has to be the same where it is declared and where it is read.
 */
#include "cli/tavrin_main.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "output/host_texts.h"

namespace tavrin {

namespace {

// Writes the plain "Error: " line. Its text may carry words from the command line; a line feed or
// another control character among them would split the line or forge another in the stream that
// hosts read one line at a time, so those go out escaped (\n, \r, \xNN). Tabs stay as they are.
void writeErrorLine(std::ostream& err, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    err << texts::kErrorLinePrefix;
    for (const char c : text) {
        // Where char is signed, a byte of a UTF-8 sequence such as 0xc3 is negative; compared
        // directly it would count as below 0x20 and be escaped, and its shifted value would be a
        // bad index into kHex. As an unsigned char it is 195 and passes through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            err << "\\n";
        } else if (c == '\r') {
            err << "\\r";
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            // One hex digit per half of the byte: 0x1b gives '1' from the high four bits and 'b'
            // from the low four, so it goes out as \x1b.
            err << "\\x" << kHex[byte >> 4] << kHex[byte & 0xf];
        } else {
            err << c;
        }
    }
    // This is the only raw line feed the function writes itself, so one call gives one line. The
    // flush makes it visible to a reading host at once.
    err << "\n" << std::flush;
}

// "Target sample rate (8000, 16000, ...)", with every rate the converter takes.
std::string sampleRateHelp() {
    std::string help = "Target sample rate (";
    for (const std::uint32_t rate : texts::kSampleRates) {
        // The last rate is recognised by its value, not its position, so it must not occur earlier
        // in the list, or the parenthesis would close too soon. Rates 8000 and 16000 give "(8000,
        // 16000)".
        help += std::to_string(rate) + (rate == texts::kSampleRates.back() ? ")" : ", ");
    }
    return help;
}

// makeParser hands this to the parser as fixed text. Nothing ties the options and examples in it
// to the declared ones, so a renamed option has to be changed here too.
const char* const kDiscussion =
    "Tavrin captures system audio through PipeWire or PulseAudio and streams it as structured output.\n"
    "\n"
    "Process filtering:\n"
    "\u2022 include-processes: Only tap specified process IDs (empty = all processes)\n"
    "\u2022 exclude-processes: Tap all processes except specified ones\n"
    "\u2022 include-apps: Only tap the given applications (bundleId values of --list-processes), all their\n"
    "  processes, present and future\n"
    "\u2022 exclude-apps: Tap all processes except those of the given applications\n"
    "\u2022 exclude-host: Tap all processes except the program that started tavrin, every process it\n"
    "  starts (now or later) and, when it runs in a Flatpak or a Snap, every process of that app\n"
    "\u2022 mute: How to handle processes being tapped\n"
    "\n"
    "Examples:\n"
    "  tavrin                              # Auto format, tap all processes\n"
    "  tavrin --sample-rate 16000          # Convert to 16kHz mono for ASR\n"
    "  tavrin --sample-rate 8000           # Convert to 8kHz for telephony\n"
    "  tavrin --include-processes 1234     # Only tap process 1234\n"
    "  tavrin --include-processes 1234 5678 9012  # Tap only these processes\n"
    "  tavrin --exclude-processes 1234 5678       # Tap everything except these\n"
    "  tavrin --include-apps org.mozilla.firefox  # Every process of one application\n"
    "  tavrin --exclude-host               # Everything but the host app's own sounds\n"
    "  tavrin --mute                       # Mute processes being tapped";

// The selection options, in declaration order: at most one of them may be given.
constexpr const char* kSelectionOptions[] = {"include-processes", "exclude-processes", "include-apps",
                                             "exclude-apps"};

// Application IDs as given: any text but the empty one.
ParseResult<std::vector<std::string>> readApplications(const SimpleArgumentParser& parser,
                                                       const std::string& name) {
    auto ids = parser.getArrayValue<std::string>(name);
    if (!ids) {
        return unexpected(ids.error());
    }
    // A single empty ID rejects the whole list, and the error names the option it was given to.
    for (const std::string& id : ids.value()) {
        if (id.empty()) {
            return unexpected(ArgumentParserError::invalidValue(name, id));
        }
    }
    return ids;
}

// The capture settings, read in order and stopping at the first failure.
ParseResult<Tavrin> readCaptureSettings(const SimpleArgumentParser& parser) {
    Tavrin settings;
    auto include = parser.getArrayValue<std::int32_t>("include-processes");
    if (!include) {
        return unexpected(include.error());
    }
    auto exclude = parser.getArrayValue<std::int32_t>("exclude-processes");
    if (!exclude) {
        return unexpected(exclude.error());
    }
    auto includeApps = readApplications(parser, "include-apps");
    if (!includeApps) {
        return unexpected(includeApps.error());
    }
    auto excludeApps = readApplications(parser, "exclude-apps");
    if (!excludeApps) {
        return unexpected(excludeApps.error());
    }
    // All four lists are known to have been read by now, so value() holds on each of them.
    settings.includeProcesses = std::move(include).value();
    settings.excludeProcesses = std::move(exclude).value();
    settings.includeApps = std::move(includeApps).value();
    settings.excludeApps = std::move(excludeApps).value();
    settings.mute = parser.getFlag("mute");
    settings.stereo = parser.getFlag("stereo");
    settings.microphone = parser.getFlag("microphone");
    auto microphoneDevice = parser.getOptionalValue<std::string>("microphone-device");
    if (!microphoneDevice) {
        return unexpected(microphoneDevice.error());
    }
    // The outer value() says that the read worked, the inner optional whether the option was
    // given. Empty text is refused here, so a device that is set always has a name, and no device
    // at all remains the way to say that none was named.
    if (microphoneDevice.value() && microphoneDevice.value()->empty()) {
        return unexpected(ArgumentParserError::invalidValue("microphone-device", ""));
    }
    // Naming the input asks for it.
    settings.microphone = settings.microphone || microphoneDevice.value().has_value();
    settings.microphoneDevice = microphoneDevice.value();
    settings.echoCancel = parser.getFlag("echo-cancel");
    // This has to follow the step where a named device switches the microphone on:
    // --microphone-device with --echo-cancel is valid without --microphone.
    if (settings.echoCancel && !settings.microphone) {
        return unexpected(ArgumentParserError::validationFailed(
            "Cannot specify --echo-cancel without --microphone or --microphone-device"));
    }
    auto sampleRate = parser.getOptionalValue<double>("sample-rate");
    if (!sampleRate) {
        return unexpected(sampleRate.error());
    }
    // Stays empty when the option is absent. The chunk duration and the server wait are read with
    // getValue instead, because makeParser declares a default for each.
    settings.sampleRate = sampleRate.value();
    auto chunkDuration = parser.getValue<double>("chunk-duration");
    if (!chunkDuration) {
        return unexpected(chunkDuration.error());
    }
    settings.chunkDuration = chunkDuration.value();
    auto serverWait = parser.getValue<double>("server-wait");
    if (!serverWait) {
        return unexpected(serverWait.error());
    }
    // A day at most: beyond it a host that waits is better told.
    if (!(serverWait.value() >= 0.0 && serverWait.value() <= 86400.0)) {
        return unexpected(ArgumentParserError::invalidValue(
            "server-wait", parser.getValue<std::string>("server-wait").value()));
    }
    settings.serverWait = serverWait.value();
    std::vector<std::string> given;
    // An option counts as given when its list has entries. The names are collected in table order,
    // not command line order: --exclude-apps x --include-processes 1 is reported as "both
    // --include-processes and --exclude-apps". With three given, the message names the first two.
    for (const char* option : kSelectionOptions) {
        if (!parser.getArrayValue<std::string>(option).value().empty()) {
            given.emplace_back(option);
        }
    }
    if (given.size() > 1) {
        return unexpected(ArgumentParserError::validationFailed("Cannot specify both --" + given[0] +
                                                                " and --" + given[1]));
    }
    // Leaving the host out is a selection of everything else.
    settings.excludeHost = parser.getFlag("exclude-host");
    // At most one name is left in the list here, so looking at the first is enough. The two
    // exclude options combine with --exclude-host; the two include options do not.
    if (settings.excludeHost && !given.empty() && given[0].starts_with("include-")) {
        return unexpected(ArgumentParserError::validationFailed("Cannot specify both --" + given[0] +
                                                                " and --exclude-host"));
    }
    return settings;
}

// The kind of error decides the stream and the status. Requested help is a success: help on `out`,
// status 0. A broken rule between options gets its message alone, and every other kind gets the
// message on `err` followed by the help on `out`; both give status 1.
int reportParserError(const ArgumentParserError& error, const SimpleArgumentParser& parser, std::ostream& out,
                      std::ostream& err) {
    switch (error.kind()) {
        case ArgumentParserError::Kind::helpRequested:
            out << parser.helpText() << std::flush;
            return 0;
        case ArgumentParserError::Kind::validationFailed:
            writeErrorLine(err, error.description());
            return 1;
        default:
            writeErrorLine(err, error.description());
            out << parser.helpText() << std::flush;
            return 1;
    }
}

}  // namespace

SimpleArgumentParser makeParser() {
    SimpleArgumentParser parser("tavrin", "Capture system audio and stream to stdout", kDiscussion);
    parser.addArrayOption("include-processes", std::nullopt,
                          "Process IDs to include (space-separated, empty = all processes)");
    parser.addArrayOption("exclude-processes", std::nullopt, "Process IDs to exclude (space-separated)");
    parser.addArrayOption(
        "include-apps", std::nullopt,
        "Application IDs to include: bundleId values of --list-processes (space-separated); "
        "every process of these applications, present and future");
    parser.addArrayOption(
        "exclude-apps", std::nullopt,
        "Application IDs to exclude (space-separated); every process of these applications, "
        "present and future");
    parser.addFlag("exclude-host", std::nullopt,
                   "Tap all processes except the program that started tavrin, every process it starts "
                   "(now or later) and every process of its Flatpak or Snap");
    parser.addFlag("mute", std::nullopt, "Mute processes being tapped");
    parser.addFlag("stereo", std::nullopt, "Records in stereo");
    parser.addFlag("microphone", std::nullopt,
                   "Adds the microphone (the default input) as one more channel after the system audio, on "
                   "the same clock");
    parser.addOption(
        "microphone-device", std::nullopt,
        "The input to take as the microphone (implies --microphone): an id value of --list-microphones");
    parser.addFlag("echo-cancel", std::nullopt,
                   "Removes what the speakers play from the microphone's channel (for speakers, not "
                   "headphones; costs some processor time)");
    parser.addOption("sample-rate", std::nullopt, sampleRateHelp());
    // Defaults are given as text and come back through the same typed getValue call as a value
    // from the command line: "0.2" is read as a double.
    parser.addOption("chunk-duration", std::nullopt, "Audio chunk duration in seconds", "0.2");
    parser.addOption("server-wait", std::nullopt,
                     "Seconds a capture waits for its audio server to come back when it is lost (0 = end "
                     "with it)",
                     "10");
    parser.addFlag("list-processes", std::nullopt, "Print the audio process list as JSON to stdout and exit");
    parser.addFlag("list-microphones", std::nullopt,
                   "Print the inputs --microphone-device can take as JSON to stdout and exit");
    parser.addFlag("watch-processes", std::nullopt,
                   "Stream the audio process list to stdout whenever it changes");
    parser.addOption("watch-interval", std::nullopt, "Poll interval for --watch-processes, in milliseconds",
                     "1000");
    parser.addFlag(
        "request-screen-access", std::nullopt,
        "Request screen recording access (the desktop portal asks on Wayland; X11 has no prompt) and exit");
    parser.addFlag("check-screen-access", std::nullopt,
                   "Check screen recording access without prompting and exit");
    parser.addOption("window-owner", std::nullopt,
                     "Print the owner PID of the given X11 (or XWayland) window ID as JSON and exit");
    return parser;
}

int main(const std::vector<std::string>& arguments, Commands& commands, std::ostream& out,
         std::ostream& err) {
    SimpleArgumentParser parser = makeParser();
    // Must come before any option is read. A help request also reaches reportParserError as an
    // error, although it ends with status 0.
    if (auto parsed = parser.parse(arguments); !parsed) {
        return reportParserError(parsed.error(), parser, out, err);
    }
    // The first command flag set in this order wins, wherever it stands on the command line, and
    // the rest are not looked at. Capture settings are not read either: --list-processes with
    // --echo-cancel lists the processes and raises no microphone error.
    if (parser.getFlag("list-processes")) {
        return commands.listProcesses();
    }
    if (parser.getFlag("list-microphones")) {
        return commands.listMicrophones();
    }
    if (parser.getFlag("watch-processes")) {
        // Read only in this branch, so the interval plays no part in the other commands.
        auto interval = parser.getValue<std::int32_t>("watch-interval");
        if (!interval) {
            return reportParserError(interval.error(), parser, out, err);
        }
        return commands.watchProcesses(static_cast<std::int64_t>(interval.value()));
    }
    if (parser.getFlag("request-screen-access")) {
        return commands.requestScreenAccess();
    }
    if (parser.getFlag("check-screen-access")) {
        return commands.checkScreenAccess();
    }
    // The window ID is passed on as text; no conversion to a number happens here.
    if (auto window = parser.getOptionalValue<std::string>("window-owner"); window && window.value()) {
        return commands.windowOwner(*window.value());
    }
    auto settings = readCaptureSettings(parser);
    if (!settings) {
        return reportParserError(settings.error(), parser, out, err);
    }
    // By now the command line has been accepted, so a failed capture prints its error line without
    // the help text. The description goes through writeErrorLine and is escaped like the parser's
    // messages.
    if (auto captured = commands.capture(settings.value()); !captured) {
        writeErrorLine(err, describe(captured.error()));
        return 1;
    }
    return 0;
}

}  // namespace tavrin
