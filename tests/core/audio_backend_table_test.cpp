/*
 * Checks how one audio backend is picked from an ordered table: by asking the entries' probes in
 * turn, by an automatic backend that repeats this after a failure, or by a forced name. FakeTable
 * builds the entries; their closures read its scripted answers and write down which probes and
 * makers ran. Each fake backend lists one PID, 100 plus its entry's index, and labelOf reads it
 * back to tell which entry a backend came from. The closures point into the FakeTable, so it has
 * to outlive the tables and backends made from it.
 */
#include "core/audio_backend_table.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/automatic_audio_backend.h"
#include "support/case_name.h"
#include "support/recording_logger.h"

namespace tavrin {
namespace {

using Answer = BackendProbe::Answer;
using namespace std::chrono_literals;

// A backend that only says which entry made it: its one process is the entry's PID.
class LabelledBackend : public AudioBackend {
  public:
    // `serving`: whether its server still answers (true when not given).
    explicit LabelledBackend(pid_t label, const bool* serving = nullptr) : label_(label), serving_(serving) {}
    Expected<void, Error> connect() override {
        // The flag is read through the pointer at each call, so a test can take the server away
        // from a backend that has already connected. Without a pointer the connection succeeds
        // every time.
        if (serving_ != nullptr && !*serving_) {
            return unexpected(Error{Error::Code::noServer, "its server went"});
        }
        return {};
    }
    std::uint32_t sampleRate() const override { return kDefaultSampleRate; }
    // Does not look at the serving flag, so the label can still be read after connect() has begun
    // to fail.
    Expected<std::vector<pid_t>, Error> processes() override { return std::vector<pid_t>{label_}; }
    // Echoes whatever PID it is given, known or not, so a test can use it as a call that succeeds
    // on a chosen backend.
    Expected<BackendProcess, Error> describe(pid_t pid) override {
        return BackendProcess{pid, false, std::nullopt, std::nullopt};
    }
    Expected<std::vector<BackendProcess>, Error> clientsWithoutProcess() override {
        return std::vector<BackendProcess>{};
    }
    Expected<std::vector<BackendMicrophone>, Error> microphones() override {
        return std::vector<BackendMicrophone>{};
    }
    Expected<std::unique_ptr<BackendCapture>, Error> openCapture(const CaptureRequest&) override {
        return unexpected(Error{Error::Code::failed, "no captures here"});
    }

  private:
    pid_t label_;
    // Not owned: it points into FakeTable::serving, or is null.
    const bool* serving_;
};

// Entries "a", "b", "c"... (servers "A", "B", "C"...) whose probes give scripted answers and
// write down that they were asked; entry i's backend lists PID 100 + i.
struct FakeTable {
    // Members are initialised in the order they are declared, so answers is filled before serving
    // takes its size. The size must come from this->answers, because the parameter of the same
    // name has been moved from by then.
    explicit FakeTable(std::vector<Answer> answers)
        : answers(std::move(answers)), serving(std::make_unique<bool[]>(this->answers.size())) {
        // make_unique sets the flags to false, which would make every server look lost from the
        // start.
        std::fill_n(serving.get(), this->answers.size(), true);
    }

    // The closures capture this, so the FakeTable must not be moved or copied away from while a
    // table made here is in use.
    AudioBackendTable table() {
        AudioBackendTable table;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const std::string letter(1, static_cast<char>('a' + i));
            const pid_t label = static_cast<pid_t>(100 + i);
            AudioBackendEntry entry;
            entry.name = letter;
            entry.aliases = {letter + "-alias"};
            entry.serverName = std::string(1, static_cast<char>('A' + i));
            // The answer is looked up when the probe runs, not when the table is built. A test can
            // therefore change answers between two calls and the same table sees the change, as
            // long as the vector keeps its length, since i was fixed here.
            entry.probe = [this, i, letter, label] {
                // Written before the answer is looked at, so silent entries are recorded too.
                asked += letter;
                if (answers[i] == Answer::none) {
                    return BackendProbe{};
                }
                return BackendProbe{answers[i], std::make_unique<LabelledBackend>(label, &serving[i])};
            };
            // A backend made by name gets no serving flag, so its connect() cannot fail. The
            // letter in made is what tells it from one that a probe handed over.
            entry.make = [this, letter, label] {
                made += letter;
                return std::make_unique<LabelledBackend>(label);
            };
            table.push_back(std::move(entry));
        }
        return table;
    }

