// The client certificate verifier of the certificate store: the folders read file by file, and
// the stack's trust-list verifier made anew from them whenever they change.

#include "rvx/TrustFolders.h"

#include <mbedtls/error.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>
#include <open62541/plugin/pki_default.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <system_error>
#include <utility>

namespace HVK {
namespace rvx {

namespace {

namespace fs = std::filesystem;

std::string mbedtlsErrorText(int code)
{
    char text[256] = {0};
    mbedtls_strerror(code, text, sizeof text);
    return text;
}

// The regular files of a folder (links followed), by path; a folder that cannot be listed holds none.
std::vector<fs::path> filesIn(const std::string& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        std::error_code typeError;
        if (entry->is_regular_file(typeError))
            files.push_back(entry->path());
    }
    return files;
}

std::string fileStateText(const fs::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return "gone";
    return fmt::format("{}:{}:{}.{}", info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

// No certificate, chain or revocation list a trust folder needs comes near this; a larger file is
// not read at all, as the poll thread would hold all of it in memory, twice for a while.
constexpr off_t largestTrustFile = 16 * 1024 * 1024;

// The bytes of a trust folder's file, followed by one NUL as mbed TLS wants after PEM text; empty
// with the reason when it cannot be read. The file is opened without waiting, so that a fifo put
// in place of a file after the folder was listed cannot hold up the poll thread.
std::string readTrustFile(const std::string& file, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::strerror(errno);
    std::string problem;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
    } else if (info.st_size > largestTrustFile) {
        problem = fmt::format("{} bytes, more than the {} read of a trust folder's file", info.st_size,
                              largestTrustFile);
    } else {
        bytes.resize(static_cast<size_t>(info.st_size) + 1, 0);
        size_t length = 0;
        while (length + 1 < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + length, bytes.size() - 1 - length);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                problem = std::strerror(errno);
            if (got <= 0)
                break;
            length += static_cast<size_t>(got);
        }
        // A file cut short while it was read counts with what it held then.
        bytes.resize(length + 1);
    }
    ::close(fd);
    if (!problem.empty())
        bytes.clear();
    return problem;
}

// Each certificate (or revocation list) of a file's bytes, DER or PEM with one or more, in DER;
// `code` is mbed TLS's answer, 0 when every one in the file could be read.
template <typename Chain, void (*init)(Chain*), int (*parse)(Chain*, const unsigned char*, size_t),
          void (*release)(Chain*)>
std::vector<std::vector<std::uint8_t>> entriesIn(const std::vector<unsigned char>& bytes, int& code)
{
    // The trailing NUL belongs to PEM text only, as with mbed TLS's own file reading.
    const char* text = reinterpret_cast<const char*>(bytes.data());
    const bool pem = std::strstr(text, "-----BEGIN ") != nullptr;
    Chain chain;
    init(&chain);
    code = parse(&chain, bytes.data(), pem ? bytes.size() : bytes.size() - 1);
    std::vector<std::vector<std::uint8_t>> found;
    for (const Chain* entry = &chain; entry != nullptr; entry = entry->next) {
        if (entry->raw.p != nullptr && entry->raw.len > 0)
            found.emplace_back(entry->raw.p, entry->raw.p + entry->raw.len);
    }
    release(&chain);
    return found;
}

const auto certificatesIn =
    entriesIn<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_parse, mbedtls_x509_crt_free>;
const auto revocationListsIn =
    entriesIn<mbedtls_x509_crl, mbedtls_x509_crl_init, mbedtls_x509_crl_parse, mbedtls_x509_crl_free>;

}  // namespace

TrustFolders::TrustFolders(std::string trustedFolder_, std::string issuerFolder_, std::string revocationFolder_)
    : trustedFolder(std::move(trustedFolder_)), issuerFolder(std::move(issuerFolder_)),
      revocationFolder(std::move(revocationFolder_))
{
}

TrustFolders::FolderState TrustFolders::currentState() const
{
    FolderState now;
    for (const std::string& folder : {trustedFolder, issuerFolder, revocationFolder}) {
        for (const fs::path& file : filesIn(folder))
            now[file.string()] = fileStateText(file);
    }
    return now;
}

void TrustFolders::reportUnreadable(const std::string& file, const char* what, const std::string& why, bool keptEarlier)
{
    const std::string fileState = fileStateText(file);
    auto& reportedState = reported[file];
    if (reportedState == fileState)
        return;
    reportedState = fileState;
    if (keptEarlier) {
        spdlog::warn("UaServer: {} cannot be read as {} ({}); the revocation lists it held when it was last read stay "
                     "in force, the other files of the folder are used.",
                     file, what, why);
    } else {
        spdlog::warn("UaServer: {} cannot be read as {} ({}); it is passed over, the other files of the folder are "
                     "used.",
                     file, what, why);
    }
}

void TrustFolders::readFolder(const std::string& folder, bool revocationLists,
                              std::vector<std::vector<std::uint8_t>>& into)
{
    const char* what = revocationLists ? "a certificate revocation list" : "a certificate";
    std::vector<unsigned char> bytes;
    for (const fs::path& path : filesIn(folder)) {
        const std::string file = path.string();
        const std::string problem = readTrustFile(file, bytes);
        int code = 0;
        std::vector<std::vector<std::uint8_t>> found;
        if (problem.empty())
            found = revocationLists ? revocationListsIn(bytes, code) : certificatesIn(bytes, code);
        // A revocation list being replaced (copied over in place, cut short) or made unreadable
        // would otherwise lift its revocations, and with no list left the stack checks none.
        const auto earlier = lastRevocationLists.find(file);
        const bool keptEarlier = revocationLists && found.empty() && earlier != lastRevocationLists.end();
        if (keptEarlier)
            found = earlier->second;
        else if (revocationLists && problem.empty() && code == 0)
            lastRevocationLists[file] = found;
        if (!problem.empty() || code != 0) {
            reportUnreadable(file, what,
                             problem.empty() ? fmt::format("mbed TLS error {}: {}", code, mbedtlsErrorText(code))
                                             : problem,
                             keptEarlier);
        } else {
            reported.erase(file);
        }
        for (auto& entry : found)
            into.push_back(std::move(entry));
    }
}

std::uint64_t TrustFolders::update()
{
    std::lock_guard<std::mutex> lock(mutex);
    FolderState now = currentState();
    if (readings > 0 && now == state)
        return readings;
    state = std::move(now);
    lists = TrustLists{};
    readFolder(trustedFolder, false, lists.trusted);
    readFolder(issuerFolder, false, lists.issuers);
    readFolder(revocationFolder, true, lists.revocationLists);
    // A file reported earlier that is gone now is reported again should it come back unreadable;
    // the revocations of a list that is gone end with it.
    for (auto entry = reported.begin(); entry != reported.end();)
        entry = state.count(entry->first) > 0 ? std::next(entry) : reported.erase(entry);
    for (auto entry = lastRevocationLists.begin(); entry != lastRevocationLists.end();)
        entry = state.count(entry->first) > 0 ? std::next(entry) : lastRevocationLists.erase(entry);
    return ++readings;
}

TrustLists TrustFolders::current()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lists;
}

