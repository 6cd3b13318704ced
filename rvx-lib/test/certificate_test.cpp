// The certificate store against the openssl tool: the certificate and key it makes, keeps or
// replaces at a start, their listing, the signing request, and certificates from an authority.

#include "open62541-ServerInternals.h"
#include "rvx/open62541-Server.h"
#include "rvx/Utils.h"

#include "Command.h"
#include "LogCapture.h"
#include "TempFolder.h"
#include "TextLines.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace HVK::rvx;

namespace {

const std::string certificateFile = "./data/pki/own/certs/cert-public-key.der";
const std::string keyFile = "./data/pki/own/private/cert-private-key.pem";
const std::string applicationName = "Hallvik open62541 OPC UA  Server at plant-host";
const std::string applicationUri = "urn:HVK:open62541:OpcUaServer:plant-host";

class TestServer : public UaServer {
public:
    using UaServer::checkCertificateValidPeriod;
    using UaServer::composeSubjectName;
    using UaServer::createFolderIfDoesNotExist;
    using UaServer::createPrivateKey;
};

std::string quoted(const std::string& text)
{
    return "'" + text + "'";
}

std::string repeated(const std::string& text, size_t times)
{
    std::string result;
    for (size_t i = 0; i < times; ++i)
        result += text;
    return result;
}

// Names listed in one fixed form ("C = DE, CN = x"), whatever form the openssl version prefers.
const std::string fixedNameForm = " -nameopt oneline";

// The openssl tool's text with the indentation of every line removed.
std::string unindented(const std::string& text)
{
    std::string result;
    bool lineStart = true;
    for (const char c : text) {
        if (lineStart && c == ' ')
            continue;
        result += c;
        lineStart = c == '\n';
    }
    return result;
}

std::string certificateText(const std::string& fileName)
{
    return unindented(runCommand("openssl x509 -inform DER -noout -text" + fixedNameForm + " -in " + quoted(fileName) +
                                 " 2>&1").output);
}

std::string certificateModulus(const std::string& fileName, const std::string& form = "DER")
{
    return runCommand("openssl x509 -inform " + form + " -noout -modulus -in " + quoted(fileName)).output;
}

std::string keyModulus(const std::string& fileName)
{
    return runCommand("openssl rsa -noout -modulus -in " + quoted(fileName) + " 2>/dev/null").output;
}

// The public key of a certificate and of a private key, as the openssl tool derives them.
std::string certificatePublicKey(const std::string& fileName)
{
    return runCommand("openssl x509 -inform DER -noout -pubkey -in " + quoted(fileName) + " 2>&1").output;
}

std::string privateKeyPublicPart(const std::string& fileName)
{
    return runCommand("openssl pkey -pubout -in " + quoted(fileName) + " 2>&1").output;
}

struct FileState {
    std::string bytes;
    timespec modified{};
};

FileState stateOf(const std::string& fileName)
{
    FileState state;
    state.bytes = readTestFile(fileName);
    struct stat info {};
    if (::stat(fileName.c_str(), &info) == 0)
        state.modified = info.st_mtim;
    return state;
}

void expectUnchanged(const FileState& before, const std::string& fileName)
{
    const FileState after = stateOf(fileName);
    EXPECT_EQ(after.bytes, before.bytes) << fileName;
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec) << fileName;
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec) << fileName;
}

unsigned int modeOf(const std::string& fileName)
{
    struct stat info {};
    return ::stat(fileName.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFF;
}

// What one run of a certificate operation returned, logged on "rvx" and wrote to the standard
// streams.
struct Outcome {
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    std::vector<std::string> logged;
    std::vector<std::string> printed;
    std::vector<std::string> printedToStandardError;
};

class CertificateStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings.hostName = "plant-host";
        settings.name = "Gateway";
    }

    // A new server life with the given settings, as the application starts one.
    std::shared_ptr<TestServer> newLife(const UaServerConfig& lifeSettings)
    {
        auto server = std::make_shared<TestServer>();
        server->Init(lifeSettings);
        return server;
    }

    template <typename Operation>
    Outcome observe(Operation operation)
    {
        log.clear();
        Outcome outcome;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        outcome.status = operation();
        outcome.printedToStandardError = linesOf(::testing::internal::GetCapturedStderr());
        outcome.printed = linesOf(::testing::internal::GetCapturedStdout());
        outcome.logged = linesOf(log.text());
        return outcome;
    }

    // One server life's certificate check with the given settings.
    Outcome checkCertificate(const UaServerConfig& lifeSettings)
    {
        auto server = newLife(lifeSettings);
        return observe([&] { return server->createCertificate(); });
    }

    // The next life's check keeps the stored pair as it is and says nothing.
    void expectNextCheckKeepsThePairSilently()
    {
        const FileState certificateBefore = stateOf(certificateFile);
        const FileState keyBefore = stateOf(keyFile);
        const Outcome outcome = checkCertificate(settings);
        EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
        EXPECT_TRUE(outcome.logged.empty()) << outcome.logged.front();
        EXPECT_TRUE(outcome.printed.empty());
        EXPECT_TRUE(outcome.printedToStandardError.empty());
        expectUnchanged(certificateBefore, certificateFile);
        expectUnchanged(keyBefore, keyFile);
    }

    // Puts a certificate issued by a test authority into the store, made by the openssl tool with
    // its own dates (valid from now for ten days), and its key beside it.
    // `requestOptions` go to the openssl command that makes the request (and so the subject).
    void storeCertificateFromAuthority(const std::string& subject, const std::string& alternativeNames,
                                       const std::string& requestOptions = "")
    {
        newLife(settings)->createFolderIfDoesNotExist();
        writeTestFile("extensions.cnf", "subjectAltName=" + alternativeNames + "\n");
        const std::string authority = "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 "
                                      "-subj '/CN=Test Authority' -addext basicConstraints=critical,CA:TRUE";
        const std::string request = "openssl req -new -newkey rsa:2048 -nodes -keyout " + quoted(keyFile) +
                                    " -out request.csr -subj " + quoted(subject) + " " + requestOptions;
        const std::string issue = "openssl x509 -req -in request.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                                  "-days 10 -extfile extensions.cnf -outform DER -out " +
                                  quoted(certificateFile);
        const std::string script = "(" + authority + " && " + request + " && " + issue + ") 2>/dev/null";
        ASSERT_EQ(runCommand(script).exitStatus, 0);
    }

    TempFolder folder;
    LogCapture log;
    UaServerConfig settings;
};

