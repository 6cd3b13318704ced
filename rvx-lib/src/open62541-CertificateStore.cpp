// UaServer's certificate store: its folders and files, the application instance certificate and
// key it makes, checks and lists, the signing request, and the verification of client
// certificates that keeps the rejected ones. The rest of the host is in open62541-Server.cpp.

#include "open62541-ServerInternals.h"

#include "rvx/TrustFolders.h"
#include "rvx/open62541-Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/asn1write.h>
#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>
#include <mbedtls/x509_crt.h>
#include <mbedtls/x509_csr.h>
#include <open62541/plugin/pki_default.h>

#include <boost/filesystem.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <tuple>
#include <utility>

namespace HVK {
namespace rvx {

namespace {

using Utils::rvxLogger;

// Every file of the trust, issuer and revocation folders is read, so a file that is still being
// written never lies in a store folder: it is written in this subfolder, which the reading passes
// over, and renamed into place once complete.
const std::string unfinishedFolderName = ".unfinished";

}  // namespace

// Store files and folders.

std::string UaServer::getPublicKeyFileName() const
{
    return publicKeyFolderName + "/" + certPublicKeyFileName;
}

std::string UaServer::getPrivateKeyFileName() const
{
    return privateKeyFolderName + "/" + certPrivateKeyFileName;
}

std::string binaryToHex(const unsigned char* buffer, size_t length)
{
    if (buffer == nullptr || length == 0)
        return std::string();
    return HVK::Utils::toHex(std::vector<uint8_t>(buffer, buffer + length));
}

std::string binaryToHex(const mbedtls_x509_buf& buffer)
{
    return binaryToHex(buffer.p, buffer.len);
}

UA_StatusCode createDirectories(const std::string& path)
{
    // A path that cannot even be looked at (a folder on the way that may not be searched, a
    // link loop) is a folder that cannot be made; mkdir would fail on it the same way.
    boost::system::error_code ec;
    const boost::filesystem::file_status status = boost::filesystem::status(path, ec);
    if (boost::filesystem::exists(status))
        return UA_STATUSCODE_GOOD;
    // Made by the process itself, not by a shell: system() would ignore interrupts in the whole
    // process while the command runs, and the shell would interpret the path.
    if (status.type() == boost::filesystem::file_not_found) {
        boost::filesystem::create_directories(path, ec);
        if (!ec)
            return UA_STATUSCODE_GOOD;
    }
    rvxLogger()->critical("UaServer: Failed to create folder {}.", path);
    return UA_STATUSCODE_BADINTERNALERROR;
}

UA_StatusCode saveFile(const std::string& fileName, const uint8_t* data, size_t length, Utils::Durability durability)
{
    // No folder is made for the file. The bytes replace an older file only once they are all
    // written (and on disk, unless they may be lost), so a certificate is never left cut short,
    // and until then they lie where the stack does not look for certificates.
    boost::system::error_code ec;
    const boost::filesystem::path folder = boost::filesystem::path(fileName).parent_path();
    if (!folder.empty() && !boost::filesystem::is_directory(folder, ec))
        return UA_STATUSCODE_BADINTERNALERROR;
    const std::vector<uint8_t> bytes =
        data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + length);
    Utils::SaveOptions options;
    options.unfinishedSubfolder = unfinishedFolderName;
    options.durability = durability;
    // The own certificate is copied into the trust list at every start, on a disk that may be full.
    options.keepUnchanged = true;
    const std::string error = Utils::saveBytesToFile(bytes, fileName, options);
    if (error.empty())
        return UA_STATUSCODE_GOOD;
    rvxLogger()->critical("Failed to save file {}, error: {}", fileName, error);
    std::cerr << "Failed to save file " << fileName << ", error: " << error << std::endl;
    return UA_STATUSCODE_BADINTERNALERROR;
}

UA_ByteString loadFile(const std::string& fileName)
{
    UA_ByteString content = UA_BYTESTRING_NULL;
    std::vector<uint8_t> bytes;
    if (Utils::readBytesFromFile(fileName, bytes).empty() && !bytes.empty() &&
        UA_ByteString_allocBuffer(&content, bytes.size()) == UA_STATUSCODE_GOOD)
        std::memcpy(content.data, bytes.data(), bytes.size());
    // The private key is read here too: no copy of it stays behind in freed memory.
    mbedtls_platform_zeroize(bytes.data(), bytes.size());
    return content;
}

// Client certificate verification.

std::mutex UaServer::contextMutex;
std::map<void*, SavedVerifier> UaServer::contextMap;

void UaServer::setContext(void* key, const SavedVerifier& value)
{
    std::lock_guard<std::mutex> lock(contextMutex);
    contextMap[key] = value;
}

SavedVerifier UaServer::getContext(void* key)
{
    std::lock_guard<std::mutex> lock(contextMutex);
    const auto found = contextMap.find(key);
    return found == contextMap.end() ? SavedVerifier{} : found->second;
}

UA_StatusCode UaServer::setUpCertificateVerification(UA_CertificateVerification& verifier)
{
    if (config.acceptAnyCertificate) {
        UA_CertificateVerification_AcceptAll(&verifier);
    } else {
        // The stack's folder loader is not used: it refuses every client for one file it cannot
        // parse. The folders are read file by file and fed to the stack's trust-list verifier.
        if (!trustFolders) {
            trustFolders = std::make_shared<TrustFolders>(trustedCertificatesFolderName, issuerCertificatesFolderName,
                                                          revocationListsFolderName);
        }
        // A verifier that cannot be made leaves the stack's accept-all one in place: no start.
        const UA_StatusCode status = TrustFolders::install(verifier, trustFolders);
        if (status != UA_STATUSCODE_GOOD)
            return status;
    }
    setContext(verifier.context, SavedVerifier{verifier.verifyCertificate, rejectedCertificatesFolderName});
    verifier.verifyCertificate = customVerifyCertificate;
    return UA_STATUSCODE_GOOD;
}

namespace {

// Anyone who reaches the port can present fresh certificates at almost no cost; the folder keeps
// only the newest ones, which include the one an operator looks for to trust a new client.
constexpr size_t maxRejectedCertificates = 100;

bool isRejectedCertificateName(const std::string& name)
{
    const size_t digits = 40;
    return name.size() == digits + 4 && name.compare(digits, 4, ".der") == 0 &&
           std::all_of(name.begin(), name.begin() + digits,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// File times do not tell the order of the saves once the clock has been set back, or on a board
// that starts without a clock: the certificates this process saved are newer than all others, in
// the order it saved them. Per folder (by its absolute path), the names of its latest saves, oldest
// first.
std::mutex rejectedSavesMutex;
std::map<std::filesystem::path, std::vector<std::string>> rejectedSaves;

std::filesystem::path absoluteFolder(const std::string& folder)
{
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    return ec ? std::filesystem::path(folder) : absolute.lexically_normal();
}

void rememberRejectedSave(const std::string& folder, const std::string& name)
{
    const std::filesystem::path key = absoluteFolder(folder);
    std::lock_guard<std::mutex> lock(rejectedSavesMutex);
    std::vector<std::string>& names = rejectedSaves[key];
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    names.push_back(name);
    if (names.size() > maxRejectedCertificates)
        names.erase(names.begin());
}

// 0 for a file this process has not saved, else 1 for its oldest save up to the newest.
std::map<std::string, size_t> rejectedSaveOrder(const std::string& folder)
{
    const std::filesystem::path key = absoluteFolder(folder);
    std::lock_guard<std::mutex> lock(rejectedSavesMutex);
    std::map<std::string, size_t> order;
    const std::vector<std::string>& names = rejectedSaves[key];
    for (size_t i = 0; i < names.size(); ++i)
        order[names[i]] = i + 1;
    return order;
}

// Saved rejected certificates of the folder, oldest first; other files are not the store's. Those
// this process did not save come first, by their times taken to the nanosecond, as many attempts
// fall within one second.
std::vector<std::filesystem::path> rejectedCertificatesByAge(const std::string& folder)
{
    namespace fs = std::filesystem;
    const std::map<std::string, size_t> saveOrder = rejectedSaveOrder(folder);
    std::vector<std::tuple<size_t, fs::file_time_type, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        std::error_code entryError;
        const std::string name = entry->path().filename().string();
        if (!isRejectedCertificateName(name) || !entry->is_regular_file(entryError))
            continue;
        const fs::file_time_type modified = entry->last_write_time(entryError);
        const auto saved = saveOrder.find(name);
        if (!entryError)
            found.emplace_back(saved == saveOrder.end() ? 0 : saved->second, modified, entry->path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> paths;
    for (auto& file : found)
        paths.push_back(std::move(std::get<2>(file)));
    return paths;
}

// Removes the oldest saved certificates so that one more fits within the bound; a certificate that
// is saved again only replaces its own file.
void makeRoomForRejectedCertificate(const std::string& folder, const std::string& fileName)
{
    namespace fs = std::filesystem;
    const std::vector<fs::path> saved = rejectedCertificatesByAge(folder);
    const fs::path newFile = fs::path(fileName).filename();
    if (saved.size() < maxRejectedCertificates ||
        std::any_of(saved.begin(), saved.end(), [&](const fs::path& path) { return path.filename() == newFile; }))
        return;
    size_t removed = 0;
    for (size_t i = 0; i + maxRejectedCertificates <= saved.size(); ++i) {
        std::error_code ec;
        removed += fs::remove(saved[i], ec) ? 1 : 0;
    }
    if (removed > 0) {
        rvxLogger()->warn("UaServer: removed the {} oldest of {} rejected certificates in {} to keep at most {}.",
                           removed, saved.size(), folder, maxRejectedCertificates);
    }
}

UA_StatusCode verifyAndKeepRejected(const UA_CertificateVerification* verifier, const UA_ByteString* certificate)
{
    if (!verifier || !certificate)
        return UA_STATUSCODE_BADINTERNALERROR;
    const SavedVerifier saved = UaServer::getContext(verifier->context);
    if (!saved.verify)
        return UA_STATUSCODE_BADINTERNALERROR;
    const UA_StatusCode result = saved.verify(verifier, certificate);
    if (result == UA_STATUSCODE_GOOD)
        return UA_STATUSCODE_GOOD;
    if (!verifier->context) {
        rvxLogger()->critical("UaSevrer, customVerifyCertificate: verification context is invalid");
        std::cerr << "customVerifyCertificate: verification context is invalid" << std::endl;
        return result;
    }
    unsigned char thumbprint[20];
    if (mbedtls_sha1(certificate->data, certificate->length, thumbprint) != 0)
        return result;
    const std::string name = binaryToHex(thumbprint, sizeof thumbprint) + ".der";
    const std::string fileName = saved.rejectedFolder + "/" + name;
    makeRoomForRejectedCertificate(saved.rejectedFolder, fileName);
    // Kept for an operator to look at, not needed after a power cut: the poll thread does not wait
    // for the disk, at a rate any peer may choose.
    if (saveFile(fileName, certificate->data, certificate->length, HVK::Utils::Durability::mayBeLost) !=
        UA_STATUSCODE_GOOD) {
        rvxLogger()->critical("UaServer: Failed to save rejected certificate into file {}.", fileName);
        std::cerr << "UaServer: Failed to save rejected certificate into file " << fileName << std::endl;
        return result;
    }
    rememberRejectedSave(saved.rejectedFolder, name);
    // A file that already held the bytes was left as it was; the attempt still makes it the newest.
    std::error_code ec;
    std::filesystem::last_write_time(fileName, std::filesystem::file_time_type::clock::now(), ec);
    return result;
}

}  // namespace

UA_StatusCode customVerifyCertificate(const UA_CertificateVerification* verifier, const UA_ByteString* certificate)
{
    return answerWithoutThrowing("UaServer: customVerifyCertificate",
                                 [&] { return verifyAndKeepRejected(verifier, certificate); });
}

// Certificate store and application instance certificate.

int convert_pem_to_der(const unsigned char* input, size_t ilen, unsigned char* output, size_t* olen)
{
    const auto* text = reinterpret_cast<const char*>(input);
    const char* const end_of_input = text + ilen;
    const char* begin = std::strstr(text, "-----BEGIN");
    if (begin == nullptr)
        return -1;
    const char* end = std::strstr(text, "-----END");
    if (end == nullptr)
        return -1;

    const char* s = std::min(begin + 10, end_of_input);
    while (s < end_of_input && *s != '-')
        ++s;
    while (s < end_of_input && *s == '-')
        ++s;
    if (s < end_of_input && *s == '\r')
        ++s;
    if (s < end_of_input && *s == '\n')
        ++s;
    if (end <= s || end > end_of_input)
        return -1;

    const auto* body = reinterpret_cast<const unsigned char*>(s);
    const size_t bodyLength = static_cast<size_t>(end - s);
    size_t length = 0;
    int ret = mbedtls_base64_decode(nullptr, 0, &length, body, bodyLength);
    if (ret == MBEDTLS_ERR_BASE64_INVALID_CHARACTER)
        return ret;
    if (length > *olen)
        return -1;
    ret = mbedtls_base64_decode(output, length, &length, body, bodyLength);
    if (ret != 0)
        return ret;
    *olen = length;
    return 0;
}

namespace {

// Fixed personalisation texts of the random generator, one for key generation and one for signing.
const char keyGenerationPersonalisation[] = "rvx_key";
const char signingPersonalisation[] = "rvx_certificate";

constexpr size_t privateKeyPemSize = 16000;
// Where a signed certificate or request is first encoded; long names make it grow.
constexpr size_t certificateBufferSize = 4096;
constexpr size_t maxSignedPemSize = size_t{64} << 20;
constexpr size_t fieldTextSize = 4096;
constexpr size_t errorTextSize = 1024;
constexpr unsigned int certificateKeyUsage = 0xFC;
// mbed TLS takes at most this many bytes for one value of a distinguished name.
constexpr size_t maxNameValueBytes = MBEDTLS_X509_MAX_DN_NAME_SIZE - 1;

std::string mbedtlsErrorText(int code)
{
    char text[errorTextSize] = {0};
    mbedtls_strerror(code, text, sizeof(text));
    return text;
}

// An mbed TLS context that is initialised on construction and freed on every way out.
template <typename Context, void (*Init)(Context*), void (*Free)(Context*)>
struct Scoped {
    Scoped() { Init(&ctx); }
    ~Scoped() { Free(&ctx); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    Context ctx;
};

using PkContext = Scoped<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using BigNumber = Scoped<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;
using CertificateWriter = Scoped<mbedtls_x509write_cert, mbedtls_x509write_crt_init, mbedtls_x509write_crt_free>;
using RequestWriter = Scoped<mbedtls_x509write_csr, mbedtls_x509write_csr_init, mbedtls_x509write_csr_free>;
using ParsedCertificate = Scoped<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;

// CTR-DRBG over a fresh entropy source.
struct RandomGenerator {
    RandomGenerator()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~RandomGenerator()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    RandomGenerator(const RandomGenerator&) = delete;
    RandomGenerator& operator=(const RandomGenerator&) = delete;

    int seed(const char* personalisation)
    {
        return mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                     reinterpret_cast<const unsigned char*>(personalisation),
                                     std::strlen(personalisation));
    }

    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};

// A certificate file as bytes; a PEM text keeps a terminating NUL in its length, as the parser
// wants it, and the thumbprint is taken over exactly these bytes.
struct CertificateFile {
    ~CertificateFile() { mbedtls_platform_zeroize(bytes.data(), bytes.size()); }

    bool read(const std::string& fileName)
    {
        if (!Utils::readBytesFromFile(fileName, bytes).empty() || bytes.empty())
            return false;
        bytes.push_back(0);
        const bool isPem = std::strstr(reinterpret_cast<const char*>(bytes.data()), "-----BEGIN ") != nullptr;
        if (!isPem)
            bytes.pop_back();
        return true;
    }

    std::vector<unsigned char> bytes;
};

// Reads and parses the certificate file; false when it is missing, empty or no certificate.
bool parseCertificateFile(const std::string& fileName, CertificateFile& file, ParsedCertificate& certificate)
{
    return file.read(fileName) && mbedtls_x509_crt_parse(&certificate.ctx, file.bytes.data(), file.bytes.size()) == 0;
}

int local_file_exists(const char* file_name)
{
    std::FILE* file = std::fopen(file_name, "rb");
    if (file == nullptr)
        return -1;
    std::fclose(file);
    return 0;
}

// The key is a secret: the file is readable by its owner only, whatever the umask or the mode of
// an older file at the same place, and it is restricted before any key byte is written.
bool writeOwnerOnlyFile(const char* fileName, const unsigned char* data, size_t length)
{
    const int fd = ::open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    while (written && length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written) {
            data += n;
            length -= static_cast<size_t>(n);
        }
    }
    // A key lost to a power cut after its certificate has been written would not match it.
    written = written && ::fsync(fd) == 0;
    return ::close(fd) == 0 && written;
}

int local_write_private_key(mbedtls_pk_context* key, const char* output_file)
{
    std::vector<unsigned char> pem(privateKeyPemSize, 0);
    int ret = mbedtls_pk_write_key_pem(key, pem.data(), pem.size());
    if (ret == 0) {
        const size_t length = std::strlen(reinterpret_cast<const char*>(pem.data()));
        ret = writeOwnerOnlyFile(output_file, pem.data(), length) ? 0 : -1;
    }
    mbedtls_platform_zeroize(pem.data(), pem.size());
    return ret;
}

// An mbed TLS writer's result: the bytes it wrote, added to `length`, or a negative code.
int countWritten(int ret, size_t& length)
{
    if (ret >= 0)
        length += static_cast<size_t>(ret);
    return ret;
}

int addExtension(mbedtls_x509write_cert* crt, const char* oid, size_t oidLength, int critical,
                 const unsigned char* value, size_t valueLength)
{
    return mbedtls_x509write_crt_set_extension(crt, oid, oidLength, critical, value, valueLength);
}

// A signing request marks no extension critical.
int addExtension(mbedtls_x509write_csr* req, const char* oid, size_t oidLength, int /*critical*/,
                 const unsigned char* value, size_t valueLength)
{
    return mbedtls_x509write_csr_set_extension(req, oid, oidLength, 0, value, valueLength);
}

// Adds an extension whose value is a SEQUENCE. `writeItems(p, start, length)` writes the items in
// front of `*p`, down to no further than `start`, and adds their size to `length`; `bufferSize`
// holds the whole value. Ends with the first mbed TLS code (`result` becomes BadInternalError when
// the writer refuses the extension), or 0 with BadOutOfMemory when no buffer could be had.
template <typename Writer, typename WriteItems>
int addSequenceExtension(Writer* writer, UA_StatusCode& result, const char* oid, size_t oidLength, int critical,
                         size_t bufferSize, WriteItems writeItems)
{
    auto* buffer = static_cast<unsigned char*>(std::calloc(1, bufferSize));
    if (buffer == nullptr) {
        result = UA_STATUSCODE_BADOUTOFMEMORY;
        return 0;
    }
    unsigned char* p = buffer + bufferSize;
    size_t length = 0;
    int ret = writeItems(&p, buffer, length);
    if (ret >= 0)
        ret = countWritten(mbedtls_asn1_write_len(&p, buffer, length), length);
    if (ret >= 0)
        ret = countWritten(mbedtls_asn1_write_tag(&p, buffer, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE), length);
    if (ret >= 0) {
        ret = addExtension(writer, oid, oidLength, critical, p, length);
        if (ret != 0)
            result = UA_STATUSCODE_BADINTERNALERROR;
    }
    std::free(buffer);
    return ret;
}

template <typename Writer>
int local_set_extended_key_usage(Writer* writer, UA_StatusCode& result)
{
    constexpr size_t bufferSize = 32;
    return addSequenceExtension(
        writer, result, MBEDTLS_OID_EXTENDED_KEY_USAGE, MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE), 1, bufferSize,
        [](unsigned char** p, unsigned char* start, size_t& length) {
            const int ret = countWritten(
                mbedtls_asn1_write_oid(p, start, MBEDTLS_OID_SERVER_AUTH, MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH)),
                length);
            if (ret < 0)
                return ret;
            return countWritten(
                mbedtls_asn1_write_oid(p, start, MBEDTLS_OID_CLIENT_AUTH, MBEDTLS_OID_SIZE(MBEDTLS_OID_CLIENT_AUTH)),
                length);
        });
}

// Writes one general name in front of what the buffer holds; adds its size to `length`.
int writeGeneralName(unsigned char** p, unsigned char* start, int tag, const char* data, size_t dataLength,
                     size_t& length)
{
    return countWritten(mbedtls_asn1_write_tagged_string(p, start, tag, data, dataLength), length);
}

// Bytes of a DER element with `length` bytes of content: tag, length field and content.
size_t derElementSize(size_t length)
{
    size_t lengthField = 1;
    if (length >= 0x80) {
        for (size_t rest = length; rest > 0; rest >>= 8)
            ++lengthField;
    }
    return 1 + lengthField + length;
}

// The bytes of an iPAddress name: four for an IPv4 address (in any form inet_aton reads), sixteen
// for an IPv6 address, and 0.0.0.0 for a text that is neither.
std::vector<unsigned char> ipAddressBytes(const std::string& address)
{
    in6_addr v6{};
    if (UaServer::convertToIntegerIpAddress(address) == 0 && ::inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return std::vector<unsigned char>(v6.s6_addr, v6.s6_addr + sizeof v6.s6_addr);
    const uint32_t v4 = UaServer::convertToIntegerIpAddress(address);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v4);
    return std::vector<unsigned char>(bytes, bytes + sizeof v4);
}

// The exact size of the alternative name value, so that names of any length fit.
size_t subjectAlternativeNameSize(const std::vector<std::string>& hostNames,
                                  const std::vector<std::string>& ipAddresses, const std::string& applicationUri)
{
    size_t content = applicationUri.empty() ? 0 : derElementSize(applicationUri.size());
    for (const std::string& address : ipAddresses)
        content += address.empty() ? 0 : derElementSize(ipAddressBytes(address).size());
    for (const std::string& hostName : hostNames)
        content += hostName.empty() ? 0 : derElementSize(hostName.size());
    return derElementSize(content);
}

template <typename Writer>
int local_compose_subject_alternative_name(Writer* writer, UA_StatusCode& result,
                                           const std::vector<std::string>& hostNames,
                                           const std::vector<std::string>& ipAddresses,
                                           const std::string& applicationUri)
{
    // Each name goes in front of the previous one: the value lists the URI first, then the IP
    // addresses and the host names, each in reverse list order.
    auto writeNames = [&](unsigned char** p, unsigned char* start, size_t& length) {
        int ret = 0;
        for (auto name = hostNames.begin(); ret >= 0 && name != hostNames.end(); ++name) {
            if (!name->empty()) {
                ret = writeGeneralName(p, start, MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME,
                                       name->data(), name->size(), length);
            }
        }
        for (auto address = ipAddresses.begin(); ret >= 0 && address != ipAddresses.end(); ++address) {
            if (address->empty())
                continue;
            const std::vector<unsigned char> ip = ipAddressBytes(*address);
            ret = writeGeneralName(p, start, MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_IP_ADDRESS,
                                   reinterpret_cast<const char*>(ip.data()), ip.size(), length);
        }
        if (ret >= 0 && !applicationUri.empty()) {
            ret = writeGeneralName(p, start,
                                   MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_UNIFORM_RESOURCE_IDENTIFIER,
                                   applicationUri.data(), applicationUri.size(), length);
        }
        return ret;
    };
    return addSequenceExtension(writer, result, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0,
                                subjectAlternativeNameSize(hostNames, ipAddresses, applicationUri), writeNames);
}

// The two extensions composed by hand, for a certificate or a signing request alike; ends with
// the first code, or 0 with a bad `status` when a buffer could not be had.
template <typename Writer>
int addUsageAndNameExtensions(Writer* writer, UA_StatusCode& status, const CertificateFields& fields,
                              const std::string& applicationUri)
{
    const int ret = local_set_extended_key_usage(writer, status);
    if (ret != 0 || status != UA_STATUSCODE_GOOD)
        return ret;
    return local_compose_subject_alternative_name(writer, status, fields.hostNames, fields.ipAddresses, applicationUri);
}

// Reports an mbed TLS failure of a generation on "rvx" and standard output; the status becomes
// BadInternalError unless it already tells the failure.
UA_StatusCode reportGenerationFailure(const char* what, int code, UA_StatusCode status)
{
    const std::string text = fmt::format("Failed to generate {}, MbedTLS error code = {} [{}], OPC UA Status Code = {}",
                                         what, -code, mbedtlsErrorText(code), status);
    // A composed text is logged as it is, so braces in names never act as placeholders.
    rvxLogger()->critical(text);
    std::cout << text << std::endl;
    return status == UA_STATUSCODE_GOOD ? UA_STATUSCODE_BADINTERNALERROR : status;
}

// Signs and encodes as PEM (`writePem` is mbed TLS's writer of a certificate or a request) into a
// buffer that grows until the text fits, however long the names in it are.
template <typename Writer>
int writeSignedPem(Writer* writer, int (*writePem)(Writer*, unsigned char*, size_t, mbedtls_f_rng_t*, void*),
                   int (*f_rng)(void*, unsigned char*, size_t), void* p_rng, std::vector<unsigned char>& pem)
{
    int ret = MBEDTLS_ERR_ASN1_BUF_TOO_SMALL;
    for (size_t size = certificateBufferSize; size <= maxSignedPemSize; size *= 2) {
        pem.assign(size, 0);
        ret = writePem(writer, pem.data(), pem.size(), f_rng, p_rng);
        if (ret != MBEDTLS_ERR_ASN1_BUF_TOO_SMALL && ret != MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL)
            break;
    }
    return ret;
}

int write_certificate(mbedtls_x509write_cert* crt, const char* output_file, int (*f_rng)(void*, unsigned char*, size_t),
                      void* p_rng)
{
    std::vector<unsigned char> pem;
    int ret = writeSignedPem(crt, mbedtls_x509write_crt_pem, f_rng, p_rng, pem);
    if (ret < 0)
        return ret;
    std::vector<unsigned char> der(pem.size(), 0);
    size_t derLength = der.size();
    ret =
        convert_pem_to_der(pem.data(), std::strlen(reinterpret_cast<const char*>(pem.data())), der.data(), &derLength);
    if (ret < 0)
        return ret;
    return saveFile(output_file, der.data(), derLength) == UA_STATUSCODE_GOOD ? 0 : -1;
}

// mbed TLS's serial is a raw big-endian byte string; an INTEGER of value zero still needs a byte.
int setSerialNumber(mbedtls_x509write_cert* crt, const mbedtls_mpi* serial)
{
    unsigned char bytes[MBEDTLS_X509_RFC5280_MAX_SERIAL_LEN] = {0};
    const size_t length = std::max<size_t>(mbedtls_mpi_size(serial), 1);
    if (length > sizeof(bytes))
        return MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    const int ret = mbedtls_mpi_write_binary(serial, bytes, length);
    return ret != 0 ? ret : mbedtls_x509write_crt_set_serial_raw(crt, bytes, length);
}

std::string x509TimeText(const mbedtls_x509_time& time)
{
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", time.year, time.mon, time.day, time.hour, time.min,
                       time.sec);
}

std::string signatureAlgorithmText(const mbedtls_x509_crt& crt)
{
    const char* description = nullptr;
    std::string text = mbedtls_oid_get_sig_alg_desc(&crt.sig_oid, &description) == 0 ? description : "???";
    if (crt.MBEDTLS_PRIVATE(sig_pk) == MBEDTLS_PK_RSASSA_PSS) {
        const auto* options = static_cast<const mbedtls_pk_rsassa_pss_options*>(crt.MBEDTLS_PRIVATE(sig_opts));
        const mbedtls_md_info_t* md = mbedtls_md_info_from_type(crt.MBEDTLS_PRIVATE(sig_md));
        const mbedtls_md_info_t* mgf = mbedtls_md_info_from_type(options->mgf1_hash_id);
        text += fmt::format(" ({}, MGF1-{}, 0x{:02X})", md != nullptr ? mbedtls_md_get_name(md) : "???",
                            mgf != nullptr ? mbedtls_md_get_name(mgf) : "???",
                            static_cast<unsigned int>(options->expected_salt_len));
    }
    return text;
}

std::string basicConstraintsText(const mbedtls_x509_crt& crt)
{
    // mbed TLS stores the path length constraint plus one; 0 means there is none.
    const int storedPathLength = crt.MBEDTLS_PRIVATE(max_pathlen);
    return fmt::format("Subject type={}, Path Length Constraint={}",
                       crt.MBEDTLS_PRIVATE(ca_istrue) ? "CA" : "End Entity",
                       storedPathLength < 1 ? std::string("None") : std::to_string(storedPathLength - 1));
}

std::string textOf(const mbedtls_x509_buf& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.p), buffer.len);
}

