// How a save of Utils replaces a file: a full disk, permissions, links, hard links and mounts
// leave either the old file or the new one, never one cut short.

#include "ChildCheck.h"
#include "TempFolder.h"
#include "rvx/Utils.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace HVK::Utils;

namespace {

const std::string oldConfig = R"({ "server": { "port": 4840 } })";
const std::string newConfig = std::string(256 * 1024, ' ') + R"({ "server": { "port": 4841 } })";

std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> entries;
    EXPECT_EQ(getFilesInFolder(folder, entries), "");
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The failed save reports the error, keeps the old file as it was and leaves no temporary file.
void expectFailedSaveKeepsOldFile(const std::string& expectedMessage)
{
    EXPECT_EQ(saveStringToFile(newConfig, "data/config.json"), expectedMessage);
    const std::string kept = readTestFile("data/config.json");
    EXPECT_TRUE(kept == oldConfig) << "the old file now holds " << kept.size() << " bytes";
    EXPECT_EQ(folderEntries("data"), std::vector<std::string>{"data/config.json"});
}

bool writeProcFile(const std::string& name, const std::string& text)
{
    std::ofstream out(name);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// A mount namespace of our own: as root directly, otherwise inside a new user namespace.
bool enterOwnMountNamespace()
{
    if (unshare(CLONE_NEWNS) == 0)
        return true;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && writeProcFile("/proc/self/setgroups", "deny") &&
           writeProcFile("/proc/self/uid_map", fmt::format("0 {} 1", uid)) &&
           writeProcFile("/proc/self/gid_map", fmt::format("0 {} 1", gid));
}

// Mounts a small tmpfs on ./disk, visible to this process only, and fills it up after writing the
// old configuration into it.
bool mountFullDisk()
{
    if (!enterOwnMountNamespace() || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "disk", "tmpfs", 0, "size=128k") != 0 || chdir("disk") != 0)
        return false;
    if (!saveStringToFile(oldConfig, "data/config.json").empty())
        return false;
    std::ofstream filler("filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
    return true;
}

}  // namespace

TEST(UtilsSave, FullDiskKeepsTheOldFile)
{
    TempFolder temp;
    fs::create_directory("disk");
    const int status = runInChild(mountFullDisk, [] {
        expectFailedSaveKeepsOldFile("Failed to write to file data/config.json, error: No space left on device");
    });
    if (status == cannotSetUpChild)
        GTEST_SKIP() << "this machine does not allow mounting a file system here";
    EXPECT_EQ(status, 0);
}

// A file that already holds the bytes needs no room for a second copy when it may stay as it is;
// asked to replace it, the save needs the room like any other.
TEST(UtilsSave, FullDiskTakesTheBytesTheFileHoldsWhenItMayStayUnchanged)
{
    TempFolder temp;
    fs::create_directory("disk");
    const int status = runInChild(mountFullDisk, [] {
        const std::vector<std::uint8_t> same(oldConfig.begin(), oldConfig.end());
        const std::vector<std::uint8_t> other(newConfig.begin(), newConfig.end());
        SaveOptions options;
        options.keepUnchanged = true;
        const std::string full = "Failed to write to file data/config.json, error: No space left on device";
        EXPECT_EQ(saveBytesToFile(same, "data/config.json", options), "");
        EXPECT_EQ(saveBytesToFile(other, "data/config.json", options), full);
        EXPECT_EQ(saveBytesToFile(same, "data/config.json"), full);
        EXPECT_EQ(readTestFile("data/config.json"), oldConfig);
        EXPECT_EQ(folderEntries("data"), std::vector<std::string>{"data/config.json"});
    });
    if (status == cannotSetUpChild)
        GTEST_SKIP() << "this machine does not allow mounting a file system here";
    EXPECT_EQ(status, 0);
}

TEST(UtilsSave, FileSizeLimitKeepsTheOldFile)
{
    TempFolder temp;
    ASSERT_EQ(saveStringToFile(oldConfig, "data/config.json"), "");
    const int status = runInChild(
        [] {
            const rlimit limit{4096, 4096};
            return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0;
        },
        [] { expectFailedSaveKeepsOldFile("Failed to write to file data/config.json, error: File too large"); });
    EXPECT_EQ(status, 0);
}

// No new file can be made beside it, so a file that may be written is written in place; a new
// file is refused with the reason.
TEST(UtilsSave, InAFolderThatMayNotBeWrittenTheFileIsWrittenInPlace)
{
    TempFolder temp;
    runUnprivileged(temp.path(), [] {
        ASSERT_EQ(saveStringToFile(newConfig, "data/config.json"), "");
        const fs::perms permissions = fs::owner_read | fs::owner_write | fs::group_read;
        fs::permissions("data/config.json", permissions);
        fs::permissions("data", fs::owner_read | fs::owner_exe);
        EXPECT_EQ(saveStringToFile(oldConfig, "data/config.json"), "");
        EXPECT_EQ(readTestFile("data/config.json"), oldConfig);
        EXPECT_EQ(fs::status("data/config.json").permissions(), permissions);
        EXPECT_EQ(saveBytesToFile({1, 2, 3}, "data/config.json"), "");
        EXPECT_EQ(readTestFile("data/config.json"), std::string("\x01\x02\x03"));
        EXPECT_EQ(saveStringToFile(oldConfig, "data/other.json"),
                  "Failed to open file data/other.json for writing, error: Permission denied");
        EXPECT_EQ(folderEntries("data"), std::vector<std::string>{"data/config.json"});
        fs::permissions("data", fs::owner_all);
    });
}

// Replacing needs no permission on the file itself; the save refuses it all the same, as opening
// the file for writing would.
TEST(UtilsSave, FileThatMayNotBeWrittenIsRefusedAndKept)
{
    TempFolder temp;
    runUnprivileged(temp.path(), [] {
        const std::string refused = "Failed to open file data/config.json for writing, error: Permission denied";
        ASSERT_EQ(saveStringToFile(oldConfig, "data/config.json"), "");
        fs::permissions("data/config.json", fs::owner_read | fs::group_read);
        expectFailedSaveKeepsOldFile(refused);
        EXPECT_EQ(saveBytesToFile({1, 2, 3}, "data/config.json"), refused);
        EXPECT_EQ(readTestFile("data/config.json"), oldConfig);
        EXPECT_EQ(fs::status("data/config.json").permissions(), fs::owner_read | fs::group_read);
    });
}

TEST(UtilsSave, ReplacingKeepsPermissionsAndLeavesNoTemporaryFile)
{
    TempFolder temp;
    ASSERT_EQ(saveStringToFile(oldConfig, "data/config.json"), "");
    fs::permissions("data/config.json", fs::owner_read | fs::owner_write | fs::group_read);
    EXPECT_EQ(saveStringToFile(newConfig, "data/config.json"), "");
    EXPECT_EQ(readTestFile("data/config.json"), newConfig);
    EXPECT_EQ(fs::status("data/config.json").permissions(), fs::owner_read | fs::owner_write | fs::group_read);
    EXPECT_EQ(saveBytesToFile({1, 2, 3}, "data/config.json"), "");
    EXPECT_EQ(readTestFile("data/config.json"), std::string("\x01\x02\x03"));
    EXPECT_EQ(folderEntries("data"), std::vector<std::string>{"data/config.json"});
}

TEST(UtilsSave, NewFileGetsTheUsualPermissions)
{
    TempFolder temp;
    const mode_t mask = umask(022);
    EXPECT_EQ(saveStringToFile(oldConfig, "new.json"), "");
    umask(mask);
    EXPECT_EQ(fs::status("new.json").permissions(),
              fs::owner_read | fs::owner_write | fs::group_read | fs::others_read);
}

struct LinkCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    std::string message;                                     // of the save to data/config.json
    std::string savedFile;                                   // holds the new text afterwards
};

