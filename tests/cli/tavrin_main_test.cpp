/*
 * Checks how a command line becomes one command, an exit status and text on the two output
 * streams. The first tests call the entry point in-process through runMain and hand it a
 * FakeCommands, which notes the call and its settings instead of touching any audio. The help they
 * expect comes from makeParser itself, so the Binary tests start the built program and compare its
 * output with a literal copy. The last test also needs a PID namespace and skips itself where none
 * can be made.
 */
#include "cli/tavrin_main.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/case_name.h"
#include "support/subprocess.h"

namespace tavrin {
namespace {

// Records which command the entry point ran, and with what.
class FakeCommands : public Commands {
  public:
    int listProcesses() override { return record("list", 0); }
    int listMicrophones() override { return record("microphones", 0); }
    // The interval goes into the recorded text, so a case sees the number the entry point settled
    // on: without --watch-interval the entry is "watch 1000".
    int watchProcesses(std::int64_t intervalMs) override {
        return record("watch " + std::to_string(intervalMs), 0);
    }
    int requestScreenAccess() override { return record("request", 0); }
    // Returns 1, as windowOwner does, while the other commands return 0. The dispatch cases can
    // thus tell that the entry point passes on the command's own status and not a fixed one.
    int checkScreenAccess() override { return record("check", 1); }
    // Keeps the argument as text: 0x1F must arrive as "owner 0x1F" and not as 31, since reading
    // the window ID is left to the command.
    int windowOwner(const std::string& windowArgument) override {
        return record("owner " + windowArgument, 1);
    }
    // Notes the call and copies the settings before looking at captureError, so a test can inspect
    // both after a failed run too. The status given to record is dropped, because a capture
    // reports through Expected and the entry point makes the exit status from that.
    Expected<void, RunError> capture(const Tavrin& settings) override {
        record("capture", 0);
        captured = settings;
        if (captureError) {
            return unexpected(*captureError);
        }
        return {};
    }

    // Hands the status back so that an override can record and return in one statement. The order
    // of calls is kept, and a second command run by mistake would show as an extra entry.
    int record(std::string call, int status) {
        calls.push_back(std::move(call));
        return status;
    }

    std::vector<std::string> calls;
    // Stays empty until capture runs, which tells a refused command line from one that gave the
    // default settings.
    std::optional<Tavrin> captured;
    // Set before the run to make capture fail with this error; empty means success.
    std::optional<RunError> captureError;
};

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the entry point with string streams in place of the process's own. The main called here is
// the four-argument function of this namespace, not the program's global main, which C++ does not
// let code call. The arguments begin with the first option, without a program name.
Outcome runMain(FakeCommands& commands, const std::vector<std::string>& arguments) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = main(arguments, commands, out, err);
    return {status, out.str(), err.str()};
}

// Built from the parser, so the cases follow a change of wording by themselves; BinaryHelpTest
// pins the exact text.
const std::string kHelp = makeParser().helpText();

// One command line and what must come of it. calls is empty when the line is refused or asks for
// help, and err is the whole of stderr, newline included. helpPrinted is true for --help and for
// an unknown option or a missing or invalid value, but false when well-formed options merely
// conflict.
struct DispatchCase {
    std::vector<std::string> arguments;
    std::vector<std::string> calls;
    int status;
    std::string err;
    bool helpPrinted;
};

// Where several commands are asked for, the cases expect a fixed precedence: --list-processes goes
// before --watch-processes, --request-screen-access before --check-screen-access, and that one
// before --window-owner. With no command at all the entry point captures.
class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, RunsExactlyOneCommandOrReportsTheError) {
    FakeCommands commands;
    const auto outcome = runMain(commands, GetParam().arguments);
    // Comparing the whole vector catches a wrong command, a second one and a missing one alike.
    EXPECT_EQ(commands.calls, GetParam().calls);
    EXPECT_EQ(outcome.status, GetParam().status);
    EXPECT_EQ(outcome.err, GetParam().err);
    // Stdout holds the exact help or nothing at all: a capture streams there, and stray text would
    // mix with its data.
    EXPECT_EQ(outcome.out, GetParam().helpPrinted ? kHelp : "");
}

