#include "platform/processes/client_process_finder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace tavrin::processes {
namespace {

// A machine of made-up processes and sockets.
class FakeProcessTable : public ProcessTable {
  public:
    struct Process {
        std::vector<pid_t> namespacePids;  // ours first, its own last
        std::string pidNamespace = "pid:[1]";
        pid_t parent = 1;
        std::optional<std::string> executable;
        std::optional<std::string> flatpakInfo;
        std::optional<std::vector<std::uint64_t>> sockets = std::vector<std::uint64_t>{};
        std::string networkNamespace = kOwnNetwork;
    };
    static constexpr const char* kOwnNetwork = "net:[1]";

    std::map<pid_t, Process> processTable;
    std::optional<std::vector<UnixSocket>> socketTable = std::vector<UnixSocket>{};
    // The sockets of the other network namespaces, which the kernel lists without peers.
    std::map<std::string, std::vector<UnixSocket>> isolatedSocketTables;

    // A process of a sandbox: PID `inner` in a namespace of its own, `pid` here.
    Process& sandboxed(pid_t pid, pid_t inner, const std::string& executable, const std::string& space) {
        Process& p = processTable[pid];
        p.namespacePids = {pid, inner};
        p.pidNamespace = space;
        p.executable = executable;
        return p;
    }
    Process& host(pid_t pid, const std::string& executable) {
        Process& p = processTable[pid];
        p.namespacePids = {pid};
        p.executable = executable;
        return p;
    }
    // A client of the server at `path`: the server's end `inode + 1`, the client's `inode`, held by
    // `holder` (or by nobody we see).
    void connect(const std::string& path, std::uint64_t inode, std::optional<pid_t> holder) {
        socketTable->push_back(UnixSocket{inode + 1, inode, false, path});
        socketTable->push_back(UnixSocket{inode, inode + 1, false, ""});
        if (holder) {
            processTable[*holder].sockets->push_back(inode);
        }
    }

    // A client of the server at `path` made from the network namespace `space`: both ends are in
    // there, the server's `inode + 1` held by `server`, the client's `inode` by `holder`.
    void connectIsolated(const std::string& path, std::uint64_t inode, pid_t holder, const std::string& space,
                         std::optional<pid_t> server) {
        isolatedSocketTables[space].push_back(UnixSocket{inode + 1, 0, false, path});
        isolatedSocketTables[space].push_back(UnixSocket{inode, 0, false, ""});
        processTable[holder].sockets->push_back(inode);
        if (server) {
            processTable[*server].sockets->push_back(inode + 1);
        }
    }

    std::vector<pid_t> processes() override {
        std::vector<pid_t> pids;
        for (const auto& [pid, p] : processTable) {
            pids.push_back(pid);
        }
        return pids;
    }
    std::optional<std::vector<pid_t>> namespacePids(pid_t pid) override {
        return find(pid) ? std::optional(find(pid)->namespacePids) : std::nullopt;
    }
    std::optional<pid_t> parentPid(pid_t pid) override {
        return find(pid) ? std::optional(find(pid)->parent) : std::nullopt;
    }
    std::optional<std::string> pidNamespace(pid_t pid) override {
        return find(pid) ? std::optional(find(pid)->pidNamespace) : std::nullopt;
    }
    std::optional<std::string> executableName(pid_t pid) override {
        return find(pid) ? find(pid)->executable : std::nullopt;
    }
    std::optional<std::string> flatpakInfo(pid_t pid) override {
        return find(pid) ? find(pid)->flatpakInfo : std::nullopt;
    }
    std::optional<std::vector<std::uint64_t>> socketInodes(pid_t pid) override {
        return find(pid) ? find(pid)->sockets : std::nullopt;
    }
    std::optional<std::vector<UnixSocket>> unixSockets() override { return socketTable; }
    std::optional<std::string> networkNamespace(pid_t pid) override {
        return find(pid) ? std::optional(find(pid)->networkNamespace) : std::nullopt;
    }
    std::optional<std::string> ownNetworkNamespace() override { return kOwnNetwork; }
    std::optional<std::vector<UnixSocket>> namespaceUnixSockets(pid_t pid) override {
        if (!find(pid)) {
            return std::nullopt;
        }
        if (find(pid)->networkNamespace == kOwnNetwork) {
            return socketTable;
        }
        return isolatedSocketTables[find(pid)->networkNamespace];
    }