void appendUtf8(std::string& text, uint32_t codePoint)
{
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        text += static_cast<char>(0xC0 | (codePoint >> 6));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        text += static_cast<char>(0xE0 | (codePoint >> 12));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (codePoint >> 18));
        text += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

constexpr uint32_t replacementCharacter = 0xFFFD;

bool isSurrogate(uint32_t unit, uint32_t first)
{
    return unit >= first && unit < first + 0x400;
}

// UTF-8 of big-endian code units of `unitSize` bytes: UTF-16 for two, UTF-32 for four. What is no
// character (a cut unit, a lone surrogate, a number beyond Unicode) becomes U+FFFD.
std::string utf8FromBigEndianUnits(const mbedtls_x509_buf& value, size_t unitSize)
{
    std::vector<uint32_t> units;
    for (size_t i = 0; i < value.len; i += unitSize) {
        uint32_t unit = 0;
        for (size_t j = i; j < i + unitSize; ++j)
            unit = (unit << 8) | (j < value.len ? value.p[j] : 0);
        units.push_back(i + unitSize <= value.len ? unit : replacementCharacter);
    }
    std::string text;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t codePoint = units[i];
        if (unitSize == 2 && isSurrogate(codePoint, 0xD800) && i + 1 < units.size() &&
            isSurrogate(units[i + 1], 0xDC00))
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[++i] - 0xDC00);
        else if (isSurrogate(codePoint, 0xD800) || isSurrogate(codePoint, 0xDC00) || codePoint > 0x10FFFF)
            codePoint = replacementCharacter;
        appendUtf8(text, codePoint);
    }
    return text;
}