TEST_F(CertificateStore, FirstStartMakesTheFoldersAKeyAndASelfSignedCertificate)
{
    const mode_t previousMask = ::umask(0);
    const Outcome outcome = checkCertificate(settings);
    ::umask(previousMask);

    ASSERT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    EXPECT_TRUE(outcome.logged.empty());
    EXPECT_TRUE(outcome.printed.empty());
    for (const char* folderName : {"./data/pki/own/private", "./data/pki/own/certs", "./data/pki/trusted/certs",
                                   "./data/pki/issuer/certs", "./data/pki/crls", "./data/pki/rejected/certs"})
        EXPECT_TRUE(boost::filesystem::is_directory(folderName)) << folderName;

    // The key is a secret even when the process would let everybody read its files.
    EXPECT_EQ(modeOf(keyFile), 0600u);
    const CommandResult keyCheck = runCommand("openssl rsa -check -noout -text -in " + keyFile + " 2>&1");
    EXPECT_EQ(keyCheck.exitStatus, 0);
    EXPECT_NE(keyCheck.output.find("RSA key ok"), std::string::npos) << keyCheck.output;
    EXPECT_NE(keyCheck.output.find("Private-Key: (2048 bit, 2 primes)"), std::string::npos) << keyCheck.output;
    EXPECT_NE(keyCheck.output.find("publicExponent: 65537 (0x10001)"), std::string::npos) << keyCheck.output;
    EXPECT_EQ(readTestFile(keyFile).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

    const std::string text = certificateText(certificateFile);
    for (const std::string& expected : {
             std::string("Version: 3 (0x2)"),
             std::string("Serial Number: 1 (0x1)"),
             std::string("Signature Algorithm: sha256WithRSAEncryption"),
             "Issuer: CN = " + applicationName + "\n",
             "Subject: CN = " + applicationName + "\n",
             std::string("Not Before: Jan  1 00:00:00 2000 GMT"),
             std::string("Not After : Dec 31 23:59:59 2119 GMT"),
             std::string("Public-Key: (2048 bit)"),
             std::string("X509v3 Basic Constraints: \nCA:FALSE\n"),
             std::string("X509v3 Subject Key Identifier: \n"),
             std::string("X509v3 Authority Key Identifier: \n"),
             std::string("X509v3 Key Usage: critical\nDigital Signature, Non Repudiation, Key "
                         "Encipherment, Data Encipherment, Key Agreement, Certificate Sign\n"),
             std::string("X509v3 Extended Key Usage: critical\nTLS Web Client Authentication, TLS "
                         "Web Server Authentication\n"),
             "X509v3 Subject Alternative Name: \nURI:" + applicationUri + ", DNS:plant-host\n",
         })
        EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\n" << text;
    EXPECT_EQ(certificateModulus(certificateFile), keyModulus(keyFile));

    // The start of validity before 2050 is a UTCTime, the end after it a GeneralizedTime.
    const std::string structure = runCommand("openssl asn1parse -inform DER -in " + certificateFile).output;
    EXPECT_NE(structure.find("UTCTIME           :000101000000Z"), std::string::npos) << structure;
    EXPECT_NE(structure.find("GENERALIZEDTIME   :21191231235959Z"), std::string::npos) << structure;
    EXPECT_NE(structure.find("OBJECT            :X509v3 Extended Key Usage\n"), std::string::npos) << structure;
    EXPECT_NE(structure.find("[HEX DUMP]:301406082B0601050507030206082B06010505070301\n"), std::string::npos)
        << structure;
}

TEST_F(CertificateStore, FieldListingOfAGeneratedCertificateAgreesWithOpenssl)
{
    auto server = newLife(settings);
    ASSERT_EQ(server->createCertificate(), UA_STATUSCODE_GOOD);

    std::map<std::string, std::string> fields;
    ASSERT_EQ(server->getCertificateFields(fields), UA_STATUSCODE_GOOD);

    std::string fingerprint =
        runCommand("openssl x509 -inform DER -noout -fingerprint -sha1 -in " + certificateFile).output;
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    std::string thumbprint;
    for (const char c : fingerprint)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            thumbprint += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(thumbprint.size(), 40u);

    const std::string text = certificateText(certificateFile);
    const auto identifierAfter = [&](const std::string& heading) {
        const size_t start = text.find(heading);
        if (start == std::string::npos)
            return std::string();
        const size_t lineStart = text.find('\n', start) + 1;
        std::string identifier;
        for (size_t i = lineStart; i < text.size() && text[i] != '\n'; ++i)
            if (std::isxdigit(static_cast<unsigned char>(text[i])))
                identifier += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        return identifier;
    };
    const std::string keyIdentifier = identifierAfter("X509v3 Subject Key Identifier:");
    ASSERT_EQ(keyIdentifier.size(), 40u) << text;

    const std::map<std::string, std::string> expected = {
        {"version", "3"},
        {"Serial Number", "01"},
        {"Issuer", "CN=" + applicationName},
        {"Subject", "CN=" + applicationName},
        {"Valid From", "2000-01-01 00:00:00"},
        {"Valid To", "2119-12-31 23:59:59"},
        {"Signature algorithm", "RSA with SHA-256"},
        {"Public key", "RSA key size 2048"},
        {"Basic Constraints", "Subject type=End Entity, Path Length Constraint=None"},
        {"Subject Key Identifier", keyIdentifier},
        {"Authority Key Identifier", keyIdentifier},
        {"Subject Alternative Name", "URI=" + applicationUri + ", Host Name=plant-host"},
        {"Key Usage",
         "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, Key Agreement, Key Cert Sign"},
        {"Enhanced Key Usage", "TLS Web Client Authentication, TLS Web Server Authentication"},
        {"Thumbprint", thumbprint},
    };
    EXPECT_EQ(fields, expected);
}

TEST_F(CertificateStore, SecondStartWithUnchangedSettingsKeepsBothFilesUntouched)
{
    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);
    expectNextCheckKeepsThePairSilently();
}

TEST_F(CertificateStore, ChangedHostNameMakesANewPairAndSaysWhy)
{
    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);
    const FileState keyBefore = stateOf(keyFile);
    settings.hostName = "other-host";
    const std::string newName = "Hallvik open62541 OPC UA  Server at other-host";
    const std::string newUri = "urn:HVK:open62541:OpcUaServer:other-host";

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    // The URI comes first in the alternative name, so the walk stops there.
    EXPECT_EQ(outcome.logged, (std::vector<std::string>{
                                  "UaServer: Certificate common name " + applicationName +
                                      " does not match with configured " + newName + ".",
                                  "UaServer: Application URI in the current certificate Subject Alternative Name " +
                                      applicationUri + " does not match with required " + newUri + ".",
                                  "UaServer: Creating new application instance certificate.",
                              }));
    EXPECT_EQ(outcome.printed, (std::vector<std::string>{
                                   "Device Gateway: Certificate common name " + applicationName +
                                       " does not match with configured " + newName,
                                   "Application URI in the current certificate Subject Alternative Name " +
                                       applicationUri + " does not match with required " + newUri,
                                   "Creating new application instance certificate.",
                               }));
    EXPECT_NE(stateOf(keyFile).bytes, keyBefore.bytes);
    const std::string text = certificateText(certificateFile);
    EXPECT_NE(text.find("Subject: CN = " + newName + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("URI:" + newUri + ", DNS:other-host\n"), std::string::npos) << text;
    EXPECT_EQ(certificateModulus(certificateFile), keyModulus(keyFile));
}

// The dates that the validity line names, from the configured forms YYYYMMDDhhmmss.
std::string validityDates(const std::string& from, const std::string& to)
{
    const auto listed = [](const std::string& t) {
        return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(8, 2) + ":" +
               t.substr(10, 2) + ":" + t.substr(12, 2) + " UTC";
    };
    return "Not before: " + listed(from) + ", not after: " + listed(to) + ", ";
}

// The lines with the current time they name checked to lie within a minute of the test's clock
// and replaced by "now", so that they can be compared whole.
std::vector<std::string> withoutCurrentTime(std::vector<std::string> lines)
{
    const std::regex currentTime("current time: (\\d{4})-(\\d{2})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2}) UTC\\.");
    for (std::string& line : lines) {
        std::smatch found;
        if (!std::regex_search(line, found, currentTime))
            continue;
        std::tm utc{};
        utc.tm_year = std::stoi(found[1]) - 1900;
        utc.tm_mon = std::stoi(found[2]) - 1;
        utc.tm_mday = std::stoi(found[3]);
        utc.tm_hour = std::stoi(found[4]);
        utc.tm_min = std::stoi(found[5]);
        utc.tm_sec = std::stoi(found[6]);
        EXPECT_LE(std::abs(std::difftime(::timegm(&utc), std::time(nullptr))), 60.0) << line;
        line = found.prefix().str() + "current time: now." + found.suffix().str();
    }
    return lines;
}

class CertificateOutsideItsValidity : public CertificateStore,
                                      public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(CertificateOutsideItsValidity, IsReplacedAtTheNextStart)
{
    settings.certificateFields.validFrom = GetParam().first;
    settings.certificateFields.validTo = GetParam().second;
    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);
    const FileState certificateBefore = stateOf(certificateFile);
    const FileState keyBefore = stateOf(keyFile);
    settings.certificateFields.validFrom = "20000101000000";
    settings.certificateFields.validTo = "21191231235959";

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    const std::string dates = validityDates(GetParam().first, GetParam().second);
    EXPECT_EQ(withoutCurrentTime(outcome.logged),
              (std::vector<std::string>{
                  "UaServer: Certificate validity period is not correct. " + dates + "current time: now.",
                  "UaServer: Certificate validity period does not match with configured.",
                  "UaServer: Creating new application instance certificate.",
              }));
    EXPECT_EQ(withoutCurrentTime(outcome.printed),
              (std::vector<std::string>{
                  "Device Gateway: Certificate validity period is not correct. " + dates + "current time: now.",
                  "Device Gateway: Certificate validity period does not match with configured. ",
                  "Creating new application instance certificate.",
              }));
    EXPECT_NE(stateOf(certificateFile).bytes, certificateBefore.bytes);
    EXPECT_NE(stateOf(keyFile).bytes, keyBefore.bytes);
    EXPECT_NE(certificateText(certificateFile).find("Not After : Dec 31 23:59:59 2119 GMT"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ExpiredOrNotYetValid, CertificateOutsideItsValidity,
                         ::testing::Values(std::make_pair("20000101000000", "20010101000000"),
                                           std::make_pair("20900101000000", "21191231235959")),
                         [](const auto& info) { return info.index == 0 ? "Expired" : "NotYetValid"; });

TEST_F(CertificateStore, ExpiredCertificateWithUnchangedSettingsIsReplacedForItsValidityAlone)
{
    settings.certificateFields.validTo = "20010101000000";
    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    EXPECT_EQ(withoutCurrentTime(outcome.logged),
              (std::vector<std::string>{
                  "UaServer: Certificate validity period is not correct. " +
                      validityDates("20000101000000", "20010101000000") + "current time: now.",
                  "UaServer: Creating new application instance certificate.",
              }));
}

struct IpHostName {
    const char* hostName;
    const char* listedByOpenssl;  // the IP address entry as openssl shows it
};

class CertificateForAnIpAddress : public CertificateStore, public ::testing::WithParamInterface<IpHostName> {};

// A client that checks the host of the endpoint URL finds an IP address among the IP address
// entries; the DNS entry stays for clients that look there.
TEST_P(CertificateForAnIpAddress, CarriesAnIpAddressEntryBesideTheDnsEntryAndIsKept)
{
    settings.hostName = GetParam().hostName;
    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);

    const std::string text = certificateText(certificateFile);
    EXPECT_NE(text.find(std::string("IP Address:") + GetParam().listedByOpenssl), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("DNS:") + GetParam().hostName), std::string::npos) << text;
    const CommandResult check = runCommand("openssl x509 -inform DER -noout -checkip " +
                                           quoted(GetParam().hostName) + " -in " + quoted(certificateFile));
    EXPECT_NE(check.output.find("does match certificate"), std::string::npos) << check.output;
    expectNextCheckKeepsThePairSilently();
}

