// The helpers of the server host: store files and folders, hexadecimal texts, text replacement
// and IPv4 addresses.

#include "open62541-ServerInternals.h"
#include "rvx/open62541-Server.h"

#include "LogCapture.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <mbedtls/x509.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using namespace HVK::rvx;

namespace {

// Makes the protected createFolderIfDoesNotExist public, so that the StoreFolders tests can call
// it directly without starting a server.
class TestServer : public UaServer {
public:
    using UaServer::createFolderIfDoesNotExist;
};

// Works in its own folder and gathers what the helpers log on "rvx".
class HostHelpers : public ::testing::Test {
protected:
    std::string logged() const { return log.text(); }

    // The relative paths in these tests, such as "./data/pki", resolve inside this temporary
    // folder, so each test starts from an empty tree.
    TempFolder folder;
    LogCapture log;
};

// Copies exactly `length` bytes, so embedded zero bytes survive, which the binary content in the
// load test needs.
std::string bytesOf(const UA_ByteString& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data), bytes.length);
}

// Reads the integer's bytes in memory order. The expected vectors therefore show network byte
// order directly, with 127 first for 127.0.0.1.
std::vector<uint8_t> addressBytes(uint32_t address)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
    return std::vector<uint8_t>(bytes, bytes + sizeof(address));
}

// Each byte becomes two lowercase digits: 10 gives "0a" and 255 gives "ff". A zero length or a
// null pointer gives "". The mbedtls_x509_buf overload goes by p and len: a zeroed buffer gives
// "", and so does a pointer with len 0, while len 2 gives "0a0b".
TEST(BinaryToHex, WritesTwoLowerCaseDigitsPerByte)
{
    const unsigned char bytes[] = {10, 11, 1, 0, 255};
    EXPECT_EQ(binaryToHex(bytes, 3), "0a0b01");
    EXPECT_EQ(binaryToHex(bytes, 5), "0a0b0100ff");
    EXPECT_EQ(binaryToHex(bytes, 0), "");
    EXPECT_EQ(binaryToHex(nullptr, 4), "");

    mbedtls_x509_buf buffer{};
    EXPECT_EQ(binaryToHex(buffer), "");
    buffer.p = const_cast<unsigned char*>(bytes);
    EXPECT_EQ(binaryToHex(buffer), "");
    buffer.len = 2;
    EXPECT_EQ(binaryToHex(buffer), "0a0b");
}

// replaceAll edits the text in place and returns a reference to that same string, as the address
// check shows. It keeps replacing while an occurrence remains. In "[[unitId]unitId]", removing the
// inner "[unitId]" forms a new "[unitId]", which is removed in turn, leaving "". An empty `from`
// changes nothing, and replacing a text by itself ends with the text as it was.
TEST(ReplaceAll, ReplacesEveryOccurrenceAlsoOnesFormedByAReplacement)
{
    struct Case {
        std::string text, from, to, result;
    };
    const Case cases[] = {
        {"[[unitId]unitId]", "[unitId]", "", ""}, {"dev[unitId]/reg[unitId]", "[unitId]", "17", "dev17/reg17"},
        {"unchanged", "", "x", "unchanged"},      {"same", "same", "same", "same"},
        {"no match", "xyz", "a", "no match"},     {"", "a", "b", ""},
    };
    for (Case c : cases) {
        std::string& result = UaServer::replaceAll(c.text, c.from, c.to);
        EXPECT_EQ(&result, &c.text);
        EXPECT_EQ(result, c.result) << c.from;
    }
}