// The cases also fix when values are read. A missing value is refused even beside
// --list-processes, but "abc" for --include-processes or --watch-interval passes there, as the
// listing does not use it. For a capture, values are read before conflicts are looked for:
// --include-processes 1 with --exclude-processes x names the x, not the pair. --sample-rate takes
// the next argument even when it starts with a dash, so -h is an invalid rate and not a call for
// help. In messages a newline becomes a backslash and an n, while a tab stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchTest,
    ::testing::Values(
        DispatchCase{{}, {"capture"}, 0, "", false},
        DispatchCase{{"--list-processes", "--watch-processes"}, {"list"}, 0, "", false},
        DispatchCase{{"--watch-processes"}, {"watch 1000"}, 0, "", false},
        DispatchCase{{"--watch-processes", "--watch-interval", "0"}, {"watch 0"}, 0, "", false},
        DispatchCase{{"--watch-processes", "--watch-interval", "-5"}, {"watch -5"}, 0, "", false},
        DispatchCase{{"--watch-processes", "--watch-interval", "abc"},
                     {},
                     1,
                     "Error: Invalid value 'abc' for option: watch-interval\n",
                     true},
        DispatchCase{{"--window-owner", "12", "--check-screen-access"}, {"check"}, 1, "", false},
        DispatchCase{{"--check-screen-access", "--request-screen-access"}, {"request"}, 0, "", false},
        DispatchCase{{"--window-owner", "0x1F"}, {"owner 0x1F"}, 1, "", false},
        DispatchCase{{"--list-processes", "--include-processes", "abc"}, {"list"}, 0, "", false},
        DispatchCase{{"--list-processes", "--watch-interval", "abc"}, {"list"}, 0, "", false},
        DispatchCase{{"--list-processes", "--include-processes"},
                     {},
                     1,
                     "Error: Missing value for option: --include-processes\n",
                     true},
        // The echo is removed from a microphone: the option asks for none itself.
        DispatchCase{{"--echo-cancel"},
                     {},
                     1,
                     "Error: Cannot specify --echo-cancel without --microphone or --microphone-device\n",
                     false},
        DispatchCase{{"--include-processes", "1", "--exclude-processes", "2"},
                     {},
                     1,
                     "Error: Cannot specify both --include-processes and --exclude-processes\n",
                     false},
        // At most one selection, whichever two are given; a list that is not one is named first.
        DispatchCase{{"--exclude-apps", "org.a", "--include-processes", "1"},
                     {},
                     1,
                     "Error: Cannot specify both --include-processes and --exclude-apps\n",
                     false},
        DispatchCase{{"--include-apps", "org.a", "--exclude-apps", "org.b"},
                     {},
                     1,
                     "Error: Cannot specify both --include-apps and --exclude-apps\n",
                     false},
        DispatchCase{{"--exclude-processes", "2", "--include-apps", "org.a"},
                     {},
                     1,
                     "Error: Cannot specify both --exclude-processes and --include-apps\n",
                     false},
        // Leaving the host out goes with everything else, the other exclusions among it.
        DispatchCase{{"--exclude-host", "--include-apps", "org.a"},
                     {},
                     1,
                     "Error: Cannot specify both --include-apps and --exclude-host\n",
                     false},
        DispatchCase{{"--include-processes", "1", "--exclude-host"},
                     {},
                     1,
                     "Error: Cannot specify both --include-processes and --exclude-host\n",
                     false},
        DispatchCase{{"--exclude-host", "--exclude-apps", "org.a"}, {"capture"}, 0, "", false},
        DispatchCase{{"--include-apps", "org.a", "--exclude-processes", "x"},
                     {},
                     1,
                     "Error: Invalid value 'x' for option: exclude-processes\n",
                     true},
        DispatchCase{
            {"--include-apps", ""}, {}, 1, "Error: Invalid value '' for option: include-apps\n", true},
        DispatchCase{{"--exclude-apps"}, {}, 1, "Error: Missing value for option: --exclude-apps\n", true},
        DispatchCase{{"--list-processes", "--include-apps", "org.a", "--include-processes", "1"},
                     {"list"},
                     0,
                     "",
                     false},
        DispatchCase{{"--include-processes", "1", "--exclude-processes", "x"},
                     {},
                     1,
                     "Error: Invalid value 'x' for option: exclude-processes\n",
                     true},
        DispatchCase{{"--sample-rate", "44100", "--chunk-duration", "fast"},
                     {},
                     1,
                     "Error: Invalid value 'fast' for option: chunk-duration\n",
                     true},
        DispatchCase{
            {"--sample-rate", "-h"}, {}, 1, "Error: Invalid value '-h' for option: sample-rate\n", true},
        DispatchCase{{"--mute", "--help"}, {}, 0, "", true},
        DispatchCase{{"--bogus"}, {}, 1, "Error: Unknown option: --bogus\n", true},
        // Control characters from the command line never split the line or forge another.
        DispatchCase{{"--sample-rate", "4\n{\"message_type\":\"info\"}"},
                     {},
                     1,
                     "Error: Invalid value '4\\n{\"message_type\":\"info\"}' for option: sample-rate\n",
                     true},
        DispatchCase{
            {"--bogus\r\x1b[2J\x7f\tx"}, {}, 1, "Error: Unknown option: --bogus\\r\\x1b[2J\\x7f\tx\n", true},
        DispatchCase{{"--chunk-duration", "0"}, {"capture"}, 0, "", false},
        // The wait for a lost server: none, or up to a day.
        DispatchCase{{"--server-wait", "0"}, {"capture"}, 0, "", false},
        DispatchCase{
            {"--server-wait", "-1"}, {}, 1, "Error: Invalid value '-1' for option: server-wait\n", true},
        DispatchCase{
            {"--server-wait", "nan"}, {}, 1, "Error: Invalid value 'nan' for option: server-wait\n", true},
        DispatchCase{
            {"--server-wait", "1e9"}, {}, 1, "Error: Invalid value '1e9' for option: server-wait\n", true}),
    testing::CaseNameOf<&DispatchCase::arguments>());