// A save through links lands where opening the name would: the file the chain ends in, made
// when only its folder exists; the links stay links.
TEST(UtilsSave, ThroughLinksTheFileTheyEndInIsWritten)
{
    const std::string refused = "Failed to open file data/config.json for writing, error: ";
    const LinkCase cases[] = {
        {"dangling link into an existing folder", {{"data/config.json", "../store/config.json"}}, "", "store/config.json"},
        {"chain of links", {{"data/config.json", "second.json"}, {"data/second.json", "../store/config.json"}}, "",
         "store/config.json"},
        {"dangling link into a missing folder",
         {{"data/config.json", "../missing/config.json"}},
         refused + "No such file or directory",
         ""},
        {"loop of links",
         {{"data/config.json", "other.json"}, {"data/other.json", "config.json"}},
         refused + "Too many levels of symbolic links",
         ""},
    };
    for (const LinkCase& c : cases) {
        TempFolder temp;
        fs::create_directories("store");
        fs::create_directories("data");
        for (const auto& [link, target] : c.links)
            fs::create_symlink(target, link);
        EXPECT_EQ(saveStringToFile(newConfig, "data/config.json"), c.message) << c.name;
        for (const auto& link : c.links)
            EXPECT_TRUE(fs::is_symlink(link.first)) << c.name << ": " << link.first;
        if (!c.savedFile.empty()) {
            EXPECT_TRUE(readTestFile(c.savedFile) == newConfig) << c.name;
        }
        EXPECT_FALSE(fs::exists("missing")) << c.name;
        EXPECT_EQ(folderEntries("store").size(), c.savedFile.empty() ? 0u : 1u) << c.name;
    }
}

