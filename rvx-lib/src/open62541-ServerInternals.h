#pragma once

// What the two sources of the server host share beside its public header: the host's part in
// open62541-Server.cpp, the certificate store's in open62541-CertificateStore.cpp. The tests of
// both reach these helpers here too.

#include "rvx/Utils.h"

#include <mbedtls/x509.h>
#include <open62541/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace HVK {
namespace rvx {

// An IPv4 or IPv6 address as written, not a host name.
bool isIpAddressLiteral(const std::string& text);

// Two lower-case hexadecimal digits a byte; empty for no bytes.
std::string binaryToHex(const unsigned char* buffer, size_t length);
std::string binaryToHex(const mbedtls_x509_buf& buffer);

// Makes the folder and those above it; anything that exists at the path counts as made. A folder
// that cannot be made is logged and answered with BadInternalError.
UA_StatusCode createDirectories(const std::string& path);

// Saves a file of the certificate store; no folder is made for it (a missing one only gives
// BadInternalError). The bytes take the place of an older file only once all are written, so a
// certificate is never seen cut short, and a file that already holds them is left as it is. A
// save that fails is logged on "rvx" and standard error.
UA_StatusCode saveFile(const std::string& fileName, const uint8_t* data, size_t length,
                       Utils::Durability durability = Utils::Durability::onDisk);
// The file's bytes, for the caller to clear; empty when it cannot be read or holds none.
UA_ByteString loadFile(const std::string& fileName);

// The body of the first PEM block of `input` decoded into `output`, which holds `*olen` bytes
// and gets the decoded length there; 0, or an mbed TLS code or -1 when it cannot be decoded.
int convert_pem_to_der(const unsigned char* input, size_t ilen, unsigned char* output, size_t* olen);

// The attributes of a distinguished name as the certificate listing writes it, by short name.
std::map<std::string, std::string> getSubjectFields(const std::string& subjectString);

}  // namespace rvx
}  // namespace HVK