// A certificate this server made before it wrote IP address entries is made anew with one.
TEST_P(CertificateForAnIpAddress, OwnCertificateWithoutTheEntryIsRenewed)
{
    settings.hostName = GetParam().hostName;
    newLife(settings)->createFolderIfDoesNotExist();
    const std::string uri = std::string("urn:HVK:open62541:OpcUaServer:") + GetParam().hostName;
    ASSERT_EQ(runCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + quoted(keyFile) +
                         " -outform DER -out " + quoted(certificateFile) + " -days 10 -subj " +
                         quoted("/CN=Hallvik open62541 OPC UA  Server at " + std::string(GetParam().hostName)) +
                         " -addext " + quoted("subjectAltName=URI:" + uri + ",DNS:" + GetParam().hostName) +
                         " 2>/dev/null")
                  .exitStatus,
              0);

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    const std::string missing = std::string("UaServer: IP address ") + GetParam().hostName +
                                " is missing from the current certificate Subject Alternative Name.";
    EXPECT_NE(std::find(outcome.logged.begin(), outcome.logged.end(), missing), outcome.logged.end())
        << ::testing::PrintToString(outcome.logged);
    EXPECT_EQ(outcome.logged.back(), "UaServer: Creating new application instance certificate.");
    EXPECT_NE(certificateText(certificateFile).find(std::string("IP Address:") + GetParam().listedByOpenssl),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ipv4AndIpv6, CertificateForAnIpAddress,
                         ::testing::Values(IpHostName{"10.1.2.3", "10.1.2.3"}, IpHostName{"127.0.0.1", "127.0.0.1"},
                                           IpHostName{"::1", "0:0:0:0:0:0:0:1"},
                                           IpHostName{"fe80::1:2", "FE80:0:0:0:0:0:1:2"}),
                         [](const auto& info) { return "Address" + std::to_string(info.index); });

TEST_F(CertificateStore, MissingKeyFileMakesANewPairWithoutCheckLines)
{
    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);
    const FileState certificateBefore = stateOf(certificateFile);
    ASSERT_TRUE(boost::filesystem::remove(keyFile));

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    EXPECT_TRUE(outcome.logged.empty());
    EXPECT_TRUE(outcome.printed.empty());
    EXPECT_NE(stateOf(certificateFile).bytes, certificateBefore.bytes);
    EXPECT_EQ(certificateModulus(certificateFile), keyModulus(keyFile));
    EXPECT_EQ(modeOf(keyFile), 0600u);
}

const std::string keyLinePrefix = "UaServer: The private key " + keyFile + " ";
const std::string unreadableKey = "cannot be read as a private key.";
const std::string encryptedKey = "is encrypted with a password.";
const std::string foreignKey = "does not belong to the certificate " + certificateFile + ".";

// A key file that the stack could not use with the certificate the server made: the cause is
// said, and a new pair is made that is kept at the next start.
struct SpoiltKey {
    const char* label;
    std::function<void()> spoil;
    std::string cause;
};

void PrintTo(const SpoiltKey& c, std::ostream* out)
{
    *out << c.label;
}

class KeyThatDoesNotFit : public CertificateStore, public ::testing::WithParamInterface<SpoiltKey> {};

TEST_P(KeyThatDoesNotFit, GivesWayToANewMatchingPair)
{
    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);
    const FileState certificateBefore = stateOf(certificateFile);
    GetParam().spoil();
    const std::string spoiltKey = readTestFile(keyFile);

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    const std::string keyLine = keyLinePrefix + GetParam().cause;
    EXPECT_EQ(outcome.logged,
              (std::vector<std::string>{keyLine, "UaServer: Creating new application instance certificate."}));
    EXPECT_EQ(outcome.printed, (std::vector<std::string>{keyLine, "Creating new application instance certificate."}));
    EXPECT_NE(stateOf(certificateFile).bytes, certificateBefore.bytes);
    EXPECT_NE(readTestFile(keyFile), spoiltKey);
    const std::string publicKey = certificatePublicKey(certificateFile);
    EXPECT_EQ(publicKey.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u) << publicKey;
    EXPECT_EQ(publicKey, privateKeyPublicPart(keyFile));
    EXPECT_EQ(modeOf(keyFile), 0600u);

    const FileState certificateAfter = stateOf(certificateFile);
    const FileState keyAfter = stateOf(keyFile);
    const Outcome next = checkCertificate(settings);
    EXPECT_EQ(next.status, UA_STATUSCODE_GOOD);
    EXPECT_TRUE(next.logged.empty());
    expectUnchanged(certificateAfter, certificateFile);
    expectUnchanged(keyAfter, keyFile);
}

void replaceKeyByOpenssl(const std::string& algorithmOptions)
{
    ASSERT_EQ(runCommand("openssl genpkey " + algorithmOptions + " -out " + keyFile + " 2>/dev/null").exitStatus, 0);
}

// Encrypts the key file in place with the openssl command given (pkey: PKCS#8; rsa: the older
// PEM encryption).
void encryptKey(const std::string& command)
{
    ASSERT_EQ(runCommand("openssl " + command + " -aes256 -passout pass:secret -in " + keyFile +
                         " -out encrypted.pem 2>/dev/null && mv encrypted.pem " + keyFile)
                  .exitStatus,
              0);
}

const SpoiltKey spoiltKeys[] = {
    {"OpensslKeyOfTheSameSize", [] { replaceKeyByOpenssl("-algorithm RSA -pkeyopt rsa_keygen_bits:2048"); },
     foreignKey},
    {"OpensslEllipticCurveKey", [] { replaceKeyByOpenssl("-algorithm EC -pkeyopt ec_paramgen_curve:P-256"); },
     foreignKey},
    {"Garbage", [] { writeTestFile(keyFile, "this is no key at all"); }, unreadableKey},
    {"Empty", [] { writeTestFile(keyFile, ""); }, unreadableKey},
    {"CutShort",
     [] {
         const std::string key = readTestFile(keyFile);
         writeTestFile(keyFile, key.substr(0, key.size() / 2));
     },
     unreadableKey},
    {"EncryptedWithAPassword", [] { encryptKey("pkey"); }, encryptedKey},
    {"EncryptedTheOlderWay", [] { encryptKey("rsa -traditional"); }, encryptedKey},
};

INSTANTIATE_TEST_SUITE_P(ForeignUnreadableOrCutShort, KeyThatDoesNotFit, ::testing::ValuesIn(spoiltKeys),
                         [](const auto& info) { return std::string(info.param.label); });

// A certificate that an authority issued is the operator's: whatever is wrong with its key, both
// files stay as they are and the start fails until the operator mends them.
class KeyOfACertificateFromAnAuthority : public CertificateStore, public ::testing::WithParamInterface<SpoiltKey> {};

TEST_P(KeyOfACertificateFromAnAuthority, KeepsBothFilesAndFailsTheStart)
{
    storeCertificateFromAuthority("/CN=" + applicationName, "URI:" + applicationUri + ",DNS:plant-host");
    GetParam().spoil();
    const FileState certificateBefore = stateOf(certificateFile);
    const FileState keyBefore = stateOf(keyFile);

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_BADINTERNALERROR);
    const std::string keyLine = keyLinePrefix + GetParam().cause;
    const std::string refusal = "UaServer: The certificate " + certificateFile +
                                " was not made by this server, so neither it nor its key is replaced; the server "
                                "starts once they are mended or removed.";
    EXPECT_EQ(outcome.logged, (std::vector<std::string>{keyLine, refusal}));
    EXPECT_EQ(outcome.printed, std::vector<std::string>{keyLine});
    EXPECT_EQ(outcome.printedToStandardError, std::vector<std::string>{refusal});
    expectUnchanged(certificateBefore, certificateFile);
    expectUnchanged(keyBefore, keyFile);
}

