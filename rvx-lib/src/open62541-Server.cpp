// UaServer: the open62541 server host. Its life cycle and poll thread with the housekeeping of
// sessions, the stack's log bridge, and the configuration, limits and endpoints of the stack
// server; the certificate store is in open62541-CertificateStore.cpp.

#include "rvx/open62541-Server.h"

#include "rvx/TcpConnectionGuard.h"
#include "rvx/Utils.h"

#include "build-number.h"
#include "open62541-ServerInternals.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/server_config_default.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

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

using Utils::rvxLogger;

// The program sets up the console logger at start-up; without it (tests, tools using the library)
// a logger without sinks stands in, so that what is meant for a person at a console is dropped.
std::shared_ptr<spdlog::logger> consoleLogger()
{
    auto logger = spdlog::get("console");
    return logger ? logger : std::make_shared<spdlog::logger>("console");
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

// The allocator keeps freed heap for later use unless told to give it back to the system.
void giveFreedMemoryBack()
{
    malloc_trim(0);
}

size_t closedChannelCount(UA_Server* server)
{
    const UA_SecureChannelStatistics channels = UA_Server_getStatistics(server).scs;
    return channels.cumulatedChannelCount - channels.currentChannelCount;
}

// A session as the server's diagnostics show it; the stack lists every session there, activated
// or not.
struct SessionView {
    const UA_NodeId* id = nullptr;
    std::string idText;
    UA_DateTime lastContact = 0;
    // The stack notes how a session was authenticated when it activates it.
    bool activated = false;
    // The stack keeps a session whose channel has gone until its time-out, so that its client may
    // take it over on a new channel; its security diagnostics then show no security mode.
    bool channelGone = false;
};

// The sessions of the server, read from its diagnostics; valid while this lives.
class SessionDiagnostics {
public:
    explicit SessionDiagnostics(UA_Server* server)
    {
        constexpr UA_UInt32 securityNode =
            UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SESSIONSDIAGNOSTICSSUMMARY_SESSIONSECURITYDIAGNOSTICSARRAY;
        constexpr UA_UInt32 contactsNode =
            UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SESSIONSDIAGNOSTICSSUMMARY_SESSIONDIAGNOSTICSARRAY;
        UA_Server_readValue(server, UA_NODEID_NUMERIC(0, securityNode), &security);
        UA_Server_readValue(server, UA_NODEID_NUMERIC(0, contactsNode), &contacts);
        if (!UA_Variant_hasArrayType(&security, &UA_TYPES[UA_TYPES_SESSIONSECURITYDIAGNOSTICSDATATYPE]) ||
            !UA_Variant_hasArrayType(&contacts, &UA_TYPES[UA_TYPES_SESSIONDIAGNOSTICSDATATYPE]))
            return;
        const auto* channels = static_cast<const UA_SessionSecurityDiagnosticsDataType*>(security.data);
        const auto* sessions = static_cast<const UA_SessionDiagnosticsDataType*>(contacts.data);
        for (size_t i = 0; i < security.arrayLength; ++i) {
            for (size_t j = 0; j < contacts.arrayLength; ++j) {
                if (!UA_NodeId_equal(&sessions[j].sessionId, &channels[i].sessionId))
                    continue;
                SessionView view;
                view.id = &channels[i].sessionId;
                view.idText = printedNodeId(*view.id);
                view.lastContact = sessions[j].clientLastContactTime;
                view.activated = channels[i].authenticationMechanism.length > 0;
                view.channelGone = channels[i].securityMode == UA_MESSAGESECURITYMODE_INVALID;
                all.push_back(std::move(view));
            }
        }
    }

    ~SessionDiagnostics()
    {
        UA_Variant_clear(&security);
        UA_Variant_clear(&contacts);
    }

    SessionDiagnostics(const SessionDiagnostics&) = delete;
    SessionDiagnostics& operator=(const SessionDiagnostics&) = delete;

    const std::vector<SessionView>& sessions() const { return all; }

private:
    static std::string printedNodeId(const UA_NodeId& id)
    {
        UA_String text = UA_STRING_NULL;
        UA_NodeId_print(&id, &text);
        std::string printed(reinterpret_cast<const char*>(text.data), text.length);
        UA_String_clear(&text);
        return printed;
    }

    UA_Variant security{};
    UA_Variant contacts{};
    std::vector<SessionView> all;
};

// A client activates its session right after creating it; one that has not within this time
// never will, or comes too late to keep a place the others need.
constexpr std::chrono::seconds activationGrace{3};

// Keeps a session free for the next client when all are taken (see keepRoomForTheNextSession).
class SessionKeeper {
public:
    void keepRoomForTheNextSession(UA_Server* server, std::chrono::steady_clock::time_point now);

private:
    void noteUnactivated(const std::vector<SessionView>& sessions, std::chrono::steady_clock::time_point now);

    std::map<std::string, std::chrono::steady_clock::time_point> unactivatedSince;
};

// Every session counts against the limit, activated or not. While all are taken, one is kept free
// for the next client: first every session not activated within activationGrace of when it was
// first seen is closed, then as many of those whose channel has gone as needed, the one last heard
// of longest ago first.
void SessionKeeper::keepRoomForTheNextSession(UA_Server* server, std::chrono::steady_clock::time_point now)
{
    const SessionDiagnostics diagnostics(server);
    const std::vector<SessionView>& sessions = diagnostics.sessions();
    noteUnactivated(sessions, now);
    size_t open = sessions.size();
    const size_t limit = UA_Server_getConfig(server)->maxSessions;
    if (open < limit)
        return;
    std::vector<const SessionView*> abandoned;
    for (const SessionView& session : sessions) {
        const auto unactivated = unactivatedSince.find(session.idText);
        if (unactivated != unactivatedSince.end() && now - unactivated->second >= activationGrace) {
            rvxLogger()->info("UaServer: closing session {}, not activated within {} s, to make room for a new "
                               "client.",
                               session.idText, activationGrace.count());
            UA_Server_closeSession(server, session.id);
            --open;
        } else if (session.channelGone) {
            abandoned.push_back(&session);
        }
    }
    if (open < limit)
        return;
    std::sort(abandoned.begin(), abandoned.end(),
              [](const SessionView* a, const SessionView* b) { return a->lastContact < b->lastContact; });
    const size_t toClose = std::min(open + 1 - limit, abandoned.size());
    for (size_t i = 0; i < toClose; ++i) {
        rvxLogger()->info("UaServer: closing session {}, whose channel has gone, to make room for a new client.",
                           abandoned[i]->idText);
        UA_Server_closeSession(server, abandoned[i]->id);
    }
}

// When each session not yet activated was first seen; the housekeeping looks every second, so
// that is at most a second after its creation.
void SessionKeeper::noteUnactivated(const std::vector<SessionView>& sessions,
                                    std::chrono::steady_clock::time_point now)
{
    std::map<std::string, std::chrono::steady_clock::time_point> stillUnactivated;
    for (const SessionView& session : sessions) {
        if (session.activated)
            continue;
        const auto seen = unactivatedSince.find(session.idText);
        stillUnactivated.emplace(session.idText, seen == unactivatedSince.end() ? now : seen->second);
    }
    unactivatedSince = std::move(stillUnactivated);
}

// What the poll loop looks after between its turns, at most once a second, rather than from timers
// of the stack, each of which would wake the loop on its own.
class Housekeeping {
public:
    explicit Housekeeping(UA_Server* server) : lastClosed(closedChannelCount(server)) {}

    void runWhenDue(UA_Server* server)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now < nextRun)
            return;
        nextRun = now + std::chrono::seconds(1);
        sessionKeeper.keepRoomForTheNextSession(server, now);
        giveBackAfterClosedChannels(server);
    }

