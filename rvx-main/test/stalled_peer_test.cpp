// Peers that ask and never read, against the gateway executable. Such a peer fills its socket with
// answers; the server keeps what does not fit, gives up on it after a few seconds, or once it has
// left more than a message untaken, and closes its connection, so other clients are answered and a
// restart is not held up.

#include "RawPeer.h"
#include "RvxProcess.h"
#include "SanitizerSlowdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace rvxtest;

namespace {

const char* const stalledPeerLine = "] [warning] UaServer: TCP ";

// The server's deadline for a peer that takes nothing, and a margin for a loaded machine.
const auto stallLimit = seconds(3);
const long long answerBoundMs = 10000 * sanitizerSlowdown;

// Reads the server state; the milliseconds it took, or -1 when the read failed.
long long timedReadMs(UaTestClient& client)
{
    const auto start = Clock::now();
    UA_Variant value;
    UA_Variant_init(&value);
    const UA_StatusCode status =
        UA_Client_readValueAttribute(client.get(), UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_STATE), &value);
    UA_Variant_clear(&value);
    return status == UA_STATUSCODE_GOOD ? std::chrono::duration_cast<milliseconds>(Clock::now() - start).count() : -1;
}

}  // namespace

TEST(StalledPeer, IsCutOffAndOtherClientsAreAnsweredWithinTheDeadline)
{
    Gateway gateway;
    gateway.start();
    // Answers of 7 MB (1,800 of 4 KB) are more than the sockets hold and less than a message: the server
    // keeps them until the peer has taken nothing for 3 s. Answers of tens of megabytes are more
    // than a message: the server gives up once the peer has left that much untaken.
    struct Peer {
        std::uint32_t requests;
        const char* line;
    };
    const Peer peers[] = {
        {1800, "took no data for 3000 ms while an answer waited; its connection is closed."},
        {1800, "took no data for 3000 ms while an answer waited; its connection is closed."},
        {5000, "has left more than 8388608 bytes of answers untaken, more than a message may hold; its connection "
               "is closed."},
    };
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.requests);
        StalledPeer stalled(gateway.port, peer.requests);
        ASSERT_TRUE(stalled.channel.isOpen());
        ASSERT_GT(stalled.requests, 100);
        // The other client is answered while the peer takes nothing for longer than it may (the
        // answers that fill its sockets take a while to make in a sanitizer build).
        const auto until = Clock::now() + stallLimit + seconds(2) * sanitizerSlowdown;
        while (Clock::now() < until) {
            const long long took = timedReadMs(gateway.client);
            EXPECT_GE(took, 0) << "the read failed";
            EXPECT_LE(took, answerBoundMs);
            std::this_thread::sleep_for(milliseconds(200));
        }
        EXPECT_TRUE(stalled.connection.closedByServer());
    }
    gateway.stop();
    // Warning lines reach the file when the logger flushes, at the latest at the end.
    const std::string log = gateway.process.logFile();
    EXPECT_EQ(countOccurrences(log, stalledPeerLine), std::size(peers)) << log;
    for (const Peer& peer : peers)
        EXPECT_NE(log.find(peer.line), std::string::npos) << peer.line;
}

// Peers that keep coming back keep the server waiting on one of them most of the time; a restart
// marker still starts the next life after the usual check and pause.
TEST(StalledPeer, ReturningPeersHoldUpNeitherOtherClientsNorARestart)
{
    Gateway gateway;
    gateway.start();
    std::atomic<bool> done{false};
    std::thread peers([&] {
        while (!done) {
            StalledPeer stalled(gateway.port);
            const auto until = Clock::now() + stallLimit + seconds(1);
            while (!done && Clock::now() < until)
                std::this_thread::sleep_for(milliseconds(50));
        }
    });

    for (int read = 0; read < 3; ++read) {
        const long long took = timedReadMs(gateway.client);
        EXPECT_GE(took, 0) << "read " << read << " failed";
        EXPECT_LE(took, answerBoundMs) << "read " << read;
    }
    const auto markerWritten = Clock::now();
    writeTestFile(gateway.process.path("data/rvxuas-restart.txt"), "");
    // The marker is looked at every 10 s; then come a pause of 1 s, the stop and the next start.
    const bool restarted = gateway.process.waitForOutput(started, seconds(30) * sanitizerSlowdown, 2);
    const auto restartTook = Clock::now() - markerWritten;
    done = true;
    peers.join();
    ASSERT_TRUE(restarted) << gateway.process.standardOutput();
    EXPECT_LE(restartTook, seconds(20) * sanitizerSlowdown);

    gateway.client.disconnect();
    ASSERT_EQ(gateway.client.connect(gateway.port), UA_STATUSCODE_GOOD);
    EXPECT_GE(timedReadMs(gateway.client), 0);
    gateway.stop();
}

