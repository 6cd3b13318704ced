#pragma once

// Real Modbus peers for tests: a libmodbus device served from its own thread over TCP on
// 127.0.0.1 or over RTU on a serial line (a socat pty pair, which the device can bring along).

#include "../SanitizerSlowdown.h"

#include <modbus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace modbustest {

// A serial line for RTU tests: a socat pty pair in a temporary folder. One end serves a
// device, the other is opened by the client under test. socat is stopped and the folder
// removed at destruction.
class SerialLine {
public:
    SerialLine()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "rvx-serial-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot create a temporary folder");
        folder = pattern;
        std::string device = "pty,raw,echo=0,link=" + deviceEnd();
        std::string client = "pty,raw,echo=0,link=" + clientEnd();
        std::string socat = "socat";
        std::string debug = "-d";
        char* arguments[] = {socat.data(), debug.data(), debug.data(), device.data(), client.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder + "/socat.log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int spawned = posix_spawnp(&pid, "socat", &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            pid = -1;
        if (!waitForLinks()) {
            stop();
            throw std::runtime_error("socat made no pty pair");
        }
    }

    ~SerialLine() { stop(); }

    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    std::string deviceEnd() const { return folder + "/device"; }
    std::string clientEnd() const { return folder + "/client"; }

private:
    bool waitForLinks() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10) * sanitizerSlowdown;
        while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(deviceEnd()) && std::filesystem::exists(clientEnd()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string folder;
    pid_t pid = -1;
};

// One request as the device received it.
struct Request {
    int unitId = 0;
    int functionCode = 0;
    int address = 0;
};

// One Modbus device with `mapSize` items in each of the four areas (addresses 0 to
// mapSize - 1; requests beyond them get an exception reply). It records the function code of
// every request it receives and can be made to drop, refuse or ignore its clients.
class ModbusTestServer {
public:
    static constexpr int mapSize = 1000;

    // Listens on 127.0.0.1 at a port the system chooses (see port()).
    static std::unique_ptr<ModbusTestServer> startTcp()
    {
        std::unique_ptr<ModbusTestServer> server(new ModbusTestServer(modbus_new_tcp("127.0.0.1", 502)));
        server->listenFd = listenOn(0);
        if (server->listenFd < 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        sockaddr_in address{};
        socklen_t size = sizeof(address);
        getsockname(server->listenFd, reinterpret_cast<sockaddr*>(&address), &size);
        server->tcpPort = ntohs(address.sin_port);
        server->run();
        return server;
    }

    // Serves unit `unitId` on the serial device `device` (for instance SerialLine::deviceEnd()).
    static std::unique_ptr<ModbusTestServer> startRtu(const std::string& device, int unitId = 1, int baud = 9600)
    {
        modbus_t* context = modbus_new_rtu(device.c_str(), baud, 'N', 8, 1);
        std::unique_ptr<ModbusTestServer> server(new ModbusTestServer(context));
        if (modbus_set_slave(context, unitId) != 0 || modbus_connect(context) != 0)
            throw std::runtime_error("cannot open " + device + ": " + modbus_strerror(errno));
        server->rtuFd = modbus_get_socket(context);
        server->rtuDevice = device;
        server->rtuUnit = unitId;
        server->rtuBaud = baud;
        server->run();
        return server;
    }

    // Serves unit `unitId` on a serial line of its own (see line()), which goes with the device.
    static std::unique_ptr<ModbusTestServer> startOnSerialLine(int unitId = 1, int baud = 9600)
    {
        auto line = std::make_unique<SerialLine>();
        auto server = startRtu(line->deviceEnd(), unitId, baud);
        server->ownLine = std::move(line);
        return server;
    }

    ~ModbusTestServer()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
        closeConnections();
        closeListener();
        if (rtuFd >= 0)
            modbus_close(context);
        modbus_mapping_free(map);
        modbus_free(context);
    }

    ModbusTestServer(const ModbusTestServer&) = delete;
    ModbusTestServer& operator=(const ModbusTestServer&) = delete;

    std::uint16_t port() const { return tcpPort; }
    // The line of a device started on one of its own.
    const SerialLine& line() const { return *ownLine; }