// A name value as text: BMPString and UniversalString hold characters of two and four bytes,
// every other string type is taken byte for byte.
std::string nameValueText(const mbedtls_x509_buf& value)
{
    if (value.tag == MBEDTLS_ASN1_BMP_STRING)
        return utf8FromBigEndianUnits(value, 2);
    if (value.tag == MBEDTLS_ASN1_UNIVERSAL_STRING)
        return utf8FromBigEndianUnits(value, 4);
    return textOf(value);
}

// Bytes of the well-formed UTF-8 character at `at`, 0 when none starts there.
size_t utf8CharacterLength(const std::string& text, size_t at)
{
    const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned int lead = byte(at);
    size_t length = 0;
    unsigned int low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    else
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

// A value as it may stand in a log line: control characters and bytes that are no UTF-8 are
// written as \xHH, so a name never puts a NUL, a line break or a broken character into the log.
std::string printable(const std::string& value)
{
    std::string text;
    for (size_t i = 0; i < value.size();) {
        const size_t length = utf8CharacterLength(value, i);
        const auto c = static_cast<unsigned char>(value[i]);
        if (length == 0 || (length == 1 && (c < 0x20 || c == 0x7F)) ||
            (length == 2 && c == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0)) {
            text += fmt::format("\\x{:02X}", c);
            ++i;
            continue;
        }
        text.append(value, i, length);
        i += length;
    }
    return text;
}

std::string attributeName(const mbedtls_x509_buf& oid)
{
    const char* shortName = nullptr;
    if (mbedtls_oid_get_attr_short_name(&oid, &shortName) == 0)
        return shortName;
    char dotted[128] = {0};
    return mbedtls_oid_get_numeric_string(dotted, sizeof(dotted), &oid) > 0 ? dotted : "??";
}

// A name value in the listing: the characters that separate the listing's parts, and the escape
// itself, are escaped with a backslash as mbed TLS 3.6 writes them, so that the certificate check
// can take a host name such as "a,b" or "x=y" apart again.
std::string listedValue(const std::string& value)
{
    return HVK::Utils::escapeString(value, {'\\', ',', '='}, '\\');
}

// The distinguished name as mbed TLS lays it out (short attribute names, pairs separated by ", ",
// the parts of a multi-valued name by " + "), with every value as the certificate holds it (in
// UTF-8 where its string type is not) but for the escapes of `listedValue`. mbed TLS 3.6's own
// formatter also escapes other characters and every byte from 0x7F as \XX, and gives up on a
// value whose escaped form passes 255 bytes.
std::string distinguishedNameText(const mbedtls_x509_name& dn)
{
    std::string text;
    const char* separator = "";
    for (const mbedtls_x509_name* name = &dn; name != nullptr; name = name->next) {
        if (name->oid.p == nullptr)
            continue;
        text += separator + attributeName(name->oid) + "=" + listedValue(nameValueText(name->val));
        separator = name->MBEDTLS_PRIVATE(next_merged) ? " + " : ", ";
    }
    return text;
}

// An iPAddress name as text: dotted for IPv4, in the usual short form for IPv6.
std::string ipAddressText(const mbedtls_x509_buf& name)
{
    char text[INET6_ADDRSTRLEN] = {0};
    if (name.len == 16)
        return ::inet_ntop(AF_INET6, name.p, text, sizeof text) ? text : "";
    return name.len >= 4 ? fmt::format("{}.{}.{}.{}", name.p[0], name.p[1], name.p[2], name.p[3]) : "";
}

std::string x509_info_subject_alt_name(const mbedtls_x509_sequence& subject_alt_name)
{
    std::string san;
    for (const mbedtls_x509_sequence* cur = &subject_alt_name; cur != nullptr; cur = cur->next) {
        const mbedtls_x509_buf& name = cur->buf;
        std::string item;
        switch (name.tag) {
        case MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_UNIFORM_RESOURCE_IDENTIFIER:
            item = "URI=" + listedValue(textOf(name));
            break;
        case MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_IP_ADDRESS:
            item = "IP Address=" + ipAddressText(name);
            break;
        case MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME:
            item = "Host Name=" + listedValue(textOf(name));
            break;
        default:
            // Another kind of name still takes its place between separators.
            break;
        }
        san += (cur == &subject_alt_name ? "" : ", ") + item;
    }
    return san;
}

std::string namesOfSetBits(unsigned int bits, std::initializer_list<std::pair<unsigned int, const char*>> names)
{
    std::string text;
    for (const auto& [bit, name] : names) {
        if ((bits & bit) != 0)
            text += (text.empty() ? "" : ", ") + std::string(name);
    }
    return text;
}

std::string x509_info_cert_type(unsigned char ns_cert_type)
{
    return namesOfSetBits(ns_cert_type, {{MBEDTLS_X509_NS_CERT_TYPE_SSL_CLIENT, "SSL Client"},
                                         {MBEDTLS_X509_NS_CERT_TYPE_SSL_SERVER, "SSL Server"},
                                         {MBEDTLS_X509_NS_CERT_TYPE_EMAIL, "Email"},
                                         {MBEDTLS_X509_NS_CERT_TYPE_OBJECT_SIGNING, "Object Signing"},
                                         {MBEDTLS_X509_NS_CERT_TYPE_RESERVED, "Reversed"},
                                         {MBEDTLS_X509_NS_CERT_TYPE_SSL_CA, "SSL CA"},
                                         {MBEDTLS_X509_NS_CERT_TYPE_EMAIL_CA, "Email CA"},
                                         {MBEDTLS_X509_NS_CERT_TYPE_OBJECT_SIGNING_CA, "Object Signing CA"}});
}

std::string x509_info_key_usage(unsigned int key_usage)
{
    return namesOfSetBits(key_usage, {{MBEDTLS_X509_KU_DIGITAL_SIGNATURE, "Digital Signature"},
                                      {MBEDTLS_X509_KU_NON_REPUDIATION, "Non Repudiation"},
                                      {MBEDTLS_X509_KU_KEY_ENCIPHERMENT, "Key Encipherment"},
                                      {MBEDTLS_X509_KU_DATA_ENCIPHERMENT, "Data Encipherment"},
                                      {MBEDTLS_X509_KU_KEY_AGREEMENT, "Key Agreement"},
                                      {MBEDTLS_X509_KU_KEY_CERT_SIGN, "Key Cert Sign"},
                                      {MBEDTLS_X509_KU_CRL_SIGN, "CRL Sign"},
                                      {MBEDTLS_X509_KU_ENCIPHER_ONLY, "Encipher Only"},
                                      {MBEDTLS_X509_KU_DECIPHER_ONLY, "Decipher Only"}});
}

std::string x509_info_ext_key_usage(const mbedtls_x509_sequence& extended_key_usage)
{
    std::string eku;
    for (const mbedtls_x509_sequence* cur = &extended_key_usage; cur != nullptr; cur = cur->next) {
        const char* description = nullptr;
        if (mbedtls_oid_get_extended_key_usage(&cur->buf, &description) != 0)
            description = "???";
        eku += (cur == &extended_key_usage ? "" : ", ") + std::string(description);
    }
    return eku;
}

// Fills the listing from a parsed certificate; false when a field cannot be formatted.
bool listCertificateFields(const mbedtls_x509_crt& crt, const std::vector<unsigned char>& fileBytes,
                           std::map<std::string, std::string>& fields)
{
    std::vector<char> text(fieldTextSize, 0);
    fields["version"] = std::to_string(crt.version);
    if (mbedtls_x509_serial_gets(text.data(), text.size(), &crt.serial) < 0)
        return false;
    if (text[0] != 0)
        fields["Serial Number"] = text.data();
    fields["Issuer"] = distinguishedNameText(crt.issuer);
    fields["Subject"] = distinguishedNameText(crt.subject);
    fields["Valid From"] = x509TimeText(crt.valid_from);
    fields["Valid To"] = x509TimeText(crt.valid_to);
    fields["Signature algorithm"] = signatureAlgorithmText(crt);
    fields["Public key"] = fmt::format("{} key size {}", mbedtls_pk_get_name(&crt.pk), mbedtls_pk_get_bitlen(&crt.pk));
    if (mbedtls_x509_crt_has_ext_type(&crt, MBEDTLS_X509_EXT_BASIC_CONSTRAINTS))
        fields["Basic Constraints"] = basicConstraintsText(crt);
    fields["Subject Key Identifier"] = binaryToHex(crt.subject_key_id);
    fields["Authority Key Identifier"] = binaryToHex(crt.authority_key_id.keyIdentifier);
    if (mbedtls_x509_crt_has_ext_type(&crt, MBEDTLS_X509_EXT_SUBJECT_ALT_NAME))
        fields["Subject Alternative Name"] = x509_info_subject_alt_name(crt.subject_alt_names);
    if (mbedtls_x509_crt_has_ext_type(&crt, MBEDTLS_X509_EXT_NS_CERT_TYPE))
        fields["Netscape Certificate Type"] = x509_info_cert_type(crt.MBEDTLS_PRIVATE(ns_cert_type));
    if (mbedtls_x509_crt_has_ext_type(&crt, MBEDTLS_X509_EXT_KEY_USAGE))
        fields["Key Usage"] = x509_info_key_usage(crt.MBEDTLS_PRIVATE(key_usage));
    if (mbedtls_x509_crt_has_ext_type(&crt, MBEDTLS_X509_EXT_EXTENDED_KEY_USAGE))
        fields["Enhanced Key Usage"] = x509_info_ext_key_usage(crt.ext_key_usage);
    unsigned char thumbprint[20] = {0};
    if (mbedtls_sha1(fileBytes.data(), fileBytes.size(), thumbprint) != 0)
        return false;
    fields["Thumbprint"] = binaryToHex(thumbprint, sizeof(thumbprint));
    return true;
}

std::string valueOf(const std::map<std::string, std::string>& map, const std::string& key)
{
    const auto found = map.find(key);
    return found == map.end() ? std::string() : found->second;
}

// The listing's "YYYY-MM-DD hh:mm:ss" in the configured form YYYYMMDDhhmmss.
std::string compactTime(std::string text)
{
    for (const char* separator : {" ", ":", "-"})
        UaServer::replaceAll(text, separator, "");
    return text;
}

// A name value as mbed TLS's name parser reads it back unchanged: a comma would end the value
// there, a backslash would start an escape, and blanks at either end would be dropped. The parser
// takes any comma right after a backslash for an escaped one, so a backslash is written in its
// hexadecimal form: a value ending in one still ends before the next attribute.
std::string escapedNameValue(const std::string& value)
{
    static const std::string specials = ",+\"<>;=";
    std::string escaped;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const bool atEdge = i == 0 || i + 1 == value.size();
        if (c == '\\') {
            escaped += "\\5C";
            continue;
        }
        if (specials.find(c) != std::string::npos || (atEdge && c == ' ') || (i == 0 && c == '#'))
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The parts of a listing text between the delimiters that no backslash escapes; the escapes stay
// in the parts. Quotes mean nothing here, since a name may hold one.
std::vector<std::string> splitListing(const std::string& text, char delimiter)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == delimiter) {
            parts.emplace_back();
            continue;
        }
        parts.back() += text[i];
        if (text[i] == '\\' && i + 1 < text.size())
            parts.back() += text[++i];
    }
    return parts;
}

