#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// The directory into which uploads are stored (with the final slash).
extern const char* const kDownloadDirectory;

// POST "/upload": stores the multipart field "file" in the download directory
// under its own name, reduced to its last path component.
void handle_upload(const httplib::Request& req, httplib::Response& res);

// The same, into another directory (for tests).
void handleUploadInto(const std::string& directory, const httplib::Request& req, httplib::Response& res);

// The plain file name an uploaded name is stored under: the part after its
// last "/" or "\"; empty when that part is empty, "." or "..", or holds a
// control character (such a name is refused).
std::string plainUploadName(const std::string& name);

// Runs the HTTP upload server in a thread of its own and stops it at
// shutdown. Stopping always finishes, also when it comes before the thread
// has started to listen.
class HttpUploadThread {
public:
    HttpUploadThread(httplib::Server& server, const std::string& host, int port,
                     const std::string& directory = kDownloadDirectory);
    ~HttpUploadThread();
    HttpUploadThread(const HttpUploadThread&) = delete;
    HttpUploadThread& operator=(const HttpUploadThread&) = delete;

    // Registers the route and listens; skips the listen when exit_flag is
    // already set.
    void start(const std::atomic<bool>& exit_flag);
    // Makes the listen return and joins the thread.
    void stop();

private:
    httplib::Server& server_;
    std::string host_;
    int port_;
    std::string directory_;
    std::shared_ptr<std::thread> thread_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> stopping_{false};
};
