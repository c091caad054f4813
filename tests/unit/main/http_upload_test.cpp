// The HTTP upload handler and the life cycle of its server thread.
#include "main/http_upload.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <dlfcn.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/stored_file.h"
#include "support/store_test_support.h"
#include "support/test_support.h"

using namespace testing_support;

// Accepts and listens of this process pass through here: the next
// `failing_accepts` accepts fail with ENFILE, as when the system's file table
// is full, and every listen is counted.
namespace {
std::atomic<int> failing_accepts{0};
std::atomic<int> listens{0};
}

extern "C" int listen(int fd, int backlog) {
    using ListenFn = int (*)(int, int);
    static const auto real = reinterpret_cast<ListenFn>(::dlsym(RTLD_NEXT, "listen"));
    ++listens;
    return real(fd, backlog);
}

extern "C" int accept(int fd, sockaddr* addr, socklen_t* length) {
    using AcceptFn = int (*)(int, sockaddr*, socklen_t*);
    static const auto real = reinterpret_cast<AcceptFn>(::dlsym(RTLD_NEXT, "accept"));
    if (failing_accepts.load() > 0) {
        --failing_accepts;
        errno = ENFILE;
        return -1;
    }
    return real(fd, addr, length);
}

namespace {

const ProcessWorkspace workspace("http-upload-ws", "ws");

// The "Brontal" logger's lines reach the tests too: attached before anything
// logs, so its back end never sees the sink list change.
const bool kLogCaptured = [] {
    Core::instance().getLogger(kMainLogger)->sinks().push_back(records_test::captureSink());
    return true;
}();

// The lines logged since the last call.
std::vector<std::string> loggedLines() { return records_test::takeLines(); }

// How many of `lines` hold each of `parts`.
long countOf(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return std::all_of(parts.begin(), parts.end(),
                           [&](const std::string& part) { return line.find(part) != std::string::npos; });
    });
}

TEST(PlainUploadName, KeepsOnlyThePlainLastComponent) {
    const std::pair<std::string, std::string> cases[] = {
        {"pack.run", "pack.run"},     {"../../etc/x", "x"}, {"/etc/x", "x"},   {"a\\b", "b"},
        {"C:\\dir\\pack.run", "pack.run"}, {"..", ""},       {".", ""},        {"", ""},
        {"dir/", ""},                 {"a/..", ""},         {"a\nb", ""},     {"x\x7f", ""},
        {"..hidden", "..hidden"},     {"with blank", "with blank"}, {"x.run.tmp.1.2", "x.run.tmp.1.2"},
        {".x.run.brontal-tmp.1-0123456789abcdef.2", ""},  {"a/.x.run.brontal-tmp.1-0123456789abcdef.2", ""},
    };
    for (const auto& [name, plain] : cases) {
        EXPECT_EQ(plainUploadName(name), plain) << name;
    }
}

TEST(HttpUploadThread, StopAlwaysFinishesAlsoBeforeTheListen) {
    TempDir dir("http-upload-stop");
    const std::atomic<bool> running{false};
    for (int round = 0; round < 40; ++round) {
        httplib::Server server;
        HttpUploadThread thread(server, "127.0.0.1", 0, dir.path() + "/");
        thread.start(running);
        std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
        thread.stop();
        EXPECT_FALSE(server.is_running());
    }
}

// Temporary files of uploads that a kill cut short go when the server
// starts, before it takes an upload, also those of an earlier start with
// this process's pid; nothing else of the directory does, neither a store of
// this process under way nor a user's file of any name.
TEST(HttpUploadThread, StartRemovesUnfinishedUploads) {
    TempDir dir("http-upload-leftovers");
    const fs::path root = dir.path();
    const std::string own = std::to_string(::getpid());
    const std::string other = std::to_string(::getpid() + 1);
    const std::string run = "-0123456789abcdef.";
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {".pack.run.brontal-tmp." + other + run + "1", true},
        {".a.bin.brontal-tmp." + other + run + "12", true},
        {".pack.run.brontal-tmp." + own + run + "1", true},  // this pid, at an earlier start
        {"scan.tmp.2024.06", false},
        {"pack.run.tmp." + other + ".1", false},  // the form of earlier versions
        {"pack.run.tmp." + own + ".1", false},
        {".pack.run.brontal-tmp." + other + run + "1.bin", false},
        {"pack.run", false},
    };
    for (const auto& c : cases) {
        writeFile(root / c.name, pattern(300 << 10));
    }
    StoredFile live((root / "live.bin").string());
    ASSERT_TRUE(live.open());
    // Only regular files at the top: a folder of that name, a link to a
    // stored file and a leftover inside a folder stay.
    const std::string leftover = ".x.brontal-tmp." + other + run + "3";
    const std::string link = ".y.brontal-tmp." + other + run + "4";
    fs::create_directories(root / leftover);
    fs::create_symlink(root / "pack.run", root / link);
    writeFile(root / "sub" / leftover, "nested");

    httplib::Server server;
    HttpUploadThread thread(server, "127.0.0.1", 0, dir.path() + "/");
    const std::atomic<bool> exiting{true};
    thread.start(exiting);
    thread.stop();
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(root / c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(fs::exists(live.temporary()));
    EXPECT_TRUE(fs::is_directory(root / leftover));
    EXPECT_TRUE(fs::is_symlink(root / link));
    EXPECT_TRUE(fs::exists(root / "sub" / leftover));
    EXPECT_EQ(removeUnfinishedUploads(dir.path()), 0u) << "nothing left to remove";
}

TEST(HttpUploadThread, SkipsTheListenAfterAnExitRequest) {
    const std::atomic<bool> exiting{true};
    httplib::Server server;
    HttpUploadThread thread(server, "127.0.0.1", 0);
    thread.start(exiting);
    thread.stop();
    EXPECT_FALSE(server.is_running());
}


// The status and body of the next answer on a raw loopback connection;
// status 0 when none came.
std::pair<int, std::string> answerOn(Client& peer) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const std::string c = peer.receive(1);
        if (c.empty()) {
            return {0, head};
        }
        head += c;
    }
    std::string body;
    const size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) {
        body = peer.receive(std::stoul(head.substr(at + 16)));
    }
    return {std::stoi(head.substr(head.find(' ') + 1)), body};
}