std::string unlistedValue(const std::string& listed)
{
    return HVK::Utils::unEscapeEstring(listed, '\\');
}

// At most `maxBytes` bytes of `text`, not ending inside a UTF-8 character.
std::string leadingCharacters(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// Said when a certificate is made, so once for as long as the certificate is kept.
void reportShortenedCommonName(const std::string& applicationName, const std::string& commonName)
{
    if (commonName == applicationName)
        return;
    const std::string text =
        fmt::format("UaServer: The application name is {} bytes long, more than the {} bytes that a certificate "
                    "name can hold; the certificate's common name carries its first {} bytes.",
                    applicationName.size(), maxNameValueBytes, commonName.size());
    rvxLogger()->critical(text);
    std::cout << text << std::endl;
}

// Signed with its own key under its own name, as every certificate this server makes is; one an
// authority issued, or the operator made with another key, is not.
bool isSelfSigned(mbedtls_x509_crt& crt)
{
    const bool sameName = crt.issuer_raw.len == crt.subject_raw.len &&
                          std::memcmp(crt.issuer_raw.p, crt.subject_raw.p, crt.subject_raw.len) == 0;
    const mbedtls_md_type_t md = crt.MBEDTLS_PRIVATE(sig_md);
    const mbedtls_md_info_t* mdInfo = mbedtls_md_info_from_type(md);
    unsigned char hash[MBEDTLS_MD_MAX_SIZE] = {0};
    return sameName && mdInfo != nullptr && mbedtls_md(mdInfo, crt.tbs.p, crt.tbs.len, hash) == 0 &&
           mbedtls_pk_verify_ext(crt.MBEDTLS_PRIVATE(sig_pk), crt.MBEDTLS_PRIVATE(sig_opts), &crt.pk, md, hash,
                                 mbedtls_md_get_size(mdInfo), crt.MBEDTLS_PRIVATE(sig).p,
                                 crt.MBEDTLS_PRIVATE(sig).len) == 0;
}

// The stored pair as the stack would take it: what keeps the key from serving with the
// certificate (empty when nothing does), and whether the certificate is one the server may replace.
struct StoredPair {
    std::string keyProblem;
    bool selfSigned = false;
};

StoredPair inspectStoredPair(const std::string& certificateFileName, const std::string& keyFileName)
{
    CertificateFile file;
    ParsedCertificate crt;
    RandomGenerator random;
    PkContext key;
    if (!parseCertificateFile(certificateFileName, file, crt))
        return {"cannot be checked against an unreadable certificate", false};
    StoredPair pair{"", isSelfSigned(crt.ctx)};
    // A generator that cannot be seeded fails the reading of a key that needs it.
    random.seed(signingPersonalisation);
    const auto parseKey = [&](const char* password) {
        return mbedtls_pk_parse_keyfile(&key.ctx, keyFileName.c_str(), password, mbedtls_ctr_drbg_random,
                                        &random.drbg);
    };
    // Read without a password, so that an encrypted key says so instead of failing to decrypt. An
    // encrypted key in DER is tried as one only with a password, which any password then shows.
    int ret = parseKey(nullptr);
    if (ret != 0 && ret != MBEDTLS_ERR_PK_PASSWORD_REQUIRED && parseKey("?") == MBEDTLS_ERR_PK_PASSWORD_MISMATCH)
        ret = MBEDTLS_ERR_PK_PASSWORD_REQUIRED;
    if (ret == MBEDTLS_ERR_PK_PASSWORD_REQUIRED || ret == MBEDTLS_ERR_PK_PASSWORD_MISMATCH)
        pair.keyProblem = "is encrypted with a password";
    else if (ret != 0)
        pair.keyProblem = "cannot be read as a private key";
    else if (mbedtls_pk_check_pair(&crt.ctx.pk, &key.ctx, mbedtls_ctr_drbg_random, &random.drbg) != 0)
        pair.keyProblem = "does not belong to the certificate " + certificateFileName;
    return pair;
}

// A certificate that parses and is not self-signed with its own key.
bool isForeignCertificate(const std::string& certificateFileName)
{
    CertificateFile file;
    ParsedCertificate crt;
    return parseCertificateFile(certificateFileName, file, crt) && !isSelfSigned(crt.ctx);
}

// A decision on the stored pair, on "rvx" and on `out`.
void reportPairDecision(const std::string& text, std::ostream& out)
{
    rvxLogger()->critical(text);
    out << text << std::endl;
}

void reportKeyProblem(const std::string& keyFileName, const std::string& problem)
{
    reportPairDecision(fmt::format("UaServer: The private key {} {}.", keyFileName, problem), std::cout);
}

// The start stops here until the operator mends or removes the files: a new pair would destroy a
// certificate that only its issuer can make again.
UA_StatusCode refuseToReplaceForeignCertificate(const std::string& certificateFile)
{
    reportPairDecision(fmt::format("UaServer: The certificate {} was not made by this server, so neither it nor its "
                                   "key is replaced; the server starts once they are mended or removed.",
                                   certificateFile),
                       std::cerr);
    return UA_STATUSCODE_BADINTERNALERROR;
}

// The entries of the listing's alternative name as kind and value; a part that is not one
// kind=value pair is passed over.
std::vector<std::pair<std::string, std::string>> alternativeNameEntries(const std::string& subjectAlternativeName)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& part : splitListing(subjectAlternativeName, ',')) {
        const std::vector<std::string> pieces = splitListing(part, '=');
        if (pieces.size() != 2)
            continue;
        std::string kind = pieces[0];
        if (kind.size() > 1 && kind[0] == ' ')
            kind.erase(0, 1);
        entries.emplace_back(kind, unlistedValue(pieces[1]));
    }
    return entries;
}