private:
    // A channel may have held up to a whole message of the size limit; once it is closed that
    // memory is free, but stays with the process until it is given back.
    void giveBackAfterClosedChannels(UA_Server* server)
    {
        const size_t closed = closedChannelCount(server);
        if (closed == lastClosed)
            return;
        lastClosed = closed;
        giveFreedMemoryBack();
    }

    size_t lastClosed;
    SessionKeeper sessionKeeper;
    std::chrono::steady_clock::time_point nextRun = std::chrono::steady_clock::now() + std::chrono::seconds(1);
};

// The stack's event loop and plugins keep the address of the logger they were given, so the
// bridge lives as long as the process. The stack's lines share one budget; the gateway logs
// through a bridge without one.
StackLogLimit stackLogLimit;
UA_Logger logBridge = {UA_Logger_log, &stackLogLimit, UA_Logger_clear};
UA_Logger ownLogBridge = {UA_Logger_log, nullptr, UA_Logger_clear};

// Set on the thread that starts a life while it does so. No peer reaches the stack before its poll
// thread runs, so what the stack logs then is its own fixed account of the start: always logged,
// and not charged to the budget, which stays for what peers make it log.
thread_local bool startingLife = false;

struct StartingLife {
    StartingLife() { startingLife = true; }
    ~StartingLife() { startingLife = false; }
    StartingLife(const StartingLife&) = delete;
    StartingLife& operator=(const StartingLife&) = delete;
};

