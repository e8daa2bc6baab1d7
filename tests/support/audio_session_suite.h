#pragma once

// A test suite on an audio session of its own: started before the suite's first test, stopped after
// its last; every test first checks that the session is up. ctest runs each case in a process of
// its own, so there each case has a fresh session.

#include <memory>

#include <gtest/gtest.h>

#include "support/audio_session.h"

namespace tavrin::testing {

class AudioSessionSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { session_ = std::make_unique<AudioSession>(); }
    static void TearDownTestSuite() { session_.reset(); }
    void SetUp() override { ASSERT_TRUE(session_->ok()) << session_->error(); }

    static inline std::unique_ptr<AudioSession> session_;
};

}  // namespace tavrin::testing