TEST(UtilsSave, ThroughALinkTheLinkStays)
{
    TempFolder temp;
    fs::create_directories("store");
    fs::create_directories("data");
    ASSERT_EQ(saveStringToFile(oldConfig, "store/config.json"), "");
    fs::create_symlink("../store/config.json", "data/config.json");
    EXPECT_EQ(saveStringToFile(newConfig, "data/config.json"), "");
    EXPECT_TRUE(fs::is_symlink("data/config.json"));
    EXPECT_EQ(readTestFile("store/config.json"), newConfig);
    EXPECT_EQ(folderEntries("store"), std::vector<std::string>{"store/config.json"});
}

// Replacing the file would leave its other names with the old text: it is written in place, and
// cut to the new length.
TEST(UtilsSave, ThroughAHardLinkEveryNameGetsTheNewText)
{
    TempFolder temp;
    fs::create_directories("backup");
    ASSERT_EQ(saveStringToFile(oldConfig, "data/config.json"), "");
    fs::create_hard_link("data/config.json", "backup/config.json");
    for (const std::string& text : {newConfig, oldConfig}) {
        EXPECT_EQ(saveStringToFile(text, "data/config.json"), "");
        EXPECT_TRUE(readTestFile("data/config.json") == text);
        EXPECT_TRUE(readTestFile("backup/config.json") == text);
        EXPECT_TRUE(fs::equivalent("data/config.json", "backup/config.json"));
        EXPECT_EQ(fs::hard_link_count("data/config.json"), 2u);
        EXPECT_EQ(folderEntries("data"), std::vector<std::string>{"data/config.json"});
    }
}

// Written in place, the file gets room for the new text first: a full disk refuses the save
// before a byte of the old text changes.
TEST(UtilsSave, FullDiskKeepsAHardLinkedFile)
{
    TempFolder temp;
    fs::create_directory("disk");
    const int status = runInChild(mountFullDisk, [] {
        fs::create_hard_link("data/config.json", "config-link.json");
        expectFailedSaveKeepsOldFile("Failed to write to file data/config.json, error: No space left on device");
        EXPECT_EQ(readTestFile("config-link.json"), oldConfig);
    });
    if (status == cannotSetUpChild)
        GTEST_SKIP() << "this machine does not allow mounting a file system here";
    EXPECT_EQ(status, 0);
}

struct MountCase {
    const char* name;
    bool readOnlyFolder;
};