size_t budgetIndex(UA_LogLevel level)
{
    return level < UA_LOGLEVEL_WARNING ? 0 : level < UA_LOGLEVEL_ERROR ? 1 : level < UA_LOGLEVEL_FATAL ? 2 : 3;
}

const char* budgetName(size_t index)
{
    static const char* const names[] = {"info", "warning", "error", "fatal"};
    return names[index];
}

void reportDroppedLines(const char* level, std::uint64_t dropped)
{
    rvxLogger()->warn("UaServer: dropped {} stack log lines at {} level; the stack may log {} lines at once, then {} "
                       "a second, at each level.",
                       dropped, level, StackLogLimit::burstLines, StackLogLimit::linesPerSecond);
}

// Takes one line from the level's budget; false when none is left. The lines dropped before it
// are reported first.
bool admitStackLine(StackLogLimit& limit, UA_LogLevel level)
{
    const auto now = std::chrono::steady_clock::now();
    const size_t index = budgetIndex(level);
    LogLevelBudget& budget = limit.levels[index];
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(limit.mutex);
        const std::chrono::duration<double> elapsed = now - budget.refilledAt;
        budget.lines =
            std::min(StackLogLimit::burstLines, budget.lines + elapsed.count() * StackLogLimit::linesPerSecond);
        budget.refilledAt = now;
        if (budget.lines < 1) {
            ++budget.dropped;
            return false;
        }
        budget.lines -= 1;
        dropped = std::exchange(budget.dropped, 0);
    }
    if (dropped > 0)
        reportDroppedLines(budgetName(index), dropped);
    return true;
}

// At the end of a life, so that a flood that stopped is still told.
void reportDroppedStackLines(StackLogLimit& limit)
{
    for (size_t i = 0; i < std::size(limit.levels); ++i) {
        std::uint64_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(limit.mutex);
            dropped = std::exchange(limit.levels[i].dropped, 0);
        }
        if (dropped > 0)
            reportDroppedLines(budgetName(i), dropped);
    }
}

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
    const StartingLife starting;
    // The stack logs from the moment its configuration is made (its event loop starts with the
    // server), so the configuration holds the bridge before anything else. Its basic settings are
    // made here, once, and configure builds on them; the stack takes the configuration over, also
    // when it fails to make the server.
    UA_ServerConfig initialConfig;
    std::memset(&initialConfig, 0, sizeof initialConfig);
    initialConfig.logging = &logBridge;
    if (UA_ServerConfig_setBasics(&initialConfig) != UA_STATUSCODE_GOOD) {
        UA_ServerConfig_clean(&initialConfig);
        return UA_STATUSCODE_BADOUTOFMEMORY;
    }
    server = UA_Server_newWithConfig(&initialConfig);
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
    applicationVersionNumber = applicationVersion;
    console->critical("UaServer: setting build number ...");
    applicationBuildNumber = std::to_string(RVX_BUILD_NUMBER);
    console->critical("UaServer: configuring...");
    UA_StatusCode status = configure();
    if (status != UA_STATUSCODE_GOOD) {
        const char* failure = "OPC UA Server configuration failed, server is not starting.";
        std::cout << failure << std::endl;
        rvxLogger()->critical(failure);
        deleteServer();
        return status;
    }
    status = guardListening();
    if (status == UA_STATUSCODE_GOOD)
        status = UA_Server_run_startup(server);
    if (status != UA_STATUSCODE_GOOD) {
        deleteServer();
        rvxLogger()->critical("UaServer: failed to start, status code = {}", status);
        return status;
    }
    status = setEndpoints();
    if (status != UA_STATUSCODE_GOOD) {
        UA_Server_run_shutdown(server);
        deleteServer();
        rvxLogger()->critical("UaServer: failed adjust endpoints after start.");
        return status;
    }
    rvxLogger()->critical("UaServer: successfully started");
    // Parsing, expanding and building the address space leave much freed heap behind; giving it
    // back to the system keeps the resident size to what the running server holds.
    giveFreedMemoryBack();
    try {
        uaServerPollThread = std::make_shared<std::thread>(&UaServer::runPollLoop, this);
    } catch (const std::exception& e) {
        // No thread left to run the stack (out of threads or memory): the life fails like any start.
        rvxLogger()->critical("UaServer: failed to start the poll thread: {}", e.what());
        UA_Server_run_shutdown(server);
        deleteServer();
        return UA_STATUSCODE_BADRESOURCEUNAVAILABLE;
    }
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode UaServer::guardListening()
{
    const auto port = static_cast<UA_UInt16>(config.portNumber);
    if (tcpPortHasListener(port)) {
        rvxLogger()->error("UaServer: cannot listen on port {}: it is already in use.", port);
        // The stack's own status for a port it cannot listen on.
        return UA_STATUSCODE_BADINTERNALERROR;
    }
    tcpGuard = std::make_unique<TcpConnectionGuard>();
    return tcpGuard->install(server);
}