bool namesApplicationUri(const std::string& subjectAlternativeName, const std::string& applicationUri)
{
    for (const auto& [kind, value] : alternativeNameEntries(subjectAlternativeName)) {
        if ((kind == "URI" || kind == "URL") && value == applicationUri)
            return true;
    }
    return false;
}

// Dates and names are the clients' to judge: a board without a real-time clock starts at 1970 and
// must serve once its clock is set, a client's clock may be right where the server's is not, and
// an operator's certificate may name aliases that the configuration cannot list. Only the issuer
// can make the certificate again, so the server starts with it as it is. (Another application URI
// is the exception: the stack refuses to serve under it, so that start is refused here.)
UA_StatusCode keepForeignCertificate(const std::string& certificateFile)
{
    reportPairDecision(fmt::format("UaServer: The certificate {} was not made by this server, so it is kept with its "
                                   "key as it is; clients judge its dates and names.",
                                   certificateFile),
                       std::cout);
    return UA_STATUSCODE_GOOD;
}

// The current time as mbed TLS compares a certificate's dates with it.
std::string currentUtcTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// A file written in the unfinished subfolder of its folder and renamed into place once complete;
// removed with the subfolder when it is never put in place.
class UnfinishedFile {
public:
    explicit UnfinishedFile(const std::string& fileName)
        : folder(std::filesystem::path(fileName).parent_path() / unfinishedFolderName),
          name((folder / std::filesystem::path(fileName).filename()).string())
    {
        ::mkdir(folder.c_str(), 0700);
    }
    ~UnfinishedFile()
    {
        ::unlink(name.c_str());
        ::rmdir(folder.c_str());
    }
    UnfinishedFile(const UnfinishedFile&) = delete;
    UnfinishedFile& operator=(const UnfinishedFile&) = delete;