// A file mounted on its own (a one-file container volume) cannot be renamed over; it is written
// in place, also in a folder mounted read-only, and the mounted file gets the new text.
TEST(UtilsSave, FileMountedOnItsOwnIsWrittenInPlace)
{
    for (const MountCase& c : {MountCase{"writable folder", false}, MountCase{"read-only folder", true}}) {
        TempFolder temp;
        writeTestFile("host.json", oldConfig);
        fs::create_directory("data");
        writeTestFile("data/config.json", "");
        const int status = runInChild(
            [&] {
                if (!enterOwnMountNamespace() || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    return false;
                if (c.readOnlyFolder && (mount("data", "data", nullptr, MS_BIND, nullptr) != 0 ||
                                         mount(nullptr, "data", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0))
                    return false;
                return mount("host.json", "data/config.json", nullptr, MS_BIND, nullptr) == 0;
            },
            [] {
                EXPECT_EQ(saveStringToFile(newConfig, "data/config.json"), "");
                EXPECT_TRUE(readTestFile("host.json") == newConfig);
                EXPECT_EQ(saveStringToFile(oldConfig, "data/config.json"), "");
                EXPECT_EQ(readTestFile("host.json"), oldConfig);
                EXPECT_EQ(folderEntries("data"), std::vector<std::string>{"data/config.json"});
            });
        if (status == cannotSetUpChild)
            GTEST_SKIP() << "this machine does not allow mounting here";
        EXPECT_EQ(status, 0) << c.name;
        EXPECT_EQ(readTestFile("host.json"), oldConfig) << c.name;
    }
}

struct SaveCheckCase {
    const char* name;
    const char* fileName;
    fs::perms folderPermissions;
    fs::perms filePermissions;  // of data/config.json
    const char* refusal;        // the error after "Failed to open file <name> for writing, error: "
};

// What the check foresees is what the save then does: the same message, or both succeed.
TEST(UtilsSave, CheckBeforeASaveFindsWhatRefusesIt)
{
    const fs::perms writable = fs::owner_read | fs::owner_write;
    const fs::perms readOnly = fs::owner_read;
    const fs::perms openFolder = fs::owner_all;
    const fs::perms closedFolder = fs::owner_read | fs::owner_exe;
    const SaveCheckCase cases[] = {
        {"file that may be written", "data/config.json", openFolder, writable, ""},
        {"file that may not be written", "data/config.json", openFolder, readOnly, "Permission denied"},
        {"file that may be written in a folder that may not", "data/config.json", closedFolder, writable, ""},
        {"new file in a folder that may not be written", "data/other.json", closedFolder, writable,
         "Permission denied"},
        {"new file in a folder yet to be made", "data/new/config.json", openFolder, writable, ""},
        {"folder in place of the file", "data", openFolder, writable, "Is a directory"},
    };
    TempFolder temp;
    runUnprivileged(temp.path(), [&cases] {
        for (const SaveCheckCase& c : cases) {
            fs::remove_all("data");
            ASSERT_EQ(saveStringToFile(oldConfig, "data/config.json"), "");
            fs::permissions("data/config.json", c.filePermissions);
            fs::permissions("data", c.folderPermissions);
            const std::string expected =
                *c.refusal == '\0' ? "" : fmt::format("Failed to open file {} for writing, error: {}", c.fileName, c.refusal);
            EXPECT_EQ(checkFileCanBeSaved(c.fileName), expected) << c.name;
            EXPECT_EQ(saveStringToFile(newConfig, c.fileName), expected) << c.name;
            fs::permissions("data", openFolder);
        }
    });
}

// A file mounted read-only on its own (a container volume) is refused before the save, as by it.
TEST(UtilsSave, CheckBeforeASaveFindsAFileMountedReadOnly)
{
    TempFolder temp;
    writeTestFile("host.json", oldConfig);
    fs::create_directory("data");
    writeTestFile("data/config.json", "");
    const int status = runInChild(
        [] {
            return enterOwnMountNamespace() && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("host.json", "data/config.json", nullptr, MS_BIND, nullptr) == 0 &&
                   mount(nullptr, "data/config.json", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        },
        [] {
            const std::string refused = "Failed to open file data/config.json for writing, error: Read-only file system";
            EXPECT_EQ(checkFileCanBeSaved("data/config.json"), refused);
            EXPECT_EQ(saveStringToFile(newConfig, "data/config.json"), refused);
        });
    if (status == cannotSetUpChild)
        GTEST_SKIP() << "this machine does not allow mounting here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readTestFile("host.json"), oldConfig);
}
