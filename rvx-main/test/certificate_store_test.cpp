// The application instance certificate and its store, seen from the running gateway: host names
// that mbed TLS 3.6 escapes or that hold the certificate listing's separators, a store that
// cannot be reached, certificates an authority issued, and kills in the middle of a save.

#include "ClientCredentials.h"
#include "Command.h"
#include "RvxProcess.h"
#include "SanitizerSlowdown.h"
#include "SteppedClock.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace rvxtest;

namespace {

const char* const folderFailure = "UaServer: Failed to create folder ./data/pki/own/private.";
const std::string certificateFile = "data/pki/own/certs/cert-public-key.der";
const std::string keyFile = "data/pki/own/private/cert-private-key.pem";
const std::string trustedFolder = "data/pki/trusted/certs";
const char* const creatingNewPair = "UaServer: Creating new application instance certificate.";

// One server life from the start of the process to an interrupt.
void runOneLife(RvxProcess& process)
{
    // The output of an earlier run would tell of a start that has not happened yet.
    boost::filesystem::remove(process.path("stdout.txt"));
    process.start();
    ASSERT_TRUE(process.waitForOutput(started, seconds(60) * sanitizerSlowdown)) << process.standardOutput();
    process.signal(SIGINT);
    ASSERT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0) << process.standardError();
}

class HostNameEscapedByMbedTls : public ::testing::TestWithParam<std::string> {};

TEST_P(HostNameEscapedByMbedTls, KeepsBothFilesAtTheNextStart)
{
    RvxProcess process({{"RVXUAS_HOST", GetParam()}});
    writeTestFile(process.configPath(), configText(freeTcpPort(), false));
    ASSERT_NO_FATAL_FAILURE(runOneLife(process));
    const std::string certificate = readTestFile(process.path(certificateFile));
    const std::string key = readTestFile(process.path(keyFile));
    ASSERT_FALSE(certificate.empty());
    ASSERT_FALSE(key.empty());

    ASSERT_NO_FATAL_FAILURE(runOneLife(process));

    EXPECT_EQ(readTestFile(process.path(certificateFile)), certificate);
    EXPECT_EQ(readTestFile(process.path(keyFile)), key);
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
                                               for (int i = 0; i < 40; ++i)
                                                   name += "\u00fc";
                                               return name;
                                           }(),
                                           "a,b", "x=y", "a\\,b", "o'brien", "ends\\"),
                         [](const auto& info) { return "Name" + std::to_string(info.index); });

// A store that cannot be looked at is reported at every server life; the process goes on trying
// and stops on an interrupt as always.
void expectFailingLivesUntilInterrupted(RvxProcess& process)
{
    process.start();
    const auto failedTwice = [&] { return countOccurrences(process.logFile(), folderFailure) >= 2; };
    eventually([&] { return failedTwice() || process.waitForExit(milliseconds(0)) != -1; },
              seconds(60) * sanitizerSlowdown);
    EXPECT_TRUE(failedTwice()) << process.logFile() << process.standardError();
    // Signalling an ended child would reach the whole process group instead.
    ASSERT_EQ(process.waitForExit(milliseconds(0)), -1) << process.standardOutput() << process.standardError();
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0) << process.standardError();
    EXPECT_EQ(countOccurrences(process.standardError(), "terminate called"), 0u) << process.standardError();
    EXPECT_NE(process.logFile().find("Failed to create application instance certificate or load it."),
              std::string::npos);
}

TEST(CertificateStoreFolders, LinkLoopIsReportedInEveryLife)
{
    RvxProcess process;
    writeTestFile(process.configPath(), configText(freeTcpPort(), false));
    ASSERT_EQ(::symlink("pki", process.path("data/pki").c_str()), 0);

    expectFailingLivesUntilInterrupted(process);
}

// As root, the gateway runs as the user nobody, who owns the whole test folder then; it gets its
// own copy of the program, since the build tree may lie where nobody may not go.
void runAsNobody(RvxProcess& process)
{
    if (::geteuid() != 0)
        return;
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string program = process.path("rvx");
    boost::filesystem::copy_file(RVX_EXECUTABLE, program);
    ASSERT_EQ(::lchown(process.path("").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    for (boost::filesystem::recursive_directory_iterator entry(process.path("")), end; entry != end; ++entry)
        ASSERT_EQ(::lchown(entry->path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << entry->path();
    // The program ignores its arguments, so the path the launcher appends does no harm.
    process.launchThrough({"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                           "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", program});
}

// As root every folder may be searched, so the gateway then runs as nobody.
TEST(CertificateStoreFolders, FolderWithoutSearchPermissionIsReportedInEveryLife)
{
    RvxProcess process;
    writeTestFile(process.configPath(), configText(freeTcpPort(), false));
    const std::string own = process.path("data/pki/own");
    boost::filesystem::create_directories(own);
    ASSERT_NO_FATAL_FAILURE(runAsNobody(process));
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
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        const ssize_t length = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_ISDIR) != 0 && event->len > 0 && name == event->name)
                return true;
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
    writeTestFile(process.configPath(), configText(freeTcpPort(), false));
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, process.path("data").c_str(), IN_CREATE), 0);
    process.start();
    const bool made = waitForNewFolder(watch, "pki", seconds(60) * sanitizerSlowdown);
    if (made)
        process.signal(SIGINT);
    ::close(watch);
    ASSERT_TRUE(made) << process.standardOutput() << process.standardError();

    EXPECT_EQ(process.waitForExit(seconds(30) * sanitizerSlowdown), 0)
        << process.standardOutput() << process.standardError();
    EXPECT_NE(process.standardError().find("Received signal 2 [interrupt (Ctrl+C)]"), std::string::npos)
        << process.standardError();
    EXPECT_TRUE(boost::filesystem::is_directory(process.path("data/pki/rejected/certs")));
}

}  // namespace

namespace {

// What a save cut short would leave in the store: unfinished folders and temporary files.
std::vector<std::string> unfinishedFilesIn(const std::string& store)
{
    std::vector<std::string> found;
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator entry(store, ec), end; !ec && entry != end;
         entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        if (name == ".unfinished" || boost::filesystem::path(name).extension() == ".tmp")
            found.push_back(entry->path().string());
    }
    return found;
}

// A test client whose certificate lies in the gateway's trust folder.
class TrustedClient {
public:
    explicit TrustedClient(const RvxProcess& process)
    {
        boost::filesystem::create_directories(process.path(trustedFolder));
        writeTestFile(process.path(trustedFolder + "/rvx-test-client.der"), credentials.bytes());
    }

    // With `trustedAuthority` (DER) the client accepts only a server certificate it issued. Refused
    // attempts are repeated until `timeout`.
    UA_StatusCode signAndEncryptSession(int port, const std::string& trustedAuthority = "",
                                        Clock::duration timeout = seconds(20))
    {
        UaTestClient client;
        UA_ByteString authority{trustedAuthority.size(),
                                reinterpret_cast<UA_Byte*>(const_cast<char*>(trustedAuthority.data()))};
        client.useSignAndEncrypt(credentials.certificate, credentials.privateKey, clientApplicationUri,
                                 trustedAuthority.empty() ? nullptr : &authority);
        return client.connect(port, timeout);
    }

private:
    ClientCredentials credentials;
};

// One server life from the start of the process to an interrupt, in which the trusted client gets
// its secure session.
void runOneLifeServing(RvxProcess& process, TrustedClient& client, int port)
{
    boost::filesystem::remove(process.path("stdout.txt"));
    process.start();
    ASSERT_TRUE(process.waitForOutput(started, seconds(60) * sanitizerSlowdown))
        << process.standardOutput() << process.logFile();
    EXPECT_EQ(client.signAndEncryptSession(port), UA_STATUSCODE_GOOD) << process.logFile();
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0);
}

