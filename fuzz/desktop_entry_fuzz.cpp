// A desktop file as any installed package may write it: the first record is the file, the second a
// locale to look its name up for. The entry is read on its own and as the only file of an
// applications folder, so the index's program look-ups (TryExec, Exec, env prefixes) see it too.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "platform/apps/desktop_entry.h"
#include "platform/apps/desktop_entry_index.h"

namespace {

using namespace tavrin;
using namespace tavrin::apps;

const std::filesystem::path& dataDir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            fuzz::fail("cannot make a temporary folder");
        }
        std::filesystem::create_directories(std::filesystem::path(pattern) / "applications");
        return std::filesystem::path(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::silenceLogging();
    const auto parts = fuzz::records(data, size);
    const std::string& text = parts[0];
    const std::string locale = parts.size() > 1 ? parts[1] : "de_CH.UTF-8@euro";

    if (const auto entry = DesktopEntry::parse(text)) {
        for (const char* key : {"Type", "Name", "Exec", "TryExec", "NoDisplay", "Hidden", "Icon"}) {
            (void)entry->value(key);
        }
        (void)entry->isVisibleApplication();
        (void)entry->localizedName(locale);
        if (const auto program = entry->execProgram(); program && program->empty()) {
            fuzz::fail("an empty program");
        }
        if (const auto exec = entry->value("Exec")) {
            (void)splitExec(*exec);
        }
    }
    (void)splitExec(text);
    (void)isGenericLauncher(text);

    {
        std::ofstream file(dataDir() / "applications" / "org.example.Fuzz.desktop",
                           std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    DesktopEntryIndex index({dataDir().string()}, {"/usr/bin", "/bin"}, std::chrono::milliseconds(0));
    if (const auto* indexed = index.byId("org.example.Fuzz")) {
        (void)indexed->entry.localizedName(locale);
        if (const auto program = indexed->entry.execProgram()) {
            (void)index.byProgramName(std::filesystem::path(*program).filename().string());
        }
    }
    (void)index.byProgram("/usr/bin/env");
    return 0;
}
