/*
 * Compares the constants of output/host_texts.h with a JSON contract that is parsed once for the
 * suite into a static member, which the tests then only read. Messages are checked in both
 * directions, so one added or removed on a single side fails; keys and sample rates are compared
 * by value. Contract values are read with at(), which throws on a missing key, so an absent entry
 * fails the test.
 */
#include "output/host_texts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "output/audio_stream_metadata.h"

namespace tavrin {
namespace {

// The binary's texts against host/contract.json, which the host libraries read: a line that the
// binary words differently from what a library matches is a line the library no longer sees.
class HostTextsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // TAVRIN_SOURCE_DIR has to be a string literal, since it is joined to the path at compile
        // time.
        std::ifstream file(TAVRIN_SOURCE_DIR "/host/contract.json");
        ASSERT_TRUE(file) << "cannot read host/contract.json";
        contract_ = nlohmann::json::parse(file);
    }
    static nlohmann::json contract_;
};
nlohmann::json HostTextsTest::contract_;

TEST_F(HostTextsTest, EveryLineMatchesTheContractsTextAndLevel) {
    const auto& messages = contract_.at("messages");
    // Collects the binary's names for the reverse pass below; messages that share a name become
    // one element, yet each is still checked.
    std::set<std::string> named;
    for (const texts::HostMessage& message : texts::kHostMessages) {
        const std::string name(message.name);
        named.insert(name);
        ASSERT_TRUE(messages.contains(name)) << name << " is not in the contract";
        const auto& entry = messages.at(name);
        EXPECT_EQ(entry.at("level").get<std::string>(), wireText(message.level)) << name;
        const auto text = entry.at("text").get<std::string>();
        // An "exact" entry needs equal texts, while a "prefix" entry "abc" accepts "abcdef" but
        // not "xabc".
        if (entry.at("match").get<std::string>() == "exact") {
            EXPECT_EQ(message.text, text) << name;
        } else {
            // Any other kind of match stops the test here instead of being treated as a prefix.
            ASSERT_EQ(entry.at("match").get<std::string>(), "prefix") << name;
            EXPECT_TRUE(message.text.starts_with(text))
                << name << ": \"" << message.text << "\" does not begin with \"" << text << "\"";
        }
    }
    // The loop above cannot notice a contract entry that the binary lacks, so this one walks the
    // contract.
    for (const auto& [name, entry] : messages.items()) {
        EXPECT_TRUE(named.contains(name)) << name << " is in the contract but the binary has no such line";
    }
}

TEST_F(HostTextsTest, GapKeysAndTheErrorLineAreTheContracts) {
    const auto& gaps = contract_.at("gaps");
    EXPECT_EQ(gaps.at("frames_key").get<std::string>(), texts::kGapFramesKey);
    EXPECT_EQ(gaps.at("seconds_key").get<std::string>(), texts::kGapSecondsKey);
    EXPECT_EQ(gaps.at("track_key").get<std::string>(), texts::kGapTrackKey);
    // The tracks are the metadata's; only the system audio's gaps are stretches the stream lacks.
    EXPECT_EQ(gaps.at("tracks").at("filled"), nlohmann::json::array({kSystemTrack}));
    EXPECT_EQ(gaps.at("lines").at("microphone_back").get<std::string>(), "microphone");
    EXPECT_EQ(gaps.at("lines").at("stopped_in_microphone_gap").get<std::string>(), "microphone");
    const auto& dropped = gaps.at("before_gap_frames").at("lines").at("audio_dropped");
    EXPECT_EQ(dropped.at("seconds_key").get<std::string>(), texts::kDroppedSecondsKey);
    EXPECT_EQ(dropped.at("unconverted_frames_key").get<std::string>(), texts::kDroppedFramesKey);
    EXPECT_EQ(contract_.at("stderr").at("error_line_prefix").get<std::string>(), texts::kErrorLinePrefix);
}

TEST_F(HostTextsTest, TheEchoCancellersKeyIsTheContracts) {
    EXPECT_EQ(contract_.at("asked_format").at("echo_cancel").at("key").get<std::string>(),
              texts::kEchoCancelKey);
}

TEST_F(HostTextsTest, SampleRatesAreTheContracts) {
    const auto rates = contract_.at("options").at("sample_rates").get<std::vector<std::uint32_t>>();
    // Vector equality includes order and length: the same rates listed in another order fail.
    EXPECT_EQ(rates, std::vector<std::uint32_t>(texts::kSampleRates.begin(), texts::kSampleRates.end()));
}

}  // namespace
}  // namespace tavrin