struct KillPoint {
    const char* label;
    const char* variable;  // of the preloaded library: where it stops the gateway
    const char* path;      // a part of the path of the file being written or renamed
    bool renewal;          // cut short while renewing the pair of an earlier life
};

void PrintTo(const KillPoint& kill, std::ostream* out)
{
    *out << kill.label;
}

class KilledWhileSaving : public ::testing::TestWithParam<KillPoint> {};

// Every file of the trust folder is read: a save cut short there must not cost a trusted client
// its secure session.
TEST_P(KilledWhileSaving, NextStartServesATrustedClientWithSignAndEncrypt)
{
    const KillPoint& kill = GetParam();
    RvxProcess process;
    TrustedClient client(process);
    const int port = freeTcpPort();
    writeTestFile(process.configPath(), configText(port, false, "host-a"));
    if (kill.renewal) {
        ASSERT_NO_FATAL_FAILURE(runOneLife(process));
        writeTestFile(process.configPath(), configText(port, false, "host-b"));
    }

    process.setEnvironment({{"LD_PRELOAD", RVX_PAUSE_AT_WRITE}, {kill.variable, kill.path}});
    process.start();
    ASSERT_TRUE(eventually([&] { return process.standardError().find("paused") != std::string::npos; },
                          seconds(60) * sanitizerSlowdown))
        << process.standardOutput() << process.standardError();
    process.signal(SIGKILL);
    ASSERT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 128 + SIGKILL);

    process.setEnvironment({});
    boost::filesystem::remove(process.path("stdout.txt"));
    process.start();
    ASSERT_TRUE(process.waitForOutput(started, seconds(60) * sanitizerSlowdown))
        << process.standardOutput() << process.logFile();
    EXPECT_EQ(client.signAndEncryptSession(port), UA_STATUSCODE_GOOD) << process.logFile();
    EXPECT_EQ(unfinishedFilesIn(process.path("data/pki")), std::vector<std::string>{});
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0) << process.standardError();
}

INSTANTIATE_TEST_SUITE_P(
    AtEveryWriteOfThePair, KilledWhileSaving,
    ::testing::Values(KillPoint{"NewKey", "RVX_TEST_PAUSE_AT_CREATE", "/own/private/", false},
                      KillPoint{"NewCertificate", "RVX_TEST_PAUSE_AT_CREATE", "/own/certs/", false},
                      KillPoint{"CopyIntoTheTrustFolder", "RVX_TEST_PAUSE_AT_CREATE", "/trusted/certs/", false},
                      KillPoint{"RenewedKey", "RVX_TEST_PAUSE_AT_CREATE", "/own/private/", true},
                      KillPoint{"RenewedCertificateInPlaceButNotItsKey", "RVX_TEST_PAUSE_AT_RENAME", "/own/private/",
                                true},
                      KillPoint{"RenewedCopyIntoTheTrustFolder", "RVX_TEST_PAUSE_AT_CREATE", "/trusted/certs/",
                                true}),
    [](const auto& info) { return std::string(info.param.label); });

class LeftOverInTheStore : public ::testing::TestWithParam<const char*> {};

// What an earlier version or a cut-short save left in the store: gone at the next start, which
// serves a trusted client.
TEST_P(LeftOverInTheStore, IsRemovedAtStart)
{
    RvxProcess process;
    TrustedClient client(process);
    const int port = freeTcpPort();
    writeTestFile(process.configPath(), configText(port, false));
    const std::string leftover = process.path(GetParam());
    boost::filesystem::create_directories(boost::filesystem::path(leftover).parent_path());
    writeTestFile(leftover, "");

    process.start();
    ASSERT_TRUE(process.waitForOutput(started, seconds(60) * sanitizerSlowdown))
        << process.standardOutput() << process.logFile();
    EXPECT_EQ(client.signAndEncryptSession(port), UA_STATUSCODE_GOOD) << process.logFile();
    EXPECT_EQ(unfinishedFilesIn(process.path("data/pki")), std::vector<std::string>{});
    EXPECT_EQ(countOccurrences(process.logFile(), "Failed to load certificate"), 0u) << process.logFile();
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0);
}

