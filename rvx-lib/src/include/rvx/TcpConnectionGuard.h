#pragma once

#include <open62541/plugin/eventloop.h>
#include <open62541/server.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace HVK {
namespace rvx {

// Takes over two operations of the TCP connection manager of one stack server, without changing
// the stack: the send, which the stack makes on its one poll thread and which would wait for as
// long as a peer does not read, and the opening of connections, so that the listening ones are
// known and `stop` can close them from another thread, which wakes the poll thread at once.
// Through them it also shows RequestBudget where a peer's message is processed and where each
// answer goes out.
class TcpConnectionGuard {
public:
    // A send gives up, and closes the peer's connection, once the peer has taken nothing for this
    // long while the send waits for room in its socket.
    static constexpr std::chrono::milliseconds stallLimit{3000};
    // While a send waits the poll thread serves no one, so all peers together may keep it waiting
    // for at most stallLimit at a time and a quarter of the time over longer spans: a send that
    // would wait beyond what is left gives up. Peers that stall by the dozen, or read a trickle so
    // that each wait ends just in time, cannot hold up everyone else.
    static constexpr int waitingShareDivisor = 4;

    TcpConnectionGuard() = default;
    ~TcpConnectionGuard();
    TcpConnectionGuard(const TcpConnectionGuard&) = delete;
    TcpConnectionGuard& operator=(const TcpConnectionGuard&) = delete;

    // Takes over the TCP connection manager of the server's event loop; call before the server
    // starts listening. BadInternalError when the loop has no TCP connection manager.
    UA_StatusCode install(UA_Server* server);

    // From any thread: from now on a send that would wait gives up at once, and the listening
    // connections are closed, which ends the poll thread's current wait.
    void stop();

    // Before the server is deleted: from then on `stop` leaves its connection manager alone.
    void forgetServer();

private:
    using OpenConnection = UA_StatusCode (*)(UA_ConnectionManager*, const UA_KeyValueMap*, void*, void*,
                                             UA_ConnectionManager_connectionCallback);

    UA_StatusCode send(UA_ConnectionManager* cm, uintptr_t connectionId, UA_ByteString* buffer);
    bool waitForRoom(int fd, std::chrono::steady_clock::time_point giveUpAt) const;
    std::chrono::steady_clock::duration waitingLeft(std::chrono::steady_clock::time_point now);
    void logStalledPeer(uintptr_t connectionId, bool allowanceSpent);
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
    std::atomic<bool> stopping{false};
    // Used by the poll thread only.
    std::chrono::steady_clock::duration waitingAllowance = stallLimit;
    std::chrono::steady_clock::time_point allowanceCountedAt{};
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
