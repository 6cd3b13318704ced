#pragma once

// The guard on the stack's TCP connections: answers kept for peers that take them slowly, peers
// that take nothing cut off, and the listening sockets it can close.

#include <open62541/plugin/eventloop.h>
#include <open62541/server.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace HVK {
namespace rvx {

// Takes over two operations of the TCP connection manager of one stack server, without changing
// the stack: the send, which the stack makes on its one poll thread and which would wait for as
// long as a peer does not read, and the opening of connections, so that the listening ones are
// known and `stop` can close them from another thread, which wakes the poll thread at once.
// Through them it also shows RequestBudget where a peer's message is processed and where each
// answer goes out.
//
// What a socket does not take at once is kept for its connection and written as the socket takes
// it, between the poll thread's turns, so that a client on a slow link gets its answers whole
// while the others are served.
class TcpConnectionGuard {
public:
    // A peer that takes nothing of the answers waiting for it for this long is cut off.
    static constexpr std::chrono::milliseconds stallLimit{3000};
    // While answers wait, the poll thread looks at their sockets at least this often.
    static constexpr std::chrono::milliseconds waitingAnswersInterval{10};

    TcpConnectionGuard() = default;
    ~TcpConnectionGuard();
    TcpConnectionGuard(const TcpConnectionGuard&) = delete;
    TcpConnectionGuard& operator=(const TcpConnectionGuard&) = delete;

    // Takes over the TCP connection manager of the server's event loop; call before the server
    // starts listening, with its message size limit set. BadInternalError when the loop has no
    // TCP connection manager.
    UA_StatusCode install(UA_Server* server);

    // From any thread: the listening connections are closed, which ends the poll thread's current
    // wait.
    void stop();

    // Before the server is deleted: from then on `stop` leaves its connection manager alone.
    void forgetServer();

    // Whether answers wait for room in their sockets.
    bool answersWait();

    // On the poll thread, between turns of the stack: waits up to waitingAnswersInterval for room
    // in the sockets that answers wait for, writes what they take and cuts off the peers that
    // have taken nothing for stallLimit.
    void sendWaitingAnswers();

private:
    using OpenConnection = UA_StatusCode (*)(UA_ConnectionManager*, const UA_KeyValueMap*, void*, void*,
                                             UA_ConnectionManager_connectionCallback);
    using Clock = std::chrono::steady_clock;

    // The bytes of one connection's answers its socket has not taken yet, in order.
    struct WaitingAnswers {
        int socket = -1;
        std::deque<std::string> pieces;
        size_t writtenOfFirst = 0;
        size_t bytes = 0;
        // What the peer had acknowledged in all when it last took something, and when that was.
        std::uint64_t taken = 0;
        Clock::time_point lastTaken{};
    };

    UA_StatusCode send(UA_ConnectionManager* cm, uintptr_t connectionId, UA_ByteString* buffer);
    // False, with a line logged, when the peer may not leave that much untaken.
    bool keepWaiting(uintptr_t connectionId, const UA_Byte* data, size_t length);
    // Writes what the socket takes; false when the socket failed.
    bool writeWaiting(WaitingAnswers& answers);
    void dropWaiting(uintptr_t connectionId);
    void noteConnection(uintptr_t connectionId, UA_ConnectionState state, const UA_KeyValueMap* params);

    // The operations the connection manager calls instead of its own; they find the guard by the
    // connection manager.
    static UA_StatusCode guardedSend(UA_ConnectionManager* cm, uintptr_t connectionId, const UA_KeyValueMap* params,
                                     UA_ByteString* buffer);
    static UA_StatusCode guardedOpen(UA_ConnectionManager* cm, const UA_KeyValueMap* params, void* application,
                                     void* context, UA_ConnectionManager_connectionCallback callback);
    static void guardedCallback(UA_ConnectionManager* cm, uintptr_t connectionId, void* application,
                                void** connectionContext, UA_ConnectionState state, const UA_KeyValueMap* params,
                                UA_ByteString message);
    static TcpConnectionGuard* guardOf(const UA_ConnectionManager* cm);

    static std::mutex guardsMutex;
    static std::map<const UA_ConnectionManager*, TcpConnectionGuard*> guards;

    UA_ConnectionManager* connectionManager = nullptr;
    OpenConnection stackOpen = nullptr;
    UA_ConnectionManager_connectionCallback serverCallback = nullptr;
    // One peer may leave at most one message untaken, and so may every secure channel at once: a
    // smaller bound for all would cut a client that takes its data because others do too.
    size_t mostWaitingPerPeer = 0;
    size_t mostWaitingInAll = 0;
    // The stack sends on the poll thread, but closes connections wherever it is asked to.
    std::mutex waitingMutex;
    size_t waitingBytes = 0;
    std::map<uintptr_t, WaitingAnswers> waiting;
    // Held while `stop` uses the connection manager, so that the server is not deleted meanwhile;
    // never wanted by a thread that holds the stack's event-loop lock.
    std::mutex serverMutex;
    bool serverAlive = false;
    std::mutex listenMutex;
    std::set<uintptr_t> listenConnections;
};

// Whether a socket already listens on the TCP port on any interface. The stack lets listening
// sockets of one user share a port, so it would start on a port another server serves.
bool tcpPortHasListener(std::uint16_t port);

}  // namespace rvx
}  // namespace HVK