INSTANTIATE_TEST_SUITE_P(EarlierVersionsOrKills, LeftOverInTheStore,
                         ::testing::Values("data/pki/trusted/certs/.cert-public-key.der.0a1b-2c3d.tmp",
                                           "data/pki/trusted/certs/.unfinished/folder/.cert-public-key.der"),
                         [](const auto& info) { return "Leftover" + std::to_string(info.index); });

// Where the key file is a link, or a file mounted over the store's, the operator keeps it that way:
// a renewal puts the new key where it leads.
struct KeyElsewhere {
    const char* label;
    const char* command;  // run in the process's folder: puts outside/key.pem in the store's place
};

void PrintTo(const KeyElsewhere& key, std::ostream* out)
{
    *out << key.label;
}

// Undone before the process's folder is removed, however the test ends.
struct MountUndone {
    std::string path;
    ~MountUndone() { runCommand("umount '" + path + "' 2>/dev/null"); }
};

class KeyFileLeadingElsewhere : public ::testing::TestWithParam<KeyElsewhere> {};

TEST_P(KeyFileLeadingElsewhere, KeepsLeadingThereAfterARenewal)
{
    RvxProcess process;
    TrustedClient client(process);
    const int port = freeTcpPort();
    writeTestFile(process.configPath(), configText(port, false, "host-a"));
    ASSERT_NO_FATAL_FAILURE(runOneLife(process));
    const std::string outsideKey = process.path("outside/key.pem");
    const std::string oldKey = readTestFile(process.path(keyFile));
    boost::filesystem::create_directories(process.path("outside"));
    writeTestFile(outsideKey, oldKey);
    if (runCommand("cd '" + process.path("") + "' && " + GetParam().command + " 2>/dev/null").exitStatus != 0) {
        GTEST_SKIP() << "cannot " << GetParam().command;
    }
    const MountUndone mount{process.path(keyFile)};

    writeTestFile(process.configPath(), configText(port, false, "host-b"));
    ASSERT_NO_FATAL_FAILURE(runOneLifeServing(process, client, port));

    EXPECT_NE(process.logFile().find(creatingNewPair), std::string::npos) << process.logFile();
    EXPECT_NE(readTestFile(outsideKey), oldKey);
    EXPECT_EQ(readTestFile(process.path(keyFile)), readTestFile(outsideKey));
    EXPECT_EQ(unfinishedFilesIn(process.path("")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    LinkOrMount, KeyFileLeadingElsewhere,
    ::testing::Values(KeyElsewhere{"Link", "ln -sf ../../../../outside/key.pem data/pki/own/private/cert-private-key.pem"},
                      KeyElsewhere{"BindMount", "mount --bind outside/key.pem data/pki/own/private/cert-private-key.pem"}),
    [](const auto& info) { return std::string(info.param.label); });

// Puts a certificate that a test authority issued into the store, with its key; `requestOptions`
// go to the openssl command that makes the request, `extensions` (lines of an openssl extension
// file) into the certificate. The authority's certificate is left in ca.der.
void storeCertificateFromAuthority(const RvxProcess& process, const std::string& subject,
                                   const std::string& requestOptions = "", const std::string& extensions = "")
{
    boost::filesystem::create_directories(process.path("data/pki/own/certs"));
    boost::filesystem::create_directories(process.path("data/pki/own/private"));
    writeTestFile(process.path("extensions.cnf"), extensions);
    const std::string script =
        "cd '" + process.path("") + "' && (openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
        "-days 30 -subj '/CN=Plant Authority' -addext basicConstraints=critical,CA:TRUE -addext "
        "keyUsage=critical,keyCertSign,cRLSign && openssl x509 -in ca.pem "
        "-outform DER -out ca.der && openssl req -new -newkey rsa:2048 -nodes -keyout " + keyFile +
        " -out request.csr -subj '" + subject + "' " + requestOptions + " && openssl x509 -req -in request.csr -CA "
        "ca.pem -CAkey ca.key -CAcreateserial -days 10 " + (extensions.empty() ? "" : "-extfile extensions.cnf ") +
        "-outform DER -out " + certificateFile + ") >/dev/null 2>&1";
    ASSERT_EQ(runCommand(script).exitStatus, 0);
}

struct KeyThatDoesNotFit {
    const char* label;
    const char* opensslCommand;  // run in the process's folder
    const char* cause;
};

void PrintTo(const KeyThatDoesNotFit& key, std::ostream* out)
{
    *out << key.label;
}

const KeyThatDoesNotFit keysThatDoNotFit[] = {
    {"KeyOfAnotherPair", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem",
     "does not belong to the certificate ./data/pki/own/certs/cert-public-key.der"},
    {"EncryptedKey", "openssl pkey -aes256 -passout pass:secret -in data/pki/own/private/cert-private-key.pem -out key.pem",
     "is encrypted with a password"},
    {"EncryptedKeyInDer",
     "openssl pkcs8 -topk8 -v2 aes256 -passout pass:secret -in data/pki/own/private/cert-private-key.pem -outform DER "
     "-out key.pem",
     "is encrypted with a password"},
};

void spoilKey(const RvxProcess& process, const KeyThatDoesNotFit& key)
{
    const std::string script = "cd '" + process.path("") + "' && " + key.opensslCommand + " 2>/dev/null && mv key.pem " +
                               keyFile;
    ASSERT_EQ(runCommand(script).exitStatus, 0);
}

std::string keyLine(const KeyThatDoesNotFit& key)
{
    return std::string("UaServer: The private key ./data/pki/own/private/cert-private-key.pem ") + key.cause + ".";
}

class KeyOfAnAuthoritysCertificate : public ::testing::TestWithParam<KeyThatDoesNotFit> {};

// Only the authority can make the certificate again: both files stay as they are, and the server
// does not start until the operator mends them.
TEST_P(KeyOfAnAuthoritysCertificate, KeepsBothFilesAndEveryStartFailsUntilInterrupted)
{
    RvxProcess process;
    writeTestFile(process.configPath(), configText(freeTcpPort(), false, "plant-host"));
    ASSERT_NO_FATAL_FAILURE(storeCertificateFromAuthority(process, "/CN=Plant Gateway"));
    ASSERT_NO_FATAL_FAILURE(spoilKey(process, GetParam()));
    const std::string certificate = readTestFile(process.path(certificateFile));
    const std::string key = readTestFile(process.path(keyFile));

    process.start();
    const std::string refusal = "UaServer: The certificate ./data/pki/own/certs/cert-public-key.der was not made by "
                                "this server, so neither it nor its key is replaced; the server starts once they are "
                                "mended or removed.";
    const auto failedTwice = [&] { return countOccurrences(process.logFile(), refusal) >= 2; };
    EXPECT_TRUE(eventually([&] { return failedTwice() || process.waitForExit(milliseconds(0)) != -1; },
                          seconds(60) * sanitizerSlowdown))
        << process.logFile();
    ASSERT_EQ(process.waitForExit(milliseconds(0)), -1) << process.standardError();
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0) << process.standardError();

    EXPECT_GE(countOccurrences(process.logFile(), keyLine(GetParam())), 2u) << process.logFile();
    EXPECT_GE(countOccurrences(process.standardOutput(), keyLine(GetParam())), 2u);
    EXPECT_GE(countOccurrences(process.standardError(), refusal), 2u) << process.standardError();
    EXPECT_EQ(countOccurrences(process.logFile(), "successfully started"), 0u);
    EXPECT_EQ(countOccurrences(process.logFile(), creatingNewPair), 0u);
    EXPECT_EQ(readTestFile(process.path(certificateFile)), certificate);
    EXPECT_EQ(readTestFile(process.path(keyFile)), key);
}

INSTANTIATE_TEST_SUITE_P(ForeignOrEncrypted, KeyOfAnAuthoritysCertificate, ::testing::ValuesIn(keysThatDoNotFit),
                         [](const auto& info) { return std::string(info.param.label); });

class KeyOfTheServersOwnCertificate : public ::testing::TestWithParam<KeyThatDoesNotFit> {};

TEST_P(KeyOfTheServersOwnCertificate, GivesWayToANewPairWithTheCauseLogged)
{
    RvxProcess process;
    TrustedClient client(process);
    const int port = freeTcpPort();
    writeTestFile(process.configPath(), configText(port, false));
    ASSERT_NO_FATAL_FAILURE(runOneLife(process));
    const std::string certificate = readTestFile(process.path(certificateFile));
    ASSERT_NO_FATAL_FAILURE(spoilKey(process, GetParam()));

    ASSERT_NO_FATAL_FAILURE(runOneLifeServing(process, client, port));

    const std::string log = process.logFile();
    const size_t cause = log.find(keyLine(GetParam()));
    ASSERT_NE(cause, std::string::npos) << log;
    EXPECT_NE(log.find(creatingNewPair, cause), std::string::npos) << log;
    EXPECT_NE(readTestFile(process.path(certificateFile)), certificate);
}

INSTANTIATE_TEST_SUITE_P(ForeignOrEncrypted, KeyOfTheServersOwnCertificate, ::testing::ValuesIn(keysThatDoNotFit),
                         [](const auto& info) { return std::string(info.param.label); });

// A Windows authority writes names as BMPString, two bytes a character: listed as they are, the
// bytes would put NULs into the log.
TEST(CertificateFromAnAuthority, WithABmpStringCommonNameLogsNoNul)
{
    RvxProcess process;
    writeTestFile(process.configPath(), configText(freeTcpPort(), false, "plant-host"));
    writeTestFile(process.path("bmp.cnf"), "[req]\ndistinguished_name=dn\nstring_mask=MASK:0x800\nutf8=yes\n[dn]\n");
    ASSERT_NO_FATAL_FAILURE(storeCertificateFromAuthority(process, "/CN=M\u00fcller Gateway", "-config bmp.cnf"));

    // Without the gateway's application URI the certificate keeps the server from starting; the
    // check has logged its lines by then.
    process.start();
    const std::string commonName = "Certificate common name M\u00fcller Gateway does not match with configured";
    EXPECT_TRUE(eventually([&] { return process.logFile().find(commonName) != std::string::npos; },
                          seconds(60) * sanitizerSlowdown))
        << process.logFile();
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0) << process.standardError();
    EXPECT_EQ(process.logFile().find('\0'), std::string::npos);
}