std::vector<SpoiltKey> spoiltOrMissingKeys()
{
    std::vector<SpoiltKey> keys(std::begin(spoiltKeys), std::end(spoiltKeys));
    keys.push_back({"Missing", [] { ASSERT_TRUE(boost::filesystem::remove(keyFile)); }, "is missing."});
    return keys;
}

INSTANTIATE_TEST_SUITE_P(ForeignUnreadableCutShortOrMissing, KeyOfACertificateFromAnAuthority,
                         ::testing::ValuesIn(spoiltOrMissingKeys()),
                         [](const auto& info) { return std::string(info.param.label); });

// Issued under the server's own name, but by an authority of that name with another key: the
// names alone do not make a certificate the server's.
TEST_F(CertificateStore, CertificateIssuedUnderItsOwnNameWithAnotherKeyIsKept)
{
    storeCertificateFromAuthority("/CN=" + applicationName, "URI:" + applicationUri + ",DNS:plant-host");
    const std::string subject = quoted("/CN=" + applicationName);
    const std::string script =
        "(openssl req -x509 -newkey rsa:2048 -nodes -keyout same-name.key -subj " + subject +
        " -days 30 -out same-name.pem && openssl req -new -key " + quoted(keyFile) + " -subj " + subject +
        " -out request.csr && openssl x509 -req -in request.csr -CA same-name.pem -CAkey same-name.key "
        "-CAcreateserial -days 10 -extfile extensions.cnf -outform DER -out " +
        quoted(certificateFile) + ") 2>/dev/null";
    ASSERT_EQ(runCommand(script).exitStatus, 0);
    replaceKeyByOpenssl("-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    std::map<std::string, std::string> fields;
    ASSERT_EQ(newLife(settings)->getCertificateFields(fields), UA_STATUSCODE_GOOD);
    ASSERT_EQ(fields["Issuer"], fields["Subject"]);
    const FileState certificateBefore = stateOf(certificateFile);
    const FileState keyBefore = stateOf(keyFile);

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_BADINTERNALERROR);
    EXPECT_EQ(outcome.printed, std::vector<std::string>{keyLinePrefix + foreignKey});
    expectUnchanged(certificateBefore, certificateFile);
    expectUnchanged(keyBefore, keyFile);
}

// The new key waits outside the store until its certificate is in place, so a renewal that fails
// after making it leaves the old pair as it was, kept at the next start.
TEST_F(CertificateStore, RenewalThatFailsAfterTheNewKeyLeavesTheOldPair)
{
    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);
    const FileState certificateBefore = stateOf(certificateFile);
    const FileState keyBefore = stateOf(keyFile);
    UaServerConfig failing = settings;
    failing.certificateFields.validFrom = "2000010100000";
    ASSERT_EQ(checkCertificate(failing).status, UA_STATUSCODE_BADINTERNALERROR);
    expectUnchanged(certificateBefore, certificateFile);
    expectUnchanged(keyBefore, keyFile);
    EXPECT_FALSE(boost::filesystem::exists("./data/pki/own/private/.unfinished"));

    expectNextCheckKeepsThePairSilently();
}

// mbed TLS 3.6 shows these names escaped (\+, \;, \C3\BC ...) and gives up on a name whose escaped
// form passes 255 bytes; commas, equals signs and quotes would cut a name where the listing is
// taken apart. The certificate must still be found to carry the configured names.
class HostNameWithSpecialCharacters : public CertificateStore, public ::testing::WithParamInterface<std::string> {};

TEST_P(HostNameWithSpecialCharacters, IsCarriedAsItIsAndKeepsItsCertificate)
{
    const std::string hostName = GetParam();
    settings.hostName = hostName;
    const std::string name = "Hallvik open62541 OPC UA  Server at " + hostName;
    const std::string uri = "urn:HVK:open62541:OpcUaServer:" + hostName;

    const Outcome first = checkCertificate(settings);

    ASSERT_EQ(first.status, UA_STATUSCODE_GOOD) << ::testing::PrintToString(first.logged);
    EXPECT_TRUE(first.logged.empty()) << first.logged.front();
    // Subject and issuer hold the name byte for byte.
    const std::string structure = runCommand("openssl asn1parse -inform DER -in " + certificateFile).output;
    const std::string utf8String = "UTF8STRING        :";
    size_t namesFound = 0;
    for (const std::string& line : linesOf(structure)) {
        const size_t at = line.find(utf8String);
        namesFound += at != std::string::npos && line.substr(at + utf8String.size()) == name;
    }
    EXPECT_EQ(namesFound, 2u) << structure;
    const std::string alternativeName =
        runCommand("openssl x509 -inform DER -noout -ext subjectAltName -in " + certificateFile).output;
    EXPECT_NE(alternativeName.find("URI:" + uri + ", DNS:" + hostName + "\n"), std::string::npos) << alternativeName;
    // The listing shows the names as the certificate holds them; only its own separators and the
    // backslash are escaped.
    const auto listed = [](const std::string& value) {
        return HVK::Utils::escapeString(value, {'\\', ',', '='}, '\\');
    };
    std::map<std::string, std::string> fields;
    ASSERT_EQ(newLife(settings)->getCertificateFields(fields), UA_STATUSCODE_GOOD);
    EXPECT_EQ(fields["Subject"], "CN=" + listed(name));
    EXPECT_EQ(fields["Issuer"], "CN=" + listed(name));
    EXPECT_EQ(fields["Subject Alternative Name"], "URI=" + listed(uri) + ", Host Name=" + listed(hostName));

    expectNextCheckKeepsThePairSilently();
}

INSTANTIATE_TEST_SUITE_P(EscapedByMbedTls, HostNameWithSpecialCharacters,
                         ::testing::Values("a+b", "x;y<z>", "m\u00fcller", repeated("\u00fc", 40), "say \"hi\"",
                                           "back\\slash", "trailing blank ", "#hash", "\u6771\u4eac", "a,b", "x=y",
                                           "a\\,b", "ends\\", "o'brien", "it's 'x,y'"),
                         [](const auto& info) { return "Name" + std::to_string(info.index); });

// mbed TLS takes a comma after any backslash for an escaped one, so a value ending in a backslash
// must not swallow the attribute after it.
TEST_F(CertificateStore, ValuesEndingInABackslashKeepTheAttributesAfterThem)
{
    settings.hostName = "ends\\";
    CertificateFields& fields = settings.certificateFields;
    fields.country = "D\\";
    fields.state = "state\\";
    fields.organization = "works\\\\";
    fields.organizationUnit = "unit\\,";
    fields.locality = "town\\";

    const Outcome first = checkCertificate(settings);

    ASSERT_EQ(first.status, UA_STATUSCODE_GOOD);
    EXPECT_TRUE(first.logged.empty()) << first.logged.front();
    const std::string subject = unindented(
        runCommand("openssl x509 -inform DER -noout -subject -nameopt RFC2253 -in " + certificateFile).output);
    EXPECT_EQ(subject, "subject=L=town\\\\,OU=unit\\\\\\,,O=works\\\\\\\\,ST=state\\\\,C=D\\\\,"
                       "CN=Hallvik open62541 OPC UA  Server at ends\\\\\n");
    expectNextCheckKeepsThePairSilently();
}

// The stack loads every file of the trust folder, so a file a save left unfinished would cost
// every trusted client its secure session; the server's own leftovers go at the start.
TEST_F(CertificateStore, UnfinishedSavesLeftByACrashAreRemovedAndNothingElse)
{
    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);
    const std::string trusted = "./data/pki/trusted/certs/";
    const std::vector<std::string> leftovers = {
        trusted + ".cert-public-key.der.1a2b-3c4d.tmp",
        "./data/pki/own/certs/.cert-public-key.der.0000-ffff.tmp",
        "./data/pki/own/private/.cert-private-key.pem.abcd-ef01.tmp",
        trusted + ".unfinished",
    };
    const std::vector<std::string> others = {
        trusted + "client.der", trusted + ".client.der.tmp", trusted + ".client.der.1a2b-3c4g.tmp",
        trusted + "client.der.1a2b-3c4d.tmp", "./data/pki/issuer/certs/.unfinished"};
    for (const std::string& file : leftovers)
        writeTestFile(file, "");
    boost::filesystem::remove(trusted + ".unfinished");
    boost::filesystem::create_directories(trusted + ".unfinished/deeper");
    writeTestFile(trusted + ".unfinished/.cert-public-key.der.1111-2222.tmp", "half");
    for (const std::string& file : others)
        writeTestFile(file, "kept");
    const FileState certificateBefore = stateOf(certificateFile);

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    for (const std::string& file : leftovers) {
        EXPECT_FALSE(boost::filesystem::exists(file)) << file;
        EXPECT_NE(std::find(outcome.logged.begin(), outcome.logged.end(),
                            "UaServer: removed " + file + ", left unfinished by a save that was cut short."),
                  outcome.logged.end())
            << file << ::testing::PrintToString(outcome.logged);
    }
    EXPECT_EQ(outcome.logged.size(), leftovers.size());
    for (const std::string& file : others)
        EXPECT_EQ(readTestFile(file), "kept") << file;
    expectUnchanged(certificateBefore, certificateFile);
}