const std::string kBoundary = "----brontal-test-boundary";

// A form whose field `field` holds `content` under the file name `filename`.
std::string formOf(const std::string& filename, const std::string& content, const std::string& field = "file") {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
}

std::string headOf(const std::string& length_header, const std::string& extra = "") {
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\n" + length_header + "\r\n" + extra + "\r\n";
}

std::string withLength(const std::string& body, const std::string& extra = "") {
    return headOf("Content-Length: " + std::to_string(body.size()), extra) + body;
}

// The body in chunks of 64 KiB.
std::string chunked(const std::string& body) {
    std::string out = headOf("Transfer-Encoding: chunked");
    constexpr size_t kChunk = 64 * 1024;
    char size[32];
    for (size_t at = 0; at < body.size(); at += kChunk) {
        const size_t n = std::min(kChunk, body.size() - at);
        std::snprintf(size, sizeof(size), "%zx\r\n", n);
        out += size + body.substr(at, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Sends the request from a thread of its own while it reads the answer, as a
// client does: a server that answers before it read the whole body is heard.
std::pair<int, std::string> exchange(int port, const std::string& request) {
    Client peer(static_cast<unsigned short>(port));
    std::thread sender([&]() { peer.send(request); });
    auto answer = answerOn(peer);
    sender.join();
    return answer;
}

std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool holdsTemporaryFile(const std::string& directory) {
    for (const auto& name : entriesOf(directory)) {
        if (isStoredFileTemporary(name)) {
            return true;
        }
    }
    return false;
}

const std::pair<int, std::string> kStored{200, "File uploaded successfully!"};
const std::pair<int, std::string> kNoFile{400, "No file uploaded."};
const std::pair<int, std::string> kFailed{500, "Failed to save file."};
const std::pair<int, std::string> kNoSpace{413, "Not enough space to store the file."};

// A running upload server on a free loopback port, storing into `directory`.
// Its peers all come from one address, which may hold every connection.
class Serving {
public:
    explicit Serving(const std::string& directory, size_t connection_limit = serverConnectionLimit(),
                     std::chrono::milliseconds idle_before_eviction = ConnectionGate::kIdleBeforeEviction,
                     const RequestBounds& bounds = RequestBounds())
        : server_(port_, connection_limit, connection_limit, idle_before_eviction, bounds),
          thread_(server_, "127.0.0.1", port_, directory + "/") {
        // Idle connections stay for the whole test, however loaded the machine.
        server_.set_keep_alive_timeout(60);
        thread_.start(running_);
    }
    ~Serving() { stop(); }

    bool running() { return waitFor([&]() { return server_.is_running(); }); }
    void stop() {
        thread_.stop();
        EXPECT_FALSE(server_.is_running());
    }
    int port() const { return port_; }
    UploadServer& server() { return server_; }

private:
    const int port_ = freePort();
    UploadServer server_;
    const std::atomic<bool> running_{false};
    HttpUploadThread thread_;
};

class HttpUploadServing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(serving_.running()); }

    std::pair<int, std::string> upload(const std::string& name, const std::string& content,
                                       const std::string& field = "file") {
        return exchange(serving_.port(), withLength(formOf(name, content, field)));
    }
    void expectUploadStored(const std::string& name, const std::string& content) {
        httplib::Client client("127.0.0.1", serving_.port());
        const httplib::MultipartFormDataItems items = {{"file", content, name, "text/plain"}};
        const auto res = client.Post("/upload", items);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(readFile(dir_ / name), content);
    }

    TempDir dir_{"http-upload-serve"};
    Serving serving_{dir_.path()};
};

TEST_F(HttpUploadServing, ServesUploadsUntilStopped) { expectUploadStored("hello.txt", "hello"); }

// An accept error other than running out of descriptors ends the server's
// listen; the endpoint listens again and serves the next upload.
TEST_F(HttpUploadServing, ListensAgainAfterAnAcceptError) {
    const int listened = listens.load();
    failing_accepts = 1;
    {
        // Its connection is the one the failed accept drops.
        httplib::Client dropped("127.0.0.1", serving_.port());
        dropped.set_read_timeout(1, 0);
        dropped.Get("/");
    }
    // A new listening socket, and the listen on it running.
    ASSERT_TRUE(waitFor([&]() { return listens.load() > listened; }));
    ASSERT_TRUE(serving_.running());
    expectUploadStored("again.txt", "again");
}

TEST_F(HttpUploadServing, StoresExactBytesReplacesAndRefuses) {
    const std::string bytes("0123\0\n\r\xff" "89", 10);
    EXPECT_EQ(upload("pack.run", bytes), kStored);
    EXPECT_EQ(readFile(dir_ / "pack.run"), bytes);
    // Replaced under its name, the file keeps its permissions.
    fs::permissions(dir_ / "pack.run", fs::perms(0750));
    EXPECT_EQ(upload("pack.run", "new"), kStored);
    EXPECT_EQ(readFile(dir_ / "pack.run"), "new");
    EXPECT_EQ(fs::status(dir_ / "pack.run").permissions(), fs::perms(0750));
    EXPECT_EQ(upload("empty.bin", ""), kStored);
    EXPECT_TRUE(fs::exists(dir_ / "empty.bin"));
    EXPECT_EQ(fs::file_size(dir_ / "empty.bin"), 0u);

    testing::internal::CaptureStdout();
    loggedLines();
    EXPECT_EQ(upload("x.bin", "x", "data"), kNoFile);
    EXPECT_EQ(exchange(serving_.port(), "POST /upload HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), kNoFile);
    EXPECT_EQ(exchange(serving_.port(), "POST /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"), kNoFile);
    // Each 500 is logged with its reason.
    const std::string temporary = ".pack.run.brontal-tmp.1-0123456789abcdef.2";
    const std::string too_long(250, 'n');
    EXPECT_EQ(upload("..", "x"), kFailed);
    EXPECT_EQ(upload(temporary, "x"), kFailed);
    EXPECT_EQ(upload(too_long, "x"), kFailed);
    fs::rename(dir_.path(), dir_.path() + ".away");
    EXPECT_EQ(upload("x.bin", "x"), kFailed);
    fs::rename(dir_.path() + ".away", dir_.path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("// 请求错误\n"), std::string::npos);
    EXPECT_NE(out.find("Failed to save file\n"), std::string::npos);
    const auto lines = loggedLines();
    const std::vector<std::vector<std::string>> expected = {
        {"error Http upload of .. from 127.0.0.1 refused: ", "not lead to a file inside the folder"},
        {"error Http upload of " + temporary + " from 127.0.0.1 refused: ", "temporary file"},
        {"error Http upload of " + too_long + " from 127.0.0.1 refused: ", std::strerror(ENAMETOOLONG)},
        {"error Http upload of x.bin from 127.0.0.1 refused: ", std::strerror(ENOENT)},
    };
    for (const auto& parts : expected) {
        EXPECT_EQ(countOf(lines, parts), 1) << parts[0] << "\n" << testing::PrintToString(lines);
    }

    // Nothing but the stored files: no temporary file is left behind.
    EXPECT_EQ(entriesOf(dir_.path()), (std::vector<std::string>{"empty.bin", "pack.run"}));
}

// Bodies pass through to the disk, with a declared length or in chunks; the
// fields beside the file are dropped, and the first field "file" counts.
TEST_F(HttpUploadServing, StoresLargeBodiesByteForByte) {
    const std::string big = pattern(48 << 20, 7);
    EXPECT_EQ(exchange(serving_.port(), withLength(formOf("big.bin", big))), kStored);
    EXPECT_TRUE(readFile(dir_ / "big.bin") == big);

    const std::string streamed = pattern(5 << 20, 9);
    const std::string form = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n" +
                             pattern(1 << 20, 3) + "\r\n" + formOf("streamed.bin", streamed) +
                             formOf("streamed.bin", "second file field");
    EXPECT_EQ(exchange(serving_.port(), chunked(form)), kStored);
    EXPECT_TRUE(readFile(dir_ / "streamed.bin") == streamed);
    EXPECT_FALSE(holdsTemporaryFile(dir_.path()));
}

// An upload cut off mid-way, or still running when the server stops, leaves
// the old file and no temporary file.
TEST_F(HttpUploadServing, AnUnfinishedUploadKeepsTheOldFile) {
    EXPECT_EQ(upload("keep.bin", "old content"), kStored);
    const std::string request = withLength(formOf("keep.bin", pattern(8 << 20)));
    for (const bool stop_server : {false, true}) {
        Client peer(static_cast<unsigned short>(serving_.port()));
        ASSERT_TRUE(peer.send(request.substr(0, request.size() / 2)));
        ASSERT_TRUE(waitFor([&]() { return holdsTemporaryFile(dir_.path()); }));
        if (stop_server) {
            serving_.stop();
        } else {
            peer.close();
        }
        EXPECT_TRUE(waitFor([&]() { return !holdsTemporaryFile(dir_.path()); })) << stop_server;
        EXPECT_EQ(readFile(dir_ / "keep.bin"), "old content");
    }
    EXPECT_EQ(entriesOf(dir_.path()), std::vector<std::string>{"keep.bin"});
}

// A body sent to any other route is not read into memory: the answer is the
// library's unknown route, and the connection ends.
TEST_F(HttpUploadServing, OtherRoutesAnswerWithoutReadingTheBody) {
    const std::string heads[] = {
        "POST /elsewhere HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n",
        "POST /elsewhere HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
            "\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\n",
    };
    for (const auto& head : heads) {
        SCOPED_TRACE(head);
        Client peer(static_cast<unsigned short>(serving_.port()));
        std::thread sender([&]() { peer.send(head + std::string(1 << 20, 'x')); });
        EXPECT_EQ(answerOn(peer).first, 404);
        EXPECT_TRUE(closedByServer(peer));
        sender.join();
    }
    expectUploadStored("after.txt", "after");
}

// A form in a framing other than chunked alone would be read up to the end
// of the connection with its chunk lines in it: it was stored so, and
// answered 200. It is answered without being read, and nothing is stored.
TEST_F(HttpUploadServing, AFormInAnotherFramingIsNotStored) {
    const std::string form = formOf("framed.txt", pattern(6000, 4));
    const size_t half = form.size() / 2;
    char sizes[2][32];
    std::snprintf(sizes[0], sizeof(sizes[0]), "%zx\r\n", half);
    std::snprintf(sizes[1], sizeof(sizes[1]), "%zx\r\n", form.size() - half);
    const std::string body =
        sizes[0] + form.substr(0, half) + "\r\n" + sizes[1] + form.substr(half) + "\r\n0\r\n\r\n";
    for (const char* framing : {"gzip, chunked", "chunked, chunked"}) {
        SCOPED_TRACE(framing);
        Client peer(static_cast<unsigned short>(serving_.port()));
        ASSERT_TRUE(peer.send(headOf(std::string("Transfer-Encoding: ") + framing) + body));
        ::shutdown(peer.fd(), SHUT_WR);
        EXPECT_EQ(answerOn(peer), kNoFile);
        EXPECT_TRUE(closedByServer(peer));
        EXPECT_FALSE(fs::exists(dir_ / "framed.txt"));
    }
    expectUploadStored("after.txt", "after");
}

// A request the server does not take keeps the library's status and says in
// one line of text what it does take, also when it came with a body.
TEST_F(HttpUploadServing, OtherMethodsAndPathsNameTheUploadRoute) {
    const std::string hint = "Files are uploaded with POST /upload, the file in the multipart form field \"file\".\n";
    const char* const requests[] = {
        "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
        "GET /upload HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /uploads HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
        "POST /elsewhere HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        EXPECT_EQ(exchange(serving_.port(), request), std::make_pair(404, hint));
    }
    // The upload route's own answers keep their texts.
    EXPECT_EQ(exchange(serving_.port(), "POST /upload HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), kNoFile);
}

// Connections over the limit are closed at once, the queued ones counted;
// those within are served, and a slot given back is taken again.
TEST(UploadServerConnections, BeyondTheLimitAreClosedAtOnce) {
    TempDir dir("http-upload-limit");
    Serving serving(dir.path(), 3, std::chrono::hours(1));  // however slow the machine
    ASSERT_TRUE(serving.running());
    const ConnectionGate& gate = serving.server().connections();

    const auto port = static_cast<unsigned short>(serving.port());
    auto idle = std::make_unique<Client>(port);
    Client idle2(port);
    ASSERT_TRUE(waitFor([&]() { return gate.active() == 2; }));
    Client asking(port);
    ASSERT_TRUE(asking.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(answerOn(asking).first, 404);
    EXPECT_EQ(gate.active(), 3u);

    for (int extra = 0; extra < 3; ++extra) {
        Client refused(port);
        ASSERT_TRUE(refused.connected());
        refused.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(closedByServer(refused)) << extra;
    }
    EXPECT_EQ(gate.refused(), 3u);
    EXPECT_EQ(gate.warnings(), 1u);

    idle.reset();
    ASSERT_TRUE(waitFor([&]() { return gate.active() == 2; }));
    EXPECT_EQ(exchange(serving.port(), withLength(formOf("late.txt", "late"))), kStored);
    EXPECT_EQ(readFile(dir / "late.txt"), "late");
}

// Full, a new connection is served in place of the one idle longest (here
// any connection between requests counts as idle), also when that one waits
// on a worker.
TEST(UploadServerConnections, WhenFullANewConnectionClosesTheIdleLongest) {
    TempDir dir("http-upload-evict");
    Serving serving(dir.path(), 2, std::chrono::milliseconds(0));
    ASSERT_TRUE(serving.running());
    const ConnectionGate& gate = serving.server().connections();
    const auto port = static_cast<unsigned short>(serving.port());
    Client oldest(port);
    ASSERT_TRUE(waitFor([&]() { return gate.active() == 1; }));
    Client newer(port);
    ASSERT_TRUE(waitFor([&]() { return gate.active() == 2; }));
    EXPECT_EQ(exchange(serving.port(), withLength(formOf("fresh.txt", "fresh"))), kStored);
    EXPECT_TRUE(closedByServer(oldest));
    EXPECT_EQ(gate.evicted(), 1u);
    EXPECT_EQ(gate.refused(), 0u);
    // The other idle connection was not touched: it is served.
    ASSERT_TRUE(newer.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(answerOn(newer).first, 404);
}

// Idle peers that hold a connection for every worker and more do not keep an
// upload waiting for their keep-alive time (a minute here).
TEST(UploadServerConnections, IdlePeersGiveTheirWorkersUpToAnUpload) {
    TempDir dir("http-upload-idle");
    Serving serving(dir.path());
    ASSERT_TRUE(serving.running());
    const auto port = static_cast<unsigned short>(serving.port());
    std::vector<std::unique_ptr<Client>> idle;
    for (size_t i = 0; i < 2 * CPPHTTPLIB_THREAD_POOL_COUNT; ++i) {
        idle.push_back(std::make_unique<Client>(port));
    }
    // Accepted after the idle ones, it waits behind them for a worker.
    Client uploading(port);
    const timeval watchdog{30, 0};
    ::setsockopt(uploading.fd(), SOL_SOCKET, SO_RCVTIMEO, &watchdog, sizeof(watchdog));
    ASSERT_TRUE(uploading.send(withLength(formOf("meanwhile.txt", "meanwhile"))));
    EXPECT_EQ(answerOn(uploading), kStored);
}

// A slow link splits a body anywhere: a form whose first piece is shorter
// than its opening boundary line (or ends inside the part's head, or inside
// the closing delimiter) is stored like one that comes whole. Each piece is
// alone on the wire for a moment, so most likely read alone (on a loaded
// machine perhaps not: the row then passes).
TEST_F(HttpUploadServing, AFormSplitAnywhereIsStored) {
    const std::string content = pattern(3000, 7) + "\r\n--" + kBoundary.substr(0, 5);
    const std::string body = formOf("split.bin", content);
    const std::string head = headOf("Content-Length: " + std::to_string(body.size()));
    const size_t line = kBoundary.size() + 4;  // "--", the boundary, CRLF
    const size_t closing = body.size() - kBoundary.size() - 8;  // CRLF "--" boundary "--" CRLF
    const std::vector<std::vector<size_t>> rows = {
        {1}, {2, line}, {line - 1}, {line}, {line + 1}, {1, 2, 3}, {line + 20}, {closing + 1, closing + 3},
    };
    for (const auto& cuts : rows) {
        SCOPED_TRACE(testing::PrintToString(cuts));
        Client peer(static_cast<unsigned short>(serving_.port()), 30, true);
        size_t at = 0;
        for (const size_t cut : cuts) {
            ASSERT_TRUE(peer.send((at == 0 ? head : std::string()) + body.substr(at, cut - at)));
            at = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(peer.send(body.substr(at)));
        EXPECT_EQ(answerOn(peer), kStored);
        EXPECT_TRUE(readFile(dir_ / "split.bin") == content);
    }

    // Chunks split the body where the sender chose, whatever the timing; a
    // chunk may carry an extension, the last one a trailer, and the
    // connection serves on after them.
    const auto inChunks = [&](const std::vector<size_t>& cuts, const std::string& last) {
        std::string out = headOf("Transfer-Encoding: chunked");
        size_t at = 0;
        char size[32];
        for (size_t cut : cuts) {
            cut = std::min(cut, body.size());
            std::snprintf(size, sizeof(size), "%zX;piece=%zu\r\n", cut - at, at);
            out += size + body.substr(at, cut - at) + "\r\n";
            at = cut;
        }
        return out + last;
    };
    const std::vector<std::vector<size_t>> chunk_rows = {
        {1, body.size()}, {line - 1, body.size()}, {1, 2, 3, body.size()}, {closing + 1, body.size()},
    };
    for (const auto& cuts : chunk_rows) {
        SCOPED_TRACE("chunks " + testing::PrintToString(cuts));
        Client peer(static_cast<unsigned short>(serving_.port()), 30, true);
        ASSERT_TRUE(peer.send(inChunks(cuts, "0\r\nX-Trailer: 1\r\n\r\n")));
        EXPECT_EQ(answerOn(peer), kStored);
        EXPECT_TRUE(readFile(dir_ / "split.bin") == content);
        ASSERT_TRUE(peer.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(answerOn(peer).first, 404);
    }
    // Framing that breaks, or a body cut off, stores nothing.
    ::unlink((dir_ / "split.bin").c_str());
    for (const char* last : {"zz\r\n", "5\r\nab"}) {
        SCOPED_TRACE(std::string("broken ") + last);
        Client peer(static_cast<unsigned short>(serving_.port()), 30, true);
        ASSERT_TRUE(peer.send(inChunks({line + 5}, last)));
        ::shutdown(peer.fd(), SHUT_WR);
        EXPECT_NE(answerOn(peer).first, 200);
        EXPECT_FALSE(fs::exists(dir_ / "split.bin"));
        EXPECT_FALSE(holdsTemporaryFile(dir_.path()));
    }
}

// Uploads from 127.0.0.2 that hold every worker: each connection sends
// `first` bytes of `request` at once, then `step` bytes every 100 ms up to
// half of it; finish() sends the rest of one.
class SteadyUploads {
public:
    SteadyUploads(int port, const std::string& request, size_t first, size_t step)
        : request_(request), step_(step), sent_(first) {
        for (size_t i = 0; i < CPPHTTPLIB_THREAD_POOL_COUNT; ++i) {
            peers_.push_back(std::make_unique<Client>("127.0.0.2", port, 60));
            EXPECT_TRUE(peers_.back()->send(request_.substr(0, first)));
        }
        finished_.assign(peers_.size(), false);
        sender_ = std::thread([this] {
            while (!stop_.load()) {
                {
                    std::lock_guard<std::mutex> lock(mtx_);
                    if (sent_ + step_ < request_.size() / 2) {
                        for (size_t i = 0; i < peers_.size(); ++i) {
                            if (!finished_[i]) {
                                peers_[i]->send(request_.substr(sent_, step_));
                            }
                        }
                        sent_ += step_;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~SteadyUploads() {
        stop_ = true;
        sender_.join();
    }
    size_t size() const { return peers_.size(); }
    Client& peer(size_t i) { return *peers_[i]; }
    bool finish(size_t i) {
        std::lock_guard<std::mutex> lock(mtx_);
        finished_[i] = true;
        return peers_[i]->send(request_.substr(sent_));
    }

private:
    const std::string request_;
    const size_t step_;
    std::mutex mtx_;
    size_t sent_;  // of `request_`, on each upload not finished
    std::vector<bool> finished_;
    std::vector<std::unique_ptr<Client>> peers_;
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

// A connection whose request is already there is served when a worker takes
// it, however long it waited for one and whoever else waits: its bytes are
// a request, not a peer keeping silent, and a large body sent steadily
// meanwhile is judged no crawl, though the time it waited counts for it. Uploads of one address
// that keep every worker busy (steadily, above the rate) end one by one;
// each worker freed goes to the other address's waiting connection first.
TEST(UploadServerConnections, AQueuedRequestIsServedWhenItsTurnComes) {
    const struct {
        const char* name;
        RequestBounds bounds;
        size_t step;  // bytes each busy upload sends every 100 ms
        std::vector<std::string> queued;  // file contents, one connection each
        std::chrono::milliseconds queued_for;
        bool expect_continue = false;  // the body waits for "100 Continue"
    } cases[] = {
        // Both wait well over the second an idle connection is given.
        {"small requests", RequestBounds(), 200, {"queued", "queued"}, std::chrono::milliseconds(1500)},
        // A bound 32 times as tight, over a wait four windows long; the busy
        // uploads stay ahead of it on their credit.
        {"a large upload", RequestBounds{std::chrono::seconds(10), 32 << 10, std::chrono::seconds(2)}, 12800,
         {pattern(1 << 20, 7)}, std::chrono::seconds(8)},
        // Only its head waited: its body begins when it is asked for.
        {"a large upload that waits for 100 Continue",
         RequestBounds{std::chrono::seconds(10), 32 << 10, std::chrono::seconds(2)}, 12800, {pattern(256 << 10, 9)},
         std::chrono::seconds(8), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("http-upload-queued");
        Serving serving(dir.path(), serverConnectionLimit(), ConnectionGate::kIdleBeforeEviction, c.bounds);
        ASSERT_TRUE(serving.running());
        const int port = serving.port();
        const UploadServer& server = serving.server();
        const size_t workers = CPPHTTPLIB_THREAD_POOL_COUNT;
        const std::string content = pattern(1 << 20, 3);
        const std::string body = formOf("long.bin", content);
        const std::string request =
            headOf("Content-Length: " + std::to_string(body.size()), "Connection: close\r\n") + body;

        // Each sends its head at once: a connection idle for a second while
        // others wait for a worker would give its worker up, however loaded
        // the machine that runs the test.
        SteadyUploads long_uploads(port, request, request.find("\r\n\r\n") + 4, c.step);
        // Every worker is held by a long upload.
        ASSERT_TRUE(
            waitFor([&] { return server.connections().active() == workers && server.waitingForWorker() == 0; }));

        // Each queued request is sent on a thread of its own, at the busy
        // uploads' pace: a large one fills the buffers and waits there, then
        // goes on at its pace once it has a worker.
        std::vector<std::unique_ptr<Client>> queued;
        std::vector<std::thread> queuers;
        for (size_t i = 0; i < c.queued.size(); ++i) {
            queued.push_back(std::make_unique<Client>("127.0.0.3", port, 60));
        }
        for (size_t i = 0; i < c.queued.size(); ++i) {
            queuers.emplace_back([&, i] {
                const std::string whole =
                    withLength(formOf("queued" + std::to_string(i) + ".txt", c.queued[i]),
                               c.expect_continue ? "Expect: 100-continue\r\n" : "");
                size_t at = 0;
                if (c.expect_continue) {
                    at = whole.find("\r\n\r\n") + 4;
                    EXPECT_TRUE(queued[i]->send(whole.substr(0, at)));
                    const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
                    EXPECT_EQ(queued[i]->receive(go.size()), go);
                }
                for (; at < whole.size(); at += c.step) {
                    if (at > 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                    EXPECT_TRUE(queued[i]->send(whole.substr(at, c.step)));
                }
            });
        }
        ASSERT_TRUE(waitFor([&] { return server.waitingForWorker() == c.queued.size(); }));
        std::this_thread::sleep_for(c.queued_for);

        ASSERT_TRUE(long_uploads.finish(0));
        EXPECT_EQ(answerOn(long_uploads.peer(0)), kStored);
        for (size_t i = 0; i < c.queued.size(); ++i) {
            SCOPED_TRACE(i);
            // Its sender reads "100 Continue" itself.
            queuers[i].join();
            EXPECT_EQ(answerOn(*queued[i]), kStored);
            queued[i]->close();
            EXPECT_TRUE(readFile(dir / ("queued" + std::to_string(i) + ".txt")) == c.queued[i]);
        }
        for (size_t i = 1; i < workers; ++i) {
            ASSERT_TRUE(long_uploads.finish(i));
            EXPECT_EQ(answerOn(long_uploads.peer(i)), kStored) << i;
        }
        EXPECT_TRUE(readFile(dir / "long.bin") == content);
    }
}

// A peer may open its connection before it has a request to send (a client
// that connects first, then picks the file): while the connection waits for
// a worker, its silence is no part of its request. One that begins only
// after waiting three head bounds, then sends at twice the rate, is stored:
// whether the worker takes it in the middle of its head or of its body.
TEST(UploadServerConnections, AQueuedPeerSilentAtFirstIsJudgedFromItsFirstByte) {
    const RequestBounds bounds{std::chrono::milliseconds(1000), 1000, std::chrono::milliseconds(1000)};
    const std::string content = pattern(4000, 5);
    const std::string whole = withLength(formOf("late.txt", content), "Connection: close\r\n");
    const size_t head = whole.find("\r\n\r\n") + 4;
    const struct {
        const char* name;
        size_t before_worker;  // bytes sent before a worker is free
    } cases[] = {
        {"taken in its head", head / 2},
        {"taken in its body", head + 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("http-upload-late");
        Serving serving(dir.path(), serverConnectionLimit(), ConnectionGate::kIdleBeforeEviction, bounds);
        ASSERT_TRUE(serving.running());
        const int port = serving.port();
        const UploadServer& server = serving.server();
        const size_t workers = CPPHTTPLIB_THREAD_POOL_COUNT;
        // Every worker is held by an upload sent steadily at twenty times the
        // rate, with credit at its start for a slow machine.
        const std::string busy = withLength(formOf("busy.bin", pattern(1 << 20, 3)), "Connection: close\r\n");
        SteadyUploads busy_uploads(port, busy, busy.find("\r\n\r\n") + 4 + 12000, 2000);
        ASSERT_TRUE(
            waitFor([&] { return server.connections().active() == workers && server.waitingForWorker() == 0; }));

        Client late("127.0.0.3", port, 60);
        ASSERT_TRUE(waitFor([&] { return server.waitingForWorker() == 1; }));
        std::this_thread::sleep_for(3 * bounds.header);
        ASSERT_TRUE(late.send(whole.substr(0, c.before_worker)));
        ASSERT_TRUE(busy_uploads.finish(0));
        EXPECT_EQ(answerOn(busy_uploads.peer(0)), kStored);
        ASSERT_TRUE(waitFor([&] { return server.waitingForWorker() == 0; }));
        for (size_t at = c.before_worker; at < whole.size(); at += 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!late.send(whole.substr(at, 200))) {
                break;
            }
        }
        EXPECT_EQ(answerOn(late), kStored);
        EXPECT_TRUE(readFile(dir / "late.txt") == content);
        for (size_t i = 1; i < workers; ++i) {
            ASSERT_TRUE(busy_uploads.finish(i));
            EXPECT_EQ(answerOn(busy_uploads.peer(i)), kStored) << i;
        }
    }
}

// Runs `body` on a thread of its own mount namespace, with a tmpfs of `size`
// mounted over `directory`: the servers that the body starts write there,
// and the machine's own mounts stay untouched. An empty result, or why the
// namespace could not be had.
std::string inSmallFileSystem(const std::string& directory, const std::string& size,
                              const std::function<void()>& body) {
    std::string failure;
    std::thread([&]() {
        if (::unshare(CLONE_NEWNS) != 0) {
            failure = std::string("no mount namespace: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", directory.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            failure = std::string("no tmpfs: ") + std::strerror(errno);
            return;
        }
        body();
    }).join();
    return failure;
}

// A body larger than the free space is refused before it is stored: by its
// declared length (also before it is sent, for a peer that waits for
// "100 Continue"), or, when chunked, once the space runs out.
TEST(UploadServerSpace, ABodyLargerThanTheFreeSpaceIs413) {
    TempDir dir("http-upload-space");
    const std::string too_big = formOf("keep.bin", pattern(2 << 20));
    const std::string failure = inSmallFileSystem(dir.path(), "1m", [&]() {
        Serving serving(dir.path());
        ASSERT_TRUE(serving.running());
        EXPECT_EQ(exchange(serving.port(), withLength(formOf("keep.bin", "old"))), kStored);

        EXPECT_EQ(exchange(serving.port(), withLength(too_big)), kNoSpace);
        {
            Client waiting(static_cast<unsigned short>(serving.port()));
            const std::string request = withLength(too_big, "Expect: 100-continue\r\n");
            ASSERT_TRUE(waiting.send(request.substr(0, request.find("\r\n\r\n") + 4)));
            EXPECT_EQ(answerOn(waiting), kNoSpace);
        }
        EXPECT_EQ(exchange(serving.port(), chunked(too_big)), kNoSpace);
        EXPECT_EQ(readFile(dir / "keep.bin"), "old");
        EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"keep.bin"});

        // The space is free again for what fits.
        const std::string fits = pattern(600 << 10, 5);
        EXPECT_EQ(exchange(serving.port(), chunked(formOf("keep.bin", fits))), kStored);
        EXPECT_TRUE(readFile(dir / "keep.bin") == fits);
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

// A folder that cannot be written refuses the upload with 500, and the log
// says why.
TEST(UploadServerSpace, AReadOnlyFolderIs500WithItsReason) {
    TempDir dir("http-upload-readonly");
    const std::string failure = inSmallFileSystem(dir.path(), "1m", [&]() {
        Serving serving(dir.path());
        ASSERT_TRUE(serving.running());
        ASSERT_EQ(::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        loggedLines();
        EXPECT_EQ(exchange(serving.port(), withLength(formOf("pack.run", "x"))), kFailed);
        const auto lines = loggedLines();
        EXPECT_EQ(countOf(lines, {"error Http upload of pack.run from 127.0.0.1 refused: ", std::strerror(EROFS)}), 1)
            << testing::PrintToString(lines);
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

// The head of a form whose file field `filename` begins, declaring a body
// of `length` bytes.
std::string formHead(const std::string& filename, size_t length) {
    return headOf("Content-Length: " + std::to_string(length)) + "--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

size_t temporariesIn(const std::string& directory) {
    const auto names = entriesOf(directory);
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), isStoredFileTemporary));
}

// Connections that send a byte now and then until the test ends, from one
// thread: a few bytes each tenth of a second.
class Crawlers {
public:
    ~Crawlers() { stop(); }
    void add(const std::string& source, int port, const std::string& first) {
        std::lock_guard<std::mutex> lock(mtx_);
        peers_.push_back(std::make_unique<Client>(source, port));
        peers_.back()->send(first);
    }
    void start(size_t bytes_each) {
        thread_ = std::thread([this, bytes_each] {
            while (!stopping_.load()) {
                {
                    std::lock_guard<std::mutex> lock(mtx_);
                    const std::string bytes(bytes_each, 'c');
                    for (auto& peer : peers_) {
                        ::send(peer->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::vector<std::unique_ptr<Client>>& peers() { return peers_; }

private:
    std::mutex mtx_;
    std::vector<std::unique_ptr<Client>> peers_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Bodies that crawl on every worker from one address held the port for as
// long as they went on. Each request is bounded from its first byte: the
// crawls are closed, a client of another address is answered, and an
// honest upload that comes steadily at some 500 times the least rate is
// stored whole (bounds and sizes scaled down together: a 12 MB upload at
// 0.5 MB/s against 1 KiB/s over 10 s). A head that crawls is closed too.
TEST(UploadServerBounds, CrawlingRequestsAreClosedAndOthersServed) {
    TempDir dir("http-upload-crawl");
    const RequestBounds bounds{std::chrono::milliseconds(1000), 1000, std::chrono::milliseconds(1000)};
    Serving serving(dir.path(), serverConnectionLimit(), ConnectionGate::kIdleBeforeEviction, bounds);
    ASSERT_TRUE(serving.running());
    const int port = serving.port();
    loggedLines();

    // Connected before the others, so accepted and queued for a worker
    // before them, the crawls take every worker first.
    Crawlers crawlers;
    const size_t workers = CPPHTTPLIB_THREAD_POOL_COUNT;
    for (size_t i = 0; i < workers; ++i) {
        crawlers.add("127.0.0.2", port, formHead("crawl" + std::to_string(i) + ".bin", 1 << 20));
    }
    crawlers.add("127.0.0.2", port, "POST /upload HTTP/1.1\r\nX-Slow: ");
    crawlers.start(20);  // 200 bytes a second

    // While every worker is held, a connection that waited its turn may be
    // closed unserved so that the queue drains; a client tries again, as
    // one does on a busy port, and must be answered once the crawls are
    // closed.
    const auto answeredBy = [&](const std::string& source, const std::string& request, size_t piece,
                                std::chrono::milliseconds pause) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::pair<int, std::string> answer;
        do {
            Client peer(source, port, 30);
            for (size_t at = 0; at < request.size(); at += piece) {
                peer.send(request.substr(at, piece));
                std::this_thread::sleep_for(pause);
            }
            answer = answerOn(peer);
        } while (answer.first == 0 && std::chrono::steady_clock::now() < until);
        return answer;
    };
    const std::string honest = pattern(1200 << 10, 11);
    std::pair<int, std::string> honest_answer;
    std::thread uploader([&] {
        honest_answer = answeredBy("127.0.0.3", withLength(formOf("honest.bin", honest)), 50 << 10,
                                   std::chrono::milliseconds(100));
    });
    EXPECT_EQ(answeredBy("127.0.0.4", withLength(formOf("other.txt", "other")), 1 << 20, std::chrono::milliseconds(0)),
              kStored);
    uploader.join();
    EXPECT_EQ(honest_answer, kStored);
    EXPECT_TRUE(readFile(dir / "honest.bin") == honest);

    crawlers.stop();
    for (auto& peer : crawlers.peers()) {
        EXPECT_TRUE(closedByServer(*peer));
    }
    EXPECT_TRUE(waitFor([&] { return temporariesIn(dir.path()) == 0; }));
    const auto lines = loggedLines();
    EXPECT_EQ(countOf(lines, {"warning HTTP upload connection from 127.0.0.2 closed: its request body came slower "
                              "than 1000 bytes a second"}),
              static_cast<long>(workers))
        << testing::PrintToString(lines);
    // The crawling head is closed past its bound, or unserved while it
    // waited its turn.
    EXPECT_LE(countOf(lines, {"warning HTTP upload connection from 127.0.0.2 closed: its request head was not whole "
                              "within 1000 ms"}),
              1)
        << testing::PrintToString(lines);
}

// Crawling requests from one address, each reopened as soon as the server
// cuts it, from one thread: a few bytes each on every tenth of a second. The
// connections are numbered in the order they were opened.
class ReopeningCrawlers {
public:
    ReopeningCrawlers(const std::string& source, int port, std::string first, size_t count)
        : source_(source), port_(port), first_(std::move(first)) {
        for (size_t i = 0; i < count; ++i) {
            open(peers_.emplace_back());
        }
    }
    ~ReopeningCrawlers() { stop(); }

    void start(size_t bytes_each) {
        thread_ = std::thread([this, bytes_each] {
            const std::string bytes(bytes_each, 'c');
            while (!stopping_.load()) {
                for (auto& peer : peers_) {
                    pollfd p{peer.client->fd(), POLLIN, 0};
                    if (::poll(&p, 1, 0) != 0) {
                        // Cut (or, should it ever be, answered): the peer
                        // at once begins another.
                        {
                            std::lock_guard<std::mutex> lock(mtx_);
                            closed_.push_back(peer.number);
                        }
                        open(peer);
                    } else {
                        ::send(peer.client->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // The number of the latest connection opened.
    size_t latest() const { return opened_.load(); }
    // How many connections numbered up to `number` were seen cut.
    size_t cutUpTo(size_t number) {
        std::lock_guard<std::mutex> lock(mtx_);
        return static_cast<size_t>(
            std::count_if(closed_.begin(), closed_.end(), [&](size_t n) { return n <= number; }));
    }

private:
    struct Peer {
        std::unique_ptr<Client> client;
        size_t number = 0;
    };
    void open(Peer& peer) {
        peer.client = std::make_unique<Client>(source_, port_);
        peer.number = ++opened_;
        peer.client->send(first_);
    }

    const std::string source_;
    const int port_;
    const std::string first_;
    std::vector<Peer> peers_;
    std::atomic<size_t> opened_{0};
    std::mutex mtx_;
    std::vector<size_t> closed_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// One address that keeps many crawling bodies going, each reopened at once
// when the bound cuts it, had every worker freed go to its connections
// queued earlier. The workers are shared by address: a client of another
// address is served at the next worker freed, before the crawler's
// connections that waited longer (at most two workers' worth of those are
// cut before its answer: a wave seen late, and the wave whose first cut
// frees its worker; in arrival order all but one worker's worth would be),
// and an honest upload from the crawler's own address takes its turn among
// them and is stored (bounds and sizes scaled down together, as above).
TEST(UploadServerBounds, OneAddressReopeningCrawlsLeavesOthersTheirTurn) {
    TempDir dir("http-upload-fair");
    const RequestBounds bounds{std::chrono::milliseconds(1000), 1000, std::chrono::milliseconds(1000)};
    Serving serving(dir.path(), serverConnectionLimit(), ConnectionGate::kIdleBeforeEviction, bounds);
    ASSERT_TRUE(serving.running());
    const int port = serving.port();
    const size_t workers = CPPHTTPLIB_THREAD_POOL_COUNT;
    const size_t crawls = 5 * workers;
    ASSERT_GE(serving.server().connections().perPeer(), crawls + 1);

    ReopeningCrawlers crawlers("127.0.0.2", port, formHead("crawl.bin", 1 << 20), crawls);
    crawlers.start(20);  // 200 bytes a second
    ASSERT_TRUE(waitFor([&] { return serving.server().connections().active() >= crawls; }));

    const std::string honest = pattern(1200 << 10, 13);
    std::pair<int, std::string> honest_answer;
    std::thread uploader([&] {
        Client peer("127.0.0.2", port, 120);
        const std::string request = withLength(formOf("honest.bin", honest));
        for (size_t at = 0; at < request.size(); at += 50 << 10) {
            peer.send(request.substr(at, 50 << 10));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        honest_answer = answerOn(peer);
    });
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const size_t before = crawlers.latest();
        const size_t cut_before = crawlers.cutUpTo(before);
        const std::string name = "other" + std::to_string(i) + ".txt";
        Client peer("127.0.0.3", port, 60);
        ASSERT_TRUE(peer.send(withLength(formOf(name, name))));
        EXPECT_EQ(answerOn(peer), kStored);
        EXPECT_LT(crawlers.cutUpTo(before) - cut_before, 3 * workers);
        EXPECT_EQ(readFile(dir / name), name);
    }
    uploader.join();
    EXPECT_EQ(honest_answer, kStored);
    EXPECT_TRUE(readFile(dir / "honest.bin") == honest);
}

// How many bytes of one line without end the server took before it
// answered, closed the connection or stopped reading; stops counting at
// `most`. What a server reads away after its answer, to close cleanly, is
// not held.
size_t takenOfAnEndlessLine(int port, const std::string& start, size_t most) {
    Client peer(port, 60);
    if (!peer.send(start)) {
        return 0;
    }
    const std::string filler(64 << 10, 'a');
    size_t sent = 0;
    while (sent < most) {
        pollfd p{peer.fd(), POLLOUT | POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            break;  // no longer read, answered or ended
        }
        const ssize_t n = ::send(peer.fd(), filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
        }
        sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
    return sent;
}

// The library reads a line of the request into memory whole before it
// judges its length: the request line, a head line, and the chunk-size and
// trailer lines of a chunked body it reads itself (an upload that is no
// form). One peer sending such a line at loopback speed grew the daemon by
// half a gigabyte within the head's time bound, and by a gigabyte and a
// half in 45 s of a chunked body, for as long as it kept sending. However
// long the bounds, the server takes no more of such a line than its socket
// buffers hold before it ends the connection or stops reading.
TEST(UploadServerBounds, AnEndlessLineIsNotHeldWhole) {
    TempDir dir("http-upload-endless-line");
    const RequestBounds bounds{std::chrono::minutes(10), 1, std::chrono::minutes(10)};
    Serving serving(dir.path(), serverConnectionLimit(), ConnectionGate::kIdleBeforeEviction, bounds);
    ASSERT_TRUE(serving.running());
    const std::string text_chunked =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* line;
        std::string start;
    } cases[] = {
        {"request line", "POST /"},
        {"head line", "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: "},
        {"chunk-size line of a body that is no form", text_chunked + "5;"},
        {"trailer line of a body that is no form", text_chunked + "0\r\nX-Note: "},
    };
    // Twice what loopback socket buffers may grow to (32 MiB received, 4 MiB
    // sent), a tenth of what the daemon took.
    constexpr size_t kMost = 64 << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_LT(takenOfAnEndlessLine(serving.port(), c.start, kMost), kMost);
    }
    // The server still serves.
    EXPECT_EQ(exchange(serving.port(), withLength(formOf("after.txt", "after"))), kStored);
}

}  // namespace
