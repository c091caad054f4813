// The HTTP upload handler and the life cycle of its server thread.
#include "main/http_upload.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "test_support.h"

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

class WorkspaceEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("BRONTAL_WS", (dir_ / "ws").c_str(), 1); }
    TempDir dir_{"http-upload-ws"};
};
::testing::Environment* const workspace_env = ::testing::AddGlobalTestEnvironment(new WorkspaceEnvironment);

httplib::Request uploadOf(const std::string& filename, const std::string& content, const std::string& field = "file") {
    httplib::Request req;
    req.files.emplace(field, httplib::MultipartFormData{field, content, filename, "application/octet-stream"});
    return req;
}

// A port the system handed out and that is free again.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t length = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(PlainUploadName, KeepsOnlyThePlainLastComponent) {
    const std::pair<std::string, std::string> cases[] = {
        {"pack.run", "pack.run"},     {"../../etc/x", "x"}, {"/etc/x", "x"},   {"a\\b", "b"},
        {"C:\\dir\\pack.run", "pack.run"}, {"..", ""},       {".", ""},        {"", ""},
        {"dir/", ""},                 {"a/..", ""},         {"a\nb", ""},     {"x\x7f", ""},
        {"..hidden", "..hidden"},     {"with blank", "with blank"},
    };
    for (const auto& [name, plain] : cases) {
        EXPECT_EQ(plainUploadName(name), plain) << name;
    }
}

TEST(HandleUpload, StoresExactBytesReplacesAndRefuses) {
    TempDir dir("http-upload");
    const std::string directory = dir.path() + "/";
    httplib::Response res;

    const std::string bytes("0123\0\n\r\xff" "89", 10);
    handleUploadInto(directory, uploadOf("pack.run", bytes), res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "File uploaded successfully!");
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(readFile(dir / "pack.run"), bytes);

    httplib::Response again;
    handleUploadInto(directory, uploadOf("pack.run", "new"), again);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(readFile(dir / "pack.run"), "new");

    httplib::Response empty;
    handleUploadInto(directory, uploadOf("empty.bin", ""), empty);
    EXPECT_EQ(empty.status, 200);
    EXPECT_TRUE(fs::exists(dir / "empty.bin"));
    EXPECT_EQ(fs::file_size(dir / "empty.bin"), 0u);

    testing::internal::CaptureStdout();
    httplib::Response missing;
    handleUploadInto(directory, uploadOf("x.bin", "x", "data"), missing);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "No file uploaded.");

    httplib::Response refused;
    handleUploadInto(directory, uploadOf("..", "x"), refused);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "Failed to save file.");

    httplib::Response no_directory;
    handleUploadInto(dir / "gone/", uploadOf("x.bin", "x"), no_directory);
    EXPECT_EQ(no_directory.status, 500);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("// 请求错误\n"), std::string::npos);
    EXPECT_NE(out.find("Failed to save file\n"), std::string::npos);

    // Nothing but the stored files: no temporary file is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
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

TEST(HttpUploadThread, SkipsTheListenAfterAnExitRequest) {
    const std::atomic<bool> exiting{true};
    httplib::Server server;
    HttpUploadThread thread(server, "127.0.0.1", 0);
    thread.start(exiting);
    thread.stop();
    EXPECT_FALSE(server.is_running());
}

// A running upload thread on a free loopback port, storing into its own
// directory.
class HttpUploadServing : public ::testing::Test {
protected:
    void SetUp() override {
        thread_.start(running_);
        ASSERT_TRUE(waitFor([&]() { return server_.is_running(); }));
    }
    void TearDown() override {
        thread_.stop();
        EXPECT_FALSE(server_.is_running());
    }
    void expectUploadStored(const std::string& name, const std::string& content) {
        httplib::Client client("127.0.0.1", port_);
        const httplib::MultipartFormDataItems items = {{"file", content, name, "text/plain"}};
        const auto res = client.Post("/upload", items);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(readFile(dir_ / name), content);
    }

    TempDir dir_{"http-upload-serve"};
    const int port_ = freePort();
    httplib::Server server_;
    const std::atomic<bool> running_{false};
    HttpUploadThread thread_{server_, "127.0.0.1", port_, dir_.path() + "/"};
};

TEST_F(HttpUploadServing, ServesUploadsUntilStopped) { expectUploadStored("hello.txt", "hello"); }

// An accept error other than running out of descriptors ends the server's
// listen; the endpoint listens again and serves the next upload.
TEST_F(HttpUploadServing, ListensAgainAfterAnAcceptError) {
    const int listened = listens.load();
    failing_accepts = 1;
    {
        // Its connection is the one the failed accept drops.
        httplib::Client dropped("127.0.0.1", port_);
        dropped.set_read_timeout(1, 0);
        dropped.Get("/");
    }
    // A new listening socket, and the listen on it running.
    ASSERT_TRUE(waitFor([&]() { return listens.load() > listened; }));
    ASSERT_TRUE(waitFor([&]() { return server_.is_running(); }));
    expectUploadStored("again.txt", "again");
}

}  // namespace
