#include "rvx/open62541-Server.h"

#include "rvx/Utils.h"

#include "build-number.h"

#include <mbedtls/sha1.h>
#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/pki_default.h>
#include <open62541/server_config_default.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

namespace HVK {
namespace rvx {

namespace {

const std::string pkiRootFolder = "./data/pki";

}  // namespace

// Server life cycle, poll thread and log bridge.

std::string UaServer::DefaultHostName = "localhost";
const std::string UaServer::SecurityPolicyNone = "None";
const std::string UaServer::SecurityPolicyBasic256Sha256 = "Basic256Sha256";
const std::string UaServer::SecurityPolicyAes128_Sha256_RsaOaep = "Aes128_Sha256_RsaOaep";

// Each thread that the stack logs from formats into its own buffer.
thread_local char logBuffer[2048];

namespace {

const std::string applicationVersion = RVX_VERSION;

// The loop wakes up at least this often to see a stop request, so Shutdown never waits for
// the stack's longest internal wait.
constexpr UA_Double pollWakeUpIntervalMs = 50.0;

// The application registers its loggers at start-up; a name that is not registered gets a
// logger without sinks, so a missing registration drops lines instead of crashing the server.
std::shared_ptr<spdlog::logger> namedLogger(const std::string& name)
{
    auto logger = spdlog::get(name);
    return logger ? logger : std::make_shared<spdlog::logger>(name);
}

std::shared_ptr<spdlog::logger> consoleLogger()
{
    return namedLogger("console");
}

std::shared_ptr<spdlog::logger> fileLogger()
{
    return namedLogger("rvx");
}

spdlog::level::level_enum toSpdlogLevel(UA_LogLevel level)
{
    switch (level) {
    case UA_LOGLEVEL_TRACE: return spdlog::level::trace;
    case UA_LOGLEVEL_DEBUG: return spdlog::level::debug;
    case UA_LOGLEVEL_INFO: return spdlog::level::info;
    case UA_LOGLEVEL_WARNING: return spdlog::level::warn;
    case UA_LOGLEVEL_ERROR: return spdlog::level::err;
    case UA_LOGLEVEL_FATAL: return spdlog::level::critical;
    }
    return spdlog::level::trace;
}

void wakeUpPollLoop(UA_Server*, void*) {}

}  // namespace

UaServer::UaServer() = default;

UaServer::~UaServer()
{
    UA_ByteString_clear(&certificate);
    UA_ByteString_clear(&privateKey);
}

void UaServer::Init(const UaServerConfig& config_)
{
    DefaultHostName = HVK::Utils::getHostName();
    server = nullptr;
    config = config_;
    shutdownFlag = false;
    productName = "Hallvik open62541 OPC UA  Server";
    productUri = "urn:HVK:open62541:OpcUaServer";
    manufacturerName = "Hallvik";
    applicationName = productName + " at " + getHostName();
    applicationUri = productUri + ":" + getHostName();
    typesNamespaceUri = "urn:HVK:open62541:OpcUaServer";
    applicationVersionNumber = "0.0.1";
    applicationBuildNumber = "1";
    publicKeyFolderName = pkiRootFolder + "/own/certs";
    certPublicKeyFileName = "cert-public-key.der";
    privateKeyFolderName = pkiRootFolder + "/own/private";
    certPrivateKeyFileName = "cert-private-key.pem";
    trustedCertificatesFolderName = pkiRootFolder + "/trusted/certs";
    issuerCertificatesFolderName = pkiRootFolder + "/issuer/certs";
    revocationListsFolderName = pkiRootFolder + "/crls";
    rejectedCertificatesFolderName = pkiRootFolder + "/rejected/certs";
}

UA_StatusCode UaServer::Start()
{
    server = UA_Server_new();
    if (!server)
        return UA_STATUSCODE_BADOUTOFMEMORY;
    auto console = consoleLogger();
    console->critical("UA Server: configuring logging...");
    console->critical("UA Server: done configuring logging...");
    shutdownFlag = false;
    console->critical("UA Server: getting configuration object ...");
    uaServerConfig = UA_Server_getConfig(server);
    if (!uaServerConfig) {
        console->critical("UA Server: failed to get configuration object.");
        deleteServer();
        return UA_STATUSCODE_BADINTERNALERROR;
    }
    console->critical("UA Server: acquired configuration object.");
    // The stack's event loop and plugins keep the address of this logger, so it is redirected
    // in place; its context and clear stay the stack's, which frees the logger it made.
    uaServerConfig->logging->log = UA_Logger_log;
    applicationVersionNumber = applicationVersion;
    console->critical("UaServer: setting build number ...");
    applicationBuildNumber = std::to_string(RVX_BUILD_NUMBER);
    console->critical("UaServer: configuring...");
    UA_StatusCode status = configure();
    if (status != UA_STATUSCODE_GOOD) {
        const char* failure = "OPC UA Server configuration failed, server is not starting.";
        std::cout << failure << std::endl;
        fileLogger()->critical(failure);
        deleteServer();
        return status;
    }
    status = UA_Server_run_startup(server);
    if (status != UA_STATUSCODE_GOOD) {
        deleteServer();
        spdlog::critical("UaServer: failed to start, status code = {}", status);
        return status;
    }
    status = setEndpoints();
    if (status != UA_STATUSCODE_GOOD) {
        UA_Server_run_shutdown(server);
        deleteServer();
        spdlog::critical("UaServer: failed adjust endpoints after start.");
        return status;
    }
    spdlog::critical("UaServer: successfully started");
    uaServerPollThread = std::make_shared<std::thread>(&UaServer::runPollLoop, this);
    return UA_STATUSCODE_GOOD;
}

void UaServer::runPollLoop()
{
    // UA_Server_run_iterate already waits for network events up to the next timed event; a
    // sleep after it would delay every request by up to the whole sleep.
    UA_Server_addRepeatedCallback(server, wakeUpPollLoop, nullptr, pollWakeUpIntervalMs, nullptr);
    while (!shutdownFlag)
        UA_Server_run_iterate(server, true);
    const UA_StatusCode status = UA_Server_run_shutdown(server);
    if (status != UA_STATUSCODE_GOOD)
        spdlog::critical("UaServer: failed to shutdown, error code = {}.", status);
    else
        spdlog::critical("UaServer: successfully stopped.");
    deleteServer();
}

void UaServer::deleteServer()
{
    UA_Server_delete(server);
    server = nullptr;
    uaServerConfig = nullptr;
}

void UaServer::Shutdown()
{
    shutdownFlag = true;
    if (uaServerPollThread && uaServerPollThread->joinable()) {
        uaServerPollThread->join();
        uaServerPollThread.reset();
    }
    shutdownFlag = false;
}

std::string UaServer::getHostName()
{
    if (config.hostName.empty())
        config.hostName = HVK::Utils::getHostName();
    return config.hostName;
}

UA_Logger* UaServer::getLogger()
{
    return uaServerConfig ? uaServerConfig->logging : nullptr;
}

std::map<std::string, UA_DataValue>& UaServer::getValues()
{
    return values;
}

UA_StatusCode UaServer::readFromDevice(const UA_NodeId&, UA_DataValue&)
{
    return UA_STATUSCODE_BADNOTIMPLEMENTED;
}

UA_StatusCode UaServer::writeToDevice(const UA_NodeId&, const UA_DataValue&)
{
    return UA_STATUSCODE_BADNOTIMPLEMENTED;
}

std::string UaServer::uaNodeIdToString(const UA_NodeId& node)
{
    std::string text = "ns=" + std::to_string(node.namespaceIndex) + ";";
    if (node.identifierType == UA_NODEIDTYPE_NUMERIC)
        text += "i=" + std::to_string(node.identifier.numeric);
    else if (node.identifierType == UA_NODEIDTYPE_STRING)
        text += "s=" + std::string(reinterpret_cast<const char*>(node.identifier.string.data), node.identifier.string.length);
    return text;
}

void UA_Logger_log(void*, UA_LogLevel level, UA_LogCategory, const char* msg, va_list args)
{
    // The stack traces every turn of its event loop; skip the formatting of what is filtered out.
    const auto logger = fileLogger();
    const auto spdlogLevel = toSpdlogLevel(level);
    if (!logger->should_log(spdlogLevel))
        return;
    // A message that does not fit is dropped rather than cut, so no log line is ever partial.
    const int length = std::vsnprintf(logBuffer, sizeof logBuffer, msg, args);
    if (length <= 0 || length >= static_cast<int>(sizeof logBuffer))
        return;
    // Logged as plain text: the stack's messages may contain braces.
    logger->log(spdlogLevel, spdlog::string_view_t(logBuffer, static_cast<size_t>(length)));
}

// Server configuration, endpoints and URLs.

namespace {

constexpr int64_t hundredNanosecondsFrom1601to1970 = 116444736000000000LL;

std::vector<EndpointConfiguration> fixedEndpointList()
{
    std::vector<EndpointConfiguration> endpoints(3);
    endpoints[1].securityPolicy = UaServer::SecurityPolicyBasic256Sha256;
    endpoints[1].securityMode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
    endpoints[2].securityPolicy = UaServer::SecurityPolicyAes128_Sha256_RsaOaep;
    endpoints[2].securityMode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
    return endpoints;
}

UA_String toUaString(const std::string& text)
{
    return UA_String{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
}

void replaceString(UA_String& target, const std::string& text)
{
    UA_String_clear(&target);
    const UA_String source = toUaString(text);
    UA_String_copy(&source, &target);
}

// A fresh stack server comes with a None policy and endpoint of its own; the endpoint list of
// the configuration is to be the only one offered.
void removeDefaultEndpoints(UA_ServerConfig* uaConfig)
{
    UA_Array_delete(uaConfig->endpoints, uaConfig->endpointsSize, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    uaConfig->endpoints = nullptr;
    uaConfig->endpointsSize = 0;
    for (size_t i = 0; i < uaConfig->securityPoliciesSize; ++i)
        uaConfig->securityPolicies[i].clear(&uaConfig->securityPolicies[i]);
    UA_free(uaConfig->securityPolicies);
    uaConfig->securityPolicies = nullptr;
    uaConfig->securityPoliciesSize = 0;
}

UA_StatusCode setListenPort(UA_ServerConfig* uaConfig, UA_UInt16 port)
{
    UA_Array_delete(uaConfig->serverUrls, uaConfig->serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    uaConfig->serverUrls = nullptr;
    uaConfig->serverUrlsSize = 0;
    // No host name: listen on every interface.
    const std::string url = "opc.tcp://:" + std::to_string(port);
    UA_String uaUrl = toUaString(url);
    return UA_Array_appendCopy(reinterpret_cast<void**>(&uaConfig->serverUrls), &uaConfig->serverUrlsSize, &uaUrl,
                               &UA_TYPES[UA_TYPES_STRING]);
}

// The default access control also admits X.509 user tokens when a session verifier exists;
// the server offers anonymous access only.
UA_StatusCode keepAnonymousTokenPolicies(UA_AccessControl& accessControl)
{
    size_t kept = 0;
    for (size_t i = 0; i < accessControl.userTokenPoliciesSize; ++i) {
        UA_UserTokenPolicy& policy = accessControl.userTokenPolicies[i];
        if (policy.tokenType == UA_USERTOKENTYPE_ANONYMOUS)
            std::swap(policy, accessControl.userTokenPolicies[kept++]);
    }
    return UA_Array_resize(reinterpret_cast<void**>(&accessControl.userTokenPolicies),
                           &accessControl.userTokenPoliciesSize, kept, &UA_TYPES[UA_TYPES_USERTOKENPOLICY]);
}

UA_StatusCode setAnonymousAccessControl(UA_ServerConfig* uaConfig)
{
    // The token policy names the None policy, so the access control does not depend on the
    // security policies, which are added after it.
    const UA_StatusCode status = UA_AccessControl_default(uaConfig, true, &UA_SECURITY_POLICY_NONE_URI, 0, nullptr);
    return status == UA_STATUSCODE_GOOD ? keepAnonymousTokenPolicies(uaConfig->accessControl) : status;
}

const UA_String basic256Sha256Uri = UA_STRING_STATIC("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
const UA_String aes128Sha256RsaOaepUri =
    UA_STRING_STATIC("http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep");

bool isSigningMode(UA_MessageSecurityMode mode)
{
    return mode == UA_MESSAGESECURITYMODE_SIGN || mode == UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
}

void setApplicationDescription(UA_ApplicationDescription& description, const std::string& name, const std::string& uri)
{
    UA_LocalizedText_clear(&description.applicationName);
    description.applicationName = UA_LOCALIZEDTEXT_ALLOC("en", name.c_str());
    replaceString(description.productUri, "urn:HVK:Modbus:OpcUAServer");
    replaceString(description.applicationUri, uri);
}

void setBuildInfo(UA_BuildInfo& buildInfo, const UaServer& host)
{
    UA_BuildInfo_clear(&buildInfo);
    replaceString(buildInfo.productUri, host.productUri);
    replaceString(buildInfo.manufacturerName, host.manufacturerName);
    replaceString(buildInfo.productName, host.productName);
    replaceString(buildInfo.softwareVersion, host.applicationVersionNumber);
    replaceString(buildInfo.buildNumber, host.applicationBuildNumber);
    buildInfo.buildDate = buildDateTime(__DATE__ " " __TIME__);
}

UA_StatusCode addEndpoint(UA_ServerConfig* uaConfig, const EndpointConfiguration& endpoint,
                          const UA_ByteString* certificate, const UA_ByteString* privateKey)
{
    UA_StatusCode status = UA_STATUSCODE_BADCONFIGURATIONERROR;
    if (endpoint.securityPolicy == UaServer::SecurityPolicyNone) {
        if (endpoint.securityMode != UA_MESSAGESECURITYMODE_NONE)
            return UA_STATUSCODE_BADCONFIGURATIONERROR;
        status = UA_ServerConfig_addSecurityPolicyNone(uaConfig, certificate);
        if (status == UA_STATUSCODE_GOOD)
            status = UA_ServerConfig_addEndpoint(uaConfig, UA_SECURITY_POLICY_NONE_URI, UA_MESSAGESECURITYMODE_NONE);
        return status;
    }
    if (!isSigningMode(endpoint.securityMode))
        return UA_STATUSCODE_BADCONFIGURATIONERROR;
    if (endpoint.securityPolicy == UaServer::SecurityPolicyBasic256Sha256) {
        status = UA_ServerConfig_addSecurityPolicyBasic256Sha256(uaConfig, certificate, privateKey);
        if (status == UA_STATUSCODE_GOOD)
            status = UA_ServerConfig_addEndpoint(uaConfig, basic256Sha256Uri, endpoint.securityMode);
    } else if (endpoint.securityPolicy == UaServer::SecurityPolicyAes128_Sha256_RsaOaep) {
        status = UA_ServerConfig_addSecurityPolicyAes128Sha256RsaOaep(uaConfig, certificate, privateKey);
        if (status == UA_STATUSCODE_GOOD)
            status = UA_ServerConfig_addEndpoint(uaConfig, aes128Sha256RsaOaepUri, endpoint.securityMode);
    }
    return status;
}

UA_StatusCode addEndpoints(UA_ServerConfig* uaConfig, const std::vector<EndpointConfiguration>& endpoints,
                           const UA_ByteString* certificate, const UA_ByteString* privateKey)
{
    std::set<std::pair<std::string, UA_MessageSecurityMode>> addedPolicyAndModes;
    for (const EndpointConfiguration& endpoint : endpoints) {
        const auto policyAndMode = std::make_pair(endpoint.securityPolicy, endpoint.securityMode);
        if (!endpoint.enabled || addedPolicyAndModes.count(policyAndMode))
            continue;
        const UA_StatusCode status = addEndpoint(uaConfig, endpoint, certificate, privateKey);
        if (status != UA_STATUSCODE_GOOD)
            return status;
        addedPolicyAndModes.insert(policyAndMode);
    }
    return addedPolicyAndModes.empty() ? UA_STATUSCODE_BADCONFIGURATIONERROR : UA_STATUSCODE_GOOD;
}

UA_StatusCode setApplicationUrls(UA_String*& urls, size_t& size, const std::string& url)
{
    if (size == 0) {
        urls = static_cast<UA_String*>(UA_Array_new(1, &UA_TYPES[UA_TYPES_STRING]));
        if (!urls)
            return UA_STATUSCODE_BADOUTOFMEMORY;
        size = 1;
    }
    for (size_t i = 0; i < size; ++i)
        replaceString(urls[i], url);
    return UA_STATUSCODE_GOOD;
}

}  // namespace

UA_DateTime buildDateTime(const std::string& buildText)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::istringstream in(buildText);
    std::string month;
    char separator = 0;
    std::tm time{};
    in >> month >> time.tm_mday >> time.tm_year >> time.tm_hour >> separator >> time.tm_min >> separator >> time.tm_sec;
    const auto found = std::find(std::begin(months), std::end(months), month);
    if (!in || found == std::end(months))
        return 0;
    time.tm_mon = static_cast<int>(found - std::begin(months));
    time.tm_year -= 1900;
    // Whether daylight-saving time applies is left to the C library, as for any local time.
    time.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&time);
    return static_cast<int64_t>(seconds) * 10000000LL + hundredNanosecondsFrom1601to1970;
}

UA_StatusCode UaServer::configure()
{
    nodeContext = this;
    const std::vector<EndpointConfiguration> endpoints = fixedEndpointList();
    uaServerConfig = UA_Server_getConfig(server);
    if (!uaServerConfig)
        return UA_STATUSCODE_BADCONFIGURATIONERROR;
    auto console = consoleLogger();
    console->critical("UaServer: reading / creating application instance certificate ...");
    UA_StatusCode status = createCertificate();
    if (status != UA_STATUSCODE_GOOD) {
        const char* failure = "Failed to create application instance certificate or load it.";
        spdlog::critical(failure);
        console->critical(failure);
        return status;
    }
    UA_ByteString_clear(&certificate);
    UA_ByteString_clear(&privateKey);
    console->critical("UaServer: loading application instance certificate ...");
    certificate = loadFile(getPublicKeyFileName().c_str());
    privateKey = loadFile(getPrivateKeyFileName().c_str());
    status = saveFile(trustedCertificatesFolderName + "/" + certPublicKeyFileName, certificate.data, certificate.length);
    if (status != UA_STATUSCODE_GOOD)
        return status;
    console->critical("UaServer: loading trust list ...");
    console->critical("UaServer: loading issuers list ...");
    console->critical("UaServer: loading revocation lists ...");
    status = UA_ServerConfig_setBasics(uaServerConfig);
    if (status != UA_STATUSCODE_GOOD)
        return status;
    removeDefaultEndpoints(uaServerConfig);
    console->critical("UaServer: configuring certificates verification ...");
    status = setUpCertificateVerification(uaServerConfig->secureChannelPKI);
    if (status == UA_STATUSCODE_GOOD)
        status = setUpCertificateVerification(uaServerConfig->sessionPKI);
    if (status != UA_STATUSCODE_GOOD)
        return status;
    if (config.acceptAnyCertificate) {
        const char* warning = "UaServer, warning: accepting all client certificates.";
        fileLogger()->critical(warning);
        std::cout << warning << std::endl;
    } else {
        const char* note = "Only trusted client certificates will be accepted for secure connections.";
        fileLogger()->info(note);
        std::cout << note << std::endl;
    }
    if (config.hostName == "[HostName]" || config.hostName.empty())
        config.hostName = DefaultHostName;
    setApplicationDescription(uaServerConfig->applicationDescription, applicationName, applicationUri);
    setBuildInfo(uaServerConfig->buildInfo, *this);
    status = setListenPort(uaServerConfig, static_cast<UA_UInt16>(config.portNumber));
    if (status != UA_STATUSCODE_GOOD)
        return status;
    // One buffer size serves both directions, so neither configured size is exceeded.
    uaServerConfig->tcpBufSize = std::min(config.sendBufferSize, config.receiveBufferSize);
    console->critical("Listening on port {}", config.portNumber);
    status = setAnonymousAccessControl(uaServerConfig);
    if (status != UA_STATUSCODE_GOOD)
        return status;
    return addEndpoints(uaServerConfig, endpoints, &certificate, &privateKey);
}

UA_StatusCode UaServer::setEndpoints()
{
    UA_ServerConfig* cfg = UA_Server_getConfig(server);
    const std::string url =
        "opc.tcp://" + config.hostName + ":" + std::to_string(config.portNumber) + "/" + config.path;
    cfg->securityPolicyNoneDiscoveryOnly = !config.enableNoneSecureEndpoint;
    auto file = fileLogger();
    auto console = consoleLogger();
    for (size_t i = 0; i < cfg->serverUrlsSize; ++i) {
        replaceString(cfg->serverUrls[i], url);
        file->info("UaServer, device node {}: discovery URL for network layer [{}] = [{}].", config.name, i + 1, url);
    }
    for (size_t j = 0; j < cfg->endpointsSize; ++j) {
        UA_EndpointDescription& endpoint = cfg->endpoints[j];
        replaceString(endpoint.endpointUrl, url);
        file->info("UaServer, device node {}: endpoint URL [{}] = [{}]", config.name, j + 1, url);
        console->critical("UaServer, device node {}: endpoint URL [{}] = [{}]", config.name, j + 1, url);
        for (size_t k = 0; k < endpoint.server.discoveryUrlsSize; ++k)
            replaceString(endpoint.server.discoveryUrls[k], url);
    }
    UA_ApplicationDescription& description = cfg->applicationDescription;
    return setApplicationUrls(description.discoveryUrls, description.discoveryUrlsSize, url);
}

// Client certificate verification.

std::string binaryToHex(const unsigned char* buffer, size_t length);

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
    const UA_StatusCode status = UA_CertificateVerification_CertFolders(
        &verifier, trustedCertificatesFolderName.c_str(), issuerCertificatesFolderName.c_str(),
        revocationListsFolderName.c_str());
    if (config.acceptAnyCertificate)
        UA_CertificateVerification_AcceptAll(&verifier);
    // A folder verifier that failed to load its folders rejects every certificate, which is safe;
    // one that was never installed leaves the stack's accept-all verifier in place.
    else if (!verifier.context)
        return status == UA_STATUSCODE_GOOD ? UA_STATUSCODE_BADINTERNALERROR : status;
    setContext(verifier.context, SavedVerifier{verifier.verifyCertificate, rejectedCertificatesFolderName});
    verifier.verifyCertificate = customVerifyCertificate;
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode customVerifyCertificate(const UA_CertificateVerification* verifier, const UA_ByteString* certificate)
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
        fileLogger()->critical("UaSevrer, customVerifyCertificate: verification context is invalid");
        std::cerr << "customVerifyCertificate: verification context is invalid" << std::endl;
        return result;
    }
    unsigned char thumbprint[20];
    if (mbedtls_sha1(certificate->data, certificate->length, thumbprint) != 0)
        return result;
    const std::string fileName = saved.rejectedFolder + "/" + binaryToHex(thumbprint, sizeof thumbprint) + ".der";
    if (UaServer::saveFile(fileName, certificate->data, certificate->length) != UA_STATUSCODE_GOOD) {
        fileLogger()->critical("UaServer: Failed to save rejected certificate into file {}.", fileName);
        std::cerr << "UaServer: Failed to save rejected certificate into file " << fileName << std::endl;
    }
    return result;
}

// Certificate store and application instance certificate.

// File, folder and text helpers.

}  // namespace rvx
}  // namespace HVK