void UaServer::runPollLoop()
{
    // UA_Server_run_iterate waits for network events up to the stack's next timed event; a sleep
    // after it would delay every request by up to the whole sleep. Shutdown ends the wait through
    // the guard, so the loop needs no timer of its own, which would cost a wake-up and the stack's
    // polling without a wait until it is due.
    // While answers wait for clients on slow links, the loop turns without waiting inside the stack
    // and waits briefly for room in their sockets instead, so that their answers move on and other
    // clients are still served.
    Housekeeping housekeeping(server);
    while (!shutdownFlag) {
        const bool answersWait = tcpGuard->answersWait();
        UA_Server_run_iterate(server, !answersWait);
        if (answersWait)
            tcpGuard->sendWaitingAnswers();
        housekeeping.runWhenDue(server);
    }
    const UA_StatusCode status = UA_Server_run_shutdown(server);
    if (status != UA_STATUSCODE_GOOD)
        rvxLogger()->critical("UaServer: failed to shutdown, error code = {}.", status);
    else
        rvxLogger()->critical("UaServer: successfully stopped.");
    deleteServer();
}

void UaServer::deleteServer()
{
    if (tcpGuard)
        tcpGuard->forgetServer();
    UA_Server_delete(server);
    server = nullptr;
    uaServerConfig = nullptr;
    reportDroppedStackLines(stackLogLimit);
    releaseLifeTables();
    // A large address space leaves much freed heap behind, also after a start that failed.
    giveFreedMemoryBack();
}

void UaServer::Shutdown()
{
    shutdownFlag = true;
    if (tcpGuard)
        tcpGuard->stop();
    if (uaServerPollThread && uaServerPollThread->joinable()) {
        uaServerPollThread->join();
        uaServerPollThread.reset();
    }
    tcpGuard.reset();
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
    return uaServerConfig ? &ownLogBridge : nullptr;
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
    std::string text;
    uaNodeIdToString(node, text);
    return text;
}

void UaServer::uaNodeIdToString(const UA_NodeId& node, std::string& text)
{
    char number[16];
    text.assign("ns=");
    text.append(number, std::to_chars(number, number + sizeof number, node.namespaceIndex).ptr);
    text.push_back(';');
    if (node.identifierType == UA_NODEIDTYPE_NUMERIC) {
        text.append("i=");
        text.append(number, std::to_chars(number, number + sizeof number, node.identifier.numeric).ptr);
    } else if (node.identifierType == UA_NODEIDTYPE_STRING) {
        text.append("s=");
        text.append(reinterpret_cast<const char*>(node.identifier.string.data), node.identifier.string.length);
    }
}

void logCallbackFailure(const char* callbackName, const char* reason) noexcept
{
    rvxLogger()->error("{} failed: {}", callbackName, reason);
}