// Follows the option texts into the typed fields. A list option ends at the next option, so 4321
// and 77 become process IDs and --mute is not read as a third.
TEST(CaptureSettingsTest, FillsTheRecordFromTheCommandLine) {
    FakeCommands commands;
    runMain(commands, {"--exclude-processes", "4321", "77", "--mute", "--stereo", "--sample-rate", "16000",
                       "--chunk-duration", "1e-1", "--server-wait", "2.5"});
    // The fatal form ends the test here, because reading an empty optional below would be
    // undefined behaviour.
    ASSERT_TRUE(commands.captured);
    Tavrin expected;
    expected.excludeProcesses = {4321, 77};
    expected.mute = true;
    expected.stereo = true;
    expected.sampleRate = 16000.0;
    // The text 1e-1 and the literal 0.1 name the same number and round to the same double, so an
    // exact comparison holds.
    expected.chunkDuration = 0.1;
    expected.serverWait = 2.5;
    // The record is compared as a whole, so a field that no option here sets must still have its
    // default.
    EXPECT_EQ(*commands.captured, expected);

    // A fresh fake, so that the settings cannot be left over from the run above. An empty command
    // line must leave the record at its defaults.
    FakeCommands defaults;
    runMain(defaults, {});
    EXPECT_EQ(*defaults.captured, Tavrin{});

    // Application IDs as given, whatever they hold but dashes at the start.
    FakeCommands apps;
    // "My App" is one argument and must stay one ID: the space inside it does not split the list.
    runMain(apps, {"--include-apps", "org.example.Meeting", "My App", "--mute"});
    ASSERT_TRUE(apps.captured);
    EXPECT_EQ(apps.captured->includeApps, (std::vector<std::string>{"org.example.Meeting", "My App"}));
    EXPECT_TRUE(apps.captured->mute);
    FakeCommands excluded;
    runMain(excluded, {"--exclude-apps", "org.example.Meeting"});
    ASSERT_TRUE(excluded.captured);
    EXPECT_EQ(excluded.captured->excludeApps, (std::vector<std::string>{"org.example.Meeting"}));
    FakeCommands host;
    // The host flag may go with another exclusion, and both must reach the capture: 77 stays the
    // sole process ID and --exclude-host sets a field of its own.
    runMain(host, {"--exclude-processes", "77", "--exclude-host"});
    ASSERT_TRUE(host.captured);
    EXPECT_TRUE(host.captured->excludeHost);
    EXPECT_EQ(host.captured->excludeProcesses, std::vector<std::int32_t>{77});
}