    std::vector<Answer> answers;
    // An array of real bools, because the backends keep pointers to single flags;
    // std::vector<bool> packs its values and has no bool to point to.
    std::unique_ptr<bool[]> serving;  // whether each entry's server still answers its backends
    std::string asked;                // the letters of the probes asked, in order
    std::string made;                 // the letters of the entries made by name
};

// Gives -1 on an error or when the list does not hold exactly one PID. Labels start at 100, so -1
// matches no entry.
pid_t labelOf(AudioBackend& backend) {
    auto processes = backend.processes();
    return processes && processes->size() == 1 ? processes->front() : -1;
}

struct ChoiceCase {
    const char* name;
    std::vector<Answer> answers;
    // An index into answers, and so also into the table built from them.
    std::optional<std::size_t> chosen;  // nullopt: none answers
    // Shows where the asking stopped: "ab" in a table of three means that the third probe was left
    // alone.
    const char* asked;
    const char* reason;
};

// A certain answer ends the search and wins. The first weak one is only remembered. A layer after
// a weak entry settles on that entry and ends the search: weak, layer, certain gives entry 0 after
// "ab". With no weak entry before it, a layer is itself remembered and the asking goes on, so
// layer, certain gives entry 1. The reason is empty when entry 0 is taken; otherwise it names the
// first server passed over for carrying no audio, or else the silent ones before the chosen entry.
const std::vector<ChoiceCase> kChoiceCases = {
    // Two servers, as PipeWire then PulseAudio meet on a desktop.
    {"CertainFirstAsksNoLaterEntry", {Answer::certain, Answer::certain}, 0, "a", ""},
    {"WeakFirstIsTakenWhenNothingLaterAnswers", {Answer::weak, Answer::none}, 0, "ab", ""},
    {"WeakFirstIsTakenWhenTheLaterIsItsLayer", {Answer::weak, Answer::layer}, 0, "ab", ""},
    {"CertainLaterIsTakenOverAWeakFirst",
     {Answer::weak, Answer::certain},
     1,
     "ab",
     "the A server carries no audio: B serves it"},
    {"CertainLaterIsTakenWhenTheFirstIsSilent",
     {Answer::none, Answer::certain},
     1,
     "ab",
     "no A server answers"},
    {"ALayerIsTakenItselfWhenNothingEarlierAnswers",
     {Answer::none, Answer::layer},
     1,
     "ab",
     "no A server answers"},
    {"NothingAnswers", {Answer::none, Answer::none}, std::nullopt, "ab", ""},
    // Longer tables: the rule holds whatever the order.
    {"SilentEntriesAreAllNamed",
     {Answer::none, Answer::none, Answer::certain},
     2,
     "abc",
     "no A or B server answers"},
    {"TheFirstWeakEntryIsKept", {Answer::weak, Answer::weak, Answer::none}, 0, "abc", ""},
    {"ACertainEntryBeatsSeveralWeakOnes",
     {Answer::weak, Answer::weak, Answer::certain},
     2,
     "abc",
     "the A server carries no audio: C serves it"},
    {"ALayerSettlesOnTheWeakEntryBeforeItAndAsksNoMore",
     {Answer::weak, Answer::layer, Answer::certain},
     0,
     "ab",
     ""},
    {"ALayerSettlesOnALaterWeakEntry",
     {Answer::none, Answer::weak, Answer::layer},
     1,
     "abc",
     "no A server answers"},
    {"ACertainEntryBeatsALoneLayerBeforeIt",
     {Answer::layer, Answer::certain},
     1,
     "ab",
     "the A server carries no audio: B serves it"},
    {"ALoneLayerIsKeptOverALaterWeakEntry", {Answer::layer, Answer::weak, Answer::none}, 0, "abc", ""},
    {"AnEmptyTableAnswersNothing", {}, std::nullopt, "", ""},
};

class BackendChoiceRuleTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(BackendChoiceRuleTest, TakesTheEntryWhoseServerCarriesTheAudio) {
    const ChoiceCase& c = GetParam();
    FakeTable fake(c.answers);
    const AudioBackendTable table = fake.table();
    BackendChoice choice = chooseBackend(table);
    EXPECT_EQ(fake.asked, c.asked);
    if (!c.chosen) {
        EXPECT_EQ(choice.backend, nullptr);
        // With no entry expected, c.chosen is empty and must not be dereferenced below.
        return;
    }
    ASSERT_NE(choice.backend, nullptr);
    EXPECT_EQ(choice.entry, *c.chosen);
    // The backend handed over is the one the chosen entry's probe connected, not a new one.
    EXPECT_EQ(labelOf(*choice.backend), static_cast<pid_t>(100 + *c.chosen));
    EXPECT_EQ(fake.made, "");
    EXPECT_EQ(choice.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Answers, BackendChoiceRuleTest, ::testing::ValuesIn(kChoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BackendTableTest, FindsAnEntryByItsNameOrAnAliasOnly) {
    FakeTable fake({Answer::none, Answer::none});
    const AudioBackendTable table = fake.table();
    // Results are compared by address, so the table must not grow after these pointers are taken.
    // "B" is a server name, "a " has a trailing space and "alias" is only part of an alias; none
    // of them may match.
    const std::vector<std::pair<std::string, const AudioBackendEntry*>> cases = {
        {"a", &table[0]}, {"b", &table[1]}, {"b-alias", &table[1]}, {"B", nullptr},
        {"", nullptr},    {"a ", nullptr},  {"alias", nullptr},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(findBackend(table, name), expected) << "name: '" << name << "'";
    }
    EXPECT_EQ(backendNames(table), "a, b");
    EXPECT_EQ(noAudioServerMessage(table), "no audio server (A or B) could be reached");
}

// Each backend whose client library cannot be loaded says so after the message, in table order; one
// that loads says nothing, and one without a library check is passed by.
TEST(BackendTableTest, TheNoServerMessageNamesEachLibraryThatCannotBeLoaded) {
    FakeTable fake({Answer::none, Answer::none, Answer::none, Answer::none});
    AudioBackendTable table = fake.table();
    EXPECT_EQ(noAudioServerMessage(table), "no audio server (A or B or C or D) could be reached");
    // Entry 1 returns an empty string, which stands for a library that loads, and entry 2 keeps no
    // check at all. The expected text therefore has two parts, joined by a semicolon, after a
    // colon that is absent when there is nothing to report.
    table[0].libraryError = [] { return std::string("liba.so.0 cannot be loaded"); };
    table[1].libraryError = [] { return std::string(); };
    table[3].libraryError = [] { return std::string("libd.so.0 has no d_open"); };
    EXPECT_EQ(
        noAudioServerMessage(table),
        "no audio server (A or B or C or D) could be reached: liba.so.0 cannot be loaded; libd.so.0 has "
        "no d_open");
}

// --- The automatic backend: the rule, asked on first use and again a moment after a failure ----

class AutomaticBackendTest : public ::testing::Test {
  protected:
    std::unique_ptr<AutomaticAudioBackend> make(FakeTable& fake) {
        // The clock closure reads now_ afresh at each call, so a test passes time by adding to it
        // and never has to sleep. It also ties the backend to the life of the fixture.
        return std::make_unique<AutomaticAudioBackend>(fake.table(), [this] { return now_; });
    }
    std::vector<testing::LoggedLine> backendLines() { return log_->linesWithMessage("Audio backend"); }

    AutomaticAudioBackend::Clock::time_point now_ = AutomaticAudioBackend::Clock::time_point{} + 1h;
    testing::LoggerCapture log_;
};

TEST_F(AutomaticBackendTest, WithoutAServerCallsFailAtOnceAndTheFailureIsLoggedOnce) {
    FakeTable fake({Answer::none, Answer::none});
    auto backend = make(fake);
    // The calls fall at 0, 80 and 160 ms, and the loop leaves the clock at 240 ms. Only the first
    // asks the probes; the other two repeat its error. The 10 ms added after the loop reach 250
    // ms, when asking is allowed again.
    for (int i = 0; i < 3; ++i) {
        auto processes = backend->processes();
        ASSERT_FALSE(processes);
        EXPECT_EQ(processes.error().code, Error::Code::noServer);
        EXPECT_EQ(processes.error().message, "no audio server (A or B) could be reached");
        now_ += 80ms;
    }
    EXPECT_EQ(fake.asked, "ab") << "asked again before a quarter of a second had passed";
    now_ += 10ms;
    EXPECT_FALSE(backend->connect());
    EXPECT_EQ(fake.asked, "abab") << "not asked again once a quarter of a second had passed";

    const auto errors = log_->linesWithMessage("Failed to connect to the audio server");
    // The second round failed with the same message and added no line.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].value("error"), "no audio server (A or B) could be reached");
    EXPECT_TRUE(backendLines().empty());
}

TEST_F(AutomaticBackendTest, AServerThatStartsLaterIsFoundAndKeptForTheRun) {
    FakeTable fake({Answer::none, Answer::none});
    auto backend = make(fake);
    EXPECT_FALSE(backend->processes());
    // Exactly the pause after a failure; any less and the next call would repeat the old error
    // without asking.
    now_ += 250ms;
    fake.answers[1] = Answer::certain;
    auto processes = backend->processes();
    ASSERT_TRUE(processes);
    EXPECT_EQ(*processes, std::vector<pid_t>{101});
    EXPECT_TRUE(backend->describe(7));
    EXPECT_EQ(fake.asked, "abab") << "asked again once chosen";

    const auto lines = backendLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("backend"), "b");
    EXPECT_EQ(lines[0].value("reason"), "no A server answers");
}

// A capture waiting for its lost server asks connect() again and again: once nothing captures
// through the chosen backend, a server of another entry that answers is taken.
TEST_F(AutomaticBackendTest, ABackendThatLostItsServerIsGivenUpForOneThatAnswers) {
    FakeTable fake({Answer::certain, Answer::none});
    auto backend = make(fake);
    ASSERT_TRUE(backend->connect());
    EXPECT_EQ(labelOf(*backend), 100);
    fake.serving[0] = false;
    // Changes what the next round of probes finds; the flag above affects only the backend already
    // handed out.
    fake.answers = {Answer::none, Answer::certain};
    // This call reports the loss and gives the backend up; the next one asks the probes and takes
    // entry b. The clock stands still between the two, so losing a server does not start the pause
    // that follows a fruitless search.
    EXPECT_FALSE(backend->connect()) << "the lost server still answered";
    ASSERT_TRUE(backend->connect());
    EXPECT_EQ(labelOf(*backend), 101) << "the entry whose server answers was not taken";
}

TEST_F(AutomaticBackendTest, TheFirstEntryTakenSaysNoReason) {
    FakeTable fake({Answer::weak, Answer::layer});
    auto backend = make(fake);
    ASSERT_TRUE(backend->connect());
    const auto lines = backendLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("backend"), "a");
    // An empty reason leaves the field out of the line rather than logging an empty value.
    EXPECT_FALSE(lines[0].value("reason").has_value());
}

// --- TAVRIN_AUDIO_BACKEND -------------------------------------------------------------------------

struct ForcedCase {
    const char* forced;
    const char* made;     // the entry made by name, without asking a probe
    pid_t label;          // the backend's label: made by name, or chosen by the rule
    const char* backend;  // what the "Audio backend" line names; null: no line before a call
    bool unknown;         // an error line names the value and the known names
};

class ForcedBackendTest : public ::testing::TestWithParam<ForcedCase> {};

TEST_P(ForcedBackendTest, ANameForcesItsEntryAndAnUnknownOneIsSaid) {
    testing::LoggerCapture log;
    // The rule would pick b from these answers, so a forced "a" gives a label the rule could not.
    // For "b-alias" the label is 101 either way, and made and asked tell the two paths apart.
    FakeTable fake({Answer::weak, Answer::certain});
    auto backend = selectAudioBackend(fake.table(), GetParam().forced);
    EXPECT_EQ(fake.made, GetParam().made);
    // Read before labelOf makes the first call: without a forced name that call runs the rule,
    // which logs an "Audio backend" line of its own.
    const auto lines = log->linesWithMessage("Audio backend");
    if (GetParam().backend != nullptr) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].value("backend"), GetParam().backend);
        EXPECT_EQ(lines[0].value("reason"), "TAVRIN_AUDIO_BACKEND");
    } else {
        EXPECT_TRUE(lines.empty());
    }
    const auto unknown = log->linesWithMessage("Unknown audio backend, choosing one by itself");
    ASSERT_EQ(unknown.size(), GetParam().unknown ? 1u : 0u);
    if (GetParam().unknown) {
        EXPECT_EQ(unknown[0].value("TAVRIN_AUDIO_BACKEND"), GetParam().forced);
        EXPECT_EQ(unknown[0].value("known"), "a, b");
    }
    EXPECT_EQ(labelOf(*backend), GetParam().label);
    // When nothing was made by name, the rule has run by now and asked both probes, since a is
    // only weak.
    EXPECT_EQ(fake.asked, GetParam().made[0] == '\0' ? "ab" : "") << "the probes were asked when forced";
}

// An alias is logged under its entry's name, "b". An empty value counts as no choice and is not
// reported, while "c" is reported and then left to the rule.
INSTANTIATE_TEST_SUITE_P(Names, ForcedBackendTest,
                         ::testing::Values(ForcedCase{"a", "a", 100, "a", false},
                                           ForcedCase{"b-alias", "b", 101, "b", false},
                                           ForcedCase{"", "", 101, nullptr, false},
                                           ForcedCase{"c", "", 101, nullptr, true}),
                         testing::CaseNameOf<&ForcedCase::forced>());

}  // namespace
}  // namespace tavrin