void UA_Logger_log(void* context, UA_LogLevel level, UA_LogCategory, const char* msg, va_list args)
{
    // The installed stack is built with its trace and debug lines compiled in, and its event loop
    // traces every turn; they are dropped here so it logs as a release build of the stack does.
    if (level < UA_LOGLEVEL_INFO)
        return;
    const auto logger = rvxLogger();
    const auto spdlogLevel = toSpdlogLevel(level);
    if (!logger->should_log(spdlogLevel))
        return;
    if (context && !startingLife && !admitStackLine(*static_cast<StackLogLimit*>(context), level))
        return;
    // A message that does not fit is dropped rather than cut, so no log line is ever partial.
    const int length = std::vsnprintf(logBuffer, sizeof logBuffer, msg, args);
    if (length <= 0 || length >= static_cast<int>(sizeof logBuffer))
        return;
    // Logged as plain text: the stack's messages may contain braces.
    logger->log(spdlogLevel, spdlog::string_view_t(logBuffer, static_cast<size_t>(length)));
}

void UA_Logger_clear(UA_Logger*) {}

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

const UA_String basic256Sha256Uri = UA_STRING_STATIC("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
const UA_String aes128Sha256RsaOaepUri =
    UA_STRING_STATIC("http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep");

// The first encrypting policy of the configuration, or the None policy when there is none. Given
// to the access control, it keeps the stack from warning that user credentials could travel
// unencrypted; an anonymous token carries none.
const UA_String* userTokenPolicyUri(const UA_ServerConfig* uaConfig)
{
    for (size_t i = 0; i < uaConfig->securityPoliciesSize; ++i) {
        const UA_String* uri = &uaConfig->securityPolicies[i].policyUri;
        if (!UA_String_equal(uri, &UA_SECURITY_POLICY_NONE_URI))
            return uri;
    }
    return &UA_SECURITY_POLICY_NONE_URI;
}

// Made once the security policies exist, for the policy URI above.
UA_StatusCode setAnonymousAccessControl(UA_ServerConfig* uaConfig)
{
    const UA_StatusCode status = UA_AccessControl_default(uaConfig, true, userTokenPolicyUri(uaConfig), 0, nullptr);
    return status == UA_STATUSCODE_GOOD ? keepAnonymousTokenPolicies(uaConfig->accessControl) : status;
}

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

// The stack holds every chunk of a message until the last one has come, so without a bound a
// peer that never ends its message takes all memory. 8 MiB is far above any configuration text.
constexpr UA_UInt32 maxMessageSize = 8u << 20;
// Besides its share of the message a chunk carries headers, signature and padding; this is more
// than any of the offered security policies adds.
constexpr UA_UInt32 chunkOverhead = 256;
// Every peer may send chunks this small, whatever the server's own buffer size.
constexpr UA_UInt32 smallestChunkSize = 8192;

// One buffer size serves both directions, so neither configured size is exceeded. A chunk may be
// as large as the buffer, and the stack copies a chunk that has partly come again at every read,
// so a buffer beyond the message limit buys nothing and costs the poll thread: it is used at the
// limit. A stored file with larger buffers still loads.
UA_UInt32 chunkSizeOf(const UaServerConfig& config)
{
    const UA_UInt32 chunkSize = std::min({config.sendBufferSize, config.receiveBufferSize, maxMessageSize});
    if (std::max(config.sendBufferSize, config.receiveBufferSize) > maxMessageSize) {
        rvxLogger()->warn("UaServer: buffer sizes above the message limit of {} bytes are used as {} bytes "
                           "(receiveBufferSize {}, sendBufferSize {}).",
                           maxMessageSize, chunkSize, config.receiveBufferSize, config.sendBufferSize);
    }
    return chunkSize;
}

// The chunk count is never what refuses a message within the size limit: it allows for the
// smallest chunks a peer may negotiate, which are smaller still when the buffer size is (0 stands
// for the stack's default of 64 KiB).
void limitMessageSize(UA_ServerConfig& uaConfig)
{
    const UA_UInt32 bufferSize = uaConfig.tcpBufSize == 0 ? smallestChunkSize : uaConfig.tcpBufSize;
    const UA_UInt32 chunkSize = std::min(bufferSize, smallestChunkSize);
    const UA_UInt32 messagePerChunk = chunkSize > 2 * chunkOverhead ? chunkSize - chunkOverhead : chunkSize / 2;
    uaConfig.tcpMaxMsgSize = maxMessageSize;
    uaConfig.tcpMaxChunks = (maxMessageSize + messagePerChunk - 1) / messagePerChunk;
}

// What peers may hold. A gateway serves a handful of clients; everything a peer can make the server
// keep is bounded so that all of it together stays within a quarter of the machine's memory and
// within 256 MiB. Of that budget
//   3/8 go to secure channels, each of which may hold one message of the size limit as it comes in;
//   1/4 to monitored items, each with a queue of up to maxQueueSize notifications;
//   1/4 to subscriptions, each keeping up to maxRetransmissions sent messages of up to
//       maxNotificationsPerPublish notifications for a client that asks for them again;
//   1/8 is left for what sessions keep besides (publish requests, names, diagnostics).
// A notification counts 512 bytes, enough for a string of a whole Modbus answer with its time stamps
// and the stack's bookkeeping, and so does a monitored item itself.
constexpr std::uint64_t mostMemoryForPeers = 256u << 20;
constexpr std::uint64_t bytesPerNotification = 512;
constexpr std::uint64_t bytesPerMonitoredItem = 512;
constexpr UA_UInt32 maxQueueSize = 10;
constexpr UA_UInt32 maxRetransmissions = 4;
constexpr UA_UInt32 maxNotificationsPerPublish = 1000;
constexpr UA_UInt32 maxSubscriptionsPerSession = 10;
constexpr UA_UInt32 maxPublishRequestsPerSession = 10;
constexpr std::uint16_t fewestSecureChannels = 2;
// A client that keeps its session contacts it well within this; one that has gone frees what its
// session holds after it.
constexpr UA_Double maxSessionTimeoutMs = 5 * 60 * 1000.0;
// A subscription whose session was closed without deleting it is held by no one and samples on
// until its lifetime (publishing interval × lifetime count) runs out without publish requests.
// Bounding both factors ends it within the session time-out, so left-behind subscriptions cannot
// keep the server-wide slots for long; a client that publishes is never affected. The interval is
// bounded rather than the count, so that a client publishing fast still rides out a network outage
// of half a minute. The stack raises the lifetime count to three keep-alive counts, hence the
// keep-alive bound of a third.
constexpr UA_Double maxPublishingIntervalMs = 1000.0;
constexpr UA_UInt32 maxLifetimeCount = 300;
constexpr UA_UInt32 maxKeepAliveCount = maxLifetimeCount / 3;
static_assert(maxPublishingIntervalMs * maxLifetimeCount <= maxSessionTimeoutMs);

constexpr std::uint64_t bytesPerItemAtMost = bytesPerMonitoredItem + maxQueueSize * bytesPerNotification;
constexpr std::uint64_t bytesPerSubscriptionAtMost =
    std::uint64_t{maxRetransmissions} * maxNotificationsPerPublish * bytesPerNotification;

void limitWhatPeersHold(UA_ServerConfig& uaConfig, const PeerLimits& limits)
{
    uaConfig.maxSecureChannels = limits.secureChannels;
    uaConfig.maxSessions = limits.sessions;
    uaConfig.maxSessionTimeout = maxSessionTimeoutMs;
    uaConfig.maxSubscriptions = limits.subscriptions;
    uaConfig.maxSubscriptionsPerSession = std::min(maxSubscriptionsPerSession, limits.subscriptions);
    uaConfig.publishingIntervalLimits.max = maxPublishingIntervalMs;
    uaConfig.lifeTimeCountLimits.max = maxLifetimeCount;
    uaConfig.keepAliveCountLimits.max = maxKeepAliveCount;
    uaConfig.maxMonitoredItems = limits.monitoredItems;
    uaConfig.maxMonitoredItemsPerSubscription = limits.monitoredItems;
    uaConfig.queueSizeLimits.max = maxQueueSize;
    uaConfig.maxNotificationsPerPublish = maxNotificationsPerPublish;
    uaConfig.enableRetransmissionQueue = true;
    uaConfig.maxRetransmissionQueueSize = maxRetransmissions;
    uaConfig.maxPublishReqPerSession = maxPublishRequestsPerSession;
    rvxLogger()->info("UaServer: peers may hold at most {} secure channels, {} sessions, {} subscriptions and {} "
                       "monitored items; {} bytes at worst.",
                       limits.secureChannels, limits.sessions, limits.subscriptions, limits.monitoredItems,
                       limits.worstCaseBytes);
}

// How much one request may ask for. Every item of a Read or Write is one device request on the
// one thread that answers all clients; the device time of one request is bounded on its own
// (RequestBudget), so these bound the rest: what the stack keeps and computes for one request.
// 10,000 items are read from a fast device (0.1 ms a request) within that time and stay far below
// the message limit; a Browse or TranslateBrowsePaths item may yield many references, so fewer
// are taken; a method call may return the whole configuration text.
constexpr UA_UInt32 maxNodesPerReadOrWrite = 10000;
constexpr UA_UInt32 maxNodesPerBrowse = 1000;
// The stack builds every reference of a Browse before it encodes the answer, so a Browse naming a
// large group many times would take gigabytes before the message limit refused it. At most this
// many references per node, the rest behind a continuation point, keep one Browse to about as many
// references as one message holds (100,000 of about 80 bytes each).
constexpr UA_UInt32 maxReferencesPerNode = 100;
constexpr UA_UInt32 maxMonitoredItemsPerCall = 10000;
constexpr UA_UInt32 maxNodesPerMethodCall = 10;

void limitOperationsPerRequest(UA_ServerConfig& uaConfig)
{
    uaConfig.maxNodesPerRead = maxNodesPerReadOrWrite;
    uaConfig.maxNodesPerWrite = maxNodesPerReadOrWrite;
    uaConfig.maxNodesPerRegisterNodes = maxNodesPerReadOrWrite;
    uaConfig.maxNodesPerBrowse = maxNodesPerBrowse;
    uaConfig.maxNodesPerTranslateBrowsePathsToNodeIds = maxNodesPerBrowse;
    uaConfig.maxReferencesPerNode = maxReferencesPerNode;
    uaConfig.maxMonitoredItemsPerCall = maxMonitoredItemsPerCall;
    uaConfig.maxNodesPerMethodCall = maxNodesPerMethodCall;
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

bool isIpAddressLiteral(const std::string& text)
{
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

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

PeerLimits UaServer::peerLimits(std::uint64_t memoryBytes)
{
    const std::uint64_t budget = std::min(memoryBytes / 4, mostMemoryForPeers);
    PeerLimits limits;
    limits.secureChannels =
        static_cast<std::uint16_t>(std::max<std::uint64_t>(fewestSecureChannels, budget * 3 / 8 / maxMessageSize));
    limits.sessions = limits.secureChannels;
    limits.monitoredItems = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, budget / 4 / bytesPerItemAtMost));
    limits.subscriptions =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(1, budget / 4 / bytesPerSubscriptionAtMost));
    limits.worstCaseBytes = limits.secureChannels * std::uint64_t{maxMessageSize} +
                            limits.monitoredItems * bytesPerItemAtMost +
                            limits.subscriptions * bytesPerSubscriptionAtMost;
    return limits;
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
        rvxLogger()->critical(failure);
        console->critical(failure);
        return status;
    }
    UA_ByteString_clear(&certificate);
    UA_ByteString_clear(&privateKey);
    console->critical("UaServer: loading application instance certificate ...");
    certificate = loadFile(getPublicKeyFileName());
    privateKey = loadFile(getPrivateKeyFileName());
    status = saveFile(trustedCertificatesFolderName + "/" + certPublicKeyFileName, certificate.data, certificate.length);
    if (status != UA_STATUSCODE_GOOD)
        return status;
    console->critical("UaServer: loading trust list ...");
    console->critical("UaServer: loading issuers list ...");
    console->critical("UaServer: loading revocation lists ...");
    console->critical("UaServer: configuring certificates verification ...");
    // Each life reads the folders anew and names every file it cannot read once more.
    trustFolders.reset();
    status = setUpCertificateVerification(uaServerConfig->secureChannelPKI);
    if (status == UA_STATUSCODE_GOOD)
        status = setUpCertificateVerification(uaServerConfig->sessionPKI);
    if (status != UA_STATUSCODE_GOOD)
        return status;
    if (config.acceptAnyCertificate) {
        const char* warning = "UaServer, warning: accepting all client certificates.";
        rvxLogger()->critical(warning);
        std::cout << warning << std::endl;
    } else {
        const char* note = "Only trusted client certificates will be accepted for secure connections.";
        rvxLogger()->info(note);
        std::cout << note << std::endl;
    }
    if (config.hostName == "[HostName]" || config.hostName.empty())
        config.hostName = DefaultHostName;
    setApplicationDescription(uaServerConfig->applicationDescription, applicationName, applicationUri);
    setBuildInfo(uaServerConfig->buildInfo, *this);
    status = setListenPort(uaServerConfig, static_cast<UA_UInt16>(config.portNumber));
    if (status != UA_STATUSCODE_GOOD)
        return status;
    uaServerConfig->tcpBufSize = chunkSizeOf(config);
    limitMessageSize(*uaServerConfig);
    limitWhatPeersHold(*uaServerConfig, peerLimits(HVK::Utils::usableMemory()));
    limitOperationsPerRequest(*uaServerConfig);
    console->critical("Listening on port {}", config.portNumber);
    status = addEndpoints(uaServerConfig, endpoints, &certificate, &privateKey);
    if (status != UA_STATUSCODE_GOOD)
        return status;
    return setAnonymousAccessControl(uaServerConfig);
}