  private:
    const Process* find(pid_t pid) const {
        const auto found = processTable.find(pid);
        return found == processTable.end() ? nullptr : &found->second;
    }
};

const std::string kPulse = "/run/user/1000/pulse/native";

std::string flatpakInfo(const std::string& appId, const std::string& instance = "1234") {
    return "[Application]\nname=" + appId +
           "\nruntime=runtime/org.example.Platform/x86_64/1\n\n[Instance]\n"
           "instance-id=" +
           instance + "\n";
}

ClientClaim native(std::optional<pid_t> credential, std::optional<pid_t> stated,
                   std::optional<std::string> binary = std::nullopt) {
    ClientClaim claim;
    claim.credentialPid = credential;
    claim.statedPid = stated;
    claim.binary = std::move(binary);
    return claim;
}

TEST(NativeClientTest, IsTheProcessOfItsConnectionWhenThatIsTheProcessItStates) {
    FakeProcessTable table;
    table.sandboxed(4711, 2, "pw-cat", "pid:[7]");
    table.host(2, "");  // the machine's own PID 2, a kernel thread
    ClientProcessFinder finder(table);
    EXPECT_EQ(finder.nativeClient(native(4711, 2)), 4711);
    EXPECT_EQ(finder.nativeClient(native(4711, std::nullopt)), 4711);
    // Gone since it connected, or never seen: none rather than a guess.
    EXPECT_EQ(finder.nativeClient(native(4800, 2)), std::nullopt);
}

TEST(NativeClientTest, SpeakingForAnotherProcessFindsItInTheSameNamespace) {
    FakeProcessTable table;
    table.sandboxed(4711, 2, "launcher", "pid:[7]");
    table.sandboxed(4712, 3, "player", "pid:[7]");
    table.sandboxed(5000, 3, "player", "pid:[8]");  // another sandbox's PID 3
    table.host(300, "relay");
    table.host(301, "player");
    ClientProcessFinder finder(table);
    EXPECT_EQ(finder.nativeClient(native(4711, 3)), 4712);
    EXPECT_EQ(finder.nativeClient(native(4711, 9)), 4711);  // not there: the one that connected
    EXPECT_EQ(finder.nativeClient(native(300, 301)), 301);
    EXPECT_EQ(finder.nativeClient(native(300, 4712)), 300);  // a number from below our namespace
}

TEST(NativeClientTest, WithoutACredentialOnlyAHostProcessRunningTheStatedProgramCounts) {
    FakeProcessTable table;
    table.host(2, "");
    table.host(900, "pw-cat");
    ClientProcessFinder finder(table);
    EXPECT_EQ(finder.nativeClient(native(std::nullopt, 900, "pw-cat")), 900);
    EXPECT_EQ(finder.nativeClient(native(std::nullopt, 900, "other")), std::nullopt);
    EXPECT_EQ(finder.nativeClient(native(std::nullopt, 2, "pw-cat")), std::nullopt);
    EXPECT_EQ(finder.nativeClient(native(std::nullopt, 901, "pw-cat")), std::nullopt);
}

PulseClientClaim pulseClient(std::uint32_t id, pid_t stated, std::optional<std::string> appId = std::nullopt,
                             std::string binary = "pacat") {
    PulseClientClaim client;
    client.id = id;
    client.claim.statedPid = stated;
    client.claim.binary = std::move(binary);
    client.claim.sandboxAppId = std::move(appId);
    client.claim.serverNamesSandboxes = true;
    return client;
}

// Three sandboxes, all PID 2 inside, with a Pulse client each, and a host player.
class PulseClientsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        table_.host(100, "pipewire");  // the server: holds its listening socket
        table_.socketTable->push_back(UnixSocket{50, 0, true, kPulse});
        table_.processTable[100].sockets->push_back(50);
        table_.sandboxed(4711, 2, "pacat", "pid:[7]").flatpakInfo = flatpakInfo("org.example.Meeting");
        table_.sandboxed(4712, 2, "pacat", "pid:[8]");
        table_.sandboxed(4713, 2, "pacat", "pid:[9]").flatpakInfo = flatpakInfo("org.example.Chat");
        table_.host(900, "pacat");
        table_.host(2, "");
        table_.connect(kPulse, 1000, 4711);
        table_.connect(kPulse, 1010, 4712);
        table_.connect(kPulse, 1020, 4713);
        table_.connect(kPulse, 1030, 900);
    }

    std::map<std::uint32_t, pid_t> find(const std::vector<PulseClientClaim>& clients) {
        ClientProcessFinder finder(table_);
        sandboxApps_.clear();
        return finder.pulseClients(PulseEndpoint{100, {}}, clients, &sandboxApps_);
    }

    FakeProcessTable table_;
    std::map<std::uint32_t, std::string> sandboxApps_;
};

TEST_F(PulseClientsTest, EachClientIsTheProcessHoldingItsConnectionWhateverItsNamespaceCallsIt) {
    const auto found = find({pulseClient(1, 2, "org.example.Meeting"), pulseClient(2, 2),
                             pulseClient(3, 2, "org.example.Chat"), pulseClient(4, 900)});
    EXPECT_EQ(found, (std::map<std::uint32_t, pid_t>{{1, 4711}, {2, 4712}, {3, 4713}, {4, 900}}));
}

