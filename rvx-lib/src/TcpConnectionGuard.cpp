#include "rvx/TcpConnectionGuard.h"

#include "rvx/RequestBudget.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>

namespace HVK {
namespace rvx {

namespace {

using Clock = std::chrono::steady_clock;

// A waiting send looks this often whether the server is being stopped.
constexpr std::chrono::milliseconds stopCheckInterval{100};

UA_ConnectionManager* tcpConnectionManager(UA_EventLoop* loop)
{
    const UA_String tcp = UA_STRING_STATIC("tcp");
    for (UA_EventSource* source = loop ? loop->eventSources : nullptr; source; source = source->next) {
        auto* manager = reinterpret_cast<UA_ConnectionManager*>(source);
        if (source->eventSourceType == UA_EVENTSOURCETYPE_CONNECTIONMANAGER && UA_String_equal(&manager->protocol, &tcp))
            return manager;
    }
    return nullptr;
}

// The first call for a listening connection carries the port it listens on.
bool isListening(const UA_KeyValueMap* params)
{
    return params && UA_KeyValueMap_contains(params, UA_QUALIFIEDNAME(0, const_cast<char*>("listen-port")));
}

// A probe binds where the stack would listen. It may share the port with connections that merely
// used it (closed ones waiting out their time), but not with a socket that listens on it.
bool portTakenFor(int family, std::uint16_t port)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;  // no such address family here, so the stack does not listen there either
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    sockaddr* address = reinterpret_cast<sockaddr*>(&v4);
    socklen_t length = sizeof v4;
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = htons(port);
        address = reinterpret_cast<sockaddr*>(&v6);
        length = sizeof v6;
    } else {
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = htons(port);
    }
    const bool taken = ::bind(fd, address, length) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

}  // namespace

std::mutex TcpConnectionGuard::guardsMutex;
std::map<const UA_ConnectionManager*, TcpConnectionGuard*> TcpConnectionGuard::guards;

TcpConnectionGuard::~TcpConnectionGuard()
{
    std::lock_guard<std::mutex> lock(guardsMutex);
    // A later server's connection manager may have been given the same address meanwhile.
    const auto found = guards.find(connectionManager);
    if (found != guards.end() && found->second == this)
        guards.erase(found);
}

UA_StatusCode TcpConnectionGuard::install(UA_Server* server)
{
    UA_ConnectionManager* manager = tcpConnectionManager(UA_Server_getConfig(server)->eventLoop);
    if (!manager)
        return UA_STATUSCODE_BADINTERNALERROR;
    {
        std::lock_guard<std::mutex> lock(guardsMutex);
        guards[manager] = this;
    }
    {
        std::lock_guard<std::mutex> lock(serverMutex);
        serverAlive = true;
    }
    connectionManager = manager;
    stackOpen = manager->openConnection;
    manager->openConnection = guardedOpen;
    manager->sendWithConnection = guardedSend;
    return UA_STATUSCODE_GOOD;
}

void TcpConnectionGuard::stop()
{
    stopping = true;
    std::lock_guard<std::mutex> server(serverMutex);
    if (!serverAlive)
        return;
    std::set<uintptr_t> listening;
    {
        // Not held while closing: the stack calls back under its own lock, which closing takes.
        std::lock_guard<std::mutex> lock(listenMutex);
        listening = listenConnections;
    }
    for (uintptr_t connectionId : listening)
        connectionManager->closeConnection(connectionManager, connectionId);
}

void TcpConnectionGuard::forgetServer()
{
    std::lock_guard<std::mutex> lock(serverMutex);
    serverAlive = false;
}

UA_StatusCode TcpConnectionGuard::send(UA_ConnectionManager* cm, uintptr_t connectionId, UA_ByteString* buffer)
{
    const int fd = static_cast<int>(connectionId);
    size_t written = 0;
    Clock::time_point giveUpAt{};
    bool stalled = false;
    bool allowanceSpent = false;
    while (written < buffer->length) {
        const ssize_t sent = ::send(fd, buffer->data + written, buffer->length - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += static_cast<size_t>(sent);
            giveUpAt = {};
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        const Clock::time_point waitFrom = Clock::now();
        if (giveUpAt == Clock::time_point{})
            giveUpAt = waitFrom + stallLimit;
        const Clock::duration left = waitingLeft(waitFrom);
        allowanceSpent = waitFrom + left < giveUpAt;
        const bool room = waitForRoom(fd, std::min(giveUpAt, waitFrom + left));
        waitingAllowance -= std::min(left, Clock::now() - waitFrom);
        if (!room) {
            stalled = !stopping;
            break;
        }
    }
    const bool complete = written == buffer->length;
    cm->freeNetworkBuffer(cm, connectionId, buffer);
    if (complete)
        return UA_STATUSCODE_GOOD;
    if (stalled)
        logStalledPeer(connectionId, allowanceSpent);
    cm->closeConnection(cm, connectionId);
    return UA_STATUSCODE_BADCONNECTIONCLOSED;
}

bool TcpConnectionGuard::waitForRoom(int fd, Clock::time_point giveUpAt) const
{
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (stopping || now >= giveUpAt)
            return false;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<Clock::duration>(giveUpAt - now, stopCheckInterval));
        pollfd socket{fd, POLLOUT, 0};
        const int ready = ::poll(&socket, 1, static_cast<int>(wait.count()));
        // An error or a hang-up is ready as well; the next send reports it.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

Clock::duration TcpConnectionGuard::waitingLeft(Clock::time_point now)
{
    if (allowanceCountedAt != Clock::time_point{})
        waitingAllowance = std::min<Clock::duration>(
            stallLimit, waitingAllowance + (now - allowanceCountedAt) / waitingShareDivisor);
    allowanceCountedAt = now;
    return waitingAllowance;
}

void TcpConnectionGuard::logStalledPeer(uintptr_t connectionId, bool allowanceSpent)
{
    auto logger = spdlog::get("rvx");
    if (!logger)
        return;
    if (allowanceSpent)
        logger->warn("UaServer: TCP {}: the peer took no data while an answer waited, and peers have kept the "
                     "server waiting for as long as they may; its connection is closed.",
                     connectionId);
    else
        logger->warn("UaServer: TCP {}: the peer took no data for {} ms while an answer waited; its connection is "
                     "closed.",
                     connectionId, stallLimit.count());
}

void TcpConnectionGuard::noteConnection(uintptr_t connectionId, UA_ConnectionState state, const UA_KeyValueMap* params)
{
    if (state == UA_CONNECTIONSTATE_CLOSING) {
        std::lock_guard<std::mutex> lock(listenMutex);
        listenConnections.erase(connectionId);
    } else if (state == UA_CONNECTIONSTATE_ESTABLISHED && isListening(params)) {
        std::lock_guard<std::mutex> lock(listenMutex);
        listenConnections.insert(connectionId);
    }
}

TcpConnectionGuard* TcpConnectionGuard::guardOf(const UA_ConnectionManager* cm)
{
    std::lock_guard<std::mutex> lock(guardsMutex);
    const auto found = guards.find(cm);
    return found == guards.end() ? nullptr : found->second;
}

UA_StatusCode TcpConnectionGuard::guardedSend(UA_ConnectionManager* cm, uintptr_t connectionId, const UA_KeyValueMap*,
                                              UA_ByteString* buffer)
{
    // Each request processed ends with its answer.
    RequestBudget::answered();
    // The guard is registered before the connection manager can send and outlives it.
    return guardOf(cm)->send(cm, connectionId, buffer);
}

UA_StatusCode TcpConnectionGuard::guardedOpen(UA_ConnectionManager* cm, const UA_KeyValueMap* params, void* application,
                                              void* context, UA_ConnectionManager_connectionCallback callback)
{
    TcpConnectionGuard* guard = guardOf(cm);
    // The server opens all its connections with one callback; any other goes through untouched.
    if (!guard->serverCallback)
        guard->serverCallback = callback;
    if (callback != guard->serverCallback)
        return guard->stackOpen(cm, params, application, context, callback);
    return guard->stackOpen(cm, params, application, context, guardedCallback);
}

void TcpConnectionGuard::guardedCallback(UA_ConnectionManager* cm, uintptr_t connectionId, void* application,
                                         void** connectionContext, UA_ConnectionState state,
                                         const UA_KeyValueMap* params, UA_ByteString message)
{
    TcpConnectionGuard* guard = guardOf(cm);
    guard->noteConnection(connectionId, state, params);
    // The stack processes the requests in what the peer sent before it returns.
    RequestBudget::Processing processing;
    guard->serverCallback(cm, connectionId, application, connectionContext, state, params, message);
}

bool tcpPortHasListener(std::uint16_t port)
{
    return portTakenFor(AF_INET, port) || portTakenFor(AF_INET6, port);
}

}  // namespace rvx
}  // namespace HVK
