#pragma once

// Names for the cases of a parameterised test (INSTANTIATE_TEST_SUITE_P's last argument), made from
// the text a case is about, so that a log names each case by what it holds: gtest accepts letters,
// digits and underscores only.

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testing {

// Letters and digits stay; every other character is spelled out ("+7" is "plus_7", "0.5 " is
// "0_dot_5_space"); no text is "empty".
std::string caseName(std::string_view text);

// A command line: a long option by its name ("--chunk-duration" is "chunk_duration"), a short one
// after "short" ("-h" is "short_h"), any other argument as caseName spells it; no arguments is
// "none".
std::string caseName(const std::vector<std::string>& arguments);

// The name of a parameter whose case is one of its members (a text or a command line).
template <auto Member>
struct CaseNameOf {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return caseName(info.param.*Member);
    }
};

}  // namespace tavrin::testing
