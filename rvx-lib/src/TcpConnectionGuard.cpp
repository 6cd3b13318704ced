// TcpConnectionGuard: the send and open hooks on the stack's TCP connection manager that keep a
// slow or silent peer from holding the poll thread.

#include "rvx/TcpConnectionGuard.h"

#include "rvx/RequestBudget.h"
#include "rvx/Utils.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <vector>

// The guard relies on two facts of the 1.4 series of the stack, which the build checks for: the
// id of a TCP connection is its socket, and the server opens all its connections (listening ones,
// and through them the accepted ones) with one callback.
#if UA_OPEN62541_VER_MAJOR != 1 || UA_OPEN62541_VER_MINOR != 4
#error "TcpConnectionGuard was written for open62541 1.4"
#endif

namespace HVK {
namespace rvx {

namespace {

using Clock = std::chrono::steady_clock;

// Writes what the socket takes at once; `failed` tells a socket that failed from one that is full.
size_t writeWithoutWaiting(int fd, const void* data, size_t length, bool& failed)
{
    size_t written = 0;
    failed = false;
    while (written < length) {
        const ssize_t sent = ::send(fd, static_cast<const char*>(data) + written, length - written,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        failed = sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    return written;
}

// How many bytes the peer has acknowledged: what it has taken, whatever the socket's own buffer
// holds, which the kernel may grow while the peer takes nothing.
std::uint64_t bytesTakenBy(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return info.tcpi_bytes_acked;
}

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
    const UA_ServerConfig* config = UA_Server_getConfig(server);
    UA_ConnectionManager* manager = tcpConnectionManager(config->eventLoop);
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
    // A peer may leave one message of the size limit untaken (0: the stack's default of no limit).
    mostWaitingPerPeer = config->tcpMaxMsgSize > 0 ? config->tcpMaxMsgSize : UA_UINT32_MAX;
    // Only a secure channel carries answers larger than a few bytes.
    mostWaitingInAll = mostWaitingPerPeer * std::max<size_t>(config->maxSecureChannels, 1);
    connectionManager = manager;
    stackOpen = manager->openConnection;
    manager->openConnection = guardedOpen;
    manager->sendWithConnection = guardedSend;
    return UA_STATUSCODE_GOOD;
}

void TcpConnectionGuard::stop()
{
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

bool TcpConnectionGuard::answersWait()
{
    std::lock_guard<std::mutex> lock(waitingMutex);
    return !waiting.empty();
}

// The stack's connection id is the socket (open62541 1.4). Nothing is ever waited for here: what
// the socket does not take waits behind what already waits for that connection.
UA_StatusCode TcpConnectionGuard::send(UA_ConnectionManager* cm, uintptr_t connectionId, UA_ByteString* buffer)
{
    bool kept = true;
    {
        std::lock_guard<std::mutex> lock(waitingMutex);
        const auto earlier = waiting.find(connectionId);
        if (earlier != waiting.end()) {
            kept = keepWaiting(connectionId, buffer->data, buffer->length) && writeWaiting(earlier->second);
        } else {
            bool failed = false;
            const size_t written =
                writeWithoutWaiting(static_cast<int>(connectionId), buffer->data, buffer->length, failed);
            kept = !failed && (written == buffer->length ||
                               keepWaiting(connectionId, buffer->data + written, buffer->length - written));
        }
        if (!kept)
            dropWaiting(connectionId);
    }
    cm->freeNetworkBuffer(cm, connectionId, buffer);
    if (kept)
        return UA_STATUSCODE_GOOD;
    cm->closeConnection(cm, connectionId);
    return UA_STATUSCODE_BADCONNECTIONCLOSED;
}

bool TcpConnectionGuard::keepWaiting(uintptr_t connectionId, const UA_Byte* data, size_t length)
{
    auto [answers, added] = waiting.try_emplace(connectionId);
    if (added) {
        answers->second.socket = static_cast<int>(connectionId);
        answers->second.taken = bytesTakenBy(answers->second.socket);
        answers->second.lastTaken = Clock::now();
    }
    if (answers->second.bytes + length > mostWaitingPerPeer) {
        Utils::rvxLogger()->warn("UaServer: TCP {}: the peer has left more than {} bytes of answers untaken, "
                                 "more than a message may hold; its connection is closed.",
                                 connectionId, mostWaitingPerPeer);
        return false;
    }
    if (waitingBytes + length > mostWaitingInAll) {
        Utils::rvxLogger()->warn("UaServer: TCP {}: answers waiting for slow peers would exceed {} bytes in all; "
                                 "its connection is closed.",
                                 connectionId, mostWaitingInAll);
        return false;
    }
    answers->second.pieces.emplace_back(reinterpret_cast<const char*>(data), length);
    answers->second.bytes += length;
    waitingBytes += length;
    return true;
}

bool TcpConnectionGuard::writeWaiting(WaitingAnswers& answers)
{
    while (!answers.pieces.empty()) {
        const std::string& first = answers.pieces.front();
        bool failed = false;
        const size_t written = writeWithoutWaiting(answers.socket, first.data() + answers.writtenOfFirst,
                                                   first.size() - answers.writtenOfFirst, failed);
        answers.bytes -= written;
        waitingBytes -= written;
        answers.writtenOfFirst += written;
        if (failed)
            return false;
        if (answers.writtenOfFirst < first.size())
            return true;
        answers.pieces.pop_front();
        answers.writtenOfFirst = 0;
    }
    return true;
}

void TcpConnectionGuard::dropWaiting(uintptr_t connectionId)
{
    const auto found = waiting.find(connectionId);
    if (found == waiting.end())
        return;
    waitingBytes -= found->second.bytes;
    waiting.erase(found);
}

void TcpConnectionGuard::sendWaitingAnswers()
{
    std::vector<pollfd> sockets;
    {
        std::lock_guard<std::mutex> lock(waitingMutex);
        for (const auto& [connectionId, answers] : waiting)
            sockets.push_back({answers.socket, POLLOUT, 0});
    }
    // An error or a hang-up is ready as well; the write reports it.
    if (::poll(sockets.data(), sockets.size(), static_cast<int>(waitingAnswersInterval.count())) < 0)
        return;
    std::vector<uintptr_t> failed;
    std::vector<uintptr_t> stalled;
    {
        std::lock_guard<std::mutex> lock(waitingMutex);
        const Clock::time_point now = Clock::now();
        for (const pollfd& socket : sockets) {
            const auto connectionId = static_cast<uintptr_t>(socket.fd);
            const auto found = waiting.find(connectionId);
            if (found == waiting.end())
                continue;
            WaitingAnswers& answers = found->second;
            const std::uint64_t taken = bytesTakenBy(socket.fd);
            if (taken != answers.taken) {
                answers.taken = taken;
                answers.lastTaken = now;
            }
            if (socket.revents != 0 && !writeWaiting(answers))
                failed.push_back(connectionId);
            else if (answers.bytes == 0)
                dropWaiting(connectionId);
            else if (now - answers.lastTaken >= stallLimit)
                stalled.push_back(connectionId);
        }
        for (uintptr_t connectionId : failed)
            dropWaiting(connectionId);
        for (uintptr_t connectionId : stalled)
            dropWaiting(connectionId);
    }
    // Not under the lock: closing may call back into the guard.
    for (uintptr_t connectionId : stalled) {
        Utils::rvxLogger()->warn("UaServer: TCP {}: the peer took no data for {} ms while an answer waited; its "
                                 "connection is closed.",
                                 connectionId, stallLimit.count());
    }
    for (const auto* closing : {&failed, &stalled}) {
        for (uintptr_t connectionId : *closing)
            connectionManager->closeConnection(connectionManager, connectionId);
    }
}

void TcpConnectionGuard::noteConnection(uintptr_t connectionId, UA_ConnectionState state, const UA_KeyValueMap* params)
{
    if (state == UA_CONNECTIONSTATE_CLOSING) {
        {
            // The stack closes the socket after this call; a later connection may get its number.
            std::lock_guard<std::mutex> lock(waitingMutex);
            dropWaiting(connectionId);
        }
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
    // The server opens all its connections with one callback, and the connections a listening one
    // accepts report through it as well (open62541 1.4); any other goes through untouched.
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
