#pragma once

// A TCP port that another process listens on, as the gateway's tests see it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

// Takes a TCP port (a free one, or the given one) on every address, IPv6 and IPv4, as another
// server on it would.
class BusyPort {
public:
    explicit BusyPort(int port = 0)
    {
        fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
        if (fd_ >= 0) {
            const int no = 0;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_any;
            address.sin6_port = htons(static_cast<uint16_t>(port));
            listenOn(reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            // A machine without IPv6: the gateway cannot listen there either.
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            address.sin_port = htons(static_cast<uint16_t>(port));
            listenOn(reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~BusyPort() { ::close(fd_); }
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;

    int port() const { return port_; }

private:
    void listenOn(sockaddr* address, socklen_t length)
    {
        if (fd_ < 0 || ::bind(fd_, address, length) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, address, &length) != 0) {
            throw std::runtime_error("cannot take a TCP port");
        }
        port_ = ntohs(address->sa_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(address)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(address)->sin_port);
    }

    int fd_ = -1;
    int port_ = 0;
};