    // A name that is a mount point of its own (a bind-mounted file) cannot be replaced, so the
    // bytes are written into it instead. A kill may cut that short; a key cut short no longer fits
    // the new certificate the server made, and the next start makes the pair anew.
    bool moveTo(const std::string& fileName) const
    {
        if (::rename(name.c_str(), fileName.c_str()) == 0)
            return true;
        if (errno != EBUSY && errno != EXDEV)
            return false;
        std::vector<std::uint8_t> bytes;
        const bool written = HVK::Utils::readBytesFromFile(name, bytes).empty() &&
                             writeOwnerOnlyFile(fileName.c_str(), bytes.data(), bytes.size());
        mbedtls_platform_zeroize(bytes.data(), bytes.size());
        return written;
    }

    const std::filesystem::path folder;
    const std::string name;
};

// Removes what a save cut short by a crash or a kill left in a store folder.
void removeUnfinishedFilesIn(const std::string& folder)
{
    for (const std::string& path : HVK::Utils::removeUnfinishedSaves(folder, unfinishedFolderName))
        rvxLogger()->info("UaServer: removed {}, left unfinished by a save that was cut short.", path);
}

}  // namespace

std::map<std::string, std::string> getSubjectFields(const std::string& subjectString)
{
    std::map<std::string, std::string> fields;
    for (const std::string& part : splitListing(subjectString, ',')) {
        const std::vector<std::string> pieces = splitListing(part, '=');
        if (pieces.size() != 2)
            continue;
        std::string key = pieces[0];
        key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
        fields[key] = unlistedValue(pieces[1]);
    }
    return fields;
}

std::vector<std::string> UaServer::storeFolderNames() const
{
    return {privateKeyFolderName,         publicKeyFolderName,       trustedCertificatesFolderName,
            issuerCertificatesFolderName, revocationListsFolderName, rejectedCertificatesFolderName};
}

UA_StatusCode UaServer::createFolderIfDoesNotExist()
{
    for (const std::string& folder : storeFolderNames()) {
        const UA_StatusCode status = createDirectories(folder);
        if (status != UA_STATUSCODE_GOOD)
            return status;
    }
    return UA_STATUSCODE_GOOD;
}

void UaServer::removeUnfinishedFiles()
{
    for (const std::string& folder : storeFolderNames())
        removeUnfinishedFilesIn(folder);
}

std::string UaServer::composeCommonName()
{
    // A longer name (a long host name) would keep every certificate from being made; the check
    // expects the same shortened name, so the certificate is kept across starts.
    return leadingCharacters(applicationName, maxNameValueBytes);
}