namespace {

// The stack's trust-list verifier, made where it stays: its context refers back to the verifier
// it was made in (its logger is reached that way), so a copy would log through whatever the
// original's memory holds by then.
struct ListVerifier {
    UA_CertificateVerification lists{};

    ListVerifier() = default;
    ListVerifier(const ListVerifier&) = delete;
    ListVerifier& operator=(const ListVerifier&) = delete;
    ~ListVerifier()
    {
        if (lists.clear)
            lists.clear(&lists);
    }
};

// The context of a verifier over the folders: the stack's trust-list verifier made from the
// reading of the folders numbered `madeFrom`.
struct FolderVerifier {
    std::shared_ptr<TrustFolders> folders;
    std::uint64_t madeFrom = 0;
    bool hasAnchors = false;
    std::unique_ptr<ListVerifier> made;
};

std::vector<UA_ByteString> byteStrings(std::vector<std::vector<std::uint8_t>>& entries)
{
    std::vector<UA_ByteString> strings;
    for (auto& entry : entries)
        strings.push_back(UA_ByteString{entry.size(), entry.data()});
    return strings;
}

// Makes the stack's trust-list verifier from the folders' latest reading and puts it in place of
// the one `verifier` held; on failure `verifier` keeps its own.
UA_StatusCode makeListVerifier(FolderVerifier& verifier, const UA_Logger* logging)
{
    const std::uint64_t reading = verifier.folders->update();
    if (reading == verifier.madeFrom && verifier.made)
        return UA_STATUSCODE_GOOD;
    TrustLists lists = verifier.folders->current();
    std::vector<UA_ByteString> trusted = byteStrings(lists.trusted);
    std::vector<UA_ByteString> issuers = byteStrings(lists.issuers);
    std::vector<UA_ByteString> revocationLists = byteStrings(lists.revocationLists);
    auto made = std::make_unique<ListVerifier>();
    made->lists.logging = logging;
    const UA_StatusCode status =
        UA_CertificateVerification_Trustlist(&made->lists, trusted.data(), trusted.size(), issuers.data(),
                                             issuers.size(), revocationLists.data(), revocationLists.size());
    if (status != UA_STATUSCODE_GOOD)
        return status;
    verifier.made = std::move(made);
    verifier.madeFrom = reading;
    verifier.hasAnchors = !lists.trusted.empty() || !lists.issuers.empty();
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode verifyWithFolders(const UA_CertificateVerification* cv, const UA_ByteString* certificate)
{
    auto* verifier = cv ? static_cast<FolderVerifier*>(cv->context) : nullptr;
    if (!verifier)
        return UA_STATUSCODE_BADINTERNALERROR;
    // Should the new reading not make a verifier, the last one goes on judging.
    const UA_StatusCode status = makeListVerifier(*verifier, cv->logging);
    if (status != UA_STATUSCODE_GOOD)
        spdlog::error("UaServer: the changed trust folders could not be taken over, status code = {}", status);
    // With nothing to judge by, the stack's verifier would accept every certificate.
    if (!verifier->hasAnchors)
        return UA_STATUSCODE_BADCERTIFICATEUNTRUSTED;
    UA_CertificateVerification& lists = verifier->made->lists;
    return lists.verifyCertificate(&lists, certificate);
}

UA_StatusCode verifyApplicationUriWithFolders(const UA_CertificateVerification* cv, const UA_ByteString* certificate,
                                              const UA_String* applicationUri)
{
    auto* verifier = cv ? static_cast<FolderVerifier*>(cv->context) : nullptr;
    if (!verifier || !verifier->made || !verifier->made->lists.verifyApplicationURI)
        return UA_STATUSCODE_BADINTERNALERROR;
    UA_CertificateVerification& lists = verifier->made->lists;
    return lists.verifyApplicationURI(&lists, certificate, applicationUri);
}

void clearFolderVerifier(UA_CertificateVerification* cv)
{
    delete static_cast<FolderVerifier*>(cv->context);
    cv->context = nullptr;
}

}  // namespace

UA_StatusCode TrustFolders::install(UA_CertificateVerification& verifier, const std::shared_ptr<TrustFolders>& folders)
{
    // The stack's verifiers log their verdicts through the server's logger, as its folder
    // verifier, which refuses to be made without one, does.
    if (!verifier.logging)
        return UA_STATUSCODE_BADINTERNALERROR;
    auto made = std::make_unique<FolderVerifier>();
    made->folders = folders;
    const UA_StatusCode status = makeListVerifier(*made, verifier.logging);
    if (status != UA_STATUSCODE_GOOD)
        return status;
    const UA_Logger* logging = verifier.logging;
    if (verifier.clear)
        verifier.clear(&verifier);
    verifier = UA_CertificateVerification{};
    verifier.logging = logging;
    verifier.verifyCertificate = verifyWithFolders;
    verifier.verifyApplicationURI = verifyApplicationUriWithFolders;
    // These two read the certificate alone.
    verifier.getExpirationDate = made->made->lists.getExpirationDate;
    verifier.getSubjectName = made->made->lists.getSubjectName;
    verifier.clear = clearFolderVerifier;
    verifier.context = made.release();
    return UA_STATUSCODE_GOOD;
}

}  // namespace rvx
}  // namespace HVK
