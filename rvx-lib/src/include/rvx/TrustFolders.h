#pragma once

// The client certificate verifier of the certificate store: the stack's trust-list verifier, fed
// with every certificate and revocation list that the trust, issuer and revocation folders hold.

#include <open62541/plugin/pki.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace HVK {
namespace rvx {

// What the three folders hold, each certificate or revocation list in DER, one per entry.
struct TrustLists {
    std::vector<std::vector<std::uint8_t>> trusted;
    std::vector<std::vector<std::uint8_t>> issuers;
    std::vector<std::vector<std::uint8_t>> revocationLists;
};

// Reads the trust, issuer and revocation folders. The stack's own folder loader gives up on the
// whole folder at the first file it cannot parse, which would refuse every client for one stray
// file; here each file counts on its own: what can be read is used, and a file that cannot be read
// is named once at warning level (again once it has changed). Subfolders are passed over; a file
// is never read when it is larger than any trust file needs, or not a regular file once opened. A
// revocation list that cannot be read any more keeps the revocations it held while it is there.
class TrustFolders {
public:
    TrustFolders(std::string trustedFolder, std::string issuerFolder, std::string revocationFolder);

    // Reads the folders again when a file in them was added, removed or saved anew since the last
    // call, and returns the number of the reading that `current` now gives (1 for the first).
    std::uint64_t update();
    TrustLists current();

    // Installs into `verifier` (clearing what it held) a verifier over the folders that reads them
    // again whenever a file in them changes, so that changes take effect while the server runs.
    // Both verifiers of one server may share the folders. Leaves `verifier` unchanged and returns
    // a bad status when the stack's trust-list verifier cannot be made or `verifier` has no logger.
    static UA_StatusCode install(UA_CertificateVerification& verifier, const std::shared_ptr<TrustFolders>& folders);

private:
    // Per file: inode, size and modification time, which a file saved anew changes.
    using FolderState = std::map<std::string, std::string>;
    FolderState currentState() const;
    void readFolder(const std::string& folder, bool revocationLists, std::vector<std::vector<std::uint8_t>>& into);
    void reportUnreadable(const std::string& file, const char* what, const std::string& why, bool keptEarlier);

    const std::string trustedFolder;
    const std::string issuerFolder;
    const std::string revocationFolder;
    std::mutex mutex;
    FolderState state;
    std::uint64_t readings = 0;
    TrustLists lists;
    // Per file of the revocation folder, the lists it held when it was last read whole: they stay
    // in force while the file is there but cannot be read.
    std::map<std::string, std::vector<std::vector<std::uint8_t>>> lastRevocationLists;
    // The files reported as unreadable, each with its state when it was reported.
    std::map<std::string, std::string> reported;
};

}  // namespace rvx
}  // namespace HVK
