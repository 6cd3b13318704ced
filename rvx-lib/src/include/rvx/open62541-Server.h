#pragma once

// The OPC UA server host over open62541 and the server's configuration record. The host is in
// open62541-Server.cpp, its certificate store in open62541-CertificateStore.cpp.

#include <open62541/plugin/pki.h>
#include <open62541/server.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HVK {
namespace rvx {

class TcpConnectionGuard;
class TrustFolders;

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

// What peers may hold at once, all of them together; see UaServer::peerLimits.
struct PeerLimits {
    std::uint16_t secureChannels = 0;
    std::uint16_t sessions = 0;
    std::uint32_t subscriptions = 0;
    std::uint32_t monitoredItems = 0;
    // What channels, monitored items and subscriptions at these limits hold at most.
    std::uint64_t worstCaseBytes = 0;
};

// A stack certificate verifier's own verify function, saved when the rejected-certificate hook
// takes its place, with the folder that receives the certificates it rejects.
struct SavedVerifier {
    UA_StatusCode (*verify)(const UA_CertificateVerification* verifier, const UA_ByteString* certificate) = nullptr;
    std::string rejectedFolder;
};

// Wraps one open62541 server per server life: settings, application identity, certificate
// store, the stack server and the poll thread that drives it. A derived class adds its address
// space in `configure` and answers its data-source variables in `readFromDevice`/`writeToDevice`.
// Objects must be owned by a std::shared_ptr.
class UaServer : public std::enable_shared_from_this<UaServer> {
public:
    UaServer();
    virtual ~UaServer();

    virtual void Init(const UaServerConfig& config_);
    virtual UA_StatusCode readFromDevice(const UA_NodeId& nodeId, UA_DataValue& dataValue);
    virtual UA_StatusCode writeToDevice(const UA_NodeId& nodeId, const UA_DataValue& dataValue);
    virtual std::map<std::string, UA_DataValue>& getValues();

    // Makes, configures and starts the stack server and launches the poll thread.
    UA_StatusCode Start();
    // Stops and joins the poll thread, which shuts the stack server down and deletes it.
    void Shutdown();

    std::string getHostName();
    UA_Logger* getLogger();

    static std::string uaNodeIdToString(const UA_NodeId& node);
    // The same text, written over `text`, whose memory serves again: a read looks its node up by
    // this text, and a buffer kept between reads saves making a string each time.
    static void uaNodeIdToString(const UA_NodeId& node, std::string& text);
    // The limits for a machine with this much memory: the worst case of what peers may hold stays
    // within a quarter of it and within 256 MiB.
    static PeerLimits peerLimits(std::uint64_t memoryBytes);

    UaServerConfig config;
    std::string productName;
    std::string applicationName;
    std::string productUri;
    std::string applicationUri;
    std::string manufacturerName;
    std::string typesNamespaceUri;
    std::string applicationVersionNumber;
    std::string applicationBuildNumber;

    static std::string DefaultHostName;
    static const std::string SecurityPolicyNone;
    static const std::string SecurityPolicyBasic256Sha256;
    static const std::string SecurityPolicyAes128_Sha256_RsaOaep;

protected:
    // Turns the settings of the life into the stack configuration: application certificate,
    // client certificate verification, identity, listen port, anonymous access and the endpoints.
    virtual UA_StatusCode configure();
    // Replaces every URL the started stack offers by the one made from the settings.
    UA_StatusCode setEndpoints();
    // Body of the poll thread: drives the stack until Shutdown, then shuts it down and deletes it.
    void runPollLoop();
    void deleteServer();
    // Called once the life's stack server is deleted, before its freed memory is given back: what a
    // derived class built for the life goes with it. Kept until the next life's start, it would
    // stand among the stack's freed nodes, and the next life's allocations, strewn over the holes,
    // would hold on to pages of the whole old heap.
    virtual void releaseLifeTables() {}
    // Before the stack listens: refuses a port another socket listens on and guards the stack's
    // TCP connections.
    UA_StatusCode guardListening();

    UA_UInt16 typesNamespaceIndex = 0;
    std::string certPrivateKeyFileName;
    std::string certPublicKeyFileName;
    std::string publicKeyFolderName;
    std::string privateKeyFolderName;
    std::string trustedCertificatesFolderName;
    std::string issuerCertificatesFolderName;
    std::string revocationListsFolderName;
    std::string rejectedCertificatesFolderName;
    UA_ByteString certificate = UA_BYTESTRING_NULL;
    UA_ByteString privateKey = UA_BYTESTRING_NULL;
    UA_ValueCallback valueCallback{};
    UA_DataSource dataSource{};
    void* nodeContext = nullptr;
    static std::mutex contextMutex;
    static std::map<void*, SavedVerifier> contextMap;
    UA_ServerConfig* uaServerConfig = nullptr;
    UA_Server* server = nullptr;
    std::shared_ptr<std::thread> uaServerPollThread;
    // Lives from the start of a life until Shutdown has joined its poll thread.
    std::unique_ptr<TcpConnectionGuard> tcpGuard;
    std::atomic<bool> shutdownFlag{false};
    std::map<std::string, UA_DataValue> values;

