#pragma once

// The tavrin binary under test (TAVRIN_BINARY, which every test executable that runs it defines),
// started as a child process.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace tavrin::testing {

// Starts a capture with `arguments` and waits up to five seconds for its first byte of audio.
inline std::unique_ptr<Subprocess> startCapture(const std::vector<std::string>& arguments) {
    auto capture = std::make_unique<Subprocess>(TAVRIN_BINARY, arguments);
    EXPECT_TRUE(capture->waitForStdoutBytes(1, std::chrono::seconds(5))) << capture->err();
    return capture;
}

}  // namespace tavrin::testing
