#include "platform/apps/linux_running_applications.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tavrin::apps {
namespace {

namespace fs = std::filesystem;

// A temporary tree laid out like a system: data directories with desktop entries, a folder of
// programs, and a /proc-like folder of processes.
class DesktopTree {
  public:
    DesktopTree() {
        std::string pattern = (fs::temp_directory_path() / "tavrin-apps.XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(home() + "/applications");
        fs::create_directories(system() + "/applications");
        fs::create_directories(bin());
        fs::create_directories(proc());
    }
    ~DesktopTree() {
        std::error_code error;
        fs::remove_all(root_, error);
    }

    std::string home() const { return root_ + "/home/share"; }
    std::string system() const { return root_ + "/usr/share"; }
    std::string bin() const { return root_ + "/bin"; }
    std::string proc() const { return root_ + "/proc"; }

    // A desktop file under `dataDir`/applications, at `relative` ("org.x.Y.desktop", "kde/z.desktop").
    std::string entry(const std::string& dataDir, const std::string& relative, const std::string& keys) {
        const std::string path = dataDir + "/applications/" + relative;
        write(path, "[Desktop Entry]\nType=Application\n" + keys);
        return path;
    }
    std::string program(const std::string& name) {
        const std::string path = bin() + "/" + name;
        write(path, "#!/bin/sh\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    struct Process {
        pid_t parent = 1;
        std::string comm = "proc";
        std::optional<std::string> exe{};
        std::vector<std::string> cmdline{};
        std::vector<std::string> environ{};
        std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
        std::optional<std::string> flatpakInfo{};
        unsigned long long startTime = 777;
    };
    void process(pid_t pid, const Process& p) {
        const std::string dir = proc() + "/" + std::to_string(pid);
        fs::create_directories(dir + "/root");
        write(dir + "/stat", std::to_string(pid) + " (" + p.comm + ") S " + std::to_string(p.parent) +
                                 " 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 " +
                                 std::to_string(p.startTime) + " 12345 300\n");
        write(dir + "/comm", p.comm + "\n");
        write(dir + "/cgroup", p.cgroup);
        write(dir + "/cmdline", joinNul(p.cmdline));
        write(dir + "/environ", joinNul(p.environ));
        fs::remove(dir + "/exe");
        if (p.exe) {
            fs::create_symlink(*p.exe, dir + "/exe");
        }
        if (p.flatpakInfo) {
            write(dir + "/root/.flatpak-info", *p.flatpakInfo);
        }
    }

    LinuxRunningApplications::Options options(std::string locale = "C.UTF-8") const {
        LinuxRunningApplications::Options options;
        options.procRoot = proc();
        options.dataDirs = {home(), system()};
        options.searchPath = {bin()};
        options.locale = std::move(locale);
        options.recheckInterval = std::chrono::milliseconds(0);
        return options;
    }

    static void write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

  private:
    static std::string joinNul(const std::vector<std::string>& words) {
        std::string out;
        for (const auto& word : words) {
            out += word;
            out.push_back('\0');
        }
        return out;
    }

    std::string root_;
};

class LinuxRunningApplicationsTest : public ::testing::Test {
  protected:
    std::optional<RunningApplication> lookUp(pid_t pid) {
        LinuxRunningApplications applications(tree.options());
        return applications.runningApplication(pid);
    }

    DesktopTree tree;
};

TEST_F(LinuxRunningApplicationsTest, TiesAProcessToItsDesktopEntryByEveryKnownRoute) {
    const std::string player = tree.program("player");
    const std::string flatFile = tree.entry(tree.system(), "org.example.Flat.desktop", "Name=Flat\n");
    tree.entry(tree.system(), "org.example.Scoped.desktop", "Name=Scoped\n");
    tree.entry(tree.system(), "my-player.desktop", "Name=Dashed\n");
    tree.entry(tree.system(), "spotify_spotify.desktop", "Name=Snap\n");
    const std::string launchedFile = tree.entry(tree.home(), "kde/launched.desktop", "Name=Launched\n");
    tree.entry(tree.system(), "org.example.Player.desktop", "Name=Player\nExec=player --play %U\n");
    tree.entry(tree.system(), "script.desktop", "Name=Script\nExec=" + tree.program("script-app") + "\n");

    tree.process(100, {.flatpakInfo = "[Application]\nname=org.example.Flat\nruntime=x\n"});
    tree.process(
        101,
        {.cgroup = "0::/user.slice/user@1000.service/app.slice/app-gnome-org.example.Scoped-4242.scope\n"});
    tree.process(102,
                 {.cgroup = "0::/user.slice/user@1000.service/app.slice/app-my\\x2dplayer@0f3a.service\n"});
    tree.process(103,
                 {.cgroup = "0::/user.slice/user@1000.service/app.slice/snap.spotify.spotify.8c2b.scope\n"});
    tree.process(104, {.environ = {"A=1", "GIO_LAUNCHED_DESKTOP_FILE=" + launchedFile,
                                   "GIO_LAUNCHED_DESKTOP_FILE_PID=104"}});
    tree.process(105, {.exe = player});
    tree.process(106, {.exe = "/usr/lib/player-1.2/player"});  // a wrapper exec'd the real binary
    tree.process(107,
                 {.exe = "/usr/bin/python3", .cmdline = {"/usr/bin/python3", tree.bin() + "/script-app"}});

    const std::vector<std::tuple<pid_t, std::string, std::string>> cases = {
        {100, "org.example.Flat", "Flat"},     {101, "org.example.Scoped", "Scoped"},
        {102, "my-player", "Dashed"},          {103, "spotify_spotify", "Snap"},
        {104, "kde-launched", "Launched"},     {105, "org.example.Player", "Player"},
        {106, "org.example.Player", "Player"}, {107, "script", "Script"},
    };
    LinuxRunningApplications applications(tree.options());
    for (const auto& [pid, id, name] : cases) {
        const auto application = applications.runningApplication(pid);
        ASSERT_TRUE(application.has_value()) << pid;
        EXPECT_EQ(application->activationPolicy, ActivationPolicy::regular) << pid;
        EXPECT_EQ(application->bundleIdentifier, id) << pid;
        EXPECT_EQ(application->localizedName, name) << pid;
        EXPECT_EQ(application->processIdentifier, pid);
    }
    EXPECT_EQ(applications.runningApplication(100)->bundleURL, flatFile);
    EXPECT_EQ(applications.runningApplication(104)->bundleURL, launchedFile);
}

TEST_F(LinuxRunningApplicationsTest, OtherProcessesAreKnownByTheNameAUserWouldRecognise) {
    const std::string hostile = "we\"ird\x01\xFF";
    tree.process(200, {.comm = hostile});
    tree.process(201, {.comm = "pw-cat"});
    tree.process(202, {.comm = "pw-cat"});

    auto options = tree.options();
    options.clientName = [](pid_t pid) -> std::optional<std::string> {
        if (pid == 201) {
            return "Music Stream";
        }
        if (pid == 202) {
            return "";
        }
        return std::nullopt;
    };
    LinuxRunningApplications applications(options);
    const std::vector<std::pair<pid_t, std::string>> cases = {
        {200, hostile}, {201, "Music Stream"}, {202, "pw-cat"}};
    for (const auto& [pid, name] : cases) {
        const auto application = applications.runningApplication(pid);
        ASSERT_TRUE(application.has_value()) << pid;
        EXPECT_NE(application->activationPolicy, ActivationPolicy::regular);
        EXPECT_EQ(application->localizedName, name);
        EXPECT_EQ(application->bundleIdentifier, std::nullopt);
        EXPECT_EQ(application->bundleURL, std::nullopt);
    }
    EXPECT_FALSE(applications.runningApplication(299).has_value());  // no such process
}

TEST_F(LinuxRunningApplicationsTest, OnlyInstalledVisibleEntriesMakeAnApplication) {
    const std::string hiddenProgram = tree.program("hidden-app");
    const std::string maskedProgram = tree.program("masked-app");
    const std::string orphanProgram = tree.program("orphan-app");
    tree.entry(tree.system(), "hidden.desktop", "Name=Hidden\nNoDisplay=true\nExec=hidden-app\n");
    // The user's own copy of an ID hides the system's.
    tree.entry(tree.system(), "masked.desktop", "Name=Masked\nExec=masked-app\n");
    tree.entry(tree.home(), "masked.desktop", "Name=Masked\nHidden=true\n");
    // TryExec names a program that is not installed.
    tree.entry(tree.system(), "orphan.desktop", "Name=Orphan\nTryExec=not-installed\nExec=orphan-app\n");
    // Shells and interpreters start everything: an entry that names one claims no process.
    tree.entry(tree.system(), "shell.desktop", "Name=Shell\nExec=sh -c \"run-me\"\n");
    tree.entry(tree.system(), "python.desktop", "Name=Python\nExec=/usr/bin/python3.11\n");

    tree.process(300, {.exe = hiddenProgram});
    tree.process(301, {.exe = maskedProgram});
    tree.process(302, {.exe = orphanProgram});
    tree.process(303, {.exe = "/bin/sh"});
    tree.process(304, {.exe = "/usr/bin/python3.11"});
    tree.process(305,
                 {.environ = {"GIO_LAUNCHED_DESKTOP_FILE=" + tree.system() + "/applications/masked.desktop",
                              "GIO_LAUNCHED_DESKTOP_FILE_PID=305"}});
    // Inherited from the launched parent: the PID beside it is not this process.
    tree.process(
        306, {.environ = {"GIO_LAUNCHED_DESKTOP_FILE=" + tree.entry(tree.system(), "l.desktop", "Name=L\n"),
                          "GIO_LAUNCHED_DESKTOP_FILE_PID=1306"}});
    tree.process(307, {.cgroup = "0::/user.slice/app-gnome-not.installed-99.scope\n"});

    LinuxRunningApplications applications(tree.options());
    for (pid_t pid = 300; pid <= 307; ++pid) {
        const auto application = applications.runningApplication(pid);
        ASSERT_TRUE(application.has_value()) << pid;
        EXPECT_NE(application->activationPolicy, ActivationPolicy::regular) << pid;
    }
}

TEST_F(LinuxRunningApplicationsTest, NamesTheApplicationInTheUsersLanguage) {
    tree.entry(tree.system(), "org.example.Lang.desktop", "Name=Music\nName[de]=Musik\nName[de_AT]=Musi\n");
    tree.process(400, {.cgroup = "0::/app.slice/app-org.example.Lang-1.scope\n"});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"de_AT.UTF-8", "Musi"}, {"de_DE.UTF-8", "Musik"}, {"en_US.UTF-8", "Music"}, {"C", "Music"}};
    for (const auto& [locale, name] : cases) {
        LinuxRunningApplications applications(tree.options(locale));
        EXPECT_EQ(applications.runningApplication(400)->localizedName, name) << locale;
    }
}

TEST_F(LinuxRunningApplicationsTest, SeesEntriesInstalledAfterTheFirstLookUp) {
    const std::string program = tree.program("late-app");
    tree.process(500, {.exe = program});
    LinuxRunningApplications applications(tree.options());
    EXPECT_NE(applications.runningApplication(500)->activationPolicy, ActivationPolicy::regular);
    tree.entry(tree.home(), "sub/late.desktop", "Name=Late\nExec=late-app\n");
    const auto application = applications.runningApplication(500);
    EXPECT_EQ(application->activationPolicy, ActivationPolicy::regular);
    EXPECT_EQ(application->bundleIdentifier, "sub-late");
}

TEST_F(LinuxRunningApplicationsTest, LearnsAgainWhenAProcessExecsOrItsPidIsReused) {
    const std::string player = tree.program("player");
    tree.entry(tree.system(), "player.desktop", "Name=Player\nExec=player\n");
    auto options = tree.options();
    options.processMemory = std::chrono::hours(1);
    LinuxRunningApplications applications(options);

    tree.process(700, {.comm = "sh", .exe = "/bin/sh"});
    EXPECT_EQ(applications.runningApplication(700)->localizedName, "sh");
    tree.process(700, {.comm = "player", .exe = player});  // exec
    EXPECT_EQ(applications.runningApplication(700)->localizedName, "Player");
    tree.process(700, {.comm = "other", .exe = "/bin/sh", .startTime = 900});  // a new process, same PID
    EXPECT_EQ(applications.runningApplication(700)->localizedName, "other");
    std::filesystem::remove_all(tree.proc() + "/700");
    EXPECT_FALSE(applications.runningApplication(700).has_value());
}

TEST_F(LinuxRunningApplicationsTest, ReadsTheParentEvenBehindAHostileCommandName) {
    tree.process(600, {.parent = 42, .comm = "a) S 9 (b"});
    LinuxRunningApplications applications(tree.options());
    EXPECT_EQ(applications.parentProcessID(600), 42);
    EXPECT_EQ(applications.parentProcessID(601), std::nullopt);
}

TEST_F(LinuxRunningApplicationsTest, HasNoResponsibleProcessFunction) {
    LinuxRunningApplications applications(tree.options());
    EXPECT_FALSE(static_cast<bool>(applications.lookUpResponsiblePIDFunction()));
}

TEST(ApplicationIdTest, ReadsTheIdFromSystemdAndSnapUnits) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/user.slice/user@1000.service/app.slice/app-gnome-org.gnome.Totem-3327.scope", "org.gnome.Totem"},
        {"/user.slice/user@1000.service/app.slice/app-org.kde.dolphin-1234.scope", "org.kde.dolphin"},
        {"/app.slice/app-flatpak-org.videolan.VLC-2187.scope", "org.videolan.VLC"},
        {"/app.slice/app-firefox\\x2desr@1f2e.service", "firefox-esr"},
        {"/app.slice/app-gnome-firefox\\x2desr@1f2e.service", "firefox-esr"},
        {"/app.slice/app-org.example.Svc.service", "org.example.Svc"},
        {"/app.slice/app-org.example.Outer-7.scope/inner", "org.example.Outer"},
        {"/user.slice/snap.vlc.vlc.6a1f2c.scope", "vlc_vlc"},
        {"/user.slice/user-1000.slice/session-2.scope", std::nullopt},
        {"/app.slice/app-.scope", std::nullopt},
        {"/app.slice/app-gnome-..%2f..-1.scope", std::nullopt},
        {"/app.slice/app-bad\\x2fid@1.service", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [path, id] : cases) {
        EXPECT_EQ(applicationIdFromCgroup(path), id) << path;
    }
}

