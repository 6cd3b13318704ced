// Fuzzes the listing of the certificate store's own certificate with any file bytes.

#include "FuzzCheck.h"
#include "rvx/open62541-Server.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <map>
#include <memory>

namespace {

namespace fs = boost::filesystem;

// Lists the certificate of a folder of the fuzzer's own rather than of the store.
class CertificateReader : public HVK::rvx::UaServer {
public:
    explicit CertificateReader(const fs::path& folder)
    {
        publicKeyFolderName = folder.string();
        certPublicKeyFileName = "cert-public-key.der";
    }
};

struct Workspace {
    Workspace() : folder(fs::temp_directory_path() / fs::unique_path("rvx-fuzz-%%%%-%%%%-%%%%"))
    {
        fs::create_directories(folder);
        reader = std::make_shared<CertificateReader>(folder);
    }
    ~Workspace()
    {
        boost::system::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path folder;
    std::shared_ptr<CertificateReader> reader;
};

bool isLowerHex(const std::string& text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// Any file bytes, DER or PEM, are listed or refused without fault; a listed certificate always
// has its thumbprint, subject and issuer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Workspace workspace;
    {
        std::ofstream file((workspace.folder / "cert-public-key.der").string(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::map<std::string, std::string> fields;
    if (workspace.reader->getCertificateFields(fields) != UA_STATUSCODE_GOOD)
        return 0;
    fuzzCheck(fields["Thumbprint"].size() == 40 && isLowerHex(fields["Thumbprint"]), "a thumbprint of 20 bytes");
    fuzzCheck(fields.count("Subject") == 1 && fields.count("Issuer") == 1, "subject and issuer are listed");
    return 0;
}