// An operator's certificate, issued by the plant's authority for the gateway's host, met by one life
// whose clock or settings make it fail a check.
struct OperatorsLife {
    const char* label;
    std::chrono::seconds clockStepBack;  // of the gateway's system clock; negative puts it ahead
    const char* hostOverride;            // RVXUAS_HOST for that life, or none
    const char* extraName;               // another DNS name of the certificate, or none
    const char* cause;                   // what the life logs at critical level
    bool starts;                         // with the pair; or the start is refused until it fits
};

void PrintTo(const OperatorsLife& life, std::ostream* out)
{
    *out << life.label;
}

const std::string plantHost = "plant-host";
const char* const keptPair = "UaServer: The certificate ./data/pki/own/certs/cert-public-key.der was not made by this "
                             "server, so it is kept with its key as it is; clients judge its dates and names.";
const char* const refusedPair = "UaServer: The certificate ./data/pki/own/certs/cert-public-key.der was not made by "
                                "this server, so neither it nor its key is replaced; the server starts once they are "
                                "mended or removed.";
const char* const validityCause = "UaServer: Certificate validity period is not correct. ";

// The certificate's validity as the gateway names it.
std::string certificateDates(const RvxProcess& process)
{
    const CommandResult dates = runCommand("openssl x509 -inform DER -noout -startdate -enddate -dateopt iso_8601 -in '" +
                                           process.path(certificateFile) + "'");
    const auto dateOf = [&](const std::string& field) {
        const size_t at = dates.output.find(field + "=");
        return at == std::string::npos ? std::string() : dates.output.substr(at + field.size() + 1, 19) + " UTC";
    };
    return "Not before: " + dateOf("notBefore") + ", not after: " + dateOf("notAfter") + ", current time: ";
}