// --microphone takes the default input; naming one asks for the microphone too, and either takes
// --echo-cancel.
TEST(CaptureSettingsTest, TheMicrophoneOptions) {
    // What one command line must give. device is empty when no input was named, which stands for
    // the default one.
    struct Case {
        std::vector<std::string> arguments;
        bool microphone;
        std::optional<std::string> device;
        bool echoCancel = false;
    };
    // In the third row naming a device turns the microphone on without --microphone. The last two
    // rows put --echo-cancel before and after the option it depends on, so that dependency can be
    // judged only once the whole line has been read.
    const std::vector<Case> cases = {
        {{"--microphone"}, true, std::nullopt},
        {{"--microphone", "--microphone-device", "alsa_input.usb"}, true, "alsa_input.usb"},
        {{"--microphone-device", "alsa_input.usb"}, true, "alsa_input.usb"},
        {{"--stereo"}, false, std::nullopt},
        {{"--echo-cancel", "--microphone"}, true, std::nullopt, true},
        {{"--microphone-device", "alsa_input.usb", "--echo-cancel"}, true, "alsa_input.usb", true},
    };
    for (const Case& c : cases) {
        // Made anew for each row: captured would otherwise keep the previous row's settings and
        // hide a run that never reached capture.
        FakeCommands commands;
        runMain(commands, c.arguments);
        ASSERT_TRUE(commands.captured);
        EXPECT_EQ(commands.captured->microphone, c.microphone);
        EXPECT_EQ(commands.captured->microphoneDevice, c.device);
        EXPECT_EQ(commands.captured->echoCancel, c.echoCancel);
    }
    // An empty name is refused as an invalid value and does not fall back to the default input.
    FakeCommands empty;
    const auto refused = runMain(empty, {"--microphone-device", ""});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: Invalid value '' for option: microphone-device\n");
    FakeCommands listing;
    EXPECT_EQ(runMain(listing, {"--list-microphones"}).status, 0);
    EXPECT_EQ(listing.calls, std::vector<std::string>{"microphones"});
}

// The exit status is 1 whatever number the error carries, so a device status such as -50 shows in
// the text alone.
TEST(CaptureFailureTest, WritesThePlainDescriptionAndStatusOne) {
    const std::vector<std::pair<RunError, std::string>> cases = {
        {ExitCode::failure, "Error: failure\n"},
        {TavrinError::deviceStartFailed(-50), "Error: deviceStartFailed(-50)\n"},
        {TavrinError::deviceFormatUnavailable(81), "Error: deviceFormatUnavailable(81)\n"},
    };
    for (const auto& [error, line] : cases) {
        FakeCommands commands;
        commands.captureError = error;
        const auto outcome = runMain(commands, {});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, line);
        // No help here, unlike after a parser error: the command line was well formed and the
        // failure came from the capture.
        EXPECT_EQ(outcome.out, "");
    }
}

