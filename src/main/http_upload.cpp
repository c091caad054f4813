#include "main/http_upload.h"

#include <strings.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/console_line.h"
#include "core/core.h"
#include "core/stored_file.h"
#include "upload_routes.h"

namespace {

constexpr size_t kWriteBuffer = 256 * 1024;

bool isOutOfSpace(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// The bytes an unprivileged writer may still store in the directory's file
// system; none when it cannot be told.
std::optional<uint64_t> freeSpace(const std::string& directory) {
    struct statvfs fs {};
    if (::statvfs(directory.c_str(), &fs) != 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// The declared body length; none for a chunked body or a malformed header.
std::optional<uint64_t> declaredLength(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) {
        return std::nullopt;
    }
    const std::string value = req.get_header_value("Content-Length");
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 19) {
        return std::nullopt;
    }
    return std::stoull(value);
}

bool hasBody(const httplib::Request& req) {
    const auto length = declaredLength(req);
    return (length && *length > 0) || req.has_header("Transfer-Encoding");
}

void answerNoFile(httplib::Response& res) {
    console_line("// 请求错误");
    res.status = 400;
    res.set_content("No file uploaded.", "text/plain");
}

void answerFailed(httplib::Response& res) {
    console_line("Failed to save file");
    res.status = 500;
    res.set_content("Failed to save file.", "text/plain");
}

// Any other method or path: the status the library gives (404 for an
// unknown route) with a line that says what the server takes.
void answerOtherRoute(httplib::Response& res) {
    res.set_content("Files are uploaded with POST /upload, the file in the multipart form field \"file\".\n",
                    "text/plain");
}

void answerNoSpace(httplib::Response& res) {
    res.status = 413;
    res.set_content("Not enough space to store the file.", "text/plain");
}

// The answer 413 before any byte is stored, when the declared body exceeds
// the free space; the connection then ends, the body unread.
bool refusedForSpace(const std::string& directory, const httplib::Request& req, httplib::Response& res) {
    const auto length = declaredLength(req);
    const auto free = length ? freeSpace(directory) : std::nullopt;
    if (!length || !free || *length <= *free) {
        return false;
    }
    LOG_WARNING(kMainLogger, "Http upload of {} bytes refused: {} bytes free in {}", *length, *free, directory);
    answerNoSpace(res);
    closeAfterAnswer(res);
    return true;
}

// One upload on its way to the disk through the writer of stored files:
// renamed over the target only when every byte reached the disk, so a
// cut-off upload or a full disk leaves the old file, and two uploads of one
// name never mix. Writes go out in large blocks.
class UploadFile {
public:
    explicit UploadFile(std::string directory) : directory_(std::move(directory)) {}
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    bool open(const std::string& name) {
        file_ = std::make_unique<StoredFile>(directory_ + name);
        buffer_.reserve(kWriteBuffer);
        return file_->open() || fail();
    }

    bool append(const char* data, size_t size) {
        if (buffer_.size() + size > kWriteBuffer && !flush()) {
            return false;
        }
        if (size >= kWriteBuffer) {
            return file_->write(data, size) || fail();
        }
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }

    bool commit() { return (flush() && file_->commit()) || fail(); }

    void discard() {
        if (file_) {
            file_->discard();
        }
    }

    bool outOfSpace() const { return isOutOfSpace(error_); }
    // The system's reason of the failure.
    std::string reason() const { return std::strerror(error_); }
    // True when the file has its name though the commit failed (its folder
    // could not be flushed after the rename).
    bool renamed() const { return file_ && file_->renamed(); }

private:
    bool fail() {
        error_ = file_->error();
        discard();
        return false;
    }

    bool flush() {
        const bool ok = file_->write(buffer_.data(), buffer_.size()) || fail();
        buffer_.clear();
        return ok;
    }

    std::string directory_;
    std::unique_ptr<StoredFile> file_;
    std::vector<char> buffer_;
    int error_ = 0;
};

}  // namespace

bool isUploadRoute(const httplib::Request& req) { return req.method == "POST" && req.path == "/upload"; }

size_t removeUnfinishedUploads(const std::string& directory) {
    return removeUnfinishedStores(directory, [](const std::string&) { return true; });
}

std::string plainUploadName(const std::string& name, std::string* why) {
    const size_t separator = name.find_last_of("/\\");
    const std::string plain = separator == std::string::npos ? name : name.substr(separator + 1);
    std::string reason = unstorableReason(plain);
    const bool storable = reason.empty();
    if (why != nullptr) {
        *why = std::move(reason);
    }
    return storable ? plain : std::string();
}

void handleUploadInto(const std::string& directory, const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& content_reader) {
    // A body in a framing the library does not take ("gzip, chunked") would
    // be read to the end of the connection as it came, and a form in it
    // stored with its framing inside the file.
    const std::string framing = req.get_header_value("Transfer-Encoding");
    const bool unframed = !framing.empty() && strcasecmp(framing.c_str(), "chunked") != 0;
    if (!req.is_multipart_form_data() || unframed) {
        // No form, so no file: a body of known length is read away, keeping
        // the connection. A chunked one is left unread and the connection
        // ends after the answer: the library would hold each of its framing
        // lines whole, however long a peer makes one.
        const bool read = !hasBody(req) ||
                          (!req.has_header("Transfer-Encoding") &&
                           content_reader([](const char*, size_t) { return true; }));
        if (!read) {
            closeAfterAnswer(res);
        }
        answerNoFile(res);
        return;
    }
    if (refusedForSpace(directory, req, res)) {
        return;
    }

    // The first field "file" goes to disk as it arrives; other fields and
    // later "file" fields are read and dropped, so memory stays bounded.
    UploadFile file(directory);
    bool in_file = false;
    bool seen = false;
    bool unusable = false;   // its name is refused or no file could be made
    bool write_failed = false;
    std::string name;
    const bool read = content_reader(
        [&](const httplib::MultipartFormData& part) {
            in_file = part.name == "file" && !seen;
            if (in_file) {
                seen = true;
                std::string why;
                name = plainUploadName(part.filename, &why);
                if (name.empty()) {
                    unusable = true;
                    LOG_ERROR(kMainLogger, "Http upload of {} from {} refused: {}", part.filename, req.remote_addr,
                              why);
                } else if (!file.open(name)) {
                    unusable = true;
                    LOG_ERROR(kMainLogger, "Http upload of {} from {} refused: the file cannot be created: {}", name,
                              req.remote_addr, file.reason());
                }
            }
            return true;
        },
        [&](const char* data, size_t size) {
            if (!in_file || unusable) {
                return true;
            }
            write_failed = !file.append(data, size);
            return !write_failed;
        });

    if (!read && !write_failed) {
        // Cut off or not a well-formed form: nothing is stored, and the
        // log says so, since the peer may never read the answer.
        LOG_WARNING(kMainLogger, "Http upload from {} not stored: the form was cut off or is not well formed",
                    req.remote_addr);
        file.discard();
        closeAfterAnswer(res);
        answerNoFile(res);
        return;
    }
    if (!seen) {
        answerNoFile(res);
        return;
    }
    if (!unusable && !write_failed && file.commit()) {
        res.status = 200;
        res.set_content("File uploaded successfully!", "text/plain");
        return;
    }
    if (write_failed) {
        closeAfterAnswer(res);
    }
    if (!unusable && file.outOfSpace()) {
        LOG_WARNING(kMainLogger, "Http upload refused: {} ran out of space", directory);
        answerNoSpace(res);
        return;
    }
    if (!unusable && file.renamed()) {
        LOG_ERROR(kMainLogger, "Http upload of {} from {} stored, but its folder could not be flushed: {}", name,
                  req.remote_addr, file.reason());
    } else if (!unusable) {
        LOG_ERROR(kMainLogger, "Http upload of {} from {} not stored: {}", name, req.remote_addr, file.reason());
    }
    answerFailed(res);
}

void handle_upload(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& content_reader) {
    handleUploadInto(kDownloadDirectory, req, res, content_reader);
}

void routeUploads(httplib::Server& server, const std::string& directory) {
    // A body comes only through the streaming handler; a request without
    // one reaches the plain handler, which finds no file.
    server.Post("/upload", [directory](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
        handleUploadInto(directory, req, res, reader);
    });
    server.Post("/upload", [directory](const httplib::Request& req, httplib::Response& res) {
        const httplib::ContentReader no_body([](httplib::ContentReceiver) { return true; },
                                             [](httplib::MultipartContentHeader, httplib::ContentReceiver) {
                                                 return true;
                                             });
        handleUploadInto(directory, req, res, no_body);
    });
    // A peer that waits for "100 Continue" learns of a body too large
    // before it sends it.
    server.set_expect_100_continue_handler([directory](const httplib::Request& req, httplib::Response& res) {
        if (!isUploadRoute(req) || !refusedForSpace(directory, req, res)) {
            return 100;
        }
        // This early answer goes out without the length the library
        // adds to the others.
        res.set_header("Content-Length", std::to_string(res.body.size()));
        return res.status;
    });
    // The library reads the body of any other request into memory before
    // it answers that the route is unknown: answer without reading it.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (isUploadRoute(req) || !hasBody(req)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 404;
        answerOtherRoute(res);
        closeAfterAnswer(res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
            if (isUploadRoute(req) || !res.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            answerOtherRoute(res);
            return httplib::Server::HandlerResponse::Handled;
        }));
}