TEST_F(CertificateStore, StoreBehindALinkLoopFailsWithItsLinesAndThrowsNothing)
{
    boost::filesystem::create_directories("./data");
    boost::filesystem::create_symlink("pki", "./data/pki");

    Outcome outcome;
    ASSERT_NO_THROW(outcome = checkCertificate(settings));

    EXPECT_EQ(outcome.status, UA_STATUSCODE_BADINTERNALERROR);
    const std::string keyLine =
        "Failed to create private key at attempt to generate new certificate, MbedTLS error code = -1 [ERROR - "
        "Generic error]";
    EXPECT_EQ(outcome.logged,
              (std::vector<std::string>{"UaServer: Failed to create folder ./data/pki/own/private.", keyLine}));
    EXPECT_EQ(outcome.printed, std::vector<std::string>{keyLine});
}

TEST_F(CertificateStore, NewKeyFileIsMadeOwnerOnlyAlsoWhereAnOpenFileWasLying)
{
    ASSERT_EQ(newLife(settings)->createFolderIfDoesNotExist(), UA_STATUSCODE_GOOD);
    writeTestFile(keyFile, "an old key that everybody could read");
    ASSERT_EQ(::chmod(keyFile.c_str(), 0644), 0);

    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);

    EXPECT_EQ(modeOf(keyFile), 0600u);
    EXPECT_EQ(certificateModulus(certificateFile), keyModulus(keyFile));
}

TEST_F(CertificateStore, CertificateFromAnAuthorityKeepsItsOwnDates)
{
    storeCertificateFromAuthority("/CN=" + applicationName, "URI:" + applicationUri + ",DNS:plant-host");
    expectNextCheckKeepsThePairSilently();
}

TEST_F(CertificateStore, CertificateFromAnAuthorityWithACommaInItsNameIsListedEscapedAndKept)
{
    settings.certificateFields.organization = "Acme, Inc.";
    storeCertificateFromAuthority("/CN=" + applicationName + "/O=Acme, Inc.",
                                  "URI:" + applicationUri + ",DNS:plant-host");
    const FileState certificateBefore = stateOf(certificateFile);

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    EXPECT_TRUE(outcome.logged.empty()) << outcome.logged.front();
    expectUnchanged(certificateBefore, certificateFile);
    std::map<std::string, std::string> fields;
    ASSERT_EQ(newLife(settings)->getCertificateFields(fields), UA_STATUSCODE_GOOD);
    EXPECT_EQ(fields["Subject"], "CN=" + applicationName + ", O=Acme\\, Inc.");
    EXPECT_EQ(fields["Issuer"], "CN=Test Authority");
}

// Only the authority can make it again: the names that differ are logged, and the pair is kept.
TEST_F(CertificateStore, CertificateFromAnAuthorityWithForeignNamesIsKeptWithTheCausesLogged)
{
    storeCertificateFromAuthority("/CN=" + applicationName + "/O=Other Works",
                                  "URI:" + applicationUri + ",IP:10.1.2.3,DNS:plant-host,DNS:intruder");
    const FileState certificateBefore = stateOf(certificateFile);
    const FileState keyBefore = stateOf(keyFile);

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    const std::string kept = "UaServer: The certificate ./data/pki/own/certs/cert-public-key.der was not made by this "
                             "server, so it is kept with its key as it is; clients judge its dates and names.";
    EXPECT_EQ(outcome.logged,
              (std::vector<std::string>{
                  "UaServer: Certificate's organization Other Works does not match with configured .",
                  "UaServer: Host name intruder in the current certificate Subject Alternative Name does not match "
                  "with configured host names. Configured: plant-host.",
                  kept,
              }));
    EXPECT_EQ(outcome.printed,
              (std::vector<std::string>{
                  "UaServer: Certificate organization Other Works does not match with configured ",
                  "Host name intruder in the current certificate Subject Alternative Name does not match with "
                  "configured host names. Configured: plant-host",
                  kept,
              }));
    EXPECT_EQ(stateOf(certificateFile).bytes, certificateBefore.bytes);
    EXPECT_EQ(stateOf(keyFile).bytes, keyBefore.bytes);
}

// Every attribute of the request in BMPString, as a Windows authority may write it.
const std::string bmpStringRequest = "-config bmp.cnf";

void writeBmpStringRequestSettings()
{
    writeTestFile("bmp.cnf", "[req]\ndistinguished_name=dn\nstring_mask=MASK:0x800\nutf8=yes\n[dn]\n");
}

TEST_F(CertificateStore, CertificateFromAnAuthorityWithBmpStringNamesIsComparedAsUtf8AndKept)
{
    settings.certificateFields.organization = "Gr\u00fc\u00dfe \u6771\u4eac";
    writeBmpStringRequestSettings();
    storeCertificateFromAuthority("/CN=" + applicationName + "/O=" + settings.certificateFields.organization,
                                  "URI:" + applicationUri + ",DNS:plant-host", bmpStringRequest);
    ASSERT_NE(runCommand("openssl asn1parse -inform DER -in " + certificateFile).output.find("BMPSTRING"),
              std::string::npos);
    const FileState certificateBefore = stateOf(certificateFile);

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    EXPECT_TRUE(outcome.logged.empty()) << outcome.logged.front();
    expectUnchanged(certificateBefore, certificateFile);
    std::map<std::string, std::string> fields;
    ASSERT_EQ(newLife(settings)->getCertificateFields(fields), UA_STATUSCODE_GOOD);
    EXPECT_EQ(fields["Subject"], "CN=" + applicationName + ", O=" + settings.certificateFields.organization);
}

TEST_F(CertificateStore, BmpStringNameThatDiffersIsReportedInUtf8)
{
    writeBmpStringRequestSettings();
    storeCertificateFromAuthority("/CN=M\u00fcller", "URI:" + applicationUri, bmpStringRequest);

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    ASSERT_FALSE(outcome.logged.empty());
    EXPECT_EQ(outcome.logged.front(),
              "UaServer: Certificate common name M\u00fcller does not match with configured " + applicationName + ".");
}

// Name values in the string types of two and four bytes per character, put into a certificate
// in place of a UTF8String of the same length (the listing does not check the signature).
struct WideName {
    const char* label;
    unsigned char tag;
    std::string bytes;
    std::string listed;  // what the listing shows
    std::string logged;  // how the check line shows it
};

void PrintTo(const WideName& c, std::ostream* out)
{
    *out << c.label;
}

class WideStringName : public CertificateStore, public ::testing::WithParamInterface<WideName> {};

TEST_P(WideStringName, IsListedInUtf8AndLoggedPrintably)
{
    const WideName& name = GetParam();
    const std::string placeholder(name.bytes.size(), 'z');
    newLife(settings)->createFolderIfDoesNotExist();
    ASSERT_EQ(runCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + keyFile + " -days 5 -subj /CN=" +
                         placeholder + " -outform DER -out " + certificateFile + " 2>/dev/null")
                  .exitStatus,
              0);
    std::string der = readTestFile(certificateFile);
    const std::string utf8Value = std::string{'\x0c', static_cast<char>(placeholder.size())} + placeholder;
    for (size_t at = der.find(utf8Value); at != std::string::npos; at = der.find(utf8Value, at))
        der.replace(at, utf8Value.size(), std::string{static_cast<char>(name.tag), utf8Value[1]} + name.bytes);
    writeTestFile(certificateFile, der);

    std::map<std::string, std::string> fields;
    ASSERT_EQ(newLife(settings)->getCertificateFields(fields), UA_STATUSCODE_GOOD);
    EXPECT_EQ(fields["Subject"], "CN=" + name.listed);
    EXPECT_EQ(fields["Issuer"], "CN=" + name.listed);

    const Outcome outcome = checkCertificate(settings);
    for (const auto* lines : {&outcome.logged, &outcome.printed}) {
        for (const std::string& line : *lines)
            EXPECT_EQ(line.find('\0'), std::string::npos) << ::testing::PrintToString(line);
    }
    EXPECT_NE(std::find(outcome.logged.begin(), outcome.logged.end(),
                        "UaServer: Certificate common name " + name.logged + " does not match with configured " +
                            applicationName + "."),
              outcome.logged.end())
        << ::testing::PrintToString(outcome.logged);
}

