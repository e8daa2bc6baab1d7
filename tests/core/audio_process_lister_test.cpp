/*
 * Feeds AudioProcessLister a simulated audio system and a made-up table of running applications,
 * then compares the complete entries it returns: PIDs, display name, bundle identifier and playing
 * flag. A test first registers applications, parent links and audio process objects, and then asks
 * for the list, which is computed from that state at the time of the call. Failures are injected
 * into the simulated audio system by property. Tests that run through several cases build a new
 * audio system for each one, so that objects of one case cannot show up in the next. The last two
 * tests call the naming helpers directly.
 */
#include "core/audio_process_lister.h"

#include <gtest/gtest.h>

#include <array>

#include "support/recording_logger.h"
#include "support/running_application_table.h"
#include "support/simulated_audio_system.h"

namespace tavrin {
namespace {

using testing::LoggerCapture;
using testing::Operation;
using testing::RunningApplicationTable;
using testing::SimulatedAudioSystem;

// Handed to the lister as the PID to leave out. It differs from the PIDs the tests expect to see
// listed.
constexpr pid_t kOwnPid = 4242;

}  // namespace

// GoogleTest finds this by argument-dependent lookup in the namespace of AudioProcessInfo. That is
// why it stands between two unnamed namespaces: inside one of them the lookup would miss it, and a
// failed comparison would not print the entries as JSON.
void PrintTo(const AudioProcessInfo& info, std::ostream* out) {
    *out << info.toJson().dump();
}

namespace {

hal::AudioObjectPropertyAddress global(hal::AudioObjectPropertySelector selector) {
    return {selector, hal::kAudioObjectPropertyScopeGlobal, hal::kAudioObjectPropertyElementMain};
}

// The lister takes the simulated system and the table from here, so a test sets both up before it
// calls list(). Members are built in declaration order and destroyed in reverse, so the log
// capture is there before the other two and outlives them.
class AudioProcessListerTest : public ::testing::Test {
  protected:
    // Builds a new lister for each call, so nothing a lister remembers carries over. Tests that
    // need the same lister twice, or one set up differently, make their own.
    std::vector<AudioProcessInfo> list() {
        AudioProcessLister lister(hardware, applications, kOwnPid);
        return lister.list();
    }

