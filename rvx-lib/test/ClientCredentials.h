#pragma once

// The test client's own certificate and key, made afresh by the stack, for tests that connect with
// Sign & Encrypt or put the client into a trust folder.

#include <open62541/plugin/create_certificate.h>
#include <open62541/types.h>

#include <string>

// The application URI that the test client's certificate carries.
inline const char* const clientApplicationUri = "urn:rvx:test:client";

// Certificate (DER) and key of a test client whose application URI is clientApplicationUri.
struct ClientCredentials {
    UA_ByteString certificate = UA_BYTESTRING_NULL;
    UA_ByteString privateKey = UA_BYTESTRING_NULL;

    ClientCredentials()
    {
        UA_String subject[] = {UA_STRING_STATIC("C=DE"), UA_STRING_STATIC("O=rvx tests"),
                               UA_STRING_STATIC("CN=rvx test client")};
        UA_String alternativeNames[] = {UA_STRING_STATIC("URI:urn:rvx:test:client")};
        UA_UInt16 keySize = 2048;
        UA_KeyValueMap* params = UA_KeyValueMap_new();
        UA_KeyValueMap_setScalar(params, UA_QUALIFIEDNAME(0, const_cast<char*>("key-size-bits")), &keySize,
                                 &UA_TYPES[UA_TYPES_UINT16]);
        // The stack's certificate maker insists on a logger.
        static const UA_Logger silent{};
        UA_CreateCertificate(&silent, subject, 3, alternativeNames, 1, UA_CERTIFICATEFORMAT_DER, params, &privateKey,
                             &certificate);
        UA_KeyValueMap_delete(params);
    }
    ~ClientCredentials()
    {
        UA_ByteString_clear(&certificate);
        UA_ByteString_clear(&privateKey);
    }
    ClientCredentials(const ClientCredentials&) = delete;
    ClientCredentials& operator=(const ClientCredentials&) = delete;

    std::string bytes() const { return std::string(reinterpret_cast<const char*>(certificate.data), certificate.length); }
};