// The real binary: exact help bytes on stdout, exit statuses, nothing on stderr.
TEST(BinaryHelpTest, PrintsTheHelpByteForByte) {
    // Written out in full because a text taken from the parser would change along with it and
    // prove nothing. Any change to an option or its description has to be repeated here. The bytes
    // e2 80 a2 are the UTF-8 bullet, and the space after them also ends the last hex escape, which
    // would otherwise take in hex digits that follow.
    const std::string expected =
        "Capture system audio and stream to stdout\n"
        "\n"
        "Tavrin captures system audio through PipeWire or PulseAudio and streams it as structured output.\n"
        "\n"
        "Process filtering:\n"
        "\xe2\x80\xa2 include-processes: Only tap specified process IDs (empty = all processes)\n"
        "\xe2\x80\xa2 exclude-processes: Tap all processes except specified ones\n"
        "\xe2\x80\xa2 include-apps: Only tap the given applications (bundleId values of --list-processes), "
        "all their\n"
        "  processes, present and future\n"
        "\xe2\x80\xa2 exclude-apps: Tap all processes except those of the given applications\n"
        "\xe2\x80\xa2 exclude-host: Tap all processes except the program that started tavrin, every process "
        "it\n"
        "  starts (now or later) and, when it runs in a Flatpak or a Snap, every process of that app\n"
        "\xe2\x80\xa2 mute: How to handle processes being tapped\n"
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
        "  tavrin --mute                       # Mute processes being tapped\n"
        "\n"
        "USAGE:\n"
        "    tavrin [OPTIONS]\n"
        "\n"
        "OPTIONS:\n"
        "    --include-processes    Process IDs to include (space-separated, empty = all processes)\n"
        "    --exclude-processes    Process IDs to exclude (space-separated)\n"
        "    --include-apps    Application IDs to include: bundleId values of --list-processes "
        "(space-separated); "
        "every process of these applications, present and future\n"
        "    --exclude-apps    Application IDs to exclude (space-separated); every process of these "
        "applications, "
        "present and future\n"
        "    --microphone-device    The input to take as the microphone (implies --microphone): an id value "
        "of --list-microphones\n"
        "    --sample-rate    Target sample rate (8000, 16000, 22050, 24000, 32000, 44100, 48000)\n"
        "    --chunk-duration    Audio chunk duration in seconds (default: 0.2)\n"
        "    --server-wait    Seconds a capture waits for its audio server to come back when it is lost "
        "(0 = end with it) (default: 10)\n"
        "    --watch-interval    Poll interval for --watch-processes, in milliseconds (default: 1000)\n"
        "    --window-owner    Print the owner PID of the given X11 (or XWayland) window ID as JSON and "
        "exit\n"
        "\n"
        "FLAGS:\n"
        "    --exclude-host    Tap all processes except the program that started tavrin, every process it "
        "starts (now or later) and every process of its Flatpak or Snap\n"
        "    --mute    Mute processes being tapped\n"
        "    --stereo    Records in stereo\n"
        "    --microphone    Adds the microphone (the default input) as one more channel after the system "
        "audio, on the same clock\n"
        "    --echo-cancel    Removes what the speakers play from the microphone's channel (for speakers, "
        "not "
        "headphones; costs some processor time)\n"
        "    --list-processes    Print the audio process list as JSON to stdout and exit\n"
        "    --list-microphones    Print the inputs --microphone-device can take as JSON to stdout and exit\n"
        "    --watch-processes    Stream the audio process list to stdout whenever it changes\n"
        "    --request-screen-access    Request screen recording access (the desktop portal asks on Wayland; "
        "X11 has no prompt) and exit\n"
        "    --check-screen-access    Check screen recording access without prompting and exit\n"
        "\n"
        "    -h, --help    Show this help message\n";
    for (const char* flag : {"--help", "-h"}) {
        const auto result = testing::runProgram(TAVRIN_BINARY, {flag});
        // Checked apart from the code, so that a program that did not exit by itself is not taken
        // for one that returned 0.
        EXPECT_TRUE(result.status.exited);
        EXPECT_EQ(result.status.code, 0);
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.err, "");
    }
}

