#pragma once

// A test suite that shares one audio session: joined (or started) before the suite's first test,
// let go after its last; every test first checks that the session is up.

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