    void setHoldingRegisters(int address, const std::vector<std::uint16_t>& values)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::copy(values.begin(), values.end(), map->tab_registers + address);
    }
    std::vector<std::uint16_t> holdingRegisters(int address, int count)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return {map->tab_registers + address, map->tab_registers + address + count};
    }
    void setInputRegisters(int address, const std::vector<std::uint16_t>& values)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::copy(values.begin(), values.end(), map->tab_input_registers + address);
    }
    void setCoil(int address, bool value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        map->tab_bits[address] = value ? 1 : 0;
    }
    bool coil(int address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return map->tab_bits[address] != 0;
    }
    void setDiscreteInput(int address, bool value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        map->tab_input_bits[address] = value ? 1 : 0;
    }

    // All requests received so far, in order.
    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    std::vector<int> functionCodes()
    {
        std::vector<int> codes;
        for (const Request& request : requests())
            codes.push_back(request.functionCode);
        return codes;
    }
    void clearRequests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.clear();
    }
    // TCP connections accepted so far, including those still waiting to be accepted.
    int connectionsAccepted()
    {
        change([] {});
        std::lock_guard<std::mutex> lock(mutex);
        return accepted;
    }

    // TCP: closes every connection and stops listening, so connection attempts are refused.
    void goAway() { change([this] { listening = false; }); }
    // TCP: listens again on the same port.
    void comeBack() { change([this] { listening = true; }); }
    // TCP: closes every open connection and keeps listening.
    void dropConnections() { change([this] { dropRequested = true; }); }
    // Takes requests (and records them) but answers none, so they time out.
    void setMute(bool mute_)
    {
        std::lock_guard<std::mutex> lock(mutex);
        mute = mute_;
    }
    // TCP: closes the connection on each of the next `count` requests instead of taking it, as a
    // link that breaks while the request is on its way.
    void dropNextRequests(int count)
    {
        std::lock_guard<std::mutex> lock(mutex);
        requestsToDrop = count;
    }
    // TCP: closes the connection after each answer, as some devices do.
    void setClosingAfterEachAnswer(bool closing)
    {
        std::lock_guard<std::mutex> lock(mutex);
        closeAfterAnswer = closing;
    }
    // Answers every request this much late; the device takes nothing else meanwhile.
    void setAnswerDelay(std::chrono::milliseconds delay)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answerDelay = delay;
    }