    // Certificate store and application instance certificate.
public:
    UA_StatusCode createCertificate();
    UA_StatusCode getCertificateFields(std::map<std::string, std::string>& fields);
    UA_StatusCode createCertificateSignRequest(bool generateNewPrivateKey);
    std::string getPublicKeyFileName() const;
    std::string getPrivateKeyFileName() const;
    std::string getCsrFileName() const;
    std::string getCsrPrivateKeyFileName() const;

protected:
    // The store's folders in the order they are made.
    std::vector<std::string> storeFolderNames() const;
    UA_StatusCode createFolderIfDoesNotExist();
    // Removes what saves cut short by a crash or a kill left in the store's folders.
    void removeUnfinishedFiles();
    UA_StatusCode checkCertificateValidPeriod();
    UA_StatusCode createPrivateKey(const std::string& fileName_);
    std::string composeSubjectName(const CertificateFields& certificateFields);
    std::string composeCommonName();
    UA_StatusCode createNewCertificate(UA_StatusCode status);
    bool isCertificateUsable(const std::map<std::string, std::string>& fields);
    bool alternativeNamesAreExpected(const std::string& subjectAlternativeName);
    bool carriesConfiguredIpAddresses(const std::string& subjectAlternativeName);
    // The configured host name as the certificate's names: the only host name when none is
    // configured, and an IP address entry as well when it is an IP address.
    void addHostNameToCertificateNames();

    // Client certificate verification.
public:
    static void setContext(void* key, const SavedVerifier& value);
    static SavedVerifier getContext(void* key);

protected:
    // Sets up the folder verifier (or accept-all) and puts the rejected-certificate hook in front.
    UA_StatusCode setUpCertificateVerification(UA_CertificateVerification& verifier);
    // The store's trust, issuer and revocation folders, shared by the verifiers of one life.
    std::shared_ptr<TrustFolders> trustFolders;

    // Text and network address helpers.
public:
    static std::string& replaceAll(std::string& str, const std::string& from, const std::string& to);
    static uint32_t convertToIntegerIpAddress(const std::string& ipAddress);
    static uint32_t getIpAddressAsInteger(const std::string& interfaceName);
    static std::string getIpAddressAsString(uint32_t ipAddress);
    static std::string getIpAddress(const std::string& interfaceName);
};

// One endpoint to offer: a security policy by its short name and a message security mode.
struct EndpointConfiguration {
    bool enabled = true;
    UA_MessageSecurityMode securityMode = UA_MESSAGESECURITYMODE_NONE;
    std::string securityPolicy = UaServer::SecurityPolicyNone;
};

// Logs on "rvx" that the callback of that name failed for the reason given.
void logCallbackFailure(const char* callbackName, const char* reason) noexcept;

// The stack is C code, which an exception must not unwind through: a callback that throws is
// logged and answered with BadInternalError, which fails the request, and the server goes on.
template <typename Callback>
UA_StatusCode answerWithoutThrowing(const char* callbackName, Callback&& callback) noexcept
{
    try {
        return callback();
    } catch (const std::exception& e) {
        logCallbackFailure(callbackName, e.what());
    } catch (...) {
        logCallbackFailure(callbackName, "unknown exception");
    }
    return UA_STATUSCODE_BADINTERNALERROR;
}

// What one level of the stack's log lines may still write: a burst, then a steady rate.
struct LogLevelBudget {
    double lines = 0;
    std::chrono::steady_clock::time_point refilledAt{};
    std::uint64_t dropped = 0;
};

// Any peer can make the stack log a line per request, which would rotate the whole log history
// away: the stack's lines reach the log at a bounded rate, each level on its own budget so that a
// flood of warnings still lets errors through. What is dropped is counted and reported in one line.
struct StackLogLimit {
    static constexpr double burstLines = 200;
    static constexpr double linesPerSecond = 2;
    std::mutex mutex;
    LogLevelBudget levels[4];  // info, warning, error, fatal
};

// Log callback handed to the stack: formats into a per-thread buffer and logs verbatim on "rvx".
// With a StackLogLimit as its context the lines are rate-limited; without one (the gateway's own
// lines) none is dropped.
void UA_Logger_log(void* context, UA_LogLevel level, UA_LogCategory category, const char* msg, va_list args);
// Clear callback of the bridge: the bridge owns nothing.
void UA_Logger_clear(UA_Logger* logger);

// Stack verify function that saves every client certificate the saved verifier rejects.
UA_StatusCode customVerifyCertificate(const UA_CertificateVerification* verifier, const UA_ByteString* certificate);

// OPC UA date-time of a build time text such as "Jun 11 2022 13:24:47", read as local time;
// 0 when the text does not have that form.
UA_DateTime buildDateTime(const std::string& buildText);

}  // namespace rvx
}  // namespace HVK