TEST_F(PulseClientsTest, TwinsThatNothingTellsApartAreLeftWithoutAProcess) {
    table_.processTable[4713].flatpakInfo = flatpakInfo("org.example.Meeting", "5678");
    EXPECT_EQ(find({pulseClient(1, 2, "org.example.Meeting"), pulseClient(3, 2, "org.example.Meeting")}),
              (std::map<std::uint32_t, pid_t>{}));
    // One that was found before keeps its process, and its connection: the other is the twin's.
    auto first = pulseClient(1, 2, "org.example.Meeting");
    first.found = 4713;
    EXPECT_EQ(find({first, pulseClient(3, 2, "org.example.Meeting")}),
              (std::map<std::uint32_t, pid_t>{{1, 4713}, {3, 4711}}));
    // A server that names the instance tells them apart at once.
    auto instance = pulseClient(1, 2, "org.example.Meeting");
    instance.claim.sandboxInstance = "5678";
    EXPECT_EQ(find({instance}), (std::map<std::uint32_t, pid_t>{{1, 4713}}));
}

TEST_F(PulseClientsTest, TwinsOfOneFlatpakOnAServerThatNamesNoSandboxAreAtLeastThatFlatpaks) {
    table_.processTable[4713].flatpakInfo = flatpakInfo("org.example.Meeting", "5678");
    auto first = pulseClient(1, 2);
    auto second = pulseClient(3, 2);
    // PulseAudio: the plain sandbox's pacat could be either client too, until it is gone.
    first.claim.serverNamesSandboxes = second.claim.serverNamesSandboxes = false;
    EXPECT_EQ(find({first, second}), (std::map<std::uint32_t, pid_t>{}));
    EXPECT_EQ(sandboxApps_, (std::map<std::uint32_t, std::string>{}));
    table_.processTable[4712].executable = "other";
    EXPECT_EQ(find({first, second}), (std::map<std::uint32_t, pid_t>{}));
    EXPECT_EQ(sandboxApps_,
              (std::map<std::uint32_t, std::string>{{1, "org.example.Meeting"}, {3, "org.example.Meeting"}}));
}

TEST_F(PulseClientsTest, WithoutSandboxNamesTheExecutableTellsOtherwiseEqualClientsApart) {
    table_.processTable[4711].flatpakInfo.reset();
    table_.processTable[4713].flatpakInfo.reset();
    table_.processTable[4712].executable = "meeting";
    auto meeting = pulseClient(2, 2, std::nullopt, "meeting");
    auto player = pulseClient(1, 2);
    meeting.claim.serverNamesSandboxes = player.claim.serverNamesSandboxes = false;
    // Two processes still run pacat as PID 2: that one stays unknown; and a client of a program
    // that no process with a free connection runs is no process's.
    auto other = pulseClient(3, 2, std::nullopt, "other");
    other.claim.serverNamesSandboxes = false;
    EXPECT_EQ(find({player, meeting, other}), (std::map<std::uint32_t, pid_t>{{2, 4712}}));
}

TEST_F(PulseClientsTest, AProcessWithSeveralConnectionsIsEachOfItsClients) {
    table_.connect(kPulse, 1040, 900);
    EXPECT_EQ(find({pulseClient(4, 900), pulseClient(5, 900)}),
              (std::map<std::uint32_t, pid_t>{{4, 900}, {5, 900}}));
}

TEST_F(PulseClientsTest, AClientThatSpeaksForAnAncestorIsThatAncestor) {
    // A browser's audio process (901) names the browser (900) as its process; in a sandbox, the
    // helper (4720, PID 3 inside) names the app's first process (4711, PID 2).
    table_.host(901, "pacat").parent = 900;
    table_.connect(kPulse, 1100, 901);
    table_.sandboxed(4720, 3, "pacat", "pid:[7]").parent = 4711;
    table_.processTable[4720].flatpakInfo = table_.processTable[4711].flatpakInfo;
    table_.connect(kPulse, 1110, 4720);
    auto first = pulseClient(1, 2, "org.example.Meeting");
    first.found = 4711;
    auto browser = pulseClient(4, 900);
    browser.found = 900;
    EXPECT_EQ(find({first, browser, pulseClient(5, 900), pulseClient(6, 2, "org.example.Meeting")}),
              (std::map<std::uint32_t, pid_t>{{1, 4711}, {4, 900}, {5, 900}, {6, 4711}}));
    // Not across a sandbox's edge: the plain sandbox's PID 2 is no ancestor of a host process.
    table_.host(902, "pacat").parent = 4712;
    table_.connect(kPulse, 1120, 902);
    auto plain = pulseClient(2, 2);
    plain.found = 4712;
    EXPECT_EQ(find({plain, pulseClient(7, 2)}), (std::map<std::uint32_t, pid_t>{{2, 4712}}));
}