std::string UaServer::composeSubjectName(const CertificateFields& certificateFields)
{
    std::string subject = "CN=" + escapedNameValue(composeCommonName());
    for (const auto& [attribute, value] : {std::pair<const char*, const std::string&>{",C=", certificateFields.country},
                                           {",ST=", certificateFields.state},
                                           {",O=", certificateFields.organization},
                                           {",OU=", certificateFields.organizationUnit}}) {
        if (!value.empty())
            subject += attribute + escapedNameValue(value);
    }
    // A certificate carries either the domain component or the locality, never both.
    if (!certificateFields.dc.empty())
        subject += ",DC=" + escapedNameValue(certificateFields.dc);
    else if (!certificateFields.locality.empty())
        subject += ",L=" + escapedNameValue(certificateFields.locality);
    return subject;
}

std::string UaServer::getCsrFileName() const
{
    return publicKeyFolderName + "/csr.pem";
}

std::string UaServer::getCsrPrivateKeyFileName() const
{
    return privateKeyFolderName + "/csr-private-key.pem";
}

UA_StatusCode UaServer::createPrivateKey(const std::string& fileName_)
{
    const std::string fileName = fileName_.empty() ? getPrivateKeyFileName() : fileName_;
    RandomGenerator random;
    PkContext key;
    int ret = random.seed(keyGenerationPersonalisation);
    if (ret == 0)
        ret = mbedtls_pk_setup(&key.ctx, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (ret == 0)
        ret = mbedtls_rsa_gen_key(mbedtls_pk_rsa(key.ctx), mbedtls_ctr_drbg_random, &random.drbg, 2048, 65537);
    if (ret == 0)
        ret = local_write_private_key(&key.ctx, fileName.c_str());
    if (ret == 0)
        return UA_STATUSCODE_GOOD;

    const std::string errorText = mbedtlsErrorText(ret);
    std::cout << "Failed to create private key at attempt to generate new certificate, MbedTLS error code = " << ret
              << " [" << errorText << "]" << std::endl;
    rvxLogger()->critical(
        "Failed to create private key at attempt to generate new certificate, MbedTLS error code = {} [{}]", ret,
        errorText);
    return UA_STATUSCODE_BADINTERNALERROR;
}

UA_StatusCode UaServer::createNewCertificate(UA_StatusCode status)
{
    CertificateFields& fields = config.certificateFields;
    reportShortenedCommonName(applicationName, composeCommonName());
    const std::string subjectName = composeSubjectName(fields);
    CertificateWriter crt;
    PkContext key;
    BigNumber serial;
    RandomGenerator random;
    // A key file that is a link keeps it: the new key goes where the link leads.
    std::error_code linkError;
    const std::filesystem::path keyTarget = std::filesystem::weakly_canonical(getPrivateKeyFileName(), linkError);
    const std::string keyFileName = linkError ? getPrivateKeyFileName() : keyTarget.string();
    const UnfinishedFile newKey(keyFileName);

    // Returns the code of the first failing mbed TLS step; 0 with a bad `status` when a step
    // reported its failure itself.
    auto generate = [&]() -> int {
        int ret = random.seed(signingPersonalisation);
        if (ret != 0)
            return ret;
        if (fields.serial_number.empty())
            fields.serial_number = "1";
        if ((ret = mbedtls_mpi_read_string(&serial.ctx, 10, fields.serial_number.c_str())) != 0)
            return ret;
        // The new key is written before the certificate is assembled and signed, but put in place
        // only after it: a renewal cut short leaves the old pair, or the new certificate beside the
        // old key, which the next start renews as a pair of the server's own.
        if ((status = createPrivateKey(newKey.name)) != UA_STATUSCODE_GOOD)
            return 0;
        if ((ret = mbedtls_pk_parse_keyfile(&key.ctx, newKey.name.c_str(), "", mbedtls_ctr_drbg_random,
                                            &random.drbg)) != 0)
            return ret;
        mbedtls_x509write_crt_set_subject_key(&crt.ctx, &key.ctx);
        mbedtls_x509write_crt_set_issuer_key(&crt.ctx, &key.ctx);
        if ((ret = mbedtls_x509write_crt_set_subject_name(&crt.ctx, subjectName.c_str())) != 0 ||
            (ret = mbedtls_x509write_crt_set_issuer_name(&crt.ctx, subjectName.c_str())) != 0)
            return ret;
        mbedtls_x509write_crt_set_version(&crt.ctx, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&crt.ctx, MBEDTLS_MD_SHA256);
        if ((ret = setSerialNumber(&crt.ctx, &serial.ctx)) != 0)
            return ret;
        const std::string validFrom = fields.validFrom.empty() ? "20000101000000" : fields.validFrom;
        const std::string validTo = fields.validTo.empty() ? "21191231235959" : fields.validTo;
        if ((ret = mbedtls_x509write_crt_set_validity(&crt.ctx, validFrom.c_str(), validTo.c_str())) != 0 ||
            (ret = mbedtls_x509write_crt_set_basic_constraints(&crt.ctx, 0, -1)) != 0 ||
            (ret = mbedtls_x509write_crt_set_subject_key_identifier(&crt.ctx)) != 0 ||
            (ret = mbedtls_x509write_crt_set_authority_key_identifier(&crt.ctx)) != 0 ||
            (ret = mbedtls_x509write_crt_set_key_usage(&crt.ctx, certificateKeyUsage)) != 0)
            return ret;
        if ((ret = addUsageAndNameExtensions(&crt.ctx, status, fields, applicationUri)) != 0 ||
            status != UA_STATUSCODE_GOOD)
            return ret;
        if ((ret = write_certificate(&crt.ctx, getPublicKeyFileName().c_str(), mbedtls_ctr_drbg_random,
                                     &random.drbg)) != 0)
            return ret;
        return newKey.moveTo(keyFileName) ? 0 : -1;
    };

    const int ret = generate();
    return ret != 0 ? reportGenerationFailure("server certificate", ret, status) : status;
}

UA_StatusCode UaServer::checkCertificateValidPeriod()
{
    CertificateFile file;
    ParsedCertificate crt;
    if (!parseCertificateFile(getPublicKeyFileName(), file, crt))
        return UA_STATUSCODE_BADINTERNALERROR;
    const bool valid =
        !mbedtls_x509_time_is_past(&crt.ctx.valid_to) && !mbedtls_x509_time_is_future(&crt.ctx.valid_from);
    return valid ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADINTERNALERROR;
}

UA_StatusCode UaServer::getCertificateFields(std::map<std::string, std::string>& fields)
{
    fields.clear();
    CertificateFile file;
    ParsedCertificate crt;
    if (!parseCertificateFile(getPublicKeyFileName(), file, crt) || !listCertificateFields(crt.ctx, file.bytes, fields))
        return UA_STATUSCODE_BADINTERNALERROR;
    return UA_STATUSCODE_GOOD;
}

bool UaServer::alternativeNamesAreExpected(const std::string& subjectAlternativeName)
{
    const std::vector<std::string>& hostNames = config.certificateFields.hostNames;
    std::string configuredHostNames;
    for (const std::string& hostName : hostNames)
        configuredHostNames += (configuredHostNames.empty() ? "" : ", ") + printable(hostName);
    for (const auto& [kind, value] : alternativeNameEntries(subjectAlternativeName)) {
        const std::string shownValue = printable(value);
        if ((kind == "URI" || kind == "URL") && value != applicationUri) {
            rvxLogger()->critical(
                "UaServer: Application URI in the current certificate Subject Alternative Name {} does not "
                "match with required {}.",
                shownValue, printable(applicationUri));
            std::cout << "Application URI in the current certificate Subject Alternative Name " << shownValue
                      << " does not match with required " << printable(applicationUri) << std::endl;
            return false;
        }
        if ((kind == "Host Name" || kind == "DNS Name") &&
            std::find(hostNames.begin(), hostNames.end(), value) == hostNames.end()) {
            rvxLogger()->critical(
                "UaServer: Host name {} in the current certificate Subject Alternative Name does not match "
                "with configured host names. Configured: {}.",
                shownValue, configuredHostNames);
            std::cout << "Host name " << shownValue
                      << " in the current certificate Subject Alternative Name does not match with configured host "
                         "names. Configured: "
                      << configuredHostNames << std::endl;
            return false;
        }
    }
    return true;
}

bool UaServer::isCertificateUsable(const std::map<std::string, std::string>& fields)
{
    const CertificateFields& configured = config.certificateFields;
    const std::string device = "Device " + config.name + ": ";
    bool usable = true;

    if (checkCertificateValidPeriod() != UA_STATUSCODE_GOOD) {
        // Whether the clock or the certificate is wrong, the operator sees from the three times.
        const std::string text = fmt::format(
            "Certificate validity period is not correct. Not before: {} UTC, not after: {} UTC, current time: {} UTC.",
            valueOf(fields, "Valid From"), valueOf(fields, "Valid To"), currentUtcTimeText());
        rvxLogger()->critical("UaServer: {}", text);
        std::cout << device << text << std::endl;
        usable = false;
    }

    struct SubjectCheck {
        const char* attribute;
        std::string expected;
        const char* logSubject;      // what the logged line calls the attribute
        std::string consoleSubject;  // the same for the line on standard output
    };
    const SubjectCheck subjectChecks[] = {
        {"C", configured.country, "Certificate country", device + "Certificate country"},
        {"L", configured.locality, "Certificate locality", device + "Certificate locality"},
        {"O", configured.organization, "Certificate's organization", "UaServer: Certificate organization"},
        {"OU", configured.organizationUnit, "Certificate organization unit", device + "Certificate organization unit"},
        {"ST", configured.state, "Certificate state", device + "Certificate state"},
        {"CN", composeCommonName(), "Certificate common name", device + "Certificate common name"},
    };
    const std::map<std::string, std::string> subject = getSubjectFields(valueOf(fields, "Subject"));
    for (const SubjectCheck& check : subjectChecks) {
        const std::string actual = valueOf(subject, check.attribute);
        if (actual == check.expected)
            continue;
        rvxLogger()->critical("UaServer: {} {} does not match with configured {}.", check.logSubject,
                               printable(actual), printable(check.expected));
        std::cout << check.consoleSubject << " " << printable(actual) << " does not match with configured "
                  << printable(check.expected) << std::endl;
        usable = false;
    }

    // Only a self-signed certificate must carry the configured dates; one issued by an authority
    // keeps its own.
    const bool datesDiffer = compactTime(valueOf(fields, "Valid From")) != configured.validFrom ||
                             compactTime(valueOf(fields, "Valid To")) != configured.validTo;
    if (datesDiffer && valueOf(fields, "Subject") == valueOf(fields, "Issuer")) {
        rvxLogger()->critical("UaServer: Certificate validity period does not match with configured.");
        std::cout << device << "Certificate validity period does not match with configured. " << std::endl;
        usable = false;
    }

    if (!alternativeNamesAreExpected(valueOf(fields, "Subject Alternative Name")))
        usable = false;
    // A certificate the server made before it wrote IP address entries is made anew with them; one
    // that someone else made is judged by what it carries only.
    if (valueOf(fields, "Subject") == valueOf(fields, "Issuer") &&
        !carriesConfiguredIpAddresses(valueOf(fields, "Subject Alternative Name")))
        usable = false;
    return usable;
}

bool UaServer::carriesConfiguredIpAddresses(const std::string& subjectAlternativeName)
{
    std::set<std::string> carried;
    for (const auto& [kind, value] : alternativeNameEntries(subjectAlternativeName)) {
        if (kind == "IP Address")
            carried.insert(value);
    }
    for (const std::string& address : config.certificateFields.ipAddresses) {
        const std::vector<unsigned char> bytes = ipAddressBytes(address);
        const mbedtls_x509_buf name{MBEDTLS_ASN1_OCTET_STRING, bytes.size(), const_cast<unsigned char*>(bytes.data())};
        if (address.empty() || carried.count(ipAddressText(name)) > 0)
            continue;
        const std::string text = fmt::format(
            "IP address {} is missing from the current certificate Subject Alternative Name.", printable(address));
        rvxLogger()->critical("UaServer: {}", text);
        std::cout << "Device " << config.name << ": " << text << std::endl;
        return false;
    }
    return true;
}

void UaServer::addHostNameToCertificateNames()
{
    CertificateFields& fields = config.certificateFields;
    if (fields.hostNames.empty())
        fields.hostNames.push_back(config.hostName);
    // A client that checks the host of the endpoint URL finds an IP address among the IP address
    // entries only. The DNS entry stays as well: earlier certificates carry it, and some clients
    // look among the DNS names alone.
    if (isIpAddressLiteral(config.hostName) &&
        std::find(fields.ipAddresses.begin(), fields.ipAddresses.end(), config.hostName) == fields.ipAddresses.end())
        fields.ipAddresses.push_back(config.hostName);
}

UA_StatusCode UaServer::createCertificate()
{
    // A folder that cannot be made has been logged; the step that then misses a file reports it.
    const UA_StatusCode folderStatus = createFolderIfDoesNotExist();
    addHostNameToCertificateNames();

    removeUnfinishedFiles();

    const std::string certificateFile = getPublicKeyFileName();
    if (local_file_exists(certificateFile.c_str()) != 0)
        return createNewCertificate(folderStatus);
    // Without its key the server's own certificate is made anew with one; a certificate that
    // someone else made is theirs to mend.
    if (local_file_exists(getPrivateKeyFileName().c_str()) != 0) {
        if (!isForeignCertificate(certificateFile))
            return createNewCertificate(folderStatus);
        reportKeyProblem(getPrivateKeyFileName(), "is missing");
        return refuseToReplaceForeignCertificate(certificateFile);
    }

    std::map<std::string, std::string> fields;
    const UA_StatusCode status = getCertificateFields(fields);
    if (status != UA_STATUSCODE_GOOD) {
        // The file is left alone: whoever put it there must mend or remove it.
        rvxLogger()->critical("Failed to get fields for the existing certificate from file {}", certificateFile);
        std::cerr << "Failed to get fields for the existing certificate from file " << certificateFile << std::endl;
        return status;
    }
    // The stack could not use a key that cannot be read or belongs to another certificate.
    const StoredPair pair = inspectStoredPair(certificateFile, getPrivateKeyFileName());
    if (!pair.keyProblem.empty()) {
        reportKeyProblem(getPrivateKeyFileName(), pair.keyProblem);
        if (!pair.selfSigned)
            return refuseToReplaceForeignCertificate(certificateFile);
    } else if (isCertificateUsable(fields)) {
        return UA_STATUSCODE_GOOD;
    } else if (!pair.selfSigned) {
        // The stack does not serve with a certificate that names another application.
        if (!namesApplicationUri(valueOf(fields, "Subject Alternative Name"), applicationUri))
            return refuseToReplaceForeignCertificate(certificateFile);
        return keepForeignCertificate(certificateFile);
    }

    rvxLogger()->critical("UaServer: Creating new application instance certificate.");
    std::cout << "Creating new application instance certificate." << std::endl;
    return createNewCertificate(folderStatus);
}

UA_StatusCode UaServer::createCertificateSignRequest(bool generateNewPrivateKey)
{
    UA_StatusCode status = createFolderIfDoesNotExist();
    addHostNameToCertificateNames();
    CertificateFields& fields = config.certificateFields;
    const std::string keyFileName = generateNewPrivateKey ? getCsrPrivateKeyFileName() : getPrivateKeyFileName();
    const std::string subjectName = composeSubjectName(fields);
    RequestWriter req;
    PkContext key;
    RandomGenerator random;

    auto generate = [&]() -> int {
        int ret = random.seed(signingPersonalisation);
        if (ret != 0)
            return ret;
        if (generateNewPrivateKey && (status = createPrivateKey(getCsrPrivateKeyFileName())) != UA_STATUSCODE_GOOD)
            return 0;
        mbedtls_x509write_csr_set_md_alg(&req.ctx, MBEDTLS_MD_SHA256);
        if ((ret = mbedtls_x509write_csr_set_subject_name(&req.ctx, subjectName.c_str())) != 0 ||
            (ret = mbedtls_x509write_csr_set_key_usage(&req.ctx, certificateKeyUsage)) != 0)
            return ret;
        if ((ret = addUsageAndNameExtensions(&req.ctx, status, fields, applicationUri)) != 0 ||
            status != UA_STATUSCODE_GOOD)
            return ret;
        if ((ret = mbedtls_pk_parse_keyfile(&key.ctx, keyFileName.c_str(), nullptr, mbedtls_ctr_drbg_random,
                                            &random.drbg)) != 0)
            return ret;
        mbedtls_x509write_csr_set_key(&req.ctx, &key.ctx);
        std::vector<unsigned char> pem;
        ret = writeSignedPem(&req.ctx, mbedtls_x509write_csr_pem, mbedtls_ctr_drbg_random, &random.drbg, pem);
        if (ret < 0) {
            status = UA_STATUSCODE_BADINTERNALERROR;
            return ret;
        }
        status = saveFile(getCsrFileName(), pem.data(), std::strlen(reinterpret_cast<const char*>(pem.data())));
        return 0;
    };

    const int ret = generate();
    return ret != 0 ? reportGenerationFailure("certificate sign request", ret, status) : status;
}

}  // namespace rvx
}  // namespace HVK