class OperatorsCertificate : public ::testing::TestWithParam<OperatorsLife> {};

TEST_P(OperatorsCertificate, OutlivesALifeThatFailsItsCheckAndServesAClientTrustingTheAuthority)
{
    const OperatorsLife& life = GetParam();
    SteppedClock clock;
    RvxProcess process;
    TrustedClient client(process);
    const int port = freeTcpPort();
    writeTestFile(process.configPath(), configText(port, false, plantHost));
    const std::string names = "URI:urn:HVK:modbus:OpcUaServer:" + plantHost + ",DNS:" + plantHost +
                              (life.extraName ? std::string(",DNS:") + life.extraName : "");
    ASSERT_NO_FATAL_FAILURE(storeCertificateFromAuthority(
        process, "/CN=tarvel Modbus OPC UA  Server at " + plantHost, "",
        "subjectAltName=" + names + "\nkeyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,"
        "dataEncipherment\nextendedKeyUsage=serverAuth,clientAuth\nbasicConstraints=CA:FALSE\n"));
    const std::string certificate = readTestFile(process.path(certificateFile));
    const std::string key = readTestFile(process.path(keyFile));

    std::map<std::string, std::string> environment = clock.environment();
    if (life.hostOverride)
        environment["RVXUAS_HOST"] = life.hostOverride;
    process.setEnvironment(environment);
    ASSERT_NO_FATAL_FAILURE(clock.stepBack(life.clockStepBack));
    process.start();
    const char* decision = life.starts ? keptPair : refusedPair;
    EXPECT_TRUE(eventually([&] { return process.logFile().find(decision) != std::string::npos; },
                          seconds(60) * sanitizerSlowdown))
        << process.logFile();
    if (life.starts) {
        EXPECT_TRUE(process.waitForOutput(started, seconds(60) * sanitizerSlowdown)) << process.logFile();
    }
    process.signal(SIGINT);
    ASSERT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0) << process.standardError();
    const std::string oddLife = process.logFile();
    EXPECT_NE(oddLife.find(life.cause), std::string::npos) << life.cause << "\n" << oddLife;
    if (std::string(life.cause) == validityCause) {
        EXPECT_NE(oddLife.find(validityCause + certificateDates(process)), std::string::npos)
            << certificateDates(process) << "\n" << oddLife;
    }
    EXPECT_EQ(countOccurrences(oddLife, creatingNewPair), 0u) << oddLife;
    EXPECT_EQ(readTestFile(process.path(certificateFile)), certificate);
    EXPECT_EQ(readTestFile(process.path(keyFile)), key);

    process.setEnvironment({});
    boost::filesystem::remove(process.path("stdout.txt"));
    process.start();
    ASSERT_TRUE(process.waitForOutput(started, seconds(60) * sanitizerSlowdown))
        << process.standardOutput() << process.logFile();
    EXPECT_EQ(client.signAndEncryptSession(port, readTestFile(process.path("ca.der"))), UA_STATUSCODE_GOOD)
        << process.logFile();
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0);
    EXPECT_EQ(readTestFile(process.path(certificateFile)), certificate);
    EXPECT_EQ(readTestFile(process.path(keyFile)), key);
}

const std::chrono::seconds day(24 * 3600);

// Dates are judged by the clients, whose clocks may be right where the board's is not; a certificate
// naming another application URI is one the stack does not serve with.
INSTANTIATE_TEST_SUITE_P(
    ClockOrNames, OperatorsCertificate,
    ::testing::Values(
        OperatorsLife{"ClockTwoDaysBack", 2 * day, nullptr, nullptr, validityCause, true},
        OperatorsLife{"ClockAt1970",
                      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()),
                      nullptr, nullptr, validityCause, true},
        OperatorsLife{"ClockFortyDaysAhead", -40 * day, nullptr, nullptr, validityCause, true},
        OperatorsLife{"AnotherHostForOneLife", seconds(0), "other-host", nullptr,
                      "UaServer: Application URI in the current certificate Subject Alternative Name "
                      "urn:HVK:modbus:OpcUaServer:plant-host does not match with required "
                      "urn:HVK:modbus:OpcUaServer:other-host.",
                      false},
        OperatorsLife{"AliasDnsName", seconds(0), nullptr, "plant-alias",
                      "UaServer: Host name plant-alias in the current certificate Subject Alternative Name does not "
                      "match with configured host names. Configured: plant-host.",
                      true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// What an operator may leave in a trust folder beside the certificates.
enum class StrayKind {
    text,        // `content` as the file's bytes
    cutCopy,     // the first 300 bytes of the trusted client's certificate
    huge,        // a sparse file of a gibibyte
    unreadable,  // a copy of the trusted client's certificate that the gateway may not read
    directory,
    danglingLink,
    fifo,
};

// A file in a trust folder that holds no certificate or revocation list the gateway can read.
struct StrayFile {
    std::string label;
    const char* folder;
    const char* name;
    StrayKind kind;
    const char* content = "";
};

void PrintTo(const StrayFile& stray, std::ostream* out)
{
    *out << stray.label;
}

size_t rejectedCount(const RvxProcess& process)
{
    const boost::filesystem::path folder = process.path("data/pki/rejected/certs");
    return static_cast<size_t>(
        std::distance(boost::filesystem::directory_iterator(folder), boost::filesystem::directory_iterator()));
}

const std::uint64_t hugeStraySize = std::uint64_t(1) << 30;

void placeStrayFile(const StrayFile& stray, const std::string& path, const std::string& trusted)
{
    switch (stray.kind) {
    case StrayKind::text:
        writeTestFile(path, stray.content);
        break;
    case StrayKind::cutCopy:
        writeTestFile(path, trusted.substr(0, 300));
        break;
    case StrayKind::huge:
        writeTestFile(path, "");
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(hugeStraySize)), 0) << path;
        break;
    case StrayKind::unreadable:
        writeTestFile(path, trusted);
        ASSERT_EQ(::chmod(path.c_str(), 0), 0) << path;
        break;
    case StrayKind::directory:
        boost::filesystem::create_directories(path + "/inner");
        writeTestFile(path + "/inner/rvx-test-client.der", trusted);
        break;
    case StrayKind::danglingLink:
        boost::filesystem::create_symlink(path + ".gone", path);
        break;
    case StrayKind::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
        break;
    }
}