const WideName wideNames[] = {
    {"Bmp", 0x1E, {'\0', 'M', '\0', '\xfc', '\x6c', '\x34'}, "M\u00fc\u6c34", "M\u00fc\u6c34"},
    {"BmpSurrogatePair", 0x1E, {'\xd8', '\x34', '\xdd', '\x1e', '\0', 'A'}, "\U0001d11eA", "\U0001d11eA"},
    {"BmpNulAndLineFeed", 0x1E, {'\0', 'A', '\0', '\0', '\0', '\n'}, std::string("A\0\n", 3), "A\\x00\\x0A"},
    {"BmpLoneSurrogateAndCutUnit", 0x1E, {'\xdc', '\0', '\0'}, "\ufffd\ufffd", "\ufffd\ufffd"},
    {"Universal", 0x1C, {'\0', '\x01', '\xd1', '\x1e', '\0', '\0', '\0', 'B'}, "\U0001d11eB", "\U0001d11eB"},
    {"UniversalBeyondUnicode", 0x1C, {'\0', '\x11', '\0', '\0'}, "\ufffd", "\ufffd"},
};

INSTANTIATE_TEST_SUITE_P(BmpAndUniversalStrings, WideStringName, ::testing::ValuesIn(wideNames),
                         [](const auto& info) { return std::string(info.param.label); });

const char* const unreadableCertificateNames[] = {"Text", "ZeroBytes", "BrokenPem"};

class UnreadableCertificate : public CertificateStore, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnreadableCertificate, FailsTheStartAndStaysAsItIs)
{
    ASSERT_EQ(newLife(settings)->createFolderIfDoesNotExist(), UA_STATUSCODE_GOOD);
    writeTestFile(certificateFile, GetParam());
    writeTestFile(keyFile, "key");
    const FileState certificateBefore = stateOf(certificateFile);
    const FileState keyBefore = stateOf(keyFile);

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_BADINTERNALERROR);
    const std::string line = "Failed to get fields for the existing certificate from file " + certificateFile;
    EXPECT_EQ(outcome.logged, std::vector<std::string>{line});
    EXPECT_EQ(outcome.printedToStandardError, std::vector<std::string>{line});
    EXPECT_TRUE(outcome.printed.empty());
    expectUnchanged(certificateBefore, certificateFile);
    expectUnchanged(keyBefore, keyFile);
}

INSTANTIATE_TEST_SUITE_P(GarbageOrEmpty, UnreadableCertificate,
                         ::testing::Values("this is no certificate", "",
                                           "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
                         [](const auto& info) { return unreadableCertificateNames[info.index]; });

TEST_F(CertificateStore, AlternativeNameListsUriThenAddressesAndHostNamesInReverseOrder)
{
    settings.certificateFields.hostNames = {"alpha", "", "beta"};
    settings.certificateFields.ipAddresses = {"192.168.1.10", "", "no address"};
    auto server = newLife(settings);
    ASSERT_EQ(server->createCertificate(), UA_STATUSCODE_GOOD);

    const std::string text = certificateText(certificateFile);
    const std::string names = ", IP Address:0.0.0.0, IP Address:192.168.1.10, DNS:beta, DNS:alpha\n";
    EXPECT_NE(text.find("URI:" + applicationUri + names), std::string::npos) << text;
    std::map<std::string, std::string> fields;
    ASSERT_EQ(server->getCertificateFields(fields), UA_STATUSCODE_GOOD);
    EXPECT_EQ(fields["Subject Alternative Name"], "URI=" + applicationUri +
                                                      ", IP Address=0.0.0.0, IP Address=192.168.1.10, Host Name=beta, "
                                                      "Host Name=alpha");

    // Only names the certificate carries are checked: a further configured host name keeps it.
    const FileState before = stateOf(certificateFile);
    settings.certificateFields.hostNames.push_back("gamma");
    const Outcome outcome = checkCertificate(settings);
    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    EXPECT_TRUE(outcome.logged.empty());
    expectUnchanged(before, certificateFile);
}

TEST_F(CertificateStore, ConfiguredSubjectAndSerialNumberAreCarriedAndKept)
{
    CertificateFields& fields = settings.certificateFields;
    fields.country = "DE";
    fields.state = "Bavaria";
    fields.organization = "Hallvik Works";
    fields.organizationUnit = "Automation";
    fields.locality = "Munich";
    fields.serial_number = "128";
    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);

    const std::string text = certificateText(certificateFile);
    EXPECT_NE(text.find("Serial Number: 128 (0x80)"), std::string::npos) << text;
    for (const char* attribute : {"C = DE", "ST = Bavaria", "O = Hallvik Works", "OU = Automation", "L = Munich"})
        EXPECT_NE(text.find(attribute), std::string::npos) << attribute << "\n" << text;

    const FileState before = stateOf(certificateFile);
    const Outcome outcome = checkCertificate(settings);
    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    EXPECT_TRUE(outcome.logged.empty());
    expectUnchanged(before, certificateFile);
}

TEST_F(CertificateStore, DomainComponentAndLocalityTogetherRenewAtEveryStart)
{
    settings.certificateFields.dc = "plant";
    settings.certificateFields.locality = "Munich";
    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);
    EXPECT_NE(certificateText(certificateFile).find("DC = plant"), std::string::npos);

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_GOOD);
    EXPECT_EQ(outcome.logged, (std::vector<std::string>{
                                  "UaServer: Certificate locality  does not match with configured Munich.",
                                  "UaServer: Creating new application instance certificate.",
                              }));
    EXPECT_EQ(outcome.printed.front(), "Device Gateway: Certificate locality  does not match with configured Munich");
}

TEST_F(CertificateStore, EmptySerialNumberBecomesOneForTheRestOfTheLife)
{
    auto server = newLife(settings);
    ASSERT_EQ(server->createCertificate(), UA_STATUSCODE_GOOD);
    EXPECT_EQ(server->config.certificateFields.serial_number, "1");
    EXPECT_EQ(server->config.certificateFields.hostNames, std::vector<std::string>{"plant-host"});
}

