/*
 * Fills the client and node maps of a RegistryMirror by hand, with no server, and checks what it
 * derives from them: which PIDs are audio processes, whether one is playing, what it is called and
 * which clients have no known process. A node refers to its client by the key in the clients map,
 * so the two must agree. The answers follow the maps' current contents, which lets a test change
 * an entry and ask again.
 */
#include "platform/pipewire/registry_mirror.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::pipewire {
namespace {

constexpr pid_t kSelf = 1000;

struct ClientCase {
    const char* name;
    MirrorClient client;
    bool ownsStream;
    bool isAudioProcess;
};

class AudioProcessTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(AudioProcessTest, DecidesWhichClientsAreAudioProcesses) {
    const ClientCase& c = GetParam();
    RegistryMirror mirror;
    mirror.clients[7] = c.client;
    if (c.ownsStream) {
        // Belongs to client 7 and has no PID of its own, so the process can only be found through
        // the client.
        mirror.nodes[8] = MirrorNode{"Stream/Output/Audio", 7, "8", "stream", {}, {}, false, false};
    }
    // The PID is read only when the case expects a process, so a case without one must set
    // isAudioProcess to false.
    const std::set<pid_t> expected = c.isAudioProcess ? std::set<pid_t>{*c.client.pid} : std::set<pid_t>{};
    EXPECT_EQ(mirror.audioProcesses(kSelf), expected);
}

MirrorClient client(pid_t pid, std::string api, bool sessionManager = false) {
    MirrorClient c;
    c.pid = pid;
    c.api = std::move(api);
    c.sessionManager = sessionManager;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Clients, AudioProcessTest,
    ::testing::Values(ClientCase{"SilentPulseClient", client(10, "pipewire-pulse"), false, true},
                      ClientCase{"SilentAlsaClient", client(10, "alsa"), false, true},
                      ClientCase{"NativeClientWithAStream", client(10, ""), true, true},
                      ClientCase{"NativeClientWithoutAStream", client(10, ""), false, false},
                      ClientCase{"OurOwnClient", client(kSelf, "pipewire-pulse"), true, false},
                      ClientCase{"SessionManager", client(10, "", true), true, false},
                      ClientCase{"NoProcessId", MirrorClient{}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryMirrorTest, AStreamWithoutAClientCountsByItsOwnPid) {
    RegistryMirror mirror;
    // Client 0 means no client, so the stream's own PID 20 is used. The sink also has a PID, but
    // it is not a stream and 30 must not appear.
    mirror.nodes[8] = MirrorNode{"Stream/Output/Audio", 0, "8", "stream", 20, {}, false, false};
    mirror.nodes[9] = MirrorNode{"Audio/Sink", 0, "9", "sink", 30, {}, false, true};
    EXPECT_EQ(mirror.audioProcesses(kSelf), std::set<pid_t>{20});
}

TEST(RegistryMirrorTest, PlayingOnlyWhileAPlaybackStreamRuns) {
    RegistryMirror mirror;
    mirror.clients[7] = client(10, "pipewire-pulse");
    EXPECT_FALSE(mirror.describe(10).runningOutput);
    mirror.nodes[8] = MirrorNode{"Stream/Input/Audio", 7, "8", "recorder", {}, {}, false, true};
    EXPECT_FALSE(mirror.describe(10).runningOutput);
    mirror.nodes[9] = MirrorNode{"Stream/Output/Audio", 7, "9", "player", {}, {}, false, false};
    EXPECT_FALSE(mirror.describe(10).runningOutput);
    // Only this flag changes between the last two checks, so it alone turns the answer; neither
    // the recording stream nor the idle player did.
    mirror.nodes[9].running = true;
    EXPECT_TRUE(mirror.describe(10).runningOutput);
}

TEST(RegistryMirrorTest, ASilentClientIsNamedByItsConnectionAndAStreamsNameComesFirst) {
    RegistryMirror mirror;
    MirrorClient c = client(10, "pipewire-pulse");
    c.applicationName = "Browser";
    c.bundleId = "org.example.Browser";
    mirror.clients[7] = c;
    EXPECT_EQ(mirror.describe(10).applicationName, "Browser");
    EXPECT_EQ(mirror.describe(10).bundleId, "org.example.Browser");
    // The stream's own name wins over the client's "Browser", which is used only while no stream
    // gives one.
    mirror.nodes[9] = MirrorNode{"Stream/Output/Audio", 7, "9", "player", {}, "Browser tab", false, false};
    EXPECT_EQ(mirror.describe(10).applicationName, "Browser tab");
}

TEST(RegistryMirrorTest, AStreamOfAClientWhoseProcessIsUnknownIsNoProcessesButIsListedAsAClient) {
    // A sandboxed Pulse-API client: it states PID 2, its own namespace's number, and its process
    // could not be told. Neither its stream's nor its client's PID 2 stands for it.
    RegistryMirror mirror;
    MirrorClient sandboxed = client(10, "pipewire-pulse");
    sandboxed.pid.reset();
    sandboxed.claim.statedPid = 2;
    sandboxed.bundleId = "org.example.Meeting";
    sandboxed.applicationName = "Meeting";
    mirror.clients[7] = sandboxed;
    mirror.clients[11] = client(30, "");  // a native player that was found
    // The stream states PID 2 as well, but its client is known and has no process, so the stream's
    // number must not be used as a fallback as it is for a stream without a client.
    mirror.nodes[8] = MirrorNode{"Stream/Output/Audio", 7, "8", "meeting", 2, {}, false, false, true};
    mirror.nodes[9] = MirrorNode{"Stream/Output/Audio", 11, "9", "player", {}, {}, false, false, true};
    EXPECT_EQ(mirror.pidOfNode(mirror.nodes[8]), std::nullopt);
    EXPECT_EQ(mirror.audioProcesses(kSelf), std::set<pid_t>{30});
    const auto unknown = mirror.clientsWithoutProcess();
    ASSERT_EQ(unknown.size(), 1u);
    // 0 stands for the unknown process. The stated PID 2 is not passed on, while the names and the
    // playing state still are.
    EXPECT_EQ(unknown[0].pid, 0);
    EXPECT_TRUE(unknown[0].runningOutput);
    EXPECT_EQ(unknown[0].bundleId, "org.example.Meeting");
    EXPECT_EQ(unknown[0].applicationName, "Meeting");
}

}  // namespace
}  // namespace tavrin::pipewire