// The peak of the gateway's resident memory, in bytes.
std::uint64_t peakResidentBytes(pid_t pid)
{
    const std::string status = readTestFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

class StrayFileInATrustFolder : public ::testing::TestWithParam<StrayFile> {};

// The stack's own loader refused every client for one such file and saved the trusted ones as
// rejected; each file now counts on its own and one that cannot be read is named once. Entries
// that are not files (a folder, a link to nowhere, a fifo) are passed over without a word; a fifo
// is never opened, which would stop the poll thread until someone writes to it.
TEST_P(StrayFileInATrustFolder, LeavesTheTrustedClientItsSessionAndIsNamedOnce)
{
    const StrayFile& stray = GetParam();
    RvxProcess process;
    TrustedClient client(process);
    const int port = freeTcpPort();
    writeTestFile(process.configPath(), configText(port, false));
    const std::string folder = std::string("data/pki/") + stray.folder;
    boost::filesystem::create_directories(process.path(folder));
    const std::string trusted = readTestFile(process.path(trustedFolder + "/rvx-test-client.der"));
    ASSERT_NO_FATAL_FAILURE(placeStrayFile(stray, process.path(folder + "/" + stray.name), trusted));
    if (stray.kind == StrayKind::unreadable) {
        ASSERT_NO_FATAL_FAILURE(runAsNobody(process));
    }

    process.start();
    ASSERT_TRUE(process.waitForOutput(started, seconds(60) * sanitizerSlowdown))
        << process.standardOutput() << process.logFile();
    EXPECT_EQ(client.signAndEncryptSession(port), UA_STATUSCODE_GOOD) << process.logFile();
    EXPECT_EQ(client.signAndEncryptSession(port), UA_STATUSCODE_GOOD) << process.logFile();
    // A file no certificate comes near in size is not read into memory.
    EXPECT_LT(peakResidentBytes(process.pid()), hugeStraySize / 2);
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0);

    EXPECT_EQ(rejectedCount(process), 0u);
    const bool isFile = stray.kind != StrayKind::directory && stray.kind != StrayKind::danglingLink &&
                        stray.kind != StrayKind::fifo;
    const std::string named = "[warning] UaServer: ./" + folder + "/" + stray.name + " cannot be read as ";
    EXPECT_EQ(countOccurrences(process.logFile(), named), isFile ? 1u : 0u) << process.logFile();
}

// Every kind of stray entry in every trust folder.
std::vector<StrayFile> strayFiles()
{
    const StrayFile kinds[] = {
        {"Empty", "", "empty.der", StrayKind::text, ""},
        {"Note", "", "notes.txt", StrayKind::text, "move the plant PLC next week\n"},
        {"Backup", "", "notes.txt~", StrayKind::text, "an editor's backup\n"},
        {"PartialCopy", "", ".x.der", StrayKind::cutCopy},
        {"Huge", "", "huge.der", StrayKind::huge},
        {"Unreadable", "", "locked.der", StrayKind::unreadable},
        {"Directory", "", "old.der", StrayKind::directory},
        {"LinkToNowhere", "", "usb.der", StrayKind::danglingLink},
        {"Fifo", "", "pipe.der", StrayKind::fifo},
    };
    const std::pair<const char*, const char*> folders[] = {
        {"Trusted", "trusted/certs"}, {"Issuer", "issuer/certs"}, {"Crls", "crls"}};
    std::vector<StrayFile> files;
    for (const auto& [folderLabel, folder] : folders) {
        for (StrayFile stray : kinds) {
            stray.label += folderLabel;
            stray.folder = folder;
            files.push_back(stray);
        }
    }
    return files;
}

INSTANTIATE_TEST_SUITE_P(EveryKindInEveryFolder, StrayFileInATrustFolder, ::testing::ValuesIn(strayFiles()),
                         [](const auto& info) { return info.param.label; });