TEST_F(CertificateStore, PlaceholderHostNameIsCarriedAsItIs)
{
    settings.hostName = "[HostName]";
    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);
    const std::string text = certificateText(certificateFile);
    EXPECT_NE(text.find("Subject: CN = Hallvik open62541 OPC UA  Server at [HostName]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("URI:urn:HVK:open62541:OpcUaServer:[HostName], DNS:[HostName]\n"), std::string::npos) << text;
}

// Every host name DNS allows, up to 253 characters, and longer ones still: the alternative name
// carries the whole name. A common name beyond the 255 bytes mbed TLS takes is cut at a
// character boundary, said once when the certificate is made, and expected so at later starts.
struct LongHostName {
    std::string label;
    std::string hostName;
    size_t commonNameBytes;
};

void PrintTo(const LongHostName& c, std::ostream* out)
{
    *out << c.label;
}

class HostNameLength : public CertificateStore, public ::testing::WithParamInterface<LongHostName> {};

TEST_P(HostNameLength, MakesACertificateThatIsKept)
{
    const LongHostName& c = GetParam();
    settings.hostName = c.hostName;
    const std::string name = "Hallvik open62541 OPC UA  Server at " + c.hostName;
    const auto lifeWithGatewayUri = [&] {
        auto server = newLife(settings);
        server->applicationUri = "urn:HVK:modbus:OpcUaServer:" + c.hostName;
        return server;
    };
    auto server = lifeWithGatewayUri();

    const Outcome first = observe([&] { return server->createCertificate(); });

    ASSERT_EQ(first.status, UA_STATUSCODE_GOOD) << ::testing::PrintToString(first.logged);
    std::vector<std::string> note;
    if (c.commonNameBytes < name.size())
        note.push_back(fmt::format("UaServer: The application name is {} bytes long, more than the 255 bytes that a "
                                   "certificate name can hold; the certificate's common name carries its first {} "
                                   "bytes.",
                                   name.size(), c.commonNameBytes));
    EXPECT_EQ(first.logged, note);
    EXPECT_EQ(first.printed, note);
    const std::string alternativeName =
        runCommand("openssl x509 -inform DER -noout -ext subjectAltName -in " + certificateFile).output;
    EXPECT_NE(alternativeName.find("URI:urn:HVK:modbus:OpcUaServer:" + c.hostName + ", DNS:" + c.hostName + "\n"),
              std::string::npos)
        << alternativeName;
    std::map<std::string, std::string> fields;
    ASSERT_EQ(server->getCertificateFields(fields), UA_STATUSCODE_GOOD);
    EXPECT_EQ(fields["Subject"], "CN=" + name.substr(0, c.commonNameBytes));

    const FileState certificateBefore = stateOf(certificateFile);
    const FileState keyBefore = stateOf(keyFile);
    server = lifeWithGatewayUri();
    const Outcome second = observe([&] { return server->createCertificate(); });
    EXPECT_EQ(second.status, UA_STATUSCODE_GOOD);
    EXPECT_TRUE(second.logged.empty()) << second.logged.front();
    EXPECT_TRUE(second.printed.empty());
    expectUnchanged(certificateBefore, certificateFile);
    expectUnchanged(keyBefore, keyFile);
}

INSTANTIATE_TEST_SUITE_P(
    UpToTheLongestDnsNameAndBeyond, HostNameLength,
    ::testing::Values(LongHostName{"Characters111", std::string(111, 'h'), 147},
                      LongHostName{"Characters112", std::string(112, 'h'), 148},
                      LongHostName{"Characters200", std::string(200, 'h'), 236},
                      LongHostName{"Characters219", std::string(219, 'h'), 255},
                      LongHostName{"Characters253", repeated(repeated("h", 62) + ".", 4) + "h", 255},
                      LongHostName{"Characters2000", std::string(2000, 'h'), 255},
                      // 36 + 240 bytes, cut before the last two-byte letter that would pass 255.
                      LongHostName{"Umlauts120", repeated("\u00fc", 120), 254}),
    [](const auto& info) { return info.param.label; });

TEST_F(CertificateStore, ValidFromOfWrongLengthFailsAfterTheKeyIsMadeAndLeavesNoFile)
{
    settings.certificateFields.validFrom = "2000010100000";

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_BADINTERNALERROR);
    ASSERT_EQ(outcome.logged.size(), 1u);
    EXPECT_EQ(outcome.logged.front().rfind("Failed to generate server certificate, MbedTLS error code = 10240 [", 0),
              0u)
        << outcome.logged.front();
    EXPECT_EQ(outcome.printed, outcome.logged);
    EXPECT_FALSE(boost::filesystem::exists(keyFile));
    EXPECT_FALSE(boost::filesystem::exists(certificateFile));
    EXPECT_TRUE(boost::filesystem::is_empty("./data/pki/own/private"));
}

TEST_F(CertificateStore, SerialNumberThatIsNoNumberFailsBeforeAnyFileIsWritten)
{
    settings.certificateFields.serial_number = "12a";

    const Outcome outcome = checkCertificate(settings);

    EXPECT_EQ(outcome.status, UA_STATUSCODE_BADINTERNALERROR);
    ASSERT_EQ(outcome.logged.size(), 1u);
    EXPECT_EQ(outcome.logged.front(), "Failed to generate server certificate, MbedTLS error code = 6 [BIGNUM - There "
                                      "is an invalid character in the digit string], OPC UA Status Code = 0");
    EXPECT_FALSE(boost::filesystem::exists(keyFile));
    EXPECT_FALSE(boost::filesystem::exists(certificateFile));
}

TEST_F(CertificateStore, PrivateKeyUnderAnotherNameLeavesTheStoreKeyAlone)
{
    ASSERT_EQ(checkCertificate(settings).status, UA_STATUSCODE_GOOD);
    const FileState keyBefore = stateOf(keyFile);
    writeTestFile("other-key.pem", "older and longer content than nothing");
    ASSERT_EQ(::chmod("other-key.pem", 0644), 0);

    EXPECT_EQ(newLife(settings)->createPrivateKey("other-key.pem"), UA_STATUSCODE_GOOD);

    expectUnchanged(keyBefore, keyFile);
    EXPECT_EQ(modeOf("other-key.pem"), 0600u);
    EXPECT_EQ(runCommand("openssl rsa -check -noout -in other-key.pem 2>&1").output, "RSA key ok\n");
}

TEST_F(CertificateStore, PrivateKeyThatCannotBeWrittenIsReported)
{
    auto server = newLife(settings);
    const Outcome outcome = observe([&] { return server->createPrivateKey("./no-such-folder/key.pem"); });

    EXPECT_EQ(outcome.status, UA_STATUSCODE_BADINTERNALERROR);
    const std::string line = "Failed to create private key at attempt to generate new certificate, MbedTLS error "
                             "code = -1 [ERROR - Generic error]";
    EXPECT_EQ(outcome.printed, std::vector<std::string>{line});
    EXPECT_EQ(outcome.logged, std::vector<std::string>{line});
}

TEST_F(CertificateStore, ValidPeriodCheckNeedsAReadableCertificate)
{
    auto server = newLife(settings);
    EXPECT_EQ(server->checkCertificateValidPeriod(), UA_STATUSCODE_BADINTERNALERROR);
    std::map<std::string, std::string> fields{{"stale", "entry"}};
    EXPECT_EQ(server->getCertificateFields(fields), UA_STATUSCODE_BADINTERNALERROR);
}

// Certificates made by the openssl tool with extensions that the generated one does not carry.
class CertificateListing : public CertificateStore {
protected:
    std::map<std::string, std::string> listing(const std::string& extensions, const std::string& outputForm = "DER",
                                               const std::string& signatureOptions = "")
    {
        newLife(settings)->createFolderIfDoesNotExist();
        writeTestFile("extensions.cnf", extensions);
        const std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout listing.key -days 5 -subj '/CN=Listing/O=Works' "
            "-extensions ext -config extensions.cnf " +
            signatureOptions + " -outform " + outputForm + " -out " + certificateFile + " 2>&1";
        const CommandResult made = runCommand(command);
        EXPECT_EQ(made.exitStatus, 0) << made.output;
        std::map<std::string, std::string> fields;
        EXPECT_EQ(newLife(settings)->getCertificateFields(fields), UA_STATUSCODE_GOOD);
        return fields;
    }
};

TEST_F(CertificateListing, NamesUsagesTypesAndConstraintsOfOtherCertificates)
{
    const std::map<std::string, std::string> fields =
        listing("[req]\ndistinguished_name=dn\n[dn]\n[ext]\n"
                "basicConstraints=critical,CA:TRUE,pathlen:2\n"
                "keyUsage=keyAgreement,decipherOnly\n"
                "extendedKeyUsage=serverAuth,1.2.3.4\n"
                "nsCertType=client,server,objsign\n"
                "subjectAltName=DNS:first,email:someone@example.org,IP:2001:db8::1,URI:urn:x\n");

    EXPECT_EQ(fields.at("Subject"), "CN=Listing, O=Works");
    EXPECT_EQ(fields.at("Basic Constraints"), "Subject type=CA, Path Length Constraint=2");
    EXPECT_EQ(fields.at("Key Usage"), "Key Agreement, Decipher Only");
    EXPECT_EQ(fields.at("Enhanced Key Usage"), "TLS Web Server Authentication, ???");
    EXPECT_EQ(fields.at("Netscape Certificate Type"), "SSL Client, SSL Server, Object Signing");
    // Another kind of name leaves only its separator; an IPv6 address shows in its short form.
    EXPECT_EQ(fields.at("Subject Alternative Name"), "Host Name=first, , IP Address=2001:db8::1, URI=urn:x");
    EXPECT_EQ(fields.count("Serial Number"), 1u);
}

TEST_F(CertificateListing, LeavesOutExtensionsTheCertificateDoesNotCarry)
{
    const std::map<std::string, std::string> fields =
        listing("[req]\ndistinguished_name=dn\n[dn]\n[ext]\nsubjectKeyIdentifier=none\n");

    for (const char* absent : {"Basic Constraints", "Subject Alternative Name", "Key Usage", "Enhanced Key Usage",
                               "Netscape Certificate Type"})
        EXPECT_EQ(fields.count(absent), 0u) << absent;
    EXPECT_EQ(fields.at("Subject Key Identifier"), "");
}

TEST_F(CertificateListing, ShowsTheParametersOfAnRsaPssSignature)
{
    const std::map<std::string, std::string> fields =
        listing("[req]\ndistinguished_name=dn\n[dn]\n[ext]\n", "DER",
                "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20 -sha256");

    EXPECT_EQ(fields.at("Signature algorithm"), "RSASSA-PSS (SHA256, MGF1-SHA256, 0x14)");
}