private:
    explicit ModbusTestServer(modbus_t* context_)
        : context(context_), map(modbus_mapping_new(mapSize, mapSize, mapSize, mapSize))
    {
        if (context == nullptr || map == nullptr)
            throw std::runtime_error("cannot create the Modbus test server");
    }

    // -1 when the port cannot be had.
    static int listenOn(std::uint16_t port)
    {
        // Non-blocking, so that pending connections can be accepted until none is left. Not
        // inherited by processes the test starts: a copy there would keep the port listening
        // after goAway() and keep comeBack() from listening again.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void run()
    {
        thread = std::thread([this] {
            while (!stopping) {
                applyChanges();
                serveOnce();
            }
        });
    }

    // Socket changes are made on the server thread; the caller waits until they are done.
    template <typename Change>
    void change(Change makeChange)
    {
        std::unique_lock<std::mutex> lock(mutex);
        makeChange();
        const std::uint64_t request = ++changesRequested;
        changed.wait(lock, [&] { return changesApplied >= request; });
    }

    void applyChanges()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (changesApplied == changesRequested)
            return;
        // A client's connect returns before this thread has accepted it; it counts as connected.
        acceptPending();
        if (dropRequested || !listening) {
            closeConnections();
            dropRequested = false;
        }
        if (!listening)
            closeListener();
        else if (listenFd < 0 && tcpPort != 0)
            listenFd = listenOn(tcpPort);
        changesApplied = changesRequested;
        changed.notify_all();
    }

    void serveOnce()
    {
        fd_set readable;
        FD_ZERO(&readable);
        int highest = -1;
        for (const int fd : watchedDescriptors()) {
            FD_SET(fd, &readable);
            highest = std::max(highest, fd);
        }
        timeval timeout{0, 20000};
        if (select(highest + 1, &readable, nullptr, nullptr, &timeout) <= 0)
            return;
        if (listenFd >= 0 && FD_ISSET(listenFd, &readable)) {
            std::lock_guard<std::mutex> lock(mutex);
            acceptPending();
        }
        if (rtuFd >= 0 && FD_ISSET(rtuFd, &readable) && !serveRequest(rtuFd)) {
            modbus_flush(context);  // a broken frame: start afresh with the next one
        }
        for (const int fd : std::vector<int>(connections)) {
            if (FD_ISSET(fd, &readable) && !serveRequest(fd)) {
                close(fd);
                connections.erase(std::find(connections.begin(), connections.end(), fd));
            }
        }
    }

    std::vector<int> watchedDescriptors() const
    {
        std::vector<int> fds = connections;
        for (const int fd : {listenFd, rtuFd}) {
            if (fd >= 0)
                fds.push_back(fd);
        }
        return fds;
    }

    // Called with the lock held.
    void acceptPending()
    {
        if (listenFd < 0)
            return;
        for (int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0;
             fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)) {
            connections.push_back(fd);
            ++accepted;
        }
    }

    // False when no request could be taken (over TCP: the peer has gone).
    bool serveRequest(int fd)
    {
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        modbus_set_socket(context, fd);
        const int length = modbus_receive(context, query);
        if (length == 0 && fd == rtuFd)
            forgetTheOtherUnitsAnswer();
        if (length > 0 && fd != rtuFd && takesDroppedRequest())
            return false;
        if (length > 0) {
            std::unique_lock<std::mutex> lock(mutex);
            const int header = modbus_get_header_length(context);
            received.push_back({query[header - 1], query[header], query[header + 1] << 8 | query[header + 2]});
            if (answerDelay.count() > 0) {
                const auto delay = answerDelay;
                lock.unlock();
                std::this_thread::sleep_for(delay);
                lock.lock();
            }
            if (!mute)
                modbus_reply(context, query, length, map);
            if (closeAfterAnswer && fd != rtuFd)
                return false;
        }
        return length >= 0;
    }

    bool takesDroppedRequest()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (requestsToDrop == 0)
            return false;
        --requestsToDrop;
        return true;
    }

    // Having ignored a request for another unit, the library takes the next frame for that unit's
    // answer and ignores it too; on a line where that unit is silent it is the next request for
    // this one. A device that tells frames apart by the line's silence answers it: a context of
    // the same settings on the same line starts afresh.
    void forgetTheOtherUnitsAnswer()
    {
        modbus_t* fresh = modbus_new_rtu(rtuDevice.c_str(), rtuBaud, 'N', 8, 1);
        if (fresh == nullptr)
            return;
        modbus_set_slave(fresh, rtuUnit);
        modbus_set_socket(fresh, rtuFd);
        modbus_free(context);  // the line stays open: the fresh context holds it
        context = fresh;
    }

    void closeConnections()
    {
        for (const int fd : connections)
            close(fd);
        connections.clear();
    }

    void closeListener()
    {
        if (listenFd >= 0) {
            close(listenFd);
            listenFd = -1;
        }
    }

    modbus_t* context;
    modbus_mapping_t* map;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex mutex;  // guards the map, the records and the requested changes
    std::condition_variable changed;
    std::uint64_t changesRequested = 0;
    std::uint64_t changesApplied = 0;
    bool listening = true;
    bool dropRequested = false;
    bool mute = false;
    bool closeAfterAnswer = false;
    int requestsToDrop = 0;
    std::chrono::milliseconds answerDelay{0};
    std::vector<Request> received;
    int accepted = 0;
    // Touched by the server thread only once it runs.
    int listenFd = -1;
    int rtuFd = -1;
    std::string rtuDevice;
    int rtuUnit = 1;
    int rtuBaud = 9600;
    std::uint16_t tcpPort = 0;
    std::unique_ptr<SerialLine> ownLine;  // stopped after the device has let go of it
    std::vector<int> connections;
};

}  // namespace modbustest
