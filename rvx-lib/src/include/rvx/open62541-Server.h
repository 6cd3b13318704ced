#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace HVK {
namespace rvx {

// Subject, validity and alternative names of the application instance certificate.
struct CertificateFields {
    std::string country;
    std::string state;
    std::string locality;
    std::string organization;
    std::string organizationUnit;
    std::string validFrom = "20000101000000";
    std::string validTo = "21191231235959";
    std::string serial_number;
    std::string dc;
    std::vector<std::string> hostNames;
    std::vector<std::string> ipAddresses;
};

// The OPC UA server settings.
struct UaServerConfig {
    int portNumber = 4840;
    std::string path;
    bool acceptAnyCertificate = false;
    std::string hostName;
    std::uint32_t sendBufferSize = 1048576;
    std::uint32_t receiveBufferSize = 1048576;
    std::string id = "open62541";
    std::string name = "open62541";
    CertificateFields certificateFields;
    bool enableNoneSecureEndpoint = false;
};

}  // namespace rvx
}  // namespace HVK
