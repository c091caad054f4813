// Peak memory of the HTTP upload server while N large uploads arrive at
// once, against the idle process as the floor, measured in the same run.
//
//   upload_load [uploads] [megabytes each] [stream|memory]
//   upload_load connections [idle connections]
//
// "stream" is the daemon's upload server; "memory" is the library's plain
// route, which receives the whole body into memory before its handler runs
// (the way uploads were taken before they were streamed), for comparison.
// The clients send from one shared 1 MiB buffer, so their own memory is
// small; run each mode in a process of its own.
//
// "connections" floods the upload server with idle connections: how many it
// holds (its limit under the raised descriptor limit), how many it closes at
// once, the descriptors the process holds, and how long until an upload is
// served again (the idle ones end at the keep-alive time-out).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "main/http_upload.h"
#include "support/descriptor_exhaustion.h"
#include "support/net.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A field of /proc/self/status in MiB.
double statusMiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
        }
    }
    return 0;
}

using testing_support::connectLoopback;
using testing_support::freePort;
using testing_support::sendAll;

// Posts one form of `size` bytes of file content; the status answered.
int upload(int port, const std::string& name, size_t size, const std::vector<char>& block) {
    const std::string boundary = "----upload-load";
    const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                                "boundary=" + boundary + "\r\nContent-Length: " +
                                std::to_string(head.size() + size + tail.size()) + "\r\n\r\n" + head;
    const int fd = connectLoopback(port);
    bool ok = fd >= 0 && sendAll(fd, request.data(), request.size());
    for (size_t sent = 0; ok && sent < size; sent += block.size()) {
        ok = sendAll(fd, block.data(), std::min(block.size(), size - sent));
    }
    ok = ok && sendAll(fd, tail.data(), tail.size());
    char answer[256] = "";
    const ssize_t n = ok ? ::recv(fd, answer, sizeof(answer) - 1, 0) : 0;
    if (fd >= 0) {
        ::close(fd);
    }
    int status = 0;
    if (n > 0) {
        std::sscanf(answer, "HTTP/1.1 %d", &status);
    }
    return status;
}


int floodConnections(size_t count) {
    raiseDescriptorLimit();
    const testing_support::TempDir work("upload-load");
    const std::string directory = work.path() + "/";
    const int port = freePort();
    const std::atomic<bool> exiting{false};
    UploadServer server(port);
    HttpUploadThread thread(server, "127.0.0.1", port, directory);
    thread.start(exiting);
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const size_t idle_descriptors = openDescriptors();
    // One connection at a time: the library listens with a backlog of 5,
    // and a peer that overruns it waits for its SYN to be sent again.
    const auto& gate = server.connections();
    std::vector<int> peers;
    const auto flood_start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
        peers.push_back(connectLoopback(port));
        while (gate.active() + gate.refused() < i + 1) {
            std::this_thread::yield();
        }
    }
    const double flood_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
    // Each admitted connection holds one descriptor on the server's side.
    size_t closed = 0;
    for (const int fd : peers) {
        char c;
        closed += fd >= 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
    std::printf("%zu idle connections in %.2f s: limit %zu, held %zu, refused %zu (%zu seen closed by the server), "
                "process descriptors %zu idle, %zu flooded (of which %zu are the clients' own)\n",
                count, flood_seconds, gate.limit(), gate.active(), gate.refused(), closed, idle_descriptors, openDescriptors(),
                peers.size());
    const std::vector<char> block(1024, 'x');
    const auto start = std::chrono::steady_clock::now();
    int attempts = 1;
    while (upload(port, "after-flood.bin", block.size(), block) != 200) {
        ++attempts;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("an upload served again after %.1f s (%d attempts), the idle ones still open\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), attempts);
    for (const int fd : peers) {
        ::close(fd);
    }
    thread.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && std::string(argv[1]) == "connections") {
        return floodConnections(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000);
    }
    const int uploads = argc > 1 ? std::atoi(argv[1]) : 4;
    const size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
    const std::string mode = argc > 3 ? argv[3] : "stream";
    const bool streaming = mode == "stream";
    if (uploads <= 0 || megabytes == 0 || (!streaming && mode != "memory")) {
        std::fprintf(stderr, "usage: %s [uploads] [megabytes each] [stream|memory]\n", argv[0]);
        return 2;
    }

    const testing_support::TempDir work("upload-load");
    const std::string directory = work.path() + "/";
    const int port = freePort();
    const std::atomic<bool> exiting{false};

    UploadServer stream_server(port);
    httplib::Server memory_server;
    if (!streaming) {
        // The library hands the handler the whole body, parsed into memory.
        memory_server.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
            const auto file = req.get_file_value("file");
            std::ofstream(directory + file.filename, std::ios::binary) << file.content;
            res.set_content("File uploaded successfully!", "text/plain");
        });
    }
    httplib::Server& server = streaming ? static_cast<httplib::Server&>(stream_server) : memory_server;
    HttpUploadThread stream_thread(stream_server, "127.0.0.1", port, directory);
    std::thread memory_thread;
    if (streaming) {
        stream_thread.start(exiting);
    } else {
        memory_thread = std::thread([&]() { memory_server.listen("127.0.0.1", port); });
    }
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(i * 131 + 7);
    }

    const double floor = statusMiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> statuses(static_cast<size_t>(uploads));
    std::vector<std::thread> clients;
    for (int i = 0; i < uploads; ++i) {
        clients.emplace_back([&, i]() {
            statuses[static_cast<size_t>(i)] = upload(port, "load" + std::to_string(i) + ".bin", megabytes << 20, block);
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double peak = statusMiB("VmHWM");
    const double after = statusMiB("VmRSS");
    if (streaming) {
        stream_thread.stop();
    } else {
        memory_server.stop();
        memory_thread.join();
    }

    int stored = 0;
    for (int i = 0; i < uploads; ++i) {
        const auto path = directory + "load" + std::to_string(i) + ".bin";
        stored += statuses[static_cast<size_t>(i)] == 200 && fs::exists(path) && fs::file_size(path) == megabytes << 20;
    }

    std::printf("mode %s: %d uploads of %zu MiB at once, %d stored, %.1f s (%.0f MiB/s)\n", mode.c_str(), uploads,
                megabytes, stored, seconds, static_cast<double>(uploads * megabytes) / seconds);
    std::printf("RSS idle (floor) %.1f MiB, peak %.1f MiB (%.2f x floor, +%.1f MiB per upload), after %.1f MiB\n",
                floor, peak, peak / floor, (peak - floor) / uploads, after);
    return stored == uploads ? 0 : 1;
}
