#include "platform/apps/host_family.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scratch_directory.h"

namespace tavrin::apps {
namespace {

namespace fs = std::filesystem;

// A /proc of a few processes: each with its parent and start time, its cgroup, and the
// .flatpak-info at its root when it runs in a Flatpak.
class ProcTree {
  public:
    struct Process {
        pid_t parent = 1;
        unsigned long long startTime = 100;
        std::string cgroup = "/user.slice/user-1000.slice/session-2.scope";
        std::optional<std::string> flatpakApp{};
    };

    void add(pid_t pid, const Process& p) {
        const fs::path dir = root() / std::to_string(pid);
        fs::create_directories(dir / "root");
        std::ofstream(dir / "stat") << pid << " (proc) S " << p.parent
                                    << " 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 " << p.startTime
                                    << " 12345 300\n";
        std::ofstream(dir / "cgroup") << "0::" << p.cgroup << "\n";
        if (p.flatpakApp) {
            std::ofstream(dir / "root/.flatpak-info") << "[Application]\nname=" << *p.flatpakApp << "\n";
        }
    }
    fs::path root() const { return scratch_.path() / "proc"; }
    ProcReader reader() const { return ProcReader(root().string()); }

  private:
    testing::ScratchDirectory scratch_;
};

constexpr pid_t kTavrin = 500;
constexpr pid_t kHost = 400;

TEST(HostIdentityTest, IsTheParentWithItsStartTimeAndSandbox) {
    struct Case {
        const char* name;
        ProcTree::Process host;
        std::optional<std::string> flatpakApp;
        std::optional<std::string> snap;
    };
    const std::vector<Case> cases = {
        {"plain", {1, 200}, std::nullopt, std::nullopt},
        {"Flatpak",
         {1, 200, "/user.slice/app-flatpak-org.example.Meet-7.scope", "org.example.Meet"},
         "org.example.Meet",
         std::nullopt},
        {"Snap",
         {1, 200, "/user.slice/user-1000.slice/user@1000.service/app.slice/snap.zoom-client.zoom-1a2b.scope"},
         std::nullopt,
         "zoom-client"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcTree tree;
        tree.add(kHost, c.host);
        tree.add(kTavrin, {kHost, 300});
        const auto host = readHostIdentity(tree.reader(), kTavrin);
        ASSERT_TRUE(host) << host.error();
        EXPECT_EQ(host->pid, kHost);
        EXPECT_EQ(host->startTime, 200u);
        EXPECT_EQ(host->flatpakAppId, c.flatpakApp);
        EXPECT_EQ(host->snapName, c.snap);
    }
}

// A host that ended before tavrin read its parent handed tavrin to init, whose family is every
// process: that is refused rather than taken for the host.
TEST(HostIdentityTest, AParentThatEndedIsNoHost) {
    ProcTree tree;
    tree.add(1, {0, 1});
    tree.add(kTavrin, {1, 300});
    const auto host = readHostIdentity(tree.reader(), kTavrin);
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error(), "the process that started tavrin has ended");
}

TEST(HostFamilyTest, TakesTheHostItsDescendantsAndItsSandboxAlone) {
    ProcTree tree;
    tree.add(1, {0, 1});
    tree.add(kHost, {1, 200, "/user.slice/app-flatpak-org.example.Meet-7.scope", "org.example.Meet"});
    tree.add(kTavrin, {kHost, 300});
    tree.add(401, {kHost, 210});  // the host's audio helper
    tree.add(402, {401, 400});    // its child, started later
    tree.add(300, {1, 150});      // another app, older than the host
    tree.add(410, {300, 250});    // its child, younger than the host
    tree.add(420, {1, 260, "/user.slice/app-flatpak-org.example.Meet-9.scope", "org.example.Meet"});
    tree.add(430, {1, 260, "/user.slice/app-flatpak-org.other.Chat-3.scope", "org.other.Chat"});
    HostFamily family(readHostIdentity(tree.reader(), kTavrin).value(), tree.root().string());

    const std::vector<std::pair<pid_t, bool>> cases = {
        {kHost, true}, {401, true}, {402, true}, {kTavrin, true}, {300, false},
        {410, false},  {1, false},  {420, true}, {430, false},    {999, false},
    };
    for (const auto& [pid, member] : cases) {
        EXPECT_EQ(family.contains(pid), member) << pid;
    }
}

// The host's PID, once the host has ended, names another process: neither it nor what it starts is
// the host's. A helper asked about while it was the host's stays one after its parent ended.
TEST(HostFamilyTest, TellsAReusedPidFromTheHost) {
    ProcTree tree;
    tree.add(1, {0, 1});
    tree.add(kHost, {1, 200});
    tree.add(kTavrin, {kHost, 300});
    tree.add(401, {kHost, 210});
    HostFamily family(readHostIdentity(tree.reader(), kTavrin).value(), tree.root().string());
    EXPECT_TRUE(family.contains(401));

    tree.add(401, {1, 210});      // handed to init when the host ended
    tree.add(kHost, {1, 900});    // the PID taken by another process
    tree.add(902, {kHost, 910});  // and its child
    EXPECT_TRUE(family.contains(401));
    EXPECT_FALSE(family.contains(kHost));
    EXPECT_FALSE(family.contains(902));
}

TEST(SnapOfCgroupTest, NamesTheSnapOfItsUnit) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/snap.firefox.firefox-3e1b.scope",
         "firefox"},
        {"/system.slice/snap.lxd.daemon.service", "lxd"},
        {"/user.slice/user-1000.slice/session-2.scope", std::nullopt},
        {"/user.slice/snap.", std::nullopt},
        {"/user.slice/snap.firefox", std::nullopt},
    };
    for (const auto& [path, snap] : cases) {
        EXPECT_EQ(snapOfCgroup(path), snap) << path;
    }
}

}  // namespace
}  // namespace tavrin::apps