TEST(BinaryErrorTest, ParserErrorsGoToStderrWithHelpOnStdout) {
    const auto result = testing::runProgram(TAVRIN_BINARY, {"--sample-rate"});
    EXPECT_EQ(result.status.code, 1);
    EXPECT_EQ(result.err, "Error: Missing value for option: --sample-rate\n");
    // kHelp is made inside the test process, so this also holds the built program to the same
    // option table.
    EXPECT_EQ(result.out, kHelp);

    // Both lists are well formed, so the conflict is found after parsing and the help stays out.
    const auto conflict =
        testing::runProgram(TAVRIN_BINARY, {"--include-processes", "1", "--exclude-processes", "2"});
    EXPECT_EQ(conflict.status.code, 1);
    EXPECT_EQ(conflict.err, "Error: Cannot specify both --include-processes and --exclude-processes\n");
    EXPECT_EQ(conflict.out, "");
}

// A host that ended before tavrin read its parent: tavrin then belongs to the init process, whose
// family is every process, and the capture fails at once. Here the init process is that of a PID
// namespace of the test's own, which reaps the orphaned tavrin and prints its exit status.
TEST(BinaryHostTest, AHostThatEndedFailsTheCaptureAtOnce) {
    // Runs as PID 1 of the new namespace. It forks a child that forks again and exits at once,
    // which leaves the grandchild an orphan that the kernel hands to PID 1. The grandchild waits
    // until its parent reads as 1 before it becomes tavrin through execv, which keeps the process
    // and its parent; without the wait tavrin could still find the short-lived child as its host.
    // The loop reaps both, prints the exit code of the one that is not the child, and ends when
    // waitpid finds no children left.
    const char* const init = R"py(import os, sys, time
child = os.fork()
if child == 0:
    if os.fork() == 0:
        while os.getppid() != 1:
            time.sleep(0.01)
        os.execv(sys.argv[1], [sys.argv[1], "--exclude-host"])
    os._exit(0)
while True:
    try:
        pid, status = os.waitpid(-1, 0)
    except ChildProcessError:
        break
    if pid != child:
        print(os.waitstatus_to_exitcode(status))
)py";
    // A process that unshares the PID namespace does not enter it itself, so --fork is needed to
    // make Python its first process. --mount-proc gives that namespace a /proc that shows its own
    // processes. With -c, Python puts the argument after the script into sys.argv[1], which is how
    // the script learns the program's path.
    const auto result = testing::runProgram(
        "/usr/bin/unshare",
        {"--pid", "--fork", "--mount-proc", "/usr/bin/python3", "-c", init, TAVRIN_BINARY});
    // The script prints tavrin's status instead of returning it, so a failed capture still ends
    // with 0 here. Another result means that the set-up did not work, for instance because the
    // user may not create a namespace, and says nothing about tavrin.
    if (!result.status.exited || result.status.code != 0) {
        GTEST_SKIP() << "no PID namespace of our own here: " << result.err;
    }
    // Tavrin shares this stdout with the script, so the exact match also shows that it wrote
    // nothing there itself.
    EXPECT_EQ(result.out, "1\n");
    // The status alone would not be enough: Python also exits with 1 on an uncaught exception,
    // such as a failed execv. The logged reason shows that tavrin ran and why it stopped.
    EXPECT_NE(
        result.err.find("\"message\":\"Cannot leave out the host\",\"context\":{\"reason\":\"the process "
                        "that started tavrin has ended\""),
        std::string::npos)
        << result.err;
    // The newline in front makes sure that the plain error stands on a line of its own, after the
    // logged one.
    EXPECT_TRUE(result.err.ends_with("\nError: failure\n")) << result.err;
}

}  // namespace
}  // namespace tavrin
