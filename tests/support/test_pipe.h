#pragma once

// A pipe for tests: the code under test writes into one end, the test reads what arrived.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/unique_fd.h"

namespace tavrin::testing {

class TestPipe {
  public:
    TestPipe() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_.reset(fds[0]);
        write_.reset(fds[1]);
    }

    int readFd() const { return read_.get(); }
    int writeFd() const { return write_.get(); }
    void closeWriteEnd() { write_.reset(); }
    // A writer then fails with EPIPE (or gets SIGPIPE).
    void closeReadEnd() { read_.reset(); }

    // Up to `limit` bytes, fewer when every write end closed first.
    std::vector<std::uint8_t> read(std::size_t limit = std::numeric_limits<std::size_t>::max()) const {
        std::vector<std::uint8_t> got;
        std::uint8_t block[65536];
        while (got.size() < limit) {
            const ssize_t n = ::read(read_.get(), block, sizeof block);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), block, block + n);
        }
        return got;
    }
    // Everything written: closes the write end, then reads to the end.
    std::string drain() {
        closeWriteEnd();
        const auto bytes = read();
        return std::string(bytes.begin(), bytes.end());
    }

  private:
    UniqueFd read_;
    UniqueFd write_;
};

}  // namespace tavrin::testing