UA_StatusCode UaServer::setEndpoints()
{
    UA_ServerConfig* cfg = UA_Server_getConfig(server);
    // An IPv6 address stands in brackets, or its colons would be read as the port's.
    const bool ipv6 = config.hostName.find(':') != std::string::npos && isIpAddressLiteral(config.hostName);
    const std::string host = ipv6 ? "[" + config.hostName + "]" : config.hostName;
    const std::string url = "opc.tcp://" + host + ":" + std::to_string(config.portNumber) + "/" + config.path;
    cfg->securityPolicyNoneDiscoveryOnly = !config.enableNoneSecureEndpoint;
    auto file = rvxLogger();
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

// Text and network address helpers.

namespace {

// The IPv4 address of a network interface; false when there is none by that name.
bool queryInterfaceAddress(const std::string& interfaceName, in_addr& address)
{
    ifreq request{};
    // A longer name cannot name an interface; it is not cut to fit the request.
    if (interfaceName.size() >= sizeof(request.ifr_name))
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    request.ifr_addr.sa_family = AF_INET;
    std::memcpy(request.ifr_name, interfaceName.c_str(), interfaceName.size() + 1);
    const bool found = ::ioctl(fd, SIOCGIFADDR, &request) == 0;
    ::close(fd);
    if (found) {
        sockaddr_in interfaceAddress{};
        std::memcpy(&interfaceAddress, &request.ifr_addr, sizeof(interfaceAddress));
        address = interfaceAddress.sin_addr;
    }
    return found;
}

}  // namespace

std::string& UaServer::replaceAll(std::string& str, const std::string& from, const std::string& to)
{
    if (from.empty() || from == to)
        return str;
    // Every search starts at the beginning again, so an occurrence formed by a replacement
    // together with its neighbours is replaced too.
    for (size_t position = str.find(from); position != std::string::npos; position = str.find(from))
        str.replace(position, from.size(), to);
    return str;
}

uint32_t UaServer::convertToIntegerIpAddress(const std::string& ipAddress)
{
    in_addr address{};
    if (ipAddress.empty() || ::inet_aton(ipAddress.c_str(), &address) == 0)
        return 0;
    return address.s_addr;
}

uint32_t UaServer::getIpAddressAsInteger(const std::string& interfaceName)
{
    in_addr address{};
    return queryInterfaceAddress(interfaceName, address) ? address.s_addr : 0;
}

std::string UaServer::getIpAddressAsString(uint32_t ipAddress)
{
    // inet_ntop writes into the caller's buffer, so this may run on any thread.
    const in_addr address{ipAddress};
    char text[INET_ADDRSTRLEN] = {0};
    return ::inet_ntop(AF_INET, &address, text, sizeof(text)) != nullptr ? text : "";
}

std::string UaServer::getIpAddress(const std::string& interfaceName)
{
    in_addr address{};
    return queryInterfaceAddress(interfaceName, address) ? getIpAddressAsString(address.s_addr) : std::string();
}

}  // namespace rvx
}  // namespace HVK