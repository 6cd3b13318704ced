#pragma once

// The OPC UA client of the tests: an open62541 client on the None endpoint of a server on this
// machine (or with Sign & Encrypt), with the reads, writes, browses and method calls tests make.

#include "rvx/open62541-Server.h"

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/plugin/pki_default.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace uatest {

// Owns one open62541 value and clears it when it goes.
template <typename T, int typeIndex>
struct Owned {
    T value;
    Owned() { UA_init(&value, &UA_TYPES[typeIndex]); }
    ~Owned() { UA_clear(&value, &UA_TYPES[typeIndex]); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* operator->() { return &value; }
};
using DataValue = Owned<UA_DataValue, UA_TYPES_DATAVALUE>;
using Variant = Owned<UA_Variant, UA_TYPES_VARIANT>;

inline std::string toString(const UA_String& s)
{
    return std::string(reinterpret_cast<const char*>(s.data), s.length);
}

// A node id of namespace 1 that points into `id`, which must outlive it.
inline UA_NodeId stringNodeId(const char* id)
{
    return UA_NODEID_STRING(1, const_cast<char*>(id));
}
inline UA_NodeId stringNodeId(const std::string& id)
{
    return stringNodeId(id.c_str());
}

struct BrowsedNode {
    std::string nodeId;  // node-id text as the gateway keys it
    std::string browseName;
    std::uint16_t browseNamespace = 0;
    std::string displayName;
    std::string displayLocale;
    std::string typeDefinition;
    std::string referenceType;
};

class UaTestClient {
public:
    UaTestClient()
    {
        UA_ClientConfig config;
        std::memset(&config, 0, sizeof(config));
        // Quiet: tests expect refusals, and the stack's log stamps its lines with the local time zone,
        // which clients on several threads would set up at once.
        config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
        UA_ClientConfig_setDefault(&config);
        config.timeout = 20000;
        config.securityMode = UA_MESSAGESECURITYMODE_NONE;
        config.securityPolicyUri = UA_STRING_ALLOC("http://opcfoundation.org/UA/SecurityPolicy#None");
        client = UA_Client_newWithConfig(&config);
    }
    ~UaTestClient()
    {
        UA_Client_disconnect(client);
        UA_Client_delete(client);
    }
    UaTestClient(const UaTestClient&) = delete;
    UaTestClient& operator=(const UaTestClient&) = delete;

    // The server may still be starting, so a refused attempt is repeated until `retryFor` has
    // passed; with none, the client tries once.
    UA_StatusCode connect(int port, std::chrono::steady_clock::duration retryFor = std::chrono::seconds(30),
                          const std::string& host = "127.0.0.1")
    {
        const std::string url = "opc.tcp://" + host + ":" + std::to_string(port);
        const auto deadline = std::chrono::steady_clock::now() + retryFor;
        for (;;) {
            const UA_StatusCode status = UA_Client_connect(client, url.c_str());
            if (status == UA_STATUSCODE_GOOD || std::chrono::steady_clock::now() >= deadline)
                return status;
            UA_Client_disconnect(client);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    void disconnect() { UA_Client_disconnect(client); }

    // Connects with `policyUri` in Sign & Encrypt as the client that the certificate names (its
    // application URI is `applicationUri`). Without `trustedAuthority` the test judges the server,
    // so any server certificate is accepted; with it, only a certificate that authority (DER) issued.
    void useSignAndEncrypt(const UA_ByteString& certificate, const UA_ByteString& privateKey,
                           const char* applicationUri, const UA_ByteString* trustedAuthority = nullptr,
                           const std::string& policyUri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256")
    {
        UA_ClientConfig* config = UA_Client_getConfig(client);
        UA_ClientConfig_setDefaultEncryption(config, certificate, privateKey, nullptr, 0, nullptr, 0);
        UA_CertificateVerification_AcceptAll(&config->certificateVerification);
        if (trustedAuthority) {
            UA_CertificateVerification_Trustlist(&config->certificateVerification, trustedAuthority, 1, nullptr, 0,
                                                 nullptr, 0);
        }
        config->securityMode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
        UA_String_clear(&config->securityPolicyUri);
        config->securityPolicyUri = UA_STRING_ALLOC(policyUri.c_str());
        UA_String_clear(&config->clientDescription.applicationUri);
        config->clientDescription.applicationUri = UA_STRING_ALLOC(applicationUri);
    }

    UA_Client* get() const { return client; }

    // Reads one attribute (only `indexRange` of it, when given) through the Read service; the
    // service result must be Good.
    void read(const UA_NodeId& nodeId, DataValue& result, UA_AttributeId attribute = UA_ATTRIBUTEID_VALUE,
              const char* indexRange = nullptr)
    {
        UA_ReadValueId item;
        UA_ReadValueId_init(&item);
        item.nodeId = nodeId;
        item.attributeId = attribute;
        if (indexRange != nullptr)
            item.indexRange = UA_STRING(const_cast<char*>(indexRange));
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = &item;
        request.nodesToReadSize = 1;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        UA_ReadResponse response = UA_Client_Service_read(client, request);
        ASSERT_EQ(response.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
        ASSERT_EQ(response.resultsSize, 1u);
        UA_DataValue_clear(&result.value);
        UA_DataValue_copy(&response.results[0], &result.value);
        UA_ReadResponse_clear(&response);
    }

    UA_StatusCode write(const UA_NodeId& nodeId, const void* value, int typeIndex)
    {
        UA_Variant variant;
        UA_Variant_setScalar(&variant, const_cast<void*>(value), &UA_TYPES[typeIndex]);
        return UA_Client_writeValueAttribute(client, nodeId, &variant);
    }

    std::vector<BrowsedNode> browse(const UA_NodeId& nodeId)
    {
        UA_BrowseDescription description;
        UA_BrowseDescription_init(&description);
        description.nodeId = nodeId;
        description.browseDirection = UA_BROWSEDIRECTION_FORWARD;
        description.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
        description.includeSubtypes = true;
        description.resultMask = UA_BROWSERESULTMASK_ALL;
        UA_BrowseRequest request;
        UA_BrowseRequest_init(&request);
        request.nodesToBrowse = &description;
        request.nodesToBrowseSize = 1;
        UA_BrowseResponse response = UA_Client_Service_browse(client, request);
        std::vector<BrowsedNode> nodes;
        if (response.responseHeader.serviceResult == UA_STATUSCODE_GOOD && response.resultsSize == 1) {
            const UA_BrowseResult& result = response.results[0];
            for (size_t i = 0; i < result.referencesSize; ++i)
                nodes.push_back(browsedNode(result.references[i]));
        }
        UA_BrowseResponse_clear(&response);
        return nodes;
    }

    // The child of `nodeId` with the given browse name; fails the test when there is none.
    BrowsedNode child(const UA_NodeId& nodeId, const std::string& browseName)
    {
        for (const BrowsedNode& node : browse(nodeId)) {
            if (node.browseName == browseName)
                return node;
        }
        ADD_FAILURE() << "no child " << browseName << " under " << HVK::rvx::UaServer::uaNodeIdToString(nodeId);
        return {};
    }

    // Calls a method of the Server object; `outputs` receives copies of the output arguments.
    UA_StatusCode call(const std::string& method, const std::vector<UA_Variant>& inputs,
                       std::vector<UA_Variant>& outputs)
    {
        size_t outputSize = 0;
        UA_Variant* output = nullptr;
        const UA_StatusCode status = UA_Client_call(client, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER),
                                                    stringNodeId(method), inputs.size(), inputs.data(), &outputSize,
                                                    &output);
        outputs.assign(outputSize, UA_Variant{});
        for (size_t i = 0; i < outputSize; ++i)
            UA_Variant_copy(&output[i], &outputs[i]);
        UA_Array_delete(output, outputSize, &UA_TYPES[UA_TYPES_VARIANT]);
        return status;
    }

    // Calls a method of the Server object; `outputs` receives the output arguments as texts (empty
    // for one that is no String), `firstOutputIsNull` whether the first is a null String.
    UA_StatusCode call(const std::string& method, const std::vector<UA_Variant>& inputs,
                       std::vector<std::string>* outputs = nullptr, bool* firstOutputIsNull = nullptr)
    {
        std::vector<UA_Variant> results;
        const UA_StatusCode status = call(method, inputs, results);
        for (size_t i = 0; i < results.size(); ++i) {
            const bool isString = UA_Variant_hasScalarType(&results[i], &UA_TYPES[UA_TYPES_STRING]);
            const auto* text = isString ? static_cast<const UA_String*>(results[i].data) : nullptr;
            if (outputs != nullptr)
                outputs->push_back(text != nullptr ? toString(*text) : std::string());
            if (firstOutputIsNull != nullptr && i == 0)
                *firstOutputIsNull = text != nullptr && text->data == nullptr;
        }
        clear(results);
        return status;
    }

    // SetConfiguration: the call's status and the Result text ("<null>" for a null String).
    UA_StatusCode setConfiguration(const std::string& text, std::string& result)
    {
        UA_String value{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
        UA_Variant input;
        UA_Variant_setScalar(&input, &value, &UA_TYPES[UA_TYPES_STRING]);
        std::vector<UA_Variant> outputs;
        const UA_StatusCode status = call("SetConfiguration", {input}, outputs);
        result = outputs.empty() ? "<no output>" : stringOf(outputs[0]);
        clear(outputs);
        return status;
    }

    UA_StatusCode getConfiguration(std::string& configuration)
    {
        std::vector<UA_Variant> outputs;
        const UA_StatusCode status = call("GetConfiguration", {}, outputs);
        configuration = outputs.empty() ? "<no output>" : stringOf(outputs[0]);
        clear(outputs);
        return status;
    }

    UA_StatusCode restart(UA_UInt32 delay)
    {
        UA_Variant input;
        UA_Variant_setScalar(&input, &delay, &UA_TYPES[UA_TYPES_UINT32]);
        std::vector<UA_Variant> outputs;
        const UA_StatusCode status = call("Restart", {input}, outputs);
        clear(outputs);
        return status;
    }

private:
    static BrowsedNode browsedNode(const UA_ReferenceDescription& reference)
    {
        BrowsedNode node;
        node.nodeId = HVK::rvx::UaServer::uaNodeIdToString(reference.nodeId.nodeId);
        node.browseName = toString(reference.browseName.name);
        node.browseNamespace = reference.browseName.namespaceIndex;
        node.displayName = toString(reference.displayName.text);
        node.displayLocale = toString(reference.displayName.locale);
        node.typeDefinition = HVK::rvx::UaServer::uaNodeIdToString(reference.typeDefinition.nodeId);
        node.referenceType = HVK::rvx::UaServer::uaNodeIdToString(reference.referenceTypeId);
        return node;
    }

    static std::string stringOf(const UA_Variant& variant)
    {
        if (!UA_Variant_hasScalarType(&variant, &UA_TYPES[UA_TYPES_STRING]))
            return "<not a String>";
        const auto* text = static_cast<const UA_String*>(variant.data);
        if (text->data == nullptr)
            return "<null>";
        return toString(*text);
    }

    static void clear(std::vector<UA_Variant>& variants)
    {
        for (auto& variant : variants)
            UA_Variant_clear(&variant);
        variants.clear();
    }

    UA_Client* client = nullptr;
};

}  // namespace uatest