TEST_F(CertificateListing, TakesThePemThumbprintOverTheTextWithItsTerminatingNul)
{
    const std::map<std::string, std::string> fields = listing("[req]\ndistinguished_name=dn\n[dn]\n[ext]\n", "PEM");

    writeTestFile("with-nul.pem", readTestFile(certificateFile) + std::string(1, '\0'));
    const std::string digest = runCommand("openssl dgst -sha1 -r with-nul.pem").output.substr(0, 40);
    EXPECT_EQ(fields.at("Thumbprint"), digest);
}

TEST_F(CertificateListing, ListsAlternativeNamesOfAnyLength)
{
    std::string names = "subjectAltName=DNS:" + std::string(60, 'a');
    std::string expected = "Host Name=" + std::string(60, 'a');
    for (int i = 0; i < 16; ++i) {
        names += ",DNS:" + std::string(60, static_cast<char>('b' + i));
        expected += ", Host Name=" + std::string(60, static_cast<char>('b' + i));
    }
    newLife(settings)->createFolderIfDoesNotExist();
    writeTestFile("extensions.cnf", "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" + names + "\n");
    ASSERT_EQ(runCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout listing.key -days 5 -subj '/CN=Long' "
                         "-extensions ext -config extensions.cnf -outform DER -out " +
                         certificateFile + " 2>/dev/null")
                  .exitStatus,
              0);

    std::map<std::string, std::string> fields;
    ASSERT_EQ(newLife(settings)->getCertificateFields(fields), UA_STATUSCODE_GOOD);
    EXPECT_EQ(fields["Subject Alternative Name"], expected);
}

// Signing requests are checked with the openssl tool; the application's key is made by it too.
class SigningRequest : public CertificateStore {
protected:
    void SetUp() override
    {
        CertificateStore::SetUp();
        server = newLife(settings);
        ASSERT_EQ(server->createFolderIfDoesNotExist(), UA_STATUSCODE_GOOD);
        ASSERT_EQ(runCommand("openssl genrsa -out " + keyFile + " 2048 2>/dev/null").exitStatus, 0);
    }

    std::string requestText()
    {
        return unindented(
            runCommand("openssl req -noout -text -verify" + fixedNameForm + " -in " +
                       server->getCsrFileName() + " 2>&1").output);
    }

    std::string requestModulus()
    {
        return runCommand("openssl req -noout -modulus -in " + server->getCsrFileName()).output;
    }

    std::shared_ptr<TestServer> server;
};

TEST_F(SigningRequest, WithTheApplicationKeyCarriesTheCertificateSubjectAndExtensions)
{
    const FileState keyBefore = stateOf(keyFile);

    ASSERT_EQ(server->createCertificateSignRequest(false), UA_STATUSCODE_GOOD);

    EXPECT_EQ(server->getCsrFileName(), "./data/pki/own/certs/csr.pem");
    const std::string text = requestText();
    for (const std::string& expected : {
             std::string("verify OK"),
             "Subject: CN = " + applicationName + "\n",
             std::string("X509v3 Key Usage: \nDigital Signature, Non Repudiation, Key "
                         "Encipherment, Data Encipherment, Key Agreement, Certificate Sign\n"),
             std::string("X509v3 Extended Key Usage: \nTLS Web Client Authentication, TLS Web "
                         "Server Authentication\n"),
             "X509v3 Subject Alternative Name: \nURI:" + applicationUri + ", DNS:plant-host\n",
         })
        EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\n" << text;
    EXPECT_EQ(requestModulus(), keyModulus(keyFile));
    expectUnchanged(keyBefore, keyFile);
    EXPECT_FALSE(boost::filesystem::exists(server->getCsrPrivateKeyFileName()));
}

TEST_F(SigningRequest, WithANewKeyLeavesTheApplicationKeyAlone)
{
    const FileState keyBefore = stateOf(keyFile);
    writeTestFile(server->getCsrFileName(), "an older request that is replaced");

    ASSERT_EQ(server->createCertificateSignRequest(true), UA_STATUSCODE_GOOD);

    const std::string requestKey = server->getCsrPrivateKeyFileName();
    EXPECT_EQ(requestKey, "./data/pki/own/private/csr-private-key.pem");
    EXPECT_EQ(modeOf(requestKey), 0600u);
    EXPECT_NE(requestText().find("verify OK"), std::string::npos);
    EXPECT_EQ(requestModulus(), keyModulus(requestKey));
    expectUnchanged(keyBefore, keyFile);
}

TEST_F(SigningRequest, EndsWithTheFolderStatusWhenTheStoreCannotBeMade)
{
    boost::filesystem::remove_all("./data");
    writeTestFile("./data", "a file in the way of the store");

    const Outcome outcome = observe([&] { return server->createCertificateSignRequest(false); });

    EXPECT_EQ(outcome.status, UA_STATUSCODE_BADINTERNALERROR);
    EXPECT_EQ(outcome.logged, std::vector<std::string>{"UaServer: Failed to create folder ./data/pki/own/private."});
    EXPECT_TRUE(outcome.printed.empty());
}

TEST(SubjectFields, SplitsTheListingIntoAttributes)
{
    struct Case {
        std::string subject;
        std::map<std::string, std::string> fields;
    };
    const Case cases[] = {
        {"CN=Hallvik open62541 OPC UA  Server at host, C=DE",
         {{"CN", "Hallvik open62541 OPC UA  Server at host"}, {"C", "DE"}}},
        {"", {}},
        {"CN=a, O=x=y, OU", {{"CN", "a"}}},
        {"CN=first, CN=second", {{"CN", "second"}}},
        {"CN=o'brien, L='Town", {{"CN", "o'brien"}, {"L", "'Town"}}},
        {"O=Big\\, Works", {{"O", "Big, Works"}}},
        {"CN=a\\=b\\\\, C=DE", {{"CN", "a=b\\"}, {"C", "DE"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getSubjectFields(c.subject), c.fields) << c.subject;
}

TEST(SubjectName, IsComposedFromTheConfiguredFields)
{
    struct Case {
        CertificateFields fields;
        std::string subject;
    };
    CertificateFields all;
    all.country = "DE";
    all.state = "BY";
    all.organization = "Works";
    all.organizationUnit = "Unit";
    all.locality = "Town";
    CertificateFields withDc = all;
    withDc.dc = "plant";
    CertificateFields localityOnly;
    localityOnly.locality = "Town";
    // mbed TLS reads the text back: a comma would end a value, a backslash start an escape (and
    // make a comma after it an escaped one), and blanks at either end be dropped.
    CertificateFields special;
    special.organization = "Big, \"Works\" + Co";
    special.organizationUnit = " a\\b;<c>=d ";
    special.locality = "#1";
    const Case cases[] = {
        {CertificateFields{}, "CN=App at host"},
        {all, "CN=App at host,C=DE,ST=BY,O=Works,OU=Unit,L=Town"},
        {withDc, "CN=App at host,C=DE,ST=BY,O=Works,OU=Unit,DC=plant"},
        {localityOnly, "CN=App at host,L=Town"},
        {special, "CN=App at host,O=Big\\, \\\"Works\\\" \\+ Co,OU=\\ a\\5Cb\\;\\<c\\>\\=d\\ ,L=\\#1"},
    };
    TestServer server;
    server.applicationName = "App at host";
    for (const Case& c : cases)
        EXPECT_EQ(server.composeSubjectName(c.fields), c.subject);
}

TEST(PemToDer, DecodesTheFirstBlockAndRefusesBrokenOnes)
{
    struct Case {
        std::string pem;
        size_t room;
        int result;
        std::string der;
    };
    const Case cases[] = {
        {"-----BEGIN X-----\nAAEC/w==\n-----END X-----\n", 16, 0, std::string("\x00\x01\x02\xff", 4)},
        {"-----BEGIN X-----\r\nAAEC\r\nAwQF\r\n-----END X-----\r\n", 16, 0, std::string("\x00\x01\x02\x03\x04\x05", 6)},
        {"-----BEGIN X-----\nAAEC/w==\n-----END X-----\n", 3, -1, ""},
        {"no boundary at all", 16, -1, ""},
        {"-----BEGIN X-----\nAAEC\n", 16, -1, ""},
        {"-----END X-----\n-----BEGIN X-----\nAAEC\n", 16, -1, ""},
        {"-----BEGIN X-----\nAA*C\n-----END X-----\n", 16, -0x2C, ""},
    };
    for (const Case& c : cases) {
        unsigned char output[16] = {0};
        size_t length = c.room;
        const int result =
            convert_pem_to_der(reinterpret_cast<const unsigned char*>(c.pem.c_str()), c.pem.size(), output, &length);
        EXPECT_EQ(result, c.result) << c.pem;
        if (result == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(output), length), c.der) << c.pem;
        }
    }
}

}  // namespace
