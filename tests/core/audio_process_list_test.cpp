/*
 * Pins the JSON form of a process list: the exact text written, a round trip through that text,
 * and the malformed inputs the reader refuses. Writing is compared as a string, so key order
 * counts as part of the format.
 */
#include "core/audio_process_list.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(AudioProcessListTest, WritesEveryKeyInDeclarationOrder) {
    const AudioProcessList list{{{{12, 40}, "Music", "", true}, {{7}, "Radio", "org.x.Radio", false}}};
    EXPECT_EQ(list.toJson().dump(),
              R"({"sources":[{"pids":[12,40],"name":"Music","bundleId":"","isPlaying":true},)"
              R"({"pids":[7],"name":"Radio","bundleId":"org.x.Radio","isPlaying":false}]})");
    EXPECT_EQ(AudioProcessList{}.toJson().dump(), R"({"sources":[]})");
}

TEST(AudioProcessListTest, ReadsBackWhatItWrites) {
    // Covers the largest 32-bit PID, a negative one, and a quote and a newline that must be
    // escaped on writing and restored on reading.
    const AudioProcessList list{{{{-1, 2147483647}, "n\"a\nme", "id", false}}};
    EXPECT_EQ(AudioProcessList::fromJson(Json::parse(list.toJson().dump())), list);
}

// Rejection is reported through an empty result. One bad value inside a source rejects the whole
// list instead of dropping that source.
TEST(AudioProcessListTest, ReadingRequiresEveryKeyWithItsType) {
    const std::vector<const char*> invalid = {
        R"({})",
        R"({"sources":{}})",
        R"({"sources":[{"name":"a","bundleId":"","isPlaying":true}]})",
        R"({"sources":[{"pids":[1],"bundleId":"","isPlaying":true}]})",
        R"({"sources":[{"pids":[1],"name":"a","isPlaying":true}]})",
        R"({"sources":[{"pids":[1],"name":"a","bundleId":""}]})",
        R"({"sources":[{"pids":[1],"name":"a","bundleId":null,"isPlaying":true}]})",
        R"({"sources":[{"pids":["1"],"name":"a","bundleId":"","isPlaying":true}]})",
        R"({"sources":[{"pids":[1.5],"name":"a","bundleId":"","isPlaying":true}]})",
        R"({"sources":[{"pids":[4294967296],"name":"a","bundleId":"","isPlaying":true}]})",
        R"({"sources":[{"pids":[1],"name":"a","bundleId":"","isPlaying":1}]})",
    };
    for (const char* text : invalid) {
        EXPECT_FALSE(AudioProcessList::fromJson(Json::parse(text)).has_value()) << text;
    }
}

}  // namespace
}  // namespace tavrin
