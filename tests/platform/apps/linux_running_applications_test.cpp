/*
 * Checks how running processes are tied to installed applications, against a fake system on disk
 * instead of the real one. A DesktopTree builds desktop entries, programs, /proc files, cgroups
 * and Flatpak records under a temporary root, and its options() points a LinuxRunningApplications
 * at those folders. Tests write the files first, then look PIDs up and compare identifier, name,
 * entry path or responsible PID. Several tests change the tree between two look-ups on one object,
 * so what that object remembers is under test too. The last tests call the parsers for cgroup
 * paths, Flatpak info and stat lines, and the bounded file reader, directly.
 */
#include "platform/apps/linux_running_applications.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/audio_process_lister.h"
#include "support/simulated_audio_system.h"

namespace tavrin::apps {
namespace {

namespace fs = std::filesystem;

// A temporary tree laid out like a system: data directories with desktop entries, a folder of
// programs, a /proc-like folder of processes, a cgroup hierarchy and the users' runtime folders.
class DesktopTree {
  public:
    DesktopTree() {
        // mkdtemp replaces the six trailing Xs in the buffer it is given, so the pattern has to be
        // a mutable string. The unique name it makes keeps test processes that run at the same
        // time out of each other's trees.
        std::string pattern = (fs::temp_directory_path() / "tavrin-apps.XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(home() + "/applications");
        fs::create_directories(system() + "/applications");
        fs::create_directories(bin());
        fs::create_directories(proc());
        fs::create_directories(cgroups());
        fs::create_directories(runtime());
    }
    ~DesktopTree() {
        // The overload with an error code does not report a failed removal by throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code error;
        fs::remove_all(root_, error);
    }

    const std::string& root() const { return root_; }
    std::string home() const { return root_ + "/home/share"; }
    std::string system() const { return root_ + "/usr/share"; }
    std::string bin() const { return root_ + "/bin"; }
    std::string proc() const { return root_ + "/proc"; }
    std::string cgroups() const { return root_ + "/sys/fs/cgroup"; }
    std::string runtime() const { return root_ + "/run/user"; }

    // A desktop file under `dataDir`/applications, at `relative` ("org.x.Y.desktop", "kde/z.desktop").
    std::string entry(const std::string& dataDir, const std::string& relative, const std::string& keys) {
        // A subfolder in `relative` needs no preparation, since write() creates the missing parent
        // directories.
        const std::string path = dataDir + "/applications/" + relative;
        write(path, "[Desktop Entry]\nType=Application\n" + keys);
        return path;
    }
    std::string program(const std::string& name) {
        const std::string path = bin() + "/" + name;
        write(path, "#!/bin/sh\n");
        // A file made through ofstream has no execute permission, so it is set here to make the
        // file a runnable program.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // What a test wants to say about one process; a field it leaves out keeps a default that ties
    // the process to no application. Tests fill this with designated initializers, which C++
    // accepts only in declaration order, so moving a field breaks the calls that name it.
    struct Process {
        pid_t parent = 1;
        std::string comm = "proc";
        std::optional<std::string> exe{};
        std::vector<std::string> cmdline{};
        std::vector<std::string> environ{};
        // A login session's scope names no application, so the cgroup route finds nothing unless a
        // test sets another path.
        std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
        std::optional<std::string> flatpakInfo{};
        // Processes that don't set this share one start time. Tests that depend on which process
        // is oldest, or on a PID being reused, have to set it.
        unsigned long long startTime = 777;
        // Selects the runtime folder where the process's Flatpak record is expected, such as
        // run/user/1000.
        uid_t uid = 1000;
    };
    // Writes the /proc files of one process. Calling it again for the same PID replaces them,
    // which is how tests act out an exec or a reused PID.
    void process(pid_t pid, const Process& p) {
        const std::string dir = proc() + "/" + std::to_string(pid);
        fs::create_directories(dir + "/root");
        // The command name goes in unescaped, as the kernel writes it, so a name with parentheses
        // or spaces yields an ambiguous-looking line. The parent is field 4; the 17 constants
        // after it fill fields 5 to 21, which puts the start time in field 22, where proc(5) has
        // it. Adding or dropping a constant would shift it.
        write(dir + "/stat", std::to_string(pid) + " (" + p.comm + ") S " + std::to_string(p.parent) +
                                 " 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 " +
                                 std::to_string(p.startTime) + " 12345 300\n");
        write(dir + "/comm", p.comm + "\n");
        // The Uid line holds the real, effective, saved and filesystem IDs in that order. The last
        // two are 0 here, so a reader that took the wrong column would end up in user 0's runtime
        // folder.
        write(dir + "/status", "Name:\t" + p.comm + "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" +
                                   std::to_string(p.uid) + "\t" + std::to_string(p.uid) + "\t0\t0\n");
        write(dir + "/cgroup", p.cgroup);
        write(dir + "/cmdline", joinNul(p.cmdline));
        write(dir + "/environ", joinNul(p.environ));
        // create_symlink fails on a path that exists, so the link of an earlier call goes first.
        // For a process without `exe` this also leaves no link behind.
        fs::remove(dir + "/exe");
        if (p.exe) {
            // The target need not exist: a dangling link can still be read, which lets tests name
            // programs such as /usr/bin/python3 without having them.
            fs::create_symlink(*p.exe, dir + "/exe");
        }
        if (p.flatpakInfo) {
            write(dir + "/root/.flatpak-info", *p.flatpakInfo);
        }
    }

    LinuxRunningApplications::Options options(std::string locale = "C.UTF-8") const {
        LinuxRunningApplications::Options options;
        options.procRoot = proc();
        options.cgroupRoot = cgroups();
        options.runtimeRoot = runtime();
        // The order matters: the user's directory comes before the system's, so that an entry in
        // it can hide the system's entry of the same ID.
        options.dataDirs = {home(), system()};
        options.searchPath = {bin()};
        options.locale = std::move(locale);
        // With no wait between checks of the data directories, an entry added between two look-ups
        // on one object can show up in the second.
        options.recheckInterval = std::chrono::milliseconds(0);
        return options;
    }

    // The processes of a cgroup, as the kernel lists them in its cgroup.procs.
    void cgroupProcs(const std::string& cgroupPath, const std::string& text) {
        // `cgroupPath` starts with a slash and is the same text that follows "0::" in a process's
        // cgroup file, so one string can serve both.
        write(cgroups() + cgroupPath + "/cgroup.procs", text);
    }
    // The record that bwrap leaves for a Flatpak instance in its user's runtime folder.
    void bwrapInfo(uid_t uid, const std::string& instance, const std::string& json) {
        write(runtime() + "/" + std::to_string(uid) + "/.flatpak/" + instance + "/bwrapinfo.json", json);
    }

    // Static, so that helpers without a tree object, such as flatpakInstall, can use it. An
    // existing file is replaced, not appended to.
    static void write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        // The stream is a temporary, flushed and closed at the end of this statement, so the file
        // is complete when write() returns.
        std::ofstream(path, std::ios::binary) << text;
    }

  private:
    // Ends each word with a NUL, the last one included, as /proc does for cmdline and environ:
    // {"a", "b"} becomes the four bytes a, NUL, b, NUL. No words give an empty file.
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

    // GoogleTest builds a new fixture object for each test, so no test sees the files or PIDs of
    // another.
    DesktopTree tree;
};

TEST_F(LinuxRunningApplicationsTest, TiesAProcessToItsDesktopEntryByEveryKnownRoute) {
    const std::string player = tree.program("player");
    const std::string flatFile = tree.entry(tree.system(), "org.example.Flat.desktop", "Name=Flat\n");
    tree.entry(tree.system(), "org.example.Scoped.desktop", "Name=Scoped\n");
    tree.entry(tree.system(), "my-player.desktop", "Name=Dashed\n");
    tree.entry(tree.system(), "spotify_spotify.desktop", "Name=Snap\n");
    // A folder below applications/ becomes part of the ID, with a hyphen for the slash:
    // kde/launched.desktop is expected as kde-launched.
    const std::string launchedFile = tree.entry(tree.home(), "kde/launched.desktop", "Name=Launched\n");
    // Exec gives a bare name, which leads to the program only through the search path, here the
    // tree's bin folder.
    tree.entry(tree.system(), "org.example.Player.desktop", "Name=Player\nExec=player --play %U\n");
    tree.entry(tree.system(), "script.desktop", "Name=Script\nExec=" + tree.program("script-app") + "\n");

    tree.process(100, {.flatpakInfo = "[Application]\nname=org.example.Flat\nruntime=x\n"});
    tree.process(
        101,
        {.cgroup = "0::/user.slice/user@1000.service/app.slice/app-gnome-org.example.Scoped-4242.scope\n"});
    // A hyphen separates the parts of a unit's name, so systemd writes one inside an ID as \x2d.
    // Decoded, my\x2dplayer gives my-player, and the instance after the @ is not part of the ID.
    tree.process(102,
                 {.cgroup = "0::/user.slice/user@1000.service/app.slice/app-my\\x2dplayer@0f3a.service\n"});
    // snap.NAME.APP maps to the entry NAME_APP, hence spotify_spotify.
    tree.process(103,
                 {.cgroup = "0::/user.slice/user@1000.service/app.slice/snap.spotify.spotify.8c2b.scope\n"});
    // The variable counts because the PID beside it is the process's own, 104. A child that
    // inherits both variables has a different PID and must not be taken for the application.
    tree.process(104, {.environ = {"A=1", "GIO_LAUNCHED_DESKTOP_FILE=" + launchedFile,
                                   "GIO_LAUNCHED_DESKTOP_FILE_PID=104"}});
    // The full path of the executable is the one that the entry's Exec resolves to.
    tree.process(105, {.exe = player});
    tree.process(106, {.exe = "/usr/lib/player-1.2/player"});  // a wrapper exec'd the real binary
    // The executable is only the interpreter; what identifies the application is the script in the
    // second word of the command line.
    tree.process(107,
                 {.exe = "/usr/bin/python3", .cmdline = {"/usr/bin/python3", tree.bin() + "/script-app"}});
    // A snap's program, in a cgroup that does not name it.
    tree.process(108, {.exe = "/snap/spotify/77/usr/share/spotify/spotify"});
    // A Flatpak that exported no entry is its application all the same, whatever it runs: even a
    // program that an entry names.
    tree.process(109, {.exe = player, .flatpakInfo = "[Application]\nname=org.example.Meeting\n"});

    // PID, expected identifier and expected name. No entry exists for org.example.Meeting, so its
    // name comes from the last part of its ID.
    const std::vector<std::tuple<pid_t, std::string, std::string>> cases = {
        {100, "org.example.Flat", "Flat"},     {101, "org.example.Scoped", "Scoped"},
        {102, "my-player", "Dashed"},          {103, "spotify_spotify", "Snap"},
        {104, "kde-launched", "Launched"},     {105, "org.example.Player", "Player"},
        {106, "org.example.Player", "Player"}, {107, "script", "Script"},
        {108, "spotify_spotify", "Snap"},      {109, "org.example.Meeting", "Meeting"},
    };
    // One object answers for the whole table, so what it remembers about one process must not leak
    // into the answer for the next.
    LinuxRunningApplications applications(tree.options());
    for (const auto& [pid, id, name] : cases) {
        const auto application = applications.runningApplication(pid);
        // An ASSERT, because the lines below dereference the optional; an EXPECT would carry on
        // into an empty one.
        ASSERT_TRUE(application.has_value()) << pid;
        EXPECT_EQ(application->activationPolicy, ActivationPolicy::regular) << pid;
        EXPECT_EQ(application->bundleIdentifier, id) << pid;
        EXPECT_EQ(application->localizedName, name) << pid;
        EXPECT_EQ(application->processIdentifier, pid);
    }
    // bundleURL is the path of the desktop file, and stays empty for 109, which is known by its
    // Flatpak ID alone.
    EXPECT_EQ(applications.runningApplication(100)->bundleURL, flatFile);
    EXPECT_EQ(applications.runningApplication(104)->bundleURL, launchedFile);
    EXPECT_EQ(applications.runningApplication(109)->bundleURL, std::nullopt);
    // An installed application by its identifier, as a client without a process is listed.
    EXPECT_EQ(applications.applicationWithBundleIdentifier("org.example.Flat")->localizedName, "Flat");
    EXPECT_EQ(applications.applicationWithBundleIdentifier("org.example.Meeting"), std::nullopt);
}

// An app as `flatpak install` deploys it into an installation (a user's
// ~/.local/share/flatpak, the system's /var/lib/flatpak): its entry under
// app/ID/current/active/export, exported as a link (relative, as flatpak writes it, or absolute)
// that goes through the `current` and `active` links each update moves. Returns the exports' data
// directory.
std::string flatpakInstall(const std::string& installation, const std::string& id, const std::string& keys,
                           bool absoluteLink) {
    const std::string deployed =
        installation + "/app/" + id + "/x86_64/stable/4f2e9a/export/share/applications";
    DesktopTree::write(deployed + "/" + id + ".desktop", "[Desktop Entry]\nType=Application\n" + keys);
    // Both link targets are relative to the folder that holds the link: `current` leads to
    // app/ID/x86_64/stable, and `active` in there to 4f2e9a. Together they make
    // app/ID/current/active/export reach the deployed files.
    fs::create_symlink("x86_64/stable", installation + "/app/" + id + "/current");
    fs::create_symlink("4f2e9a", installation + "/app/" + id + "/x86_64/stable/active");
    const std::string exports = installation + "/exports/share";
    fs::create_directories(exports + "/applications");
    // The link lives in exports/share/applications, so three steps up reach the installation
    // folder, from which app/ID/... continues.
    const std::string relative =
        "../../../app/" + id + "/current/active/export/share/applications/" + id + ".desktop";
    // substr(9) drops the nine characters "../../../", leaving app/ID/... to be put behind the
    // installation's path.
    fs::create_symlink(absoluteLink ? installation + "/" + relative.substr(9) : relative,
                       exports + "/applications/" + id + ".desktop");
    return exports;
}

TEST_F(LinuxRunningApplicationsTest, EntriesAreReadWhereFlatpakAndSnapInstallThem) {
    const std::string user =
        flatpakInstall(tree.home() + "/flatpak", "org.example.Meeting", "Name=Example Meeting\n", false);
    const std::string system =
        flatpakInstall(tree.root() + "/var/lib/flatpak", "org.example.Chat", "Name=Example Chat\n", true);
    // snapd writes its entries as files of its own, named NAME_APP.
    const std::string snaps = tree.root() + "/var/lib/snapd/desktop";
    DesktopTree::write(snaps + "/applications/vlc_vlc.desktop",
                       "[Desktop Entry]\nType=Application\nName=VLC media player\nX-SnapInstanceName=vlc\n"
                       "Exec=env BAMF_DESKTOP_FILE_HINT=" +
                           snaps + "/applications/vlc_vlc.desktop /snap/bin/vlc %U\n");
    // What a link may point at that is no entry to read: a FIFO, a file past the size bound, nothing.
    const std::string fifo = tree.root() + "/fifo";
    // Opening a FIFO for reading normally waits for a writer. There is none here, so a look-up
    // that simply opened the file would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, user + "/applications/org.example.Fifo.desktop");
    const std::string big = tree.root() + "/big.desktop";
    // The file starts as a valid entry, so a reader that cut it at the bound would still accept
    // it. Its Name is also what the ID org.example.Big yields by itself, so it is the empty
    // bundleURL in the table that proves the entry was not used.
    DesktopTree::write(big, "[Desktop Entry]\nType=Application\nName=Big\n" + std::string(300 * 1024, '#'));
    fs::create_symlink(big, user + "/applications/org.example.Big.desktop");
    fs::create_symlink(tree.root() + "/nothing", user + "/applications/org.example.Gone.desktop");

    tree.process(500, {.flatpakInfo = "[Application]\nname=org.example.Meeting\n"});
    tree.process(501, {.flatpakInfo = "[Application]\nname=org.example.Chat\n"});
    tree.process(502, {.exe = "/snap/vlc/3777/usr/bin/vlc",
                       .cgroup = "0::/user.slice/user@1000.service/app.slice/snap.vlc.vlc-4f1c.scope\n"});
    tree.process(503, {.flatpakInfo = "[Application]\nname=org.example.Fifo\n"});
    tree.process(504, {.flatpakInfo = "[Application]\nname=org.example.Big\n"});
    tree.process(505, {.flatpakInfo = "[Application]\nname=org.example.Gone\n"});

    auto options = tree.options();
    // The exports folders are passed as data directories of their own; in a real session
    // dataDirsFromEnvironment adds them.
    options.dataDirs = {tree.home(), user, system, snaps};
    LinuxRunningApplications applications(options);
    // The fourth column expects the path of the link in the exports folder, not of the file it
    // resolves to, whose path contains the deployment's folder and changes with an update.
    const std::vector<std::tuple<pid_t, std::string, std::string, std::optional<std::string>>> cases = {
        {500, "org.example.Meeting", "Example Meeting", user + "/applications/org.example.Meeting.desktop"},
        {501, "org.example.Chat", "Example Chat", system + "/applications/org.example.Chat.desktop"},
        {502, "vlc_vlc", "VLC media player", snaps + "/applications/vlc_vlc.desktop"},
        // Known by their app IDs alone.
        {503, "org.example.Fifo", "Fifo", std::nullopt},
        {504, "org.example.Big", "Big", std::nullopt},
        {505, "org.example.Gone", "Gone", std::nullopt},
    };
    for (const auto& [pid, id, name, file] : cases) {
        const auto application = applications.runningApplication(pid);
        ASSERT_TRUE(application.has_value()) << pid;
        EXPECT_EQ(application->activationPolicy, ActivationPolicy::regular) << pid;
        EXPECT_EQ(application->bundleIdentifier, id) << pid;
        EXPECT_EQ(application->localizedName, name) << pid;
        EXPECT_EQ(application->bundleURL, file) << pid;
    }
    EXPECT_EQ(applications.applicationWithBundleIdentifier("org.example.Meeting")->localizedName,
              "Example Meeting");
}

// Sets an environment variable for its lifetime.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, because setenv may invalidate the string
        // that getenv returned.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() {
        // A variable that was unset before is removed again rather than left empty, since programs
        // can tell the two apart.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly over a value set in between.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    // Not owned: the string must outlive the object, as the literals passed in the test do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SandboxExportsTest, EntriesThatSandboxesExportAreFoundWithoutTheirProfiles) {
    const ScopedVariable dataHome("XDG_DATA_HOME", "/home/u/.local/share");
    const ScopedVariable dataDirs("XDG_DATA_DIRS", "/usr/share:/var/lib/flatpak/exports/share");
    const ScopedVariable flatpak("FLATPAK_SYSTEM_DIR", "/opt/flatpak");
    // The data home comes first, then XDG_DATA_DIRS in its own order, then the sandbox folders:
    // the user's Flatpak exports derived from the data home, the system's from FLATPAK_SYSTEM_DIR,
    // and snapd's, which no variable here names. /var/lib/flatpak is in the result only because
    // XDG_DATA_DIRS lists it.
    EXPECT_EQ(
        DesktopEntryIndex::dataDirsFromEnvironment(),
        (std::vector<std::string>{"/home/u/.local/share", "/usr/share", "/var/lib/flatpak/exports/share",
                                  "/home/u/.local/share/flatpak/exports/share", "/opt/flatpak/exports/share",
                                  "/var/lib/snapd/desktop"}));
}

TEST_F(LinuxRunningApplicationsTest, OtherProcessesAreKnownByTheNameAUserWouldRecognise) {
    // A quote, a control character and a byte that is never valid UTF-8. The name is expected back
    // byte for byte, so escaping it is left to whoever prints it.
    const std::string hostile = "we\"ird\x01\xFF";
    tree.process(200, {.comm = hostile});
    tree.process(201, {.comm = "pw-cat"});
    tree.process(202, {.comm = "pw-cat"});

    auto options = tree.options();
    // Covers the three answers a client name look-up can give: a name, which wins over the command
    // name; an empty one, which counts as none, so 202 stays pw-cat; and no answer, as for 200.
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
    // The process runs exactly the program that Exec names, so NoDisplay alone keeps it from being
    // an application.
    tree.entry(tree.system(), "hidden.desktop", "Name=Hidden\nNoDisplay=true\nExec=hidden-app\n");
    // The user's own copy of an ID hides the system's.
    tree.entry(tree.system(), "masked.desktop", "Name=Masked\nExec=masked-app\n");
    // The home directory is searched first, so this entry stands for the ID and Hidden=true
    // removes it. The system copy's Exec must then not claim process 301 either.
    tree.entry(tree.home(), "masked.desktop", "Name=Masked\nHidden=true\n");
    // TryExec names a program that is not installed.
    tree.entry(tree.system(), "orphan.desktop", "Name=Orphan\nTryExec=not-installed\nExec=orphan-app\n");
    // Shells and interpreters start everything: an entry that names one claims no process.
    tree.entry(tree.system(), "shell.desktop", "Name=Shell\nExec=sh -c \"run-me\"\n");
    // The version suffix matters: python3.11 has to be recognised as an interpreter just like a
    // plain name, or process 350's path below would match this entry exactly.
    tree.entry(tree.system(), "python.desktop", "Name=Python\nExec=/usr/bin/python3.11\n");

    tree.process(300, {.exe = hiddenProgram});
    tree.process(301, {.exe = maskedProgram});
    tree.process(302, {.exe = orphanProgram});
    tree.process(303, {.exe = "/bin/sh"});
    tree.process(304, {.exe = "/usr/bin/python3.11"});
    // Names the system's copy by its full path and with the right PID, yet the ID is still hidden
    // by the user's entry.
    tree.process(305,
                 {.environ = {"GIO_LAUNCHED_DESKTOP_FILE=" + tree.system() + "/applications/masked.desktop",
                              "GIO_LAUNCHED_DESKTOP_FILE_PID=305"}});
    // Inherited from the launched parent: the PID beside it is not this process.
    tree.process(
        306, {.environ = {"GIO_LAUNCHED_DESKTOP_FILE=" + tree.entry(tree.system(), "l.desktop", "Name=L\n"),
                          "GIO_LAUNCHED_DESKTOP_FILE_PID=1306"}});
    // The unit yields the well-formed ID not.installed, but a cgroup's ID needs an installed
    // entry. A Flatpak's ID does not, as process 109 shows in the test of the known routes.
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
    // de_AT has a translation of its own, de_DE falls back to the bare language de, and en_US and
    // C, which have neither, get the plain Name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"de_AT.UTF-8", "Musi"}, {"de_DE.UTF-8", "Musik"}, {"en_US.UTF-8", "Music"}, {"C", "Music"}};
    for (const auto& [locale, name] : cases) {
        // The locale is fixed when the object is built, so each one needs a new object.
        LinuxRunningApplications applications(tree.options(locale));
        EXPECT_EQ(applications.runningApplication(400)->localizedName, name) << locale;
    }
}

TEST_F(LinuxRunningApplicationsTest, SeesEntriesInstalledAfterTheFirstLookUp) {
    const std::string program = tree.program("late-app");
    tree.process(500, {.exe = program});
    LinuxRunningApplications applications(tree.options());
    EXPECT_NE(applications.runningApplication(500)->activationPolicy, ActivationPolicy::regular);
    // Nothing about process 500 changes, so the earlier answer must not be reused merely because
    // the process is the same. The entry also sits in a folder that did not exist at the first
    // look-up, and that folder becomes part of its ID.
    tree.entry(tree.home(), "sub/late.desktop", "Name=Late\nExec=late-app\n");
    const auto application = applications.runningApplication(500);
    EXPECT_EQ(application->activationPolicy, ActivationPolicy::regular);
    EXPECT_EQ(application->bundleIdentifier, "sub-late");
}

TEST_F(LinuxRunningApplicationsTest, LearnsAgainWhenAProcessExecsOrItsPidIsReused) {
    const std::string player = tree.program("player");
    tree.entry(tree.system(), "player.desktop", "Name=Player\nExec=player\n");
    auto options = tree.options();
    // An hour outlasts the test, so remembered answers cannot simply expire. The changes below
    // have to be noticed from the process's own files.
    options.processMemory = std::chrono::hours(1);
    LinuxRunningApplications applications(options);

    tree.process(700, {.comm = "sh", .exe = "/bin/sh"});
    EXPECT_EQ(applications.runningApplication(700)->localizedName, "sh");
    // PID and start time (777) stay the same, as they do across an exec; only the command name and
    // the executable tell that the old answer no longer holds.
    tree.process(700, {.comm = "player", .exe = player});  // exec
    EXPECT_EQ(applications.runningApplication(700)->localizedName, "Player");
    // /bin/sh belongs to no entry, so the name falls back to the command name; still seeing Player
    // would mean the previous process's answer was kept.
    tree.process(700, {.comm = "other", .exe = "/bin/sh", .startTime = 900});  // a new process, same PID
    EXPECT_EQ(applications.runningApplication(700)->localizedName, "other");
    // The process has ended, and its remembered answer must go with it.
    std::filesystem::remove_all(tree.proc() + "/700");
    EXPECT_FALSE(applications.runningApplication(700).has_value());
}

TEST_F(LinuxRunningApplicationsTest, ReadsTheParentEvenBehindAHostileCommandName) {
    // The stat line reads "600 (a) S 9 (b) S 42 ...". Stopping at the first closing parenthesis
    // would give parent 9; only the last one leads to 42.
    tree.process(600, {.parent = 42, .comm = "a) S 9 (b"});
    LinuxRunningApplications applications(tree.options());
    EXPECT_EQ(applications.parentProcessID(600), 42);
    EXPECT_EQ(applications.parentProcessID(601), std::nullopt);
}

// The application a process was launched as: its Flatpak instance's first process, else the
// oldest process of the innermost systemd application unit (or Snap) its cgroup names.
TEST_F(LinuxRunningApplicationsTest, FindsTheProcessResponsibleForAnother) {
    const std::string scope =
        "/user.slice/user@1000.service/app.slice/app-gnome-org.example.Player-4242.scope";
    const std::string scoped = "0::" + scope + "\n";
    // Listed in no particular order; 24 ended after the list was read.
    tree.cgroupProcs(scope, "22\n21\n24\n20\n");
    tree.process(20, {.cgroup = scoped, .startTime = 100});
    tree.process(21, {.parent = 20, .cgroup = scoped, .startTime = 200});
    tree.process(22, {.parent = 21, .cgroup = scoped, .startTime = 300});
    // Process 23 is in a cgroup below the unit, whose own list names only 23. The expected 20 can
    // only come from the list of the enclosing unit.
    tree.process(23, {.parent = 22, .cgroup = "0::" + scope + "/sub\n", .startTime = 400});
    tree.cgroupProcs(scope + "/sub", "23\n");

    const std::string service = "/user.slice/user@1000.service/app.slice/app-org.example.Svc@1f.service";
    tree.cgroupProcs(service, "31\n30\n");  // started at the same tick: the lower PID
    tree.process(30, {.cgroup = "0::" + service + "\n", .startTime = 50});
    tree.process(31, {.cgroup = "0::" + service + "\n", .startTime = 50});

    const std::string snap = "/user.slice/user@1000.service/app.slice/snap.spotify.spotify-8c2b.scope";
    tree.cgroupProcs(snap, "41\n40\n");
    tree.process(40, {.cgroup = "0::" + snap + "\n", .startTime = 60});
    // Its parent is PID 1, so following parents would not lead to 40; the shared unit and the
    // earlier start time do.
    tree.process(41, {.parent = 1, .cgroup = "0::" + snap + "\n", .startTime = 70});

    // A Flatpak instance: the sandbox's first process wins over the unit's oldest (flatpak run).
    const std::string flatpakScope =
        "/user.slice/user@1000.service/app.slice/app-flatpak-org.example.Flat-9.scope";
    const std::string instance = "[Application]\nname=org.example.Flat\n\n[Instance]\ninstance-id=1234\n";
    tree.cgroupProcs(flatpakScope, "49\n50\n51\n52\n");
    // The oldest process of the unit, but outside the sandbox. It would be the answer for 50 and
    // 51 if the unit were asked before the Flatpak record.
    tree.process(49, {.cgroup = "0::" + flatpakScope + "\n", .startTime = 10});
    tree.process(50, {.cgroup = "0::" + flatpakScope + "\n", .flatpakInfo = instance, .startTime = 20});
    tree.process(51, {.parent = 50, .cgroup = "0::" + flatpakScope + "\n", .flatpakInfo = instance});
    // Process 50 carries the same instance ID, 1234, in its own info file, which confirms the
    // record.
    tree.bwrapInfo(1000, "1234", R"({"child-pid": 50, "mnt-namespace": 4026532, "pid-namespace": 4026533})");
    // An instance whose record names a PID that another sandbox's process took since: the unit decides.
    tree.process(52, {.cgroup = "0::" + flatpakScope + "\n",
                      .flatpakInfo = "[Instance]\ninstance-id=77\n",
                      .startTime = 30});
    // Process 51 belongs to instance 1234, not 77, so the record is not believed. The answer for
    // 52 falls back to the unit's oldest process, 49, started at 10.
    tree.bwrapInfo(1000, "77", R"({"child-pid": 51})");
    // Another user's instance is looked for in that user's runtime folder.
    tree.process(60, {.flatpakInfo = "[Instance]\ninstance-id=5\n", .uid = 1001});
    tree.process(61, {.flatpakInfo = "[Instance]\ninstance-id=5\n", .uid = 1001});
    tree.bwrapInfo(1001, "5", R"({"child-pid": 61})");
    // The same instance ID under user 1000 is a decoy. A look-up that ignored the process's UID
    // would read this record and never reach 61.
    tree.bwrapInfo(1000, "5", R"({"child-pid": 20})");

    // Missing, unreadable and hostile records: the process answers for itself.
    tree.process(70, {});                                                    // a plain process
    tree.process(71, {.cgroup = "0::/app.slice/app-gone-1.scope\n"});        // no cgroup.procs
    tree.process(72, {.cgroup = "1:name=systemd:" + scope + "\n"});          // no unified hierarchy
    // Only the line starting with "0::" describes the unified hierarchy, so this path is ignored
    // although it names a real unit.
    tree.process(73, {.cgroup = "0::/../../../" + scope.substr(1) + "\n"});  // climbs out of the root
    // substr(1) drops the scope's leading slash so that the path has single slashes, leaving the
    // .. parts as the only reason to refuse it.
    tree.process(74, {.cgroup = "0::" + scope + "/./x\n"});
    // The path leads into a unit that exists, yet a "." component is enough to refuse it whole.
    tree.process(75, {.cgroup = "0::relative/app-x-1.scope\n"});
    const std::string garbage = "/app.slice/app-garbage-1.scope";
    // The lines fail for being text, negative, empty, indented, zero and too large for a PID. The
    // final 75 lacks its newline, so it might be a number cut short. Both 20 and 75 are processes
    // in this tree, so a laxer parser would return one of them instead of 76.
    tree.cgroupProcs(garbage, "abc\n-5\n\n 20\n0\n99999999999\n75");  // no whole line names a PID
    tree.process(76, {.cgroup = "0::" + garbage + "\n"});
    const std::string fifo = "/app.slice/app-fifo-1.scope";
    fs::create_directories(tree.cgroups() + fifo);
    ASSERT_EQ(::mkfifo((tree.cgroups() + fifo + "/cgroup.procs").c_str(), 0600), 0);
    tree.process(77, {.cgroup = "0::" + fifo + "\n"});
    // Entry i becomes process 80 + i. The PID 50 in several records is a real process, so a
    // lenient conversion would find something: 4294967346 is 2^32 + 50, which is 50 when cut to 32
    // bits. In the last entry the instance ID stands in the wrong section.
    const std::vector<std::pair<std::string, std::string>> hostileFlatpaks = {
        {"[Instance]\ninstance-id=../77\n", ""},  // never part of a path
        {"[Instance]\ninstance-id=801\n", "not json"},
        {"[Instance]\ninstance-id=802\n", R"({"child-pid": "50"})"},
        {"[Instance]\ninstance-id=803\n", R"({"child-pid": -50})"},
        {"[Instance]\ninstance-id=804\n", R"({"child-pid": 1})"},
        {"[Instance]\ninstance-id=805\n", R"({"child-pid": 4294967346})"},
        {"[Instance]\ninstance-id=806\n", R"([50])"},
        {"[Instance]\ninstance-id=807\n", ""},                      // no record at all
        {"[Instance]\ninstance-id=808\n", R"({"child-pid": 99})"},  // no such process
        {"[Application]\ninstance-id=809\n", ""},
    };
    for (std::size_t i = 0; i < hostileFlatpaks.size(); ++i) {
        const auto& [info, json] = hostileFlatpaks[i];
        tree.process(static_cast<pid_t>(80 + i), {.flatpakInfo = info});
        if (!json.empty()) {
            // Takes the three digits after the equals sign as the instance's folder name, so an
            // entry with a record needs a three-digit ID. The one with ../77 has no JSON and never
            // gets here.
            tree.bwrapInfo(1000, info.substr(info.find('=') + 1, 3), json);
        }
    }
    // Where the path that ID makes would lead, with a process of the same ID.
    DesktopTree::write(tree.runtime() + "/1000/77/bwrapinfo.json", R"({"child-pid": 79})");
    // From .flatpak, ../77 leads to the 1000/77 folder written above. This process carries the
    // same ID, so the record would pass the instance check, and 80 would be given 79 if the ID
    // were ever used in a path.
    tree.process(79, {.flatpakInfo = hostileFlatpaks[0].first});

    const std::vector<std::pair<pid_t, pid_t>> cases = {
        {20, 20}, {21, 20}, {22, 20}, {23, 20},  // an app scope, a process tree in it, a sub-cgroup
        {30, 30}, {31, 30},                      // an app service
        {40, 40}, {41, 40},                      // a Snap
        {50, 50}, {51, 50}, {52, 49},            // Flatpak instances
        {60, 61}, {61, 61},                      // another user's
        {79, 79}, {70, 70}, {71, 71}, {72, 72}, {73, 73}, {74, 74},   {75, 75},
        {76, 76}, {77, 77}, {80, 80}, {81, 81}, {82, 82}, {83, 83},   {84, 84},
        {85, 85}, {86, 86}, {87, 87}, {88, 88}, {89, 89}, {999, 999},  // no such process
    };
    LinuxRunningApplications applications(tree.options());
    const auto responsible = applications.lookUpResponsiblePIDFunction();
    ASSERT_TRUE(static_cast<bool>(responsible));
    // A process for which nothing better is found is its own answer, even 999, which does not
    // exist.
    for (const auto& [pid, expected] : cases) {
        EXPECT_EQ(responsible(pid), expected) << pid;
    }
}

// A helper that left its parent keeps the application's unit: the list counts it under the
// application its unit's main process is, though neither the helper nor the unit's name is known.
TEST_F(LinuxRunningApplicationsTest, TheListerCountsAHelperUnderItsUnitsMainProcess) {
    tree.entry(tree.system(), "org.example.Player.desktop", "Name=Player\nExec=player\n");
    // The unit yields the ID player, while the entry is org.example.Player, so the unit's name
    // alone ties nothing to the application.
    const std::string scope = "/user.slice/user@1000.service/app.slice/app-gnome-player-77.scope";
    tree.cgroupProcs(scope, "90\n91\n");
    tree.process(90, {.exe = tree.program("player"), .cgroup = "0::" + scope + "\n", .startTime = 1});
    tree.process(
        91,
        {.parent = 1, .exe = "/usr/lib/player/audio-helper", .cgroup = "0::" + scope + "\n", .startTime = 2});

    testing::SimulatedAudioSystem hardware;
    // Only the helper uses audio. The expected row thus has the helper's PID 91 but the name and
    // identifier of 90, which started first and whose executable matches the entry.
    hardware.addProcess(91, true);
    LinuxRunningApplications applications(tree.options());
    AudioProcessLister lister(hardware, applications, 4242);
    EXPECT_EQ(lister.list(), (std::vector<AudioProcessInfo>{{{91}, "Player", "org.example.Player", true}}));
}

TEST(ApplicationIdTest, ReadsTheIdFromSystemdAndSnapUnits) {
    // In app-gnome-org.gnome.Totem-3327.scope the launcher's name and the trailing number are
    // dropped; in a service the ID ends at the @ or at the suffix. Escapes are decoded before the
    // ID is judged, so firefox\x2desr becomes firefox-esr, while bad\x2fid turns into bad/id and
    // is refused for its slash. A path that ends below a unit still yields that unit's ID.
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

TEST(ApplicationIdTest, FindsTheInnermostApplicationUnitsCgroup) {
    // The result is the path cut off after the innermost unit, so /sub/deeper disappears and
    // app-inner-2.scope wins over app-outer-1.scope. A .. or empty component, a missing leading
    // slash or a NUL byte refuses the whole path. The explicit length of 16 keeps the NUL in the
    // string, which would otherwise end there.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/user.slice/app.slice/app-org.example.A-1.scope",
         "/user.slice/app.slice/app-org.example.A-1.scope"},
        {"/app.slice/app-org.example.A-1.scope/sub/deeper", "/app.slice/app-org.example.A-1.scope"},
        {"/app-outer-1.scope/app-inner-2.scope/x", "/app-outer-1.scope/app-inner-2.scope"},
        {"/user.slice/snap.vlc.vlc-6a1f.scope", "/user.slice/snap.vlc.vlc-6a1f.scope"},
        {"/user.slice/user-1000.slice/session-2.scope", std::nullopt},
        {"/app.slice/../app-org.example.A-1.scope", std::nullopt},
        {"/app.slice//app-org.example.A-1.scope", std::nullopt},
        {"app.slice/app-org.example.A-1.scope", std::nullopt},
        {std::string("/app-a-1.scope\0/x", 16), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [path, unit] : cases) {
        EXPECT_EQ(applicationUnitCgroup(path), unit) << path;
    }
}

TEST(ApplicationIdTest, ReadsTheFlatpakApplicationName) {
    // The carriage return before the newline must not become part of the ID.
    EXPECT_EQ(flatpakApplicationId("[Application]\nname=org.videolan.VLC\r\nruntime=r\n"),
              "org.videolan.VLC");
    EXPECT_EQ(flatpakApplicationId("[Runtime]\nname=org.freedesktop.Platform\n"), std::nullopt);
    // IDs are compared with file names and instance IDs become part of a path, so text with
    // slashes is refused rather than cleaned up.
    EXPECT_EQ(flatpakApplicationId("[Application]\nname=../../etc/passwd\n"), std::nullopt);
    EXPECT_EQ(flatpakApplicationId(""), std::nullopt);
    EXPECT_EQ(flatpakInstanceId("[Application]\nname=a.b\n[Instance]\ninstance-id=4711\n"), "4711");
    EXPECT_EQ(flatpakInstanceId("[Instance]\ninstance-id=\n"), std::nullopt);
    EXPECT_EQ(flatpakInstanceId("[Instance]\ninstance-id=12/..\n"), std::nullopt);
    EXPECT_EQ(flatpakInstanceId("[Application]\ninstance-id=12\n"), std::nullopt);
}

TEST(ProcReaderTest, ParsesStatFromTheLastParenthesis) {
    // The name itself contains a closing parenthesis, so fields are counted from the last one: S
    // is field 3, 34 the parent in field 4, and 5678 the start time in field 22.
    const auto stat = parseProcStat("12 (odd ) name) S 34 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5678 0 0");
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->parent, 34);
    EXPECT_EQ(stat->startTime, 5678u);
    EXPECT_FALSE(parseProcStat("12 (name) S x").has_value());
    EXPECT_FALSE(parseProcStat("no parenthesis").has_value());
    // All fields up to the start time are present, so the only ground for refusal is the x after
    // the 3: a number must fill its whole field.
    EXPECT_FALSE(parseProcStat("12 (n) S 3x 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5678").has_value());
}

TEST(ProcReaderTest, NeverBlocksOnAFifoAndBoundsWhatItReads) {
    DesktopTree tree;
    const std::string fifo = tree.bin() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nobody writes to the FIFO, so a blocking open would hang here.
    EXPECT_EQ(readBoundedFile(fifo, 100), std::nullopt);
    const std::string big = tree.bin() + "/big";
    DesktopTree::write(big, std::string(10000, 'x'));
    // By default a longer file is cut to the bound. With the third argument true it is refused
    // instead, and a file of exactly 10000 bytes still fits a bound of 10000.
    EXPECT_EQ(readBoundedFile(big, 100)->size(), 100u);
    EXPECT_EQ(readBoundedFile(big, 100, true), std::nullopt);
    EXPECT_EQ(readBoundedFile(big, 10000, true)->size(), 10000u);
    const std::string link = tree.bin() + "/link";
    std::filesystem::create_symlink(big, link);
    // A link as the last path component is refused unless LastLink::followed is passed; the size
    // bound then applies to the link's target.
    EXPECT_EQ(readBoundedFile(link, 100), std::nullopt);
    EXPECT_EQ(readBoundedFile(link, 100, false, LastLink::followed)->size(), 100u);
    EXPECT_EQ(readBoundedFile(link, 100, true, LastLink::followed), std::nullopt);
    const std::string fifoLink = tree.bin() + "/fifo-link";
    std::filesystem::create_symlink(fifo, fifoLink);
    // Following the link does not lift the check on the kind of file: the target is still a FIFO
    // and is refused without waiting.
    EXPECT_EQ(readBoundedFile(fifoLink, 100, false, LastLink::followed), std::nullopt);
}

}  // namespace
}  // namespace tavrin::apps