// Beside stray files in every folder, a client trusted while the gateway runs gets its session at
// once, and one no longer trusted is refused and kept as rejected.
TEST(StrayFilesInTheTrustFolders, TrustListChangesStillTakeEffectWhileRunning)
{
    const auto refusalTimeout = milliseconds(2000 * sanitizerSlowdown);
    RvxProcess process;
    TrustedClient client(process);
    const int port = freeTcpPort();
    writeTestFile(process.configPath(), configText(port, false));
    for (const char* folder : {"trusted/certs", "issuer/certs", "crls"}) {
        boost::filesystem::create_directories(process.path(std::string("data/pki/") + folder));
        writeTestFile(process.path(std::string("data/pki/") + folder + "/notes.txt~"), "stray\n");
    }
    const std::string clientFile = process.path(trustedFolder + "/rvx-test-client.der");
    const std::string clientCertificate = readTestFile(clientFile);
    boost::filesystem::remove(clientFile);

    process.start();
    ASSERT_TRUE(process.waitForOutput(started, seconds(60) * sanitizerSlowdown))
        << process.standardOutput() << process.logFile();
    EXPECT_NE(client.signAndEncryptSession(port, "", refusalTimeout), UA_STATUSCODE_GOOD);
    EXPECT_EQ(rejectedCount(process), 1u);
    writeTestFile(clientFile, clientCertificate);
    EXPECT_EQ(client.signAndEncryptSession(port), UA_STATUSCODE_GOOD) << process.logFile();
    boost::filesystem::remove(clientFile);
    boost::filesystem::remove_all(process.path("data/pki/rejected/certs"));
    boost::filesystem::create_directories(process.path("data/pki/rejected/certs"));
    EXPECT_NE(client.signAndEncryptSession(port, "", refusalTimeout), UA_STATUSCODE_GOOD);
    EXPECT_EQ(rejectedCount(process), 1u);
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0);
}

}  // namespace

namespace {

// The gateway's own certificate is valid from 2000: a life at 1970 makes a new pair, and says why.
TEST(OwnCertificate, IsRenewedInALifeOutsideItsDatesWithTheDatesLogged)
{
    SteppedClock clock;
    RvxProcess process(clock.environment());
    writeTestFile(process.configPath(), configText(freeTcpPort(), false));
    ASSERT_NO_FATAL_FAILURE(runOneLife(process));
    const std::string certificate = readTestFile(process.path(certificateFile));
    const std::string dates = certificateDates(process);

    ASSERT_NO_FATAL_FAILURE(clock.stepBack(
        std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())));
    ASSERT_NO_FATAL_FAILURE(runOneLife(process));

    const std::string log = process.logFile();
    const size_t cause = log.find(std::string(validityCause) + dates + "1970-01-01 ");
    ASSERT_NE(cause, std::string::npos) << dates << "\n" << log;
    EXPECT_NE(log.find(creatingNewPair, cause), std::string::npos) << log;
    EXPECT_NE(readTestFile(process.path(certificateFile)), certificate);
}

class IpAddressAsHostName : public ::testing::TestWithParam<const char*> {};

// Clients that check the host of the endpoint URL against the certificate find the address among
// its IP address entries, and an IPv6 address stands in brackets in the URL.
TEST_P(IpAddressAsHostName, IsInTheCertificateAndTheEndpointUrlParses)
{
    const std::string host = GetParam();
    const int port = freeTcpPort();
    RvxProcess process;
    writeTestFile(process.configPath(), configText(port, false, host));
    ASSERT_NO_FATAL_FAILURE(runOneLife(process));

    const CommandResult check = runCommand("openssl x509 -inform DER -noout -checkip '" + host + "' -in '" +
                                           process.path(certificateFile) + "'");
    EXPECT_NE(check.output.find("does match certificate"), std::string::npos) << check.output;

    const std::string log = process.logFile();
    const std::string announced = "endpoint URL [1] = [";
    const size_t at = log.find(announced);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t start = at + announced.size();
    const std::string url = log.substr(start, log.find("]\n", start) - start);
    const std::string bracketed = host.find(':') == std::string::npos ? host : "[" + host + "]";
    EXPECT_EQ(url, "opc.tcp://" + bracketed + ":" + std::to_string(port) + "/");
    UA_String urlText = UA_STRING(const_cast<char*>(url.c_str()));
    UA_String hostName = UA_STRING_NULL;
    UA_UInt16 parsedPort = 0;
    UA_String path = UA_STRING_NULL;
    ASSERT_EQ(UA_parseEndpointUrl(&urlText, &hostName, &parsedPort, &path), UA_STATUSCODE_GOOD) << url;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hostName.data), hostName.length), host) << url;
    EXPECT_EQ(parsedPort, port) << url;
}

INSTANTIATE_TEST_SUITE_P(Ipv4AndIpv6, IpAddressAsHostName, ::testing::Values("10.1.2.3", "::1"),
                         [](const auto& info) { return info.index == 0 ? "Ipv4" : "Ipv6"; });

}  // namespace

namespace {

// A client whose certificate the plant's authority issued, and the authority's revocation lists.
class ClientOfAnAuthority {
public:
    // Makes the authority and the client's pair in `folder`, with the authority's lists in
    // crl-empty.pem (revoking nothing) and crl-revoking.pem (revoking the client).
    explicit ClientOfAnAuthority(const std::string& folder) : folder_(folder)
    {
        writeTestFile(folder + "/client.cnf",
                       std::string("subjectAltName=URI:") + clientApplicationUri +
                           "\nkeyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment\n"
                           "extendedKeyUsage=clientAuth,serverAuth\nbasicConstraints=CA:FALSE\n");
        writeTestFile(folder + "/ca.cnf", "[ca]\ndefault_ca=plant\n[plant]\ndatabase=index.txt\n"
                                           "crlnumber=crlnumber\ndefault_md=sha256\ndefault_crl_days=10\n");
        const std::string script =
            "cd '" + folder + "' && (touch index.txt && echo 01 > crlnumber && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 "
            "-subj '/CN=Plant Authority' -addext basicConstraints=critical,CA:TRUE "
            "-addext keyUsage=critical,keyCertSign,cRLSign && "
            "openssl req -new -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj '/CN=Plant Client' && "
            "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -set_serial 4242 -days 10 "
            "-extfile client.cnf -out client.pem && openssl x509 -in client.pem -outform DER -out client.der && "
            "openssl pkey -in client.key -outform DER -out client.key.der && "
            "openssl ca -batch -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl-empty.pem && "
            "openssl ca -batch -config ca.cnf -keyfile ca.key -cert ca.pem -revoke client.pem && "
            "openssl ca -batch -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl-revoking.pem"
            ") >openssl.txt 2>&1";
        made_ = runCommand(script).exitStatus == 0;
    }

