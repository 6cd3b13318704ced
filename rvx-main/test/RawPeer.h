#pragma once

// A peer that speaks the binary framing of OPC UA over TCP by hand, just far enough for the tests
// that play a misbehaving client: a Hello, an OpenSecureChannel request without security, requests
// and message chunks.

#include <open62541/types.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace rvxtest {

inline void appendUInt32(std::string& bytes, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes += static_cast<char>((value >> shift) & 0xff);
}

inline std::uint32_t uint32At(const std::string& bytes, size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

inline void appendByteString(std::string& bytes, const std::string& value)
{
    appendUInt32(bytes, static_cast<std::uint32_t>(value.size()));
    bytes += value;
}

inline std::string message(const char* type, const std::string& body)
{
    std::string bytes = std::string(type) + "F";
    appendUInt32(bytes, static_cast<std::uint32_t>(8 + body.size()));
    return bytes + body;
}

// A Hello that offers the same buffer size both ways and no limits of its own.
inline std::string hello(int port, std::uint32_t bufferSize)
{
    std::string body;
    for (std::uint32_t field : {0u, bufferSize, bufferSize, 0u, 0u})
        appendUInt32(body, field);
    appendByteString(body, "opc.tcp://127.0.0.1:" + std::to_string(port));
    return message("HEL", body);
}

// The fields of an Acknowledge, in their order on the wire.
struct Acknowledge {
    std::uint32_t protocolVersion = 0;
    std::uint32_t receiveBufferSize = 0;
    std::uint32_t sendBufferSize = 0;
    std::uint32_t maxMessageSize = 0;
    std::uint32_t maxChunkCount = 0;
};

// A request header without authentication token, diagnostics, audit entry or additional header.
inline std::string requestHeader(std::uint32_t requestHandle, std::int64_t timestamp)
{
    std::string header("\x00\x00", 2);  // no authentication token
    appendUInt32(header, static_cast<std::uint32_t>(timestamp));
    appendUInt32(header, static_cast<std::uint32_t>(static_cast<std::uint64_t>(timestamp) >> 32));
    appendUInt32(header, requestHandle);
    appendUInt32(header, 0);           // no diagnostics
    appendUInt32(header, 0xffffffff);  // no audit entry
    appendUInt32(header, 10000);       // time-out hint
    header += std::string("\x00\x00\x00", 3);  // no additional header
    return header;
}

// The OpenSecureChannel request of the None policy, asking for a new channel.
inline std::string openSecureChannelWithoutSecurity()
{
    std::string open;
    appendUInt32(open, 0);  // no secure channel yet
    appendByteString(open, "http://opcfoundation.org/UA/SecurityPolicy#None");
    appendUInt32(open, 0xffffffff);  // no certificate
    appendUInt32(open, 0xffffffff);  // no thumbprint
    appendUInt32(open, 1);           // sequence number
    appendUInt32(open, 1);           // request id
    open += std::string("\x01\x00\xbe\x01", 4);  // OpenSecureChannelRequest, binary encoding
    open += requestHeader(1, 0);
    appendUInt32(open, 0);                        // protocol version
    appendUInt32(open, 0);                        // issue a token
    appendUInt32(open, 1);                        // security mode None
    appendUInt32(open, 0);                        // empty nonce
    appendUInt32(open, 600000);                   // requested lifetime
    return message("OPN", open);
}

// A secure channel the server has opened, by its id and token; id 0 when none was opened.
struct SecureChannel {
    std::uint32_t id = 0;
    std::uint32_t token = 0;

    bool isOpen() const { return id != 0; }
};

// A GetEndpoints request on a channel without security; the answer lists every endpoint with the
// server's certificate, a few kilobytes.
inline std::string getEndpointsRequest(const SecureChannel& channel, std::uint32_t requestId, int port)
{
    std::string body;
    for (std::uint32_t field : {channel.id, channel.token, requestId, requestId})  // sequence number = request id
        appendUInt32(body, field);
    body += std::string("\x01\x00\xac\x01", 4);  // GetEndpointsRequest, binary encoding
    body += requestHeader(requestId, UA_DateTime_now());
    appendByteString(body, "opc.tcp://127.0.0.1:" + std::to_string(port));
    appendUInt32(body, 0xffffffff);  // no locale ids
    appendUInt32(body, 0xffffffff);  // no profile URIs
    return message("MSG", body);
}

// An anonymous client's CreateSession request on a channel without security.
inline std::string createSessionRequest(const SecureChannel& channel, std::uint32_t requestId, int port)
{
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    UA_CreateSessionRequest request;
    UA_CreateSessionRequest_init(&request);
    request.requestHeader.requestHandle = requestId;
    request.requestHeader.timestamp = UA_DateTime_now();
    request.requestHeader.timeoutHint = 10000;
    request.clientDescription.applicationType = UA_APPLICATIONTYPE_CLIENT;
    request.endpointUrl = UA_STRING(const_cast<char*>(url.c_str()));
    request.requestedSessionTimeout = 600000;
    UA_ByteString encoded = UA_BYTESTRING_NULL;
    UA_encodeBinary(&request, &UA_TYPES[UA_TYPES_CREATESESSIONREQUEST], &encoded);
    std::string body;
    for (std::uint32_t field : {channel.id, channel.token, requestId, requestId})  // sequence number = request id
        appendUInt32(body, field);
    body += std::string("\x01\x00\xcd\x01", 4);  // CreateSessionRequest, binary encoding
    body.append(reinterpret_cast<const char*>(encoded.data), encoded.length);
    UA_ByteString_clear(&encoded);
    return message("MSG", body);
}

class RawConnection {
public:
    // A receive buffer size other than 0 is set before connecting, so the window stays that small.
    explicit RawConnection(int port, int receiveBufferSize = 0, const char* host = "127.0.0.1")
        : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (receiveBufferSize > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof(receiveBufferSize));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host, &address.sin_addr);
        const timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection() { ::close(fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool isConnected() const { return connected; }

    bool send(const std::string& bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }

    // One whole message, or what came before the peer closed or went silent for 10 s.
    std::string receive()
    {
        std::string bytes;
        char buffer[4096];
        while (bytes.size() < 8 || bytes.size() < uint32At(bytes, 4)) {
            const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
            if (count <= 0)
                break;
            bytes.append(buffer, static_cast<size_t>(count));
        }
        return bytes;
    }

    // Waits for `count` more whole messages, however the stream cuts them; false when the server
    // closed or went silent for 10 s first.
    bool awaitMessages(size_t count)
    {
        char buffer[65536];
        for (;;) {
            while (count > 0 && pending.size() >= 8 && pending.size() >= uint32At(pending, 4)) {
                pending.erase(0, uint32At(pending, 4));
                --count;
            }
            if (count == 0)
                return true;
            const ssize_t received = ::recv(fd, buffer, sizeof(buffer), 0);
            if (received <= 0)
                return false;
            pending.append(buffer, static_cast<size_t>(received));
        }
    }

    // The server has said something (or closed) that has not been received yet.
    bool hasSpoken() const
    {
        pollfd waiting{fd, POLLIN, 0};
        return ::poll(&waiting, 1, 0) > 0;
    }

    // Sends the Hello and gives the Acknowledge; all zero when none came.
    Acknowledge greet(int port, std::uint32_t bufferSize)
    {
        Acknowledge ack;
        if (!send(hello(port, bufferSize)))
            return ack;
        const std::string answer = receive();
        if (answer.size() < 28 || answer.substr(0, 4) != "ACKF")
            return ack;
        std::uint32_t* fields[] = {&ack.protocolVersion, &ack.receiveBufferSize, &ack.sendBufferSize,
                                   &ack.maxMessageSize, &ack.maxChunkCount};
        for (size_t i = 0; i < 5; ++i)
            *fields[i] = uint32At(answer, 8 + 4 * i);
        return ack;
    }

    // Opens a channel with the None policy, which the server offers everyone for discovery.
    SecureChannel openChannelWithoutSecurity()
    {
        SecureChannel channel;
        if (!send(openSecureChannelWithoutSecurity()))
            return channel;
        // The answer names the channel and its token right after the response header, which the
        // server sends without diagnostics, string table or additional header.
        const std::string answer = receive();
        size_t at = 12;
        for (int i = 0; i < 3 && at + 4 <= answer.size(); ++i)
            at += 4 + (uint32At(answer, at) == 0xffffffff ? 0 : uint32At(answer, at));
        at += 8 + 4 + 8 + 4 + 4 + 1 + 4 + 3 + 4;
        if (answer.substr(0, 4) != "OPNF" || answer.size() < at + 8)
            return channel;
        channel.id = uint32At(answer, at);
        channel.token = uint32At(answer, at + 4);
        return channel;
    }

    // Creates a session and never activates it; the service result of the answer, or
    // BadConnectionClosed when none came.
    UA_StatusCode createSession(const SecureChannel& channel, int port)
    {
        if (!send(createSessionRequest(channel, 2, port)))
            return UA_STATUSCODE_BADCONNECTIONCLOSED;
        const std::string answer = receive();
        // Message header, channel id, token, sequence number, request id, then the type's id.
        const size_t at = 8 + 16 + 4;
        if (answer.size() <= at || answer.substr(0, 4) != "MSGF")
            return UA_STATUSCODE_BADCONNECTIONCLOSED;
        UA_ByteString rest{answer.size() - at, reinterpret_cast<UA_Byte*>(const_cast<char*>(answer.data() + at))};
        UA_ResponseHeader header;
        UA_ResponseHeader_init(&header);
        UA_StatusCode status = UA_decodeBinary(&rest, &header, &UA_TYPES[UA_TYPES_RESPONSEHEADER], nullptr);
        if (status == UA_STATUSCODE_GOOD)
            status = header.serviceResult;
        UA_ResponseHeader_clear(&header);
        return status;
    }

    // As much of `bytes` as the socket takes without waiting; false when it takes nothing.
    bool sendWithoutWaiting(const std::string& bytes)
    {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
    }

    // Reads and drops what the server sent; true when the server closed the connection, false
    // when it went silent for 10 s without closing.
    bool closedByServer()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
            if (count == 0 || (count < 0 && errno == ECONNRESET))
                return true;
            if (count < 0)
                return false;
        }
    }

    // Reads at most `bytes` of what has come, without waiting; false once the server has closed.
    bool readSome(size_t bytes)
    {
        std::string buffer(bytes, '\0');
        const ssize_t count = ::recv(fd, buffer.data(), bytes, MSG_DONTWAIT);
        return count > 0 || (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }

private:
    int fd;
    bool connected = false;
    std::string pending;  // of a message awaitMessages has not seen whole yet
};

// A peer without a certificate: it opens a channel without security, which the server offers
// everyone for discovery, sends up to `mostRequests` GetEndpoints requests (a few kilobytes of
// answer each) for as long as the server takes them, and reads nothing. A small receive window
// fills after a few answers.
class StalledPeer {
public:
    explicit StalledPeer(int port, std::uint32_t mostRequests = 5000, const char* host = "127.0.0.1")
        : connection(port, 4096, host)
    {
        if (connection.isConnected() && connection.greet(port, 65535).receiveBufferSize != 0)
            channel = connection.openChannelWithoutSecurity();
        for (std::uint32_t requestId = 2; channel.isOpen() && requestId < mostRequests; ++requestId) {
            if (!connection.sendWithoutWaiting(getEndpointsRequest(channel, requestId, port)))
                break;
            ++requests;
        }
    }

    StalledPeer(const StalledPeer&) = delete;
    StalledPeer& operator=(const StalledPeer&) = delete;

    RawConnection connection;
    SecureChannel channel;
    int requests = 0;
};

}  // namespace rvxtest
