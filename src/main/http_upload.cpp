#include "main/http_upload.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <vector>

#include <httplib.h>

#include "core/core.h"
#include "core/file_transfer/file_server.h"

const char* const kDownloadDirectory = "/root/Downloads/";

namespace {

constexpr std::chrono::milliseconds kRelistenBackoff{100};

// Writes the content to a new temporary file beside the target and renames
// it over the target only when every byte reached the disk: a full disk
// leaves the old file, and two uploads of one name never mix.
bool replaceFile(const std::string& directory, const std::string& name, const std::string& content) {
    std::string temp = directory + ".upload-XXXXXX";
    std::vector<char> temp_path(temp.begin(), temp.end());
    temp_path.push_back('\0');
    const int fd = ::mkstemp(temp_path.data());
    if (fd < 0) {
        return false;
    }
    temp.assign(temp_path.data());
    bool ok = ::fchmod(fd, 0644) == 0;
    size_t written = 0;
    while (ok && written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        if (ok) {
            written += static_cast<size_t>(n);
        }
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && std::rename(temp.c_str(), (directory + name).c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
    }
    return ok;
}

}  // namespace

std::string plainUploadName(const std::string& name) {
    const size_t separator = name.find_last_of("/\\");
    const std::string plain = separator == std::string::npos ? name : name.substr(separator + 1);
    return isSafeRelativeName(plain) ? plain : std::string();
}

void handleUploadInto(const std::string& directory, const httplib::Request& req, httplib::Response& res) {
    if (!req.has_file("file")) {
        std::cout << "// 请求错误" << std::endl;
        res.status = 400;
        res.set_content("No file uploaded.", "text/plain");
        return;
    }
    const httplib::MultipartFormData file = req.get_file_value("file");
    const std::string name = plainUploadName(file.filename);
    if (name.empty() || !replaceFile(directory, name, file.content)) {
        std::cout << "Failed to save file" << std::endl;
        res.status = 500;
        res.set_content("Failed to save file.", "text/plain");
        return;
    }
    res.status = 200;
    res.set_content("File uploaded successfully!", "text/plain");
}

void handle_upload(const httplib::Request& req, httplib::Response& res) {
    handleUploadInto(kDownloadDirectory, req, res);
}

HttpUploadThread::HttpUploadThread(httplib::Server& server, const std::string& host, int port,
                                   const std::string& directory)
    : server_(server), host_(host), port_(port), directory_(directory) {}

HttpUploadThread::~HttpUploadThread() { stop(); }

void HttpUploadThread::start(const std::atomic<bool>& exit_flag) {
    ended_ = false;
    stopping_ = false;
    thread_ = std::make_shared<std::thread>([this, &exit_flag]() {
        // Longer than the system allows: refused, the thread keeps its name.
        pthread_setname_np(pthread_self(), "Http upload Server");
        LOG_INFO("Brontal", "Http upload server startup.");
        const std::string directory = directory_;
        server_.Post("/upload", [directory](const httplib::Request& req, httplib::Response& res) {
            handleUploadInto(directory, req, res);
        });
        // A stop request that came before the listen would be lost.
        const auto stopping = [&]() { return exit_flag.load() || stopping_.load(); };
        if (!stopping() && server_.bind_to_port(host_, port_)) {
            // The server ends its listen on an accept error other than running
            // out of descriptors (the system's file table full, no buffers):
            // the endpoint would be gone for good, so it listens again once
            // the system has had a moment.
            while (!server_.listen_after_bind() && !stopping()) {
                LOG_ERROR("Brontal", "Http upload server stopped accepting; listening again on port {}", port_);
                do {
                    std::this_thread::sleep_for(kRelistenBackoff);
                } while (!stopping() && !server_.bind_to_port(host_, port_));
            }
        }
        ended_ = true;
    });
}

void HttpUploadThread::stop() {
    if (!thread_) {
        return;
    }
    // The server's stop only reaches a running listen: wait until it runs or
    // the thread has ended (the listen was skipped or could not bind).
    stopping_ = true;
    while (!ended_.load()) {
        if (server_.is_running()) {
            server_.stop();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_->join();
    thread_.reset();
}
