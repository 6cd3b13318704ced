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

constexpr int cannotSetUp = 77;

// Runs a check in a child process, for set-ups that must not touch the test process (resource
// limits, mounts). Returns the child's exit status: 0 when its expectations held, cannotSetUp
// when the machine does not allow the set-up.
int runInChild(const std::function<bool()>& setUp, const std::function<void()>& check)
{
    std::cout.flush();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!setUp())
            _exit(cannotSetUp);
        check();
        std::cout.flush();
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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
    if (status == cannotSetUp)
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

TEST(UtilsSave, FolderThatRefusesNewFilesKeepsTheOldFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may create files in every folder";
    TempFolder temp;
    ASSERT_EQ(saveStringToFile(oldConfig, "data/config.json"), "");
    fs::permissions("data", fs::owner_read | fs::owner_exe);
    expectFailedSaveKeepsOldFile("Failed to open file data/config.json for writing");
    fs::permissions("data", fs::owner_all);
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