TEST_F(PulseClientsTest, AConnectionOfAProcessWeCannotSeeLeavesNewClientsWithoutAProcess) {
    table_.connect(kPulse, 1050, std::nullopt);
    auto known = pulseClient(4, 900);
    known.found = 900;
    EXPECT_EQ(find({known, pulseClient(2, 2)}), (std::map<std::uint32_t, pid_t>{{4, 900}}));
}

TEST_F(PulseClientsTest, OnlyConnectionsToThisServerCount) {
    // A second server's client, in a sandbox of its own PID 2: not one of this server's.
    table_.sandboxed(4714, 2, "pacat", "pid:[10]");
    table_.connect("/tmp/other/pulse/native", 1060, 4714);
    table_.connect("/tmp/other/pulse/native", 1070, std::nullopt);
    EXPECT_EQ(find({pulseClient(2, 2)}), (std::map<std::uint32_t, pid_t>{{2, 4712}}));
}

// Flatpak apps without network access, each in a network namespace of its own: their
// connections are in there, out of our table's sight.
TEST_F(PulseClientsTest, AClientInANetworkNamespaceOfItsOwnIsTheProcessWhoseNamespaceHoldsItsConnection) {
    const std::string offline = "org.example.Offline";
    const auto instance = [&](pid_t pid, const std::string& instanceId) {
        table_.sandboxed(pid, 2, "pacat", "pid:[" + std::to_string(pid) + "]").flatpakInfo =
            flatpakInfo(offline, instanceId);
        table_.processTable[pid].networkNamespace = "net:[" + std::to_string(pid) + "]";
    };
    const auto connect = [&](pid_t pid, std::uint64_t inode) {
        table_.connectIsolated(kPulse, inode, pid, "net:[" + std::to_string(pid) + "]", 100);
    };
    struct Case {
        const char* what;
        std::function<void()> machine;  // beside instance 4730 (its namespace has one connection)
        std::vector<PulseClientClaim> clients;
        std::map<std::uint32_t, pid_t> found;
        std::map<std::uint32_t, std::string> apps = {};  // those left without a process, by Flatpak
    };
    auto foundBefore = pulseClient(8, 2, offline);
    foundBefore.found = 4731;
    const std::vector<Case> cases = {
        {"alone", [] {}, {pulseClient(8, 2, offline)}, {{8, 4730}}},
        {"beside an instance of it that has no connection to this server",
         [&] {
             instance(4731, "2");
             table_.connectIsolated("/tmp/other/pulse/native", 2100, 4731, "net:[4731]", std::nullopt);
         },
         {pulseClient(8, 2, offline)},
         {{8, 4730}}},
        {"beside an instance of it connected to another server at the same path",
         [&] {
             instance(4731, "2");
             table_.connectIsolated(kPulse, 2100, 4731, "net:[4731]", std::nullopt);
         },
         {pulseClient(8, 2, offline)},
         {{8, 4730}}},
        {"with two connections, which are both its clients",
         [&] { connect(4730, 2200); },
         {pulseClient(8, 2, offline), pulseClient(9, 2, offline)},
         {{8, 4730}, {9, 4730}}},
        {"its twin: nothing tells them apart",
         [&] {
             instance(4731, "2");
             connect(4731, 2100);
         },
         {pulseClient(8, 2, offline), pulseClient(9, 2, offline)},
         {},
         {{8, offline}, {9, offline}}},
        {"its twin, found before: the other connection is this one's",
         [&] {
             instance(4731, "2");
             connect(4731, 2100);
         },
         {foundBefore, pulseClient(9, 2, offline)},
         {{8, 4731}, {9, 4730}}},
        {"its twin with network access: either one",
         [&] {
             table_.sandboxed(4731, 2, "pacat", "pid:[4731]").flatpakInfo = flatpakInfo(offline, "2");
             table_.connect(kPulse, 2100, 4731);
         },
         {pulseClient(8, 2, offline)},
         {},
         {{8, offline}}},
    };
    for (const auto& c : cases) {
        table_ = FakeProcessTable{};
        SetUp();
        instance(4730, "1");
        connect(4730, 2000);
        c.machine();
        EXPECT_EQ(find(c.clients), c.found) << c.what;
        EXPECT_EQ(sandboxApps_, c.apps) << c.what;
    }
}

TEST_F(PulseClientsTest, WithoutSocketDiagnosticsOnlyHostProcessesRunningTheStatedProgramCount) {
    table_.socketTable.reset();
    EXPECT_EQ(find({pulseClient(1, 2, "org.example.Meeting"), pulseClient(4, 900)}),
              (std::map<std::uint32_t, pid_t>{{4, 900}}));
}

}  // namespace
}  // namespace tavrin::processes