    bool made() const { return made_; }
    std::string file(const std::string& name) const { return readTestFile(folder_ + "/" + name); }

    UA_StatusCode signAndEncryptSession(int port, Clock::duration timeout)
    {
        const std::string certificate = file("client.der");
        const std::string key = file("client.key.der");
        UaTestClient client;
        client.useSignAndEncrypt(bytesOf(certificate), bytesOf(key), clientApplicationUri);
        return client.connect(port, timeout);
    }

private:
    static UA_ByteString bytesOf(const std::string& text)
    {
        return UA_ByteString{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
    }

    std::string folder_;
    bool made_ = false;
};

// The gateway's configuration for `port`, with the client's authority in the trust folder and an
// empty crls folder.
void trustTheAuthority(const RvxProcess& process, const ClientOfAnAuthority& client, int port)
{
    ASSERT_TRUE(client.made()) << client.file("openssl.txt");
    writeTestFile(process.configPath(), configText(port, false));
    boost::filesystem::create_directories(process.path(trustedFolder));
    boost::filesystem::create_directories(process.path("data/pki/crls"));
    writeTestFile(process.path(trustedFolder + "/plant-authority.pem"), client.file("ca.pem"));
}

// The authority's revocation list as an operator may leave it in the crls folder.
struct RevocationCase {
    const char* label;
    const char* list;  // file of ClientOfAnAuthority put into crls, none when null
    bool strayBeside;  // an editor's backup and an empty file in crls as well
    bool served;
};

void PrintTo(const RevocationCase& revocation, std::ostream* out)
{
    *out << revocation.label;
}

class RevocationOfAnAuthoritysClient : public ::testing::TestWithParam<RevocationCase> {};

// A client the trusted authority issued gets its session until the authority's list revokes it;
// stray files beside the list do not lift the revocation. Without any list the stack warns and
// serves the client: that warning crashed the gateway while the stack's verifier logged through a
// copy of itself.
TEST_P(RevocationOfAnAuthoritysClient, IsJudgedByTheListInTheCrlsFolder)
{
    const RevocationCase& revocation = GetParam();
    RvxProcess process;
    ClientOfAnAuthority client(process.path(""));
    const int port = freeTcpPort();
    ASSERT_NO_FATAL_FAILURE(trustTheAuthority(process, client, port));
    if (revocation.list)
        writeTestFile(process.path("data/pki/crls/plant-authority.crl"), client.file(revocation.list));
    if (revocation.strayBeside) {
        writeTestFile(process.path("data/pki/crls/plant-authority.crl~"), "an editor's backup\n");
        writeTestFile(process.path("data/pki/crls/empty.crl"), "");
    }

    process.start();
    ASSERT_TRUE(process.waitForOutput(started, seconds(60) * sanitizerSlowdown))
        << process.standardOutput() << process.logFile();
    const UA_StatusCode status =
        client.signAndEncryptSession(port, revocation.served ? seconds(20) : milliseconds(2000 * sanitizerSlowdown));
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0) << process.standardError();
    if (revocation.served)
        EXPECT_EQ(status, UA_STATUSCODE_GOOD) << process.standardError() << process.logFile();
    else
        EXPECT_NE(status, UA_STATUSCODE_GOOD) << process.logFile();
    EXPECT_EQ(rejectedCount(process), revocation.served ? 0u : 1u) << process.logFile();
}

// An operator replacing the list copies over it in place: while the copy is cut short, or should
// the new file be unreadable, the revocations of the list read last stay in force.
TEST(RevocationListCutShortWhileRunning, KeepsTheRevokedClientRefused)
{
    const auto refusalTimeout = milliseconds(2000 * sanitizerSlowdown);
    RvxProcess process;
    ClientOfAnAuthority client(process.path(""));
    const int port = freeTcpPort();
    ASSERT_NO_FATAL_FAILURE(trustTheAuthority(process, client, port));
    const std::string list = process.path("data/pki/crls/plant-authority.crl");
    writeTestFile(list, client.file("crl-revoking.pem"));

    process.start();
    ASSERT_TRUE(process.waitForOutput(started, seconds(60) * sanitizerSlowdown))
        << process.standardOutput() << process.logFile();
    EXPECT_NE(client.signAndEncryptSession(port, refusalTimeout), UA_STATUSCODE_GOOD);
    writeTestFile(list, client.file("crl-revoking.pem").substr(0, 300));
    EXPECT_NE(client.signAndEncryptSession(port, refusalTimeout), UA_STATUSCODE_GOOD) << process.logFile();
    EXPECT_NE(process.logFile().find("UaServer: ./data/pki/crls/plant-authority.crl cannot be read as a certificate "
                                     "revocation list"),
              std::string::npos)
        << process.logFile();
    // Once the list is gone, so are its revocations: the stack then checks none.
    boost::filesystem::remove(list);
    EXPECT_EQ(client.signAndEncryptSession(port, seconds(20) * sanitizerSlowdown), UA_STATUSCODE_GOOD)
        << process.logFile();
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0) << process.standardError();
}

INSTANTIATE_TEST_SUITE_P(
    ListedOrNot, RevocationOfAnAuthoritysClient,
    ::testing::Values(RevocationCase{"NoList", nullptr, false, true},
                      RevocationCase{"ListRevokingNothing", "crl-empty.pem", false, true},
                      RevocationCase{"ListRevokingNothingBesideStrayFiles", "crl-empty.pem", true, true},
                      RevocationCase{"ListRevokingTheClient", "crl-revoking.pem", false, false},
                      RevocationCase{"ListRevokingTheClientBesideStrayFiles", "crl-revoking.pem", true, false},
                      RevocationCase{"StrayFilesInsteadOfTheList", nullptr, true, true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
