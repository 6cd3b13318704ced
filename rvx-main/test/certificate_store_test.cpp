// The application instance certificate and its store, seen from the running gateway: host names
// that mbed TLS 3.6 escapes or that hold the certificate listing's separators, and a store that
// cannot be reached.

#include "RvxProcess.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>

#include <functional>

using namespace rvxtest;

namespace {

const char* const started = "UaServer: successfully started";
const char* const folderFailure = "UaServer: Failed to create folder ./data/pki/own/private.";
const std::string certificateFile = "data/pki/own/certs/cert-public-key.der";
const std::string keyFile = "data/pki/own/private/cert-private-key.pem";

bool waitUntil(const std::function<bool()>& condition, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

// One server life from the start of the process to an interrupt.
void runOneLife(RvxProcess& process)
{
    // The output of an earlier run would tell of a start that has not happened yet.
    boost::filesystem::remove(process.path("stdout.txt"));
    process.start();
    ASSERT_TRUE(process.waitForOutput(started, seconds(60))) << process.standardOutput();
    process.signal(SIGINT);
    ASSERT_EQ(process.waitForExit(seconds(20)), 0) << process.standardError();
}

class HostNameEscapedByMbedTls : public ::testing::TestWithParam<std::string> {};

TEST_P(HostNameEscapedByMbedTls, KeepsBothFilesAtTheNextStart)
{
    RvxProcess process({{"RVXUAS_HOST", GetParam()}});
    writeWholeFile(process.configPath(), configText(freeTcpPort(), false));
    ASSERT_NO_FATAL_FAILURE(runOneLife(process));
    const std::string certificate = readWholeFile(process.path(certificateFile));
    const std::string key = readWholeFile(process.path(keyFile));
    ASSERT_FALSE(certificate.empty());
    ASSERT_FALSE(key.empty());

    ASSERT_NO_FATAL_FAILURE(runOneLife(process));

    EXPECT_EQ(readWholeFile(process.path(certificateFile)), certificate);
    EXPECT_EQ(readWholeFile(process.path(keyFile)), key);
    const std::string log = process.logFile();
    for (const char* failure : {"does not match", "Creating new application instance certificate",
                                "Certificate validity", "Failed to get fields", "Failed to generate",
                                "certificate or load it"}) {
        EXPECT_EQ(countOccurrences(log, failure), 0u) << failure << "\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(SpecialCharactersAndLetters, HostNameEscapedByMbedTls,
                         ::testing::Values("a+b", "x;y<z>", "m\u00fcller",
                                           [] {
                                               std::string name;
                                               for (int i = 0; i < 40; ++i) {
                                                   name += "\u00fc";
                                               }
                                               return name;
                                           }(),
                                           "a,b", "x=y", "a\\,b", "o'brien"),
                         [](const auto& info) { return "Name" + std::to_string(info.index); });

// A store that cannot be looked at is reported at every server life; the process goes on trying
// and stops on an interrupt as always.
void expectFailingLivesUntilInterrupted(RvxProcess& process)
{
    process.start();
    const auto failedTwice = [&] { return countOccurrences(process.logFile(), folderFailure) >= 2; };
    waitUntil([&] { return failedTwice() || process.waitForExit(milliseconds(0)) != -1; }, seconds(60));
    EXPECT_TRUE(failedTwice()) << process.logFile() << process.standardError();
    // Signalling an ended child would reach the whole process group instead.
    ASSERT_EQ(process.waitForExit(milliseconds(0)), -1) << process.standardOutput() << process.standardError();
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20)), 0) << process.standardError();
    EXPECT_EQ(countOccurrences(process.standardError(), "terminate called"), 0u) << process.standardError();
    EXPECT_NE(process.logFile().find("Failed to create application instance certificate or load it."),
              std::string::npos);
}

TEST(CertificateStoreFolders, LinkLoopIsReportedInEveryLife)
{
    RvxProcess process;
    writeWholeFile(process.configPath(), configText(freeTcpPort(), false));
    ASSERT_EQ(::symlink("pki", process.path("data/pki").c_str()), 0);

    expectFailingLivesUntilInterrupted(process);
}

// As root every folder may be searched, so the gateway then runs as nobody; it gets its own copy
// of the program, since the build tree may lie where nobody may not go.
TEST(CertificateStoreFolders, FolderWithoutSearchPermissionIsReportedInEveryLife)
{
    RvxProcess process;
    writeWholeFile(process.configPath(), configText(freeTcpPort(), false));
    const std::string own = process.path("data/pki/own");
    boost::filesystem::create_directories(own);
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        const std::string program = process.path("rvx");
        boost::filesystem::copy_file(RVX_EXECUTABLE, program);
        for (const char* path : {"", "data", "data/config.json", "data/pki", "data/pki/own", "rvx"}) {
            ASSERT_EQ(::chown(process.path(path).c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
        }
        // The program ignores its arguments, so the path the launcher appends does no harm.
        process.launchThrough({"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                               "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", program});
    }
    ASSERT_EQ(::chmod(own.c_str(), 0600), 0);

    expectFailingLivesUntilInterrupted(process);
}

// Waits until a folder named `name` is made in the folder that `watch` watches.
bool waitForNewFolder(int watch, const std::string& name, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    alignas(inotify_event) char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        const ssize_t length = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_ISDIR) != 0 && event->len > 0 && name == event->name) {
                return true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

// An interrupt that arrives while the store folders are being made is not lost: the start goes
// on, and the process then stops with status 0.
TEST(CertificateStoreFolders, InterruptWhileTheyAreMadeEndsWithStatusZero)
{
    RvxProcess process;
    writeWholeFile(process.configPath(), configText(freeTcpPort(), false));
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, process.path("data").c_str(), IN_CREATE), 0);
    process.start();
    const bool made = waitForNewFolder(watch, "pki", seconds(60));
    if (made) {
        process.signal(SIGINT);
    }
    ::close(watch);
    ASSERT_TRUE(made) << process.standardOutput() << process.standardError();

    EXPECT_EQ(process.waitForExit(seconds(30)), 0) << process.standardOutput() << process.standardError();
    EXPECT_NE(process.standardError().find("Received signal 2 [interrupt (Ctrl+C)]"), std::string::npos)
        << process.standardError();
    EXPECT_TRUE(boost::filesystem::is_directory(process.path("data/pki/rejected/certs")));
}

}  // namespace