TEST(ApplicationIdTest, ReadsTheFlatpakApplicationName) {
    EXPECT_EQ(flatpakApplicationId("[Application]\nname=org.videolan.VLC\r\nruntime=r\n"),
              "org.videolan.VLC");
    EXPECT_EQ(flatpakApplicationId("[Runtime]\nname=org.freedesktop.Platform\n"), std::nullopt);
    EXPECT_EQ(flatpakApplicationId("[Application]\nname=../../etc/passwd\n"), std::nullopt);
    EXPECT_EQ(flatpakApplicationId(""), std::nullopt);
}

TEST(ProcReaderTest, ParsesStatFromTheLastParenthesis) {
    const auto stat = parseProcStat("12 (odd ) name) S 34 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5678 0 0");
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->parent, 34);
    EXPECT_EQ(stat->startTime, 5678u);
    EXPECT_FALSE(parseProcStat("12 (name) S x").has_value());
    EXPECT_FALSE(parseProcStat("no parenthesis").has_value());
    EXPECT_FALSE(parseProcStat("12 (n) S 3x 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5678").has_value());
}

TEST(ProcReaderTest, NeverBlocksOnAFifoAndBoundsWhatItReads) {
    DesktopTree tree;
    const std::string fifo = tree.bin() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readBoundedFile(fifo, 100), std::nullopt);
    const std::string big = tree.bin() + "/big";
    DesktopTree::write(big, std::string(10000, 'x'));
    EXPECT_EQ(readBoundedFile(big, 100)->size(), 100u);
    EXPECT_EQ(readBoundedFile(big, 100, true), std::nullopt);
    EXPECT_EQ(readBoundedFile(big, 10000, true)->size(), 10000u);
    const std::string link = tree.bin() + "/link";
    std::filesystem::create_symlink(big, link);
    EXPECT_EQ(readBoundedFile(link, 100), std::nullopt);
}

}  // namespace
}  // namespace tavrin::apps