TEST(IpAddress, TextsConvertToNetworkByteOrder)
{
    struct Case {
        std::string text;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"127.0.0.1", {127, 0, 0, 1}}, {"192.168.10.20", {192, 168, 10, 20}},
        {"10.1", {10, 0, 0, 1}},       {"", {0, 0, 0, 0}},
        {"no address", {0, 0, 0, 0}},  {"256.1.1.1", {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(addressBytes(UaServer::convertToIntegerIpAddress(c.text)), c.bytes) << c.text;

    EXPECT_EQ(UaServer::getIpAddressAsString(UaServer::convertToIntegerIpAddress("192.168.10.20")), "192.168.10.20");
    EXPECT_EQ(UaServer::getIpAddressAsString(0), "0.0.0.0");
}

// The loopback interface "lo" resolves to 127.0.0.1. An unknown name, an empty name, a
// 16-character name and a 64-character name all give "" and 0. A Linux interface name must fit in
// 16 bytes including its terminating zero, so 16 characters is one too many.
TEST(IpAddress, OfTheLoopbackInterfaceAndOfNone)
{
    EXPECT_EQ(UaServer::getIpAddress("lo"), "127.0.0.1");
    EXPECT_EQ(UaServer::getIpAddressAsInteger("lo"), UaServer::convertToIntegerIpAddress("127.0.0.1"));
    for (const std::string& name :
         std::vector<std::string>{"no-such-if0", "", "a-name-of-16-chr", std::string(64, 'x')}) {
        EXPECT_EQ(UaServer::getIpAddress(name), "") << name;
        EXPECT_EQ(UaServer::getIpAddressAsInteger(name), 0u) << name;
    }
}

// A missing file, an empty file and a folder all give an empty UA_ByteString with null data, so a
// caller cannot tell them apart. A loaded buffer belongs to the caller and is freed with
// UA_ByteString_clear.
TEST_F(HostHelpers, LoadFileGivesTheBytesOrAnEmptyByteString)
{
    writeTestFile("empty.bin", "");
    boost::filesystem::create_directory("folder");
    for (const std::string name : {"missing.bin", "empty.bin", "folder"}) {
        UA_ByteString none = loadFile(name);
        EXPECT_EQ(none.length, 0u) << name;
        EXPECT_EQ(none.data, nullptr) << name;
    }

    // 18 bytes including an embedded zero and 0xff, to show the load is binary and does not stop
    // at the zero.
    const std::string content("bytes\0with a zero\xff", 18);
    writeTestFile("content.bin", content);
    UA_ByteString loaded = loadFile("content.bin");
    EXPECT_EQ(bytesOf(loaded), content);
    UA_ByteString_clear(&loaded);
}

// A shorter save replaces the whole of the longer old content rather than overwriting only its
// start. A null pointer with a nonzero length writes an empty file and still reports Good. A
// missing parent folder gives BadInternalError and is not created.
TEST_F(HostHelpers, SaveFileOfBytesWritesReplacesOrFails)
{
    const uint8_t bytes[] = {0, 1, 2, 0xff};
    writeTestFile("target.bin", "a longer older content");
    EXPECT_EQ(saveFile("target.bin", bytes, sizeof(bytes)), UA_STATUSCODE_GOOD);
    EXPECT_EQ(readTestFile("target.bin"), std::string("\x00\x01\x02\xff", 4));

    EXPECT_EQ(saveFile("null.bin", nullptr, 10), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(boost::filesystem::exists("null.bin"));
    EXPECT_EQ(readTestFile("null.bin"), "");

    // No folder is made for the file.
    EXPECT_EQ(saveFile("missing/target.bin", bytes, sizeof(bytes)), UA_STATUSCODE_BADINTERNALERROR);
    EXPECT_FALSE(boost::filesystem::exists("missing"));
}

// The inode shows whether the file was kept or replaced. Identical bytes leave the very same file
// in place, while changed bytes leave a file with a different inode under the same name.
TEST_F(HostHelpers, SaveFileOfBytesReplacesOnlyAChangedFile)
{
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(saveFile("cert.der", bytes, sizeof(bytes)), UA_STATUSCODE_GOOD);
    const auto inode = [] {
        struct stat status {};
        ::stat("cert.der", &status);
        return status.st_ino;
    };
    const auto first = inode();
    // The same bytes again: the file stays the very same file.
    EXPECT_EQ(saveFile("cert.der", bytes, sizeof(bytes)), UA_STATUSCODE_GOOD);
    EXPECT_EQ(inode(), first);
    // Other bytes: a new file takes the old one's place.
    const uint8_t other[] = {1, 2, 4};
    EXPECT_EQ(saveFile("cert.der", other, sizeof(other)), UA_STATUSCODE_GOOD);
    EXPECT_NE(inode(), first);
    EXPECT_EQ(readTestFile("cert.der"), std::string("\x01\x02\x04"));
}

// /dev/full can be opened but every write to it fails, so saving 100000 bytes must fail. The
// failure is reported twice, on the rvx log and on stderr, each starting with the same prefix.
TEST_F(HostHelpers, SaveFileOfBytesReportsAWriteThatFails)
{
    if (!boost::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this machine";
    const std::vector<uint8_t> bytes(100000, 7);

    ::testing::internal::CaptureStderr();
    const UA_StatusCode status = saveFile("/dev/full", bytes.data(), bytes.size());
    const std::string printed = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, UA_STATUSCODE_BADINTERNALERROR);
    EXPECT_EQ(logged().rfind("Failed to save file /dev/full, error: ", 0), 0u) << logged();
    EXPECT_EQ(printed.rfind("Failed to save file /dev/full, error: ", 0), 0u) << printed;
}

// Every missing level is made in one call, blanks in a name need no quoting, and success logs
// nothing.
TEST_F(HostHelpers, CreateDirectoriesMakesNestedFoldersWithBlanks)
{
    EXPECT_EQ(createDirectories("./data/pki/with blanks/certs"), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(boost::filesystem::is_directory("./data/pki/with blanks/certs"));
    EXPECT_EQ(logged(), "");
}

TEST_F(HostHelpers, CreateDirectoriesAcceptsAnythingThatExists)
{
    // The shell's mkdir -p would fail on a regular file; Good shows it is not run.
    writeTestFile("plain-file", "");
    EXPECT_EQ(createDirectories("plain-file"), UA_STATUSCODE_GOOD);
    EXPECT_EQ(logged(), "");
}

// A regular file where a folder is needed gives BadInternalError and exactly one log line naming
// the full path.
TEST_F(HostHelpers, CreateDirectoriesReportsAFolderItCannotMake)
{
    writeTestFile("blocker", "");
    EXPECT_EQ(createDirectories("./blocker/certs"), UA_STATUSCODE_BADINTERNALERROR);
    EXPECT_EQ(logged(), "UaServer: Failed to create folder ./blocker/certs.\n");
}

// No shell sees the path: what a shell would expand is part of the folder's name.
TEST_F(HostHelpers, CreateDirectoriesTakesThePathAsItIs)
{
    // Each name is made literally, including the backslash in "d\e". The absence of a file named
    // "expanded" shows that no command substitution ran.
    for (const std::string path :
         {"./a$(touch expanded)", "./b`touch expanded`", "./c\"; touch expanded; \"", "./d\\e/f"}) {
        EXPECT_EQ(createDirectories(path), UA_STATUSCODE_GOOD) << path;
        EXPECT_TRUE(boost::filesystem::is_directory(path)) << path;
    }
    EXPECT_EQ(logged(), "");
    EXPECT_FALSE(boost::filesystem::exists("expanded"));
}

// After Init with default settings, the store file names lie under ./data/pki/own: the public key
// and the CSR in certs, and both private keys in private.
TEST_F(HostHelpers, StoreFileNamesFollowTheFolders)
{
    TestServer server;
    server.Init(UaServerConfig{});
    EXPECT_EQ(server.getPublicKeyFileName(), "./data/pki/own/certs/cert-public-key.der");
    EXPECT_EQ(server.getPrivateKeyFileName(), "./data/pki/own/private/cert-private-key.pem");
    EXPECT_EQ(server.getCsrFileName(), "./data/pki/own/certs/csr.pem");
    EXPECT_EQ(server.getCsrPrivateKeyFileName(), "./data/pki/own/private/csr-private-key.pem");
}

// SetUp initialises the server with defaults, so createFolderIfDoesNotExist works on the default
// ./data/pki tree. `folders` lists the six folders it must produce. The last test shows own/certs
// is made before trusted, and issuer is not tried once trusted fails.
class StoreFolders : public HostHelpers {
protected:
    void SetUp() override { server.Init(UaServerConfig{}); }

    const std::vector<std::string> folders = {"./data/pki/own/private",   "./data/pki/own/certs",
                                              "./data/pki/trusted/certs", "./data/pki/issuer/certs",
                                              "./data/pki/crls",          "./data/pki/rejected/certs"};
    TestServer server;
};

TEST_F(StoreFolders, AreAllMadeInAFreshFolder)
{
    EXPECT_EQ(server.createFolderIfDoesNotExist(), UA_STATUSCODE_GOOD);
    for (const std::string& name : folders)
        EXPECT_TRUE(boost::filesystem::is_directory(name)) << name;
    EXPECT_EQ(logged(), "");
}

// A second call is harmless and makes only the folder that went missing.
TEST_F(StoreFolders, AMissingOneIsMadeAgain)
{
    ASSERT_EQ(server.createFolderIfDoesNotExist(), UA_STATUSCODE_GOOD);
    boost::filesystem::remove("./data/pki/rejected/certs");

    EXPECT_EQ(server.createFolderIfDoesNotExist(), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(boost::filesystem::is_directory("./data/pki/rejected/certs"));
}

// A file named "trusted" blocks trusted/certs, and creation stops there. own/certs, made earlier,
// stays; issuer is never tried; only one failure line is logged.
TEST_F(StoreFolders, StopAtTheFirstFolderThatCannotBeMade)
{
    boost::filesystem::create_directories("./data/pki");
    writeTestFile("./data/pki/trusted", "a file in the way");

    EXPECT_EQ(server.createFolderIfDoesNotExist(), UA_STATUSCODE_BADINTERNALERROR);

    EXPECT_EQ(logged(), "UaServer: Failed to create folder ./data/pki/trusted/certs.\n");
    EXPECT_TRUE(boost::filesystem::is_directory("./data/pki/own/certs"));
    EXPECT_FALSE(boost::filesystem::exists("./data/pki/issuer"));
}

}  // namespace
