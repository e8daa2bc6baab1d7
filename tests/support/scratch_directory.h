#pragma once

// A directory of a test's own under the system's temporary directory, removed with it: for the
// files and stand-in scripts a test hands to a program and reads back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrin::testing {

class ScratchDirectory {
  public:
    ScratchDirectory() {
        // A parameterised test's name holds a slash.
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(test.begin(), test.end(), '/', '-');
        path_ = std::filesystem::temp_directory_path() /
                ("tavrin-test-" + std::to_string(::getpid()) + "-" + test);
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // An executable shell script `name` with `body`, which runs in this directory; its path.
    std::string script(const std::string& body, const std::string& name = "script.sh") const {
        const std::string file = (path_ / name).string();
        std::ofstream(file) << "#!/bin/sh\ncd '" << path_.string() << "' || exit 1\n" << body << "\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file;
    }
    // What the file `name` holds, empty when there is none.
    std::string read(const std::string& name) const {
        std::ifstream in(path_ / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::filesystem::path path_;
};

}  // namespace tavrin::testing