// Peers that stall together, or one that reads just enough each time to keep a send from giving
// up, hold up other clients for a few seconds at most, not for as long as they like.
TEST(StalledPeer, ManyAtOnceOrReadingATrickleHoldUpOthersOnlyBriefly)
{
    Gateway gateway;
    gateway.start();
    std::vector<std::unique_ptr<StalledPeer>> stalled;
    for (int peer = 0; peer < 10; ++peer)
        stalled.push_back(std::make_unique<StalledPeer>(gateway.port));
    for (int read = 0; read < 2; ++read) {
        const long long took = timedReadMs(gateway.client);
        EXPECT_GE(took, 0) << "read " << read << " failed";
        EXPECT_LE(took, answerBoundMs) << "read " << read << " beside ten stalled peers";
        std::cout << "read " << read << " beside ten stalled peers took " << took << " ms" << std::endl;
    }
    stalled.clear();

    StalledPeer trickling(gateway.port);
    std::atomic<bool> done{false};
    std::atomic<bool> cutOff{false};
    // It reads a little every few milliseconds and keeps asking, a few requests a second, so that
    // answers always wait for it.
    std::thread reader([&] {
        for (std::uint32_t turn = 0; !done && !cutOff; ++turn) {
            if (turn % 25 == 0)
                trickling.connection.send(getEndpointsRequest(trickling.channel, 10000 + turn, gateway.port));
            cutOff = !trickling.connection.readSome(65536);
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    const auto until = Clock::now() + seconds(15);
    for (int read = 0; Clock::now() < until && !cutOff; ++read) {
        const long long took = timedReadMs(gateway.client);
        EXPECT_GE(took, 0) << "read " << read << " failed";
        EXPECT_LE(took, answerBoundMs) << "read " << read << " beside a peer reading a trickle";
        std::cout << "read " << read << " beside a peer reading a trickle took " << took << " ms" << std::endl;
        std::this_thread::sleep_for(milliseconds(500));
    }
    done = true;
    reader.join();
    EXPECT_TRUE(cutOff);
    gateway.stop();
}

// Five peers leave answers of about 7 MB each waiting at once (what their sockets do not hold: more
// than two messages together), while each keeps taking its data at a steady rate: none of them is
// cut off, and each gets every answer it asked for.
TEST(StalledPeer, PeersTakingTheirDataAreNotCutWhileTheirAnswersTogetherExceedTwoMessages)
{
    Gateway gateway;
    gateway.start();
    constexpr std::uint32_t requests = 1800;
    constexpr int peerCount = 5;
    std::vector<std::unique_ptr<RawConnection>> connections;
    std::vector<SecureChannel> channels;
    for (int peer = 0; peer < peerCount; ++peer) {
        connections.push_back(std::make_unique<RawConnection>(gateway.port, 4096));
        ASSERT_NE(connections.back()->greet(gateway.port, 65535).receiveBufferSize, 0u);
        channels.push_back(connections.back()->openChannelWithoutSecurity());
        ASSERT_TRUE(channels.back().isOpen());
    }
    // Each asks for all its answers, taking one now and then, and all then take an answer every
    // 100 ms for a second, so that the answers of all wait at once; then each takes the rest.
    std::vector<std::thread> peers;
    std::vector<int> answered(peerCount, 0);
    for (int peer = 0; peer < peerCount; ++peer) {
        peers.emplace_back([&, peer] {
            RawConnection& connection = *connections[peer];
            size_t taken = 0;
            for (std::uint32_t id = 2; id < requests + 2; ++id) {
                if (!connection.send(getEndpointsRequest(channels[peer], id, gateway.port)))
                    return;
                if (id % 100 == 0 && !connection.awaitMessages(1))
                    return;
                taken += id % 100 == 0;
            }
            for (int turn = 0; turn < 10; ++turn, ++taken) {
                std::this_thread::sleep_for(milliseconds(100));
                if (!connection.awaitMessages(1))
                    return;
            }
            if (connection.awaitMessages(requests - taken))
                answered[peer] = static_cast<int>(requests);
        });
    }
    for (std::thread& peer : peers)
        peer.join();
    for (int peer = 0; peer < peerCount; ++peer)
        EXPECT_EQ(answered[peer], static_cast<int>(requests)) << "peer " << peer;
    gateway.stop();
    const std::string log = gateway.process.logFile();
    EXPECT_EQ(countOccurrences(log, stalledPeerLine), 0u) << log;
}
