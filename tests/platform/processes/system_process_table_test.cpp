// The system's own process table on this machine: a server and its client made here, in this
// process, are found as the kernel knows them.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/processes/client_process_finder.h"
#include "platform/processes/process_table.h"
#include "util/unique_fd.h"

namespace tavrin::processes {
namespace {

namespace fs = std::filesystem;

struct LinkCase {
    const char* text;
    std::optional<std::vector<pid_t>> pids;
};

TEST(NamespacePidsTest, ReadsTheNSpidLine) {
    const LinkCase cases[] = {
        {"\t4711\t2", std::vector<pid_t>{4711, 2}},
        {"\t300", std::vector<pid_t>{300}},
        {"", std::nullopt},
        {"\t12x", std::nullopt},
        {"\t0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apps::parseNamespacePids(c.text), c.pids) << c.text;
    }
}

TEST(SocketInodeTest, ReadsOnlySocketLinks) {
    EXPECT_EQ(apps::socketInodeOfLink("socket:[4711]"), 4711u);
    EXPECT_EQ(apps::socketInodeOfLink("pipe:[4711]"), std::nullopt);
    EXPECT_EQ(apps::socketInodeOfLink("socket:[]"), std::nullopt);
    EXPECT_EQ(apps::socketInodeOfLink("/dev/null"), std::nullopt);
}

class ServerSocket {
  public:
    ServerSocket() {
        std::string pattern = (fs::temp_directory_path() / "tavrin-socket.XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        path_ = dir_ + "/native";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        client_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(client_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        accepted_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(accepted_.valid());
    }
    ~ServerSocket() {
        std::error_code error;
        fs::remove_all(dir_, error);
    }
    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string path_;
    UniqueFd listener_;
    UniqueFd client_;
    UniqueFd accepted_;
};

TEST(SystemProcessTableTest, FindsTheClientOfAServerByItsConnection) {
    ServerSocket server;
    SystemProcessTable table;
    const auto sockets = table.unixSockets();
    ASSERT_TRUE(sockets.has_value()) << "no socket diagnostics";
    const auto listening = std::count_if(sockets->begin(), sockets->end(), [&](const UnixSocket& s) {
        return s.listening && s.path == server.path();
    });
    const auto accepted = std::find_if(sockets->begin(), sockets->end(), [&](const UnixSocket& s) {
        return !s.listening && s.path == server.path();
    });
    EXPECT_EQ(listening, 1);
    ASSERT_NE(accepted, sockets->end());
    const auto held = table.socketInodes(::getpid());
    ASSERT_TRUE(held.has_value());
    EXPECT_NE(std::find(held->begin(), held->end(), accepted->peer), held->end());
    EXPECT_EQ(table.namespacePids(::getpid()).value_or(std::vector<pid_t>{}).back(), ::getpid());

    // This process, as a Pulse-API client of that server, is found as itself.
    ClientProcessFinder finder(table);
    PulseClientClaim client;
    client.id = 7;
    client.claim.statedPid = ::getpid();
    const auto found = finder.pulseClients(PulseEndpoint{std::nullopt, {server.path()}}, {client});
    EXPECT_EQ(found, (std::map<std::uint32_t, pid_t>{{7, ::getpid()}}));
}

}  // namespace
}  // namespace tavrin::processes