    LoggerCapture log;
    SimulatedAudioSystem hardware;
    RunningApplicationTable applications;
};

TEST_F(AudioProcessListerTest, GroupsEveryProcessOfOneOwnerIntoOneEntry) {
    applications.addRegular(500, "org.example.Browser", "Browser");
    // Both links end at 500, the one regular application, so 510 and 530 take its name and
    // identifier.
    applications.setParent(530, 500).setParent(510, 500);
    hardware.addProcess(530, false);
    hardware.addProcess(500, false);
    hardware.addProcess(510, true);

    // The PIDs come out ascending although they were added as 530, 500, 510, and the single
    // playing process, 510, makes the whole entry count as playing.
    EXPECT_EQ(list(),
              (std::vector<AudioProcessInfo>{{{500, 510, 530}, "Browser", "org.example.Browser", true}}));
}

TEST_F(AudioProcessListerTest, AClientWithoutAProcessIsListedUnderItsApplicationWithoutAPid) {
    // Sandboxed clients that no process could be told for: a silent one of an installed
    // application joins its entry (and makes it play when it plays), one of an application that
    // is not installed is listed by its app ID while it plays, a silent one of none is left out.
    applications.addRegular(500, "org.example.Meeting", "Meeting Room");
    // Silent on purpose: the entry can then become playing only through the client that has no
    // process.
    hardware.addProcess(500, false);
    AudioProcessLister lister(hardware, applications, kOwnPid);
    lister.setClientsWithoutProcess([] {
        // The fields are whether it plays, its application ID if known, and its own name. They are
        // supplied through a callback, not as a stored list.
        return std::vector<ClientWithoutProcess>{{true, "org.example.Meeting", "paplay"},
                                                 {true, "org.example.Chat", "Chat client"},
                                                 {true, std::nullopt, "paplay"},
                                                 {false, std::nullopt, "silent"},
                                                 {false, "org.example.Gone", "gone"}};
    });
    // An installed application keeps its table name over the client's "paplay". An unknown ID
    // gives its last part, "Chat", and not the client's "Chat client"; the client's own name
    // serves when there is no ID. All three play, so they are ordered by name.
    EXPECT_EQ(lister.list(),
              (std::vector<AudioProcessInfo>{{{}, "Chat", "org.example.Chat", true},
                                             {{500}, "Meeting Room", "org.example.Meeting", true},
                                             {{}, "paplay", "", true}}));
}

// Entries are keyed by identifier and name together: 10 and 20 share the name, 10 and 30 share the
// identifier, and neither match alone may merge them.
TEST_F(AudioProcessListerTest, OwnersDifferingInIdentifierOrNameAreSeparateEntries) {
    applications.addRegular(10, "org.example.A", "Player");
    applications.addRegular(20, "org.example.B", "Player");
    applications.addRegular(30, "org.example.A", "Other");
    hardware.addProcess(10, false);
    hardware.addProcess(20, false);
    hardware.addProcess(30, false);

    const auto sources = list();
    ASSERT_EQ(sources.size(), 3u);
    for (const auto& source : sources) {
        EXPECT_EQ(source.pids.size(), 1u) << source.name;
    }
}

// One row of the naming table. The process is PID 77 in each row; what differs is what the
// application table and the audio system know about it.
struct NamingCase {
    const char* label;
    std::function<void(RunningApplicationTable&)> table;
    bool playing;
    // The identifier the audio system itself reports. It is used when no owner is found; in the
    // first row the owner's "org.x.Music" wins over "hal.id".
    std::optional<std::string> halBundleId;
    std::vector<AudioProcessInfo> expected;
};

TEST_F(AudioProcessListerTest, NamesEachEntryByTheBestNameKnown) {
    // With an owner the name falls back from localized name to bundle file name to "PID 77";
    // without one, from the process's own name to the last part of the identifier to "PID 77". A
    // bundle path that is present but empty gives an empty name, not the PID. The rows without an
    // owner all play, because a silent process without an owner would not be listed.
    const std::vector<NamingCase> cases = {
        {"owner with a localized name",
         [](auto& t) { t.addRegular(77, "org.x.Music", "Music"); },
         false,
         "hal.id",
         {{{77}, "Music", "org.x.Music", false}}},
        {"owner without a name: its bundle file name",
         [](auto& t) {
             // Only the last extension is cut, so the dots in "org.x.Tunes" survive. The
             // identifier stays empty; it is not made up from the path.
             t.addRegular(77, std::nullopt, std::nullopt, "/usr/share/applications/org.x.Tunes.desktop");
         },
         false,
         std::nullopt,
         {{{77}, "org.x.Tunes", "", false}}},
        {"owner with an empty bundle path: an empty name",
         [](auto& t) { t.addRegular(77, "org.x.Y", std::nullopt, ""); },
         false,
         std::nullopt,
         {{{77}, "", "org.x.Y", false}}},
        {"owner without name or bundle",
         [](auto& t) { t.addRegular(77, std::nullopt, std::nullopt); },
         false,
         std::nullopt,
         {{{77}, "PID 77", "", false}}},
        {"no owner: the process's own name",
         [](auto& t) { t.addPlain(77, "pw-play"); },
         true,
         "org.x.Player",
         {{{77}, "pw-play", "org.x.Player", true}}},
        {"no owner and no own name: last part of the identifier",
         [](auto& t) { t.addPlain(77, std::nullopt); },
         true,
         "org.x.Player",
         {{{77}, "Player", "org.x.Player", true}}},
        {"no owner, no name, identifier of dots only",
         [](auto&) {},
         true,
         "...",
         {{{77}, "PID 77", "...", true}}},
        {"no owner, nothing at all", [](auto&) {}, true, std::nullopt, {{{77}, "PID 77", "", true}}},
    };
    for (const auto& c : cases) {
        SimulatedAudioSystem objects;
        RunningApplicationTable table;
        c.table(table);
        objects.addProcess(77, c.playing, c.halBundleId);
        AudioProcessLister lister(objects, table, kOwnPid);
        EXPECT_EQ(lister.list(), c.expected) << c.label;
    }
}

// Both owners have an empty identifier, so the PID in the substitute name is what keeps their keys
// apart.
TEST_F(AudioProcessListerTest, OwnersWithoutAnyNameAreNotMerged) {
    applications.addRegular(61, std::nullopt, std::nullopt).addRegular(62, std::nullopt, std::nullopt);
    hardware.addProcess(62, true);
    hardware.addProcess(61, true);
    EXPECT_EQ(list(),
              (std::vector<AudioProcessInfo>{{{61}, "PID 61", "", true}, {{62}, "PID 62", "", true}}));
}

TEST_F(AudioProcessListerTest, LeavesOutSilentProcessesWithoutOwner) {
    applications.addPlain(70, "silent").addPlain(71, "failing").addPlain(72, "odd value");
    hardware.addProcess(70, false);
    hardware.addProcess(71, true);  // its running-output read fails
    // The count of 2 reaches the read for 71 because 70 was added before it; adding another
    // process ahead of them would shift the failure.
    hardware.injectPropertyStatus(Operation::getPropertyData, hal::kAudioProcessPropertyIsRunningOutput,
                                  hal::kAudioHardwareBadObjectError, 2);
    const auto odd = hardware.addProcess(72, true);  // answers 2, which is not "running"
    // Replaces the value set by addProcess. Running must be exactly 1, so a test for non-zero
    // would wrongly list 72.
    hardware.setPropertyValue(odd, global(hal::kAudioProcessPropertyIsRunningOutput), std::uint32_t{2});
    // The contrast to the three above: just as silent, but kept because it has an owner.
    applications.addRegular(80, "org.x.Recorder", "Recorder");
    hardware.addProcess(80, false);

    EXPECT_EQ(list(), (std::vector<AudioProcessInfo>{{{80}, "Recorder", "org.x.Recorder", false}}));
}

TEST_F(AudioProcessListerTest, SkipsItsOwnProcessAndUnreadablePids) {
    hardware.addProcess(89, true);  // the first PID read fails
    // Applies to the first PID read, so the object for 89 has to be added before the others.
    hardware.injectPropertyStatus(Operation::getPropertyData, hal::kAudioProcessPropertyPID,
                                  hal::kAudioHardwareBadObjectError, 1);
    // This one plays and has a valid PID, so without the check on the own PID it would appear as
    // "PID 4242".
    hardware.addProcess(kOwnPid, true);
    hardware.addProcess(0, true);
    hardware.addProcess(-3, true);
    hardware.addProcess(90, true);
    EXPECT_EQ(list(), (std::vector<AudioProcessInfo>{{{90}, "PID 90", "", true}}));
}

TEST_F(AudioProcessListerTest, UnreadableBundleIdentifierCountsAsNone) {
    hardware.addProcess(91, true, "org.x.Hidden");
    // Without a count the failure is not tied to one particular read. Had the identifier been
    // readable, the entry would be called "Hidden" after its last part.
    hardware.injectPropertyStatus(Operation::getPropertyData, hal::kAudioProcessPropertyBundleID,
                                  hal::kAudioHardwareBadObjectError);
    EXPECT_EQ(list(), (std::vector<AudioProcessInfo>{{{91}, "PID 91", "", true}}));
}

TEST_F(AudioProcessListerTest, OrdersPlayingFirstThenNamesIgnoringCase) {
    const std::vector<std::pair<pid_t, std::string>> owners = {{1, "beta"},  {2, "Alpha"},  {3, "charlie"},
                                                               {4, "Delta"}, {5, "alpha2"}, {6, "BRAVO"}};
    for (const auto& [pid, name] : owners) {
        applications.addRegular(pid, "id." + name, name);
        // 3, 5 and 6 play. Sorted by bytes, "BRAVO" would come before "alpha2" and "Delta" before
        // "beta", so the expected order shows that case is ignored in both halves.
        hardware.addProcess(pid, pid == 3 || pid == 6 || pid == 5);
    }
    std::vector<std::string> names;
    for (const auto& source : list()) {
        names.push_back(source.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha2", "BRAVO", "charlie", "Alpha", "beta", "Delta"}));
}

// A chain 1000 <- 1001 <- ... <- 1009: process 1000+k has the ancestor 1000+k+1.
class ParentWalkTest : public AudioProcessListerTest {
  protected:
    // Links 1000 up to 1010 and ends the chain at process 1. None of these is a regular
    // application yet; each test places its own.
    void SetUp() override {
        for (pid_t pid = 1000; pid < 1010; ++pid) {
            applications.setParent(pid, pid + 1);
        }
        applications.setParent(1010, 1);
    }
};

TEST_F(ParentWalkTest, FindsARegularAncestorUpToTheSeventhLevel) {
    // Level 0 is the process itself and level 7 is 1007.
    for (int level = 0; level <= 7; ++level) {
        // Copied for each level so that exactly one application is registered. In a shared table
        // the one at level 0 would be found first in each later round.
        RunningApplicationTable table = applications;
        table.addRegular(1000 + level, "org.x.App", "App");
        SimulatedAudioSystem objects;
        objects.addProcess(1000, false);
        AudioProcessLister lister(objects, table, kOwnPid);
        EXPECT_EQ(lister.list(), (std::vector<AudioProcessInfo>{{{1000}, "App", "org.x.App", false}}))
            << "ancestor level " << level;
    }
}

TEST_F(ParentWalkTest, NeverConsidersAnEighthLevelAncestor) {
    applications.addRegular(1008, "org.x.App", "App");
    hardware.addProcess(1000, true);
    EXPECT_EQ(list(), (std::vector<AudioProcessInfo>{{{1000}, "PID 1000", "", true}}));
    // The chain goes on to 1010, so this count shows that the limit ended the walk and not a lack
    // of parents.
    EXPECT_EQ(applications.parentQueries(), AudioProcessLister::kMaxParentPasses);
}

TEST_F(ParentWalkTest, StopsAtTheInitProcessAndAtAVanishedProcess) {
    // Registered as a regular application so that a walk that did examine process 1 would show up
    // as an entry named "Init".
    applications.addRegular(1, "org.x.Init", "Init");
    applications.setParent(1000, 1);     // 1 is never examined
    applications.setParent(2000, 2001);  // 2001 has no record
    // No link leads to 2002, so its name must not appear.
    applications.addRegular(2002, "org.x.App", "App");
    hardware.addProcess(1000, true);
    hardware.addProcess(2000, true);
    EXPECT_EQ(list(), (std::vector<AudioProcessInfo>{{{1000}, "PID 1000", "", true},
                                                     {{2000}, "PID 2000", "", true}}));
}

TEST_F(AudioProcessListerTest, PrefersTheResponsibleProcessWhenItIsARegularApplication) {
    applications.addRegular(300, "org.x.Editor", "Editor");
    applications.addRegular(400, "org.x.Shell", "Shell");
    // Both routes reach a regular application, so the resulting name tells which was tried first.
    applications.setResponsible(310, 300).setParent(310, 400);
    // A responsible process that is no application: the walk starts from the PID itself.
    applications.addPlain(500, "helperd").setResponsible(320, 500).setParent(320, 400);
    hardware.addProcess(310, false);
    // Process 500 has no parent here, so a walk that began there would find no owner. "Shell" is
    // reached only from 320 itself.
    hardware.addProcess(320, false);
    EXPECT_EQ(list(), (std::vector<AudioProcessInfo>{{{310}, "Editor", "org.x.Editor", false},
                                                     {{320}, "Shell", "org.x.Shell", false}}));
}

TEST_F(AudioProcessListerTest, LooksUpTheResponsibleFunctionOnceAndLogsItsAbsenceOnce) {
    applications.addRegular(10, "org.x.A", "A");
    hardware.addProcess(10, true);
    hardware.addProcess(11, true);
    // One lister for both calls, since the fixture's list() would make a new one each time. Two
    // processes listed twice are four chances to repeat the lookup or the message.
    AudioProcessLister lister(hardware, applications, kOwnPid);
    lister.list();
    lister.list();
    EXPECT_EQ(applications.responsibleLookUps(), 1);
    const auto lines = log->linesWithMessage(
        "responsibility_get_pid_responsible_for_pid unavailable, falling back to the parent chain");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, MessageType::debug);
    EXPECT_FALSE(lines[0].context.has_value());
}

TEST_F(AudioProcessListerTest, ReportsAnUnreadableClientListAsEmpty) {
    struct Case {
        Operation failing;
        // 0 means that nothing is injected. Together with empty it describes a successful size
        // query for a list with no objects, which is logged with the same message as a failed one,
        // but with status "0".
        hal::OSStatus injected;
        bool empty;
        std::string message;
        std::string loggedStatus;
    };
    const std::vector<Case> cases = {
        {Operation::getPropertyDataSize, hal::kAudioHardwareNotRunningError, false,
         "Could not size the process object list", std::to_string(hal::kAudioHardwareNotRunningError)},
        {Operation::getPropertyDataSize, 0, true, "Could not size the process object list", "0"},
        {Operation::getPropertyData, -50, false, "Could not read the process object list", "-50"},
    };
    for (const auto& c : cases) {
        // A capture of its own for each case, so that the count of one line holds for that case
        // alone.
        LoggerCapture capture;
        SimulatedAudioSystem objects;
        if (!c.empty) {
            objects.addProcess(5, true);
        }
        if (c.injected != 0) {
            objects.injectPropertyStatus(c.failing, hal::kAudioHardwarePropertyProcessObjectList, c.injected);
        }
        AudioProcessLister lister(objects, applications, kOwnPid);
        EXPECT_TRUE(lister.list().empty()) << c.message;
        const auto lines = capture->linesWithMessage(c.message);
        ASSERT_EQ(lines.size(), 1u) << c.message;
        EXPECT_EQ(lines[0].type, MessageType::debug);
        EXPECT_EQ(lines[0].value("status"), c.loggedStatus);
    }
}

TEST_F(AudioProcessListerTest, DropsUnknownObjectsFromTheList) {
    const auto five = hardware.addProcess(5, true);
    const auto six = hardware.addProcess(6, true);
    // Unknown IDs stand at the front and in the middle, so neither stopping at the first nor
    // trimming the end would pass.
    const std::array<hal::AudioObjectID, 4> ids = {hal::kAudioObjectUnknown, five, hal::kAudioObjectUnknown,
                                                   six};
    // Replaces the object list that the two addProcess calls built up.
    hardware.setPropertyValue(hal::kAudioObjectSystemObject,
                              global(hal::kAudioHardwarePropertyProcessObjectList), ids);
    EXPECT_EQ(list(), (std::vector<AudioProcessInfo>{{{5}, "PID 5", "", true}, {{6}, "PID 6", "", true}}));
}

TEST(AudioProcessListerHelpersTest, TakesTheLastPieceOfADottedIdentifier) {
    // Empty pieces are passed over: "trailing.dot." gives "dot", and "..." has no piece left, so
    // there is no name and the caller can fall back further.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"org.gnome.Music", "Music"}, {"single", "single"},  {"trailing.dot.", "dot"},
        {"", std::nullopt},           {"...", std::nullopt}, {".lead", "lead"},
    };
    for (const auto& [identifier, expected] : cases) {
        EXPECT_EQ(lastComponent(identifier), expected) << identifier;
    }
}

TEST(AudioProcessListerHelpersTest, NamesABundleByItsFileWithoutExtension) {
    // A slash at the end is ignored, and of "org.gnome.Totem.desktop" only ".desktop" is removed.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"/usr/share/applications/vlc.desktop", "vlc"},
        {"/usr/share/applications/vlc.desktop/", "vlc"},
        {"/usr/share/applications/org.gnome.Totem.desktop", "org.gnome.Totem"},
        {"/opt/app", "app"},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [url, expected] : cases) {
        RunningApplication application;
        application.bundleURL = url;
        EXPECT_EQ(bundleName(application), expected) << url.value_or("(none)");
    }
}

}  // namespace
}  // namespace tavrin
