// The file-transfer server against a real loopback client.
#include "core/file_transfer/file_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "test_support.h"

using namespace testing_support;

namespace {

class FileServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server makes the download directory current (asserted in the first test), so the old
        // working directory is saved here and put back in TearDown; otherwise later tests would
        // keep running inside this test's directory.
        cwd_ = fs::current_path();
        downloads_ = root_ / "Downloads";
        // Port 0 lets the server bind any free port, which the tests read back through port();
        // downloads_ must be set before this line because the constructor takes it.
        server_ = std::make_unique<FileServer>(io_, 0, downloads_);
        // The io service runs on its own thread so the server's handlers keep working while a test
        // body blocks in client sends, receives or waitFor polling.
        thread_ = std::thread([this]() { io_.run(); });
    }
    void TearDown() override {
        // Stopping first makes run() return so the join cannot hang; the server is reset only
        // after the join, so no handler can still be running on it when it is destroyed.
        io_.stop();
        thread_.join();
        server_.reset();
        fs::current_path(cwd_);
    }
    // Reads through downloads_ rather than relative to the current directory.
    std::string stored(const std::string& name) const { return readFile(downloads_ + "/" + name); }
    bool exists(const std::string& path) const { return fs::exists(path); }
    unsigned short port() const { return server_->port(); }

    // Waits until the current session has taken the upload header of `name`.
    bool receiving(const std::string& name) {
        // process() fills in the name of the current upload, so polling until it equals `name`
        // proves the header was parsed; the return value is ignored here.
        return waitFor([&]() {
            std::string current;
            double process = 0;
            server_->process(current, process);
            return current == name;
        });
    }

    // Declared first, so it is destroyed last, after the server and its thread are gone.
    TempDir root_{"file-server"};
    std::string downloads_;
    fs::path cwd_;
    IoService io_;
    std::unique_ptr<FileServer> server_;
    std::thread thread_;
};

TEST_F(FileServerTest, CreatesTheDirectoryAndMakesItCurrent) {
    EXPECT_TRUE(fs::is_directory(downloads_));
    EXPECT_EQ(fs::current_path(), fs::path(downloads_));
}

TEST_F(FileServerTest, OneSegmentUploadIsStoredAndReportedAsItIsTaken) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        Client client(port());
        // Name and size are separated by a blank, the empty line ends the header, and "HELLO" is
        // the announced 5 bytes, all in one send.
        ASSERT_TRUE(client.send("a.bin 5\n\nHELLO"));
        ASSERT_TRUE(waitFor([&]() { return exists(downloads_ + "/a.bin"); }));
        // The header read brought the content: the session now waits for
        // more and never reports a transfer.
        std::string name;
        double process = 0;
        EXPECT_FALSE(server_->process(name, process));
        EXPECT_EQ(name, "a.bin");
    }
    // The content is only checked after the client's scope has closed the connection.
    ASSERT_TRUE(waitFor([&]() { return stored("a.bin") == "HELLO"; }));
    const std::string out = testing::internal::GetCapturedStdout();
    // The trace must show the 5 bytes that came with the header, then a 0-byte write, with the
    // error on stderr caused by the close.
    EXPECT_NE(out.find("processRead write 5 bytes.\nprocessRead write 0 bytes.\n"), std::string::npos) << out;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("handleError in operator() due to "), std::string::npos);
}

TEST_F(FileServerTest, HeaderApartFromContentAndMoreThanAnnounced) {
    const std::string content = pattern(100000);
    Client client(port());
    // Name and size separated by a line feed instead of a blank.
    ASSERT_TRUE(client.send("big.bin\n99990\n\n"));
    ASSERT_TRUE(client.send(content.substr(0, 40000)));
    // Waiting for the header before the second send makes the rest arrive in a separate read after
    // the header.
    ASSERT_TRUE(receiving("big.bin"));
    ASSERT_TRUE(client.send(content.substr(40000)));
    // All bytes of the last read are kept, also beyond the announced size.
    std::string name;
    double process = 0;
    // 100000 bytes are sent against 99990 announced, so the file may hold more than 99990 bytes
    // and only that prefix is compared.
    ASSERT_TRUE(waitFor([&]() { return !server_->process(name, process) && stored("big.bin").size() >= 99990; }));
    EXPECT_EQ(stored("big.bin").substr(0, 99990), content.substr(0, 99990));
}

TEST_F(FileServerTest, EarlyCloseKeepsWhatArrived) {
    {
        Client client(port());
        // Only 300 of the 1000 announced bytes are sent before the client leaves its scope and
        // closes.
        ASSERT_TRUE(client.send("part.bin 1000\n\n"));
        ASSERT_TRUE(client.send(std::string(300, 'x')));
        ASSERT_TRUE(receiving("part.bin"));
    }
    std::string name;
    double process = 0;
    // process() returning false shows the session ended on the close before the full size arrived.
    ASSERT_TRUE(waitFor([&]() { return !server_->process(name, process); }));
    ASSERT_TRUE(waitFor([&]() { return stored("part.bin") == std::string(300, 'x'); }));
}

TEST_F(FileServerTest, ASecondConnectionTakesOverWhileTheFirstUploadCompletes) {
    Client first(port());
    ASSERT_TRUE(first.send("first.bin 10\n\n"));
    ASSERT_TRUE(first.send("01234"));
    ASSERT_TRUE(receiving("first.bin"));
    Client second(port());
    std::string name = "unchanged";
    double process = 0;
    // An empty name with a false result shows the new connection replaced the first session, yet
    // the first socket still delivers its remaining 5 bytes below.
    ASSERT_TRUE(waitFor([&]() { return !server_->process(name, process) && name.empty(); }));
    ASSERT_TRUE(first.send("56789"));
    ASSERT_TRUE(waitFor([&]() { return stored("first.bin") == "0123456789"; }));
    ASSERT_TRUE(second.send("second.bin 2\n\nok"));
    second.close();  // the content came with the header: the close ends it
    ASSERT_TRUE(waitFor([&]() { return stored("second.bin") == "ok"; }));
}

TEST_F(FileServerTest, NamesStayInsideTheDownloadDirectory) {
    fs::create_directory(downloads_ + "/sub");
    struct Case {
        std::string name;
        std::string reported;   // the name after the last backslash
        bool stored;            // false: refused, the content is dropped
    };
    // Each name is announced as 6 bytes and sent in two halves; a refused name is still taken as a
    // header, so the test can wait for it, but its content is not written.
    const Case cases[] = {
        {"sub/x.bin", "sub/x.bin", true},
        {"C:\\dir\\pack.run", "pack.run", true},
        {"nodir/x.bin", "nodir/x.bin", false},
        {"../escape.bin", "../escape.bin", false},
        {"sub/../../escape.bin", "sub/../../escape.bin", false},
        {root_ / "absolute.bin", root_ / "absolute.bin", false},
        {"./dot.bin", "./dot.bin", false},
        {"sub//x2.bin", "sub//x2.bin", false},
        {"ctl\x01.bin", "ctl\x01.bin", false},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port());
        ASSERT_TRUE(client.send(c.name + " 6\n\n"));
        ASSERT_TRUE(client.send("abc"));
        // The reported name is the one the server uses, for example "C:\\dir\\pack.run" becomes
        // "pack.run".
        ASSERT_TRUE(receiving(c.reported));
        ASSERT_TRUE(client.send("def"));
        if (c.stored) {
            ASSERT_TRUE(waitFor([&]() { return stored(c.reported) == "abcdef"; }));
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Nothing may appear above the download directory, and no missing directory or dot file may be
    // created.
    EXPECT_FALSE(exists(root_ / "escape.bin"));
    EXPECT_FALSE(exists(root_ / "absolute.bin"));
    EXPECT_FALSE(exists(downloads_ + "/nodir"));
    EXPECT_FALSE(exists(downloads_ + "/dot.bin"));
    // Only two of the refused names are checked in the error output.
    EXPECT_NE(err.find("78: Failed to create: ../escape.bin"), std::string::npos) << err;
    EXPECT_NE(err.find("78: Failed to create: nodir/x.bin"), std::string::npos) << err;
}

TEST_F(FileServerTest, AHeaderFloodEndsTheSessionAndTheServerGoesOn) {
    testing::internal::CaptureStderr();
    Client flood(port());
    // 8192 bytes with no line feed never complete a header; the session then ends with an asio
    // error logged on stderr.
    ASSERT_TRUE(flood.send(std::string(8192, 'a')));
    // Still accepted on the socket but no longer read or kept.
    flood.send(std::string(65536, 'b'));
    // A new connection after the flood must still be served normally.
    Client client(port());
    ASSERT_TRUE(client.send("after.bin 2\n\nok"));
    client.close();
    ASSERT_TRUE(waitFor([&]() { return stored("after.bin") == "ok"; }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("handleError in operator() due to asio.misc:"), std::string::npos) << err;
}

std::string downloadOf(const std::string& name, const std::string& content) {
    // Downloads use name, line feed, size, empty line, then the content.
    return name + "\n" + std::to_string(content.size()) + "\n\n" + content;
}

TEST_F(FileServerTest, DownloadsGoOutWholeAndInTurn) {
    // Without a connection there is no session, so sendFile returns false.
    EXPECT_FALSE(server_->sendFile(root_ / "none.bin"));  // no connection yet
    const std::string a = pattern(100000, 1);
    const std::string b = pattern(81920, 2);  // two full pieces, then an empty one
    const std::string empty;
    writeFile(root_ / "a.bin", a);
    writeFile(root_ / "b.bin", b);
    writeFile(root_ / "empty.bin", empty);
    Client client(port());
    std::string name = "unset";
    double process = 0;
    // The session is known to exist only once process() reports an empty name, so no file is sent
    // before then.
    ASSERT_TRUE(waitFor([&]() { return !server_->process(name, process) && name.empty(); }));
    // Two at once, then one after the other; a missing file sends nothing.
    testing::internal::CaptureStderr();
    // A missing file still returns true but sends nothing, so the stream holds exactly a then b,
    // back to back and not interleaved.
    EXPECT_TRUE(server_->sendFile(root_ / "missing.bin"));
    EXPECT_TRUE(server_->sendFile(root_ / "a.bin"));
    EXPECT_TRUE(server_->sendFile(root_ / "b.bin"));
    const std::string expected = downloadOf("a.bin", a) + downloadOf("b.bin", b);
    EXPECT_EQ(client.receive(expected.size()), expected);
    EXPECT_TRUE(server_->sendFile(root_ / "empty.bin"));
    // An empty file still sends a header with size 0 and no content.
    EXPECT_EQ(client.receive(downloadOf("empty.bin", empty).size()), downloadOf("empty.bin", empty));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open file: " + (root_ / "missing.bin")), std::string::npos) << err;
}

TEST_F(FileServerTest, ADownloadDuringAnUploadLeavesBothIntact) {
    const std::string up = pattern(200000, 3);
    const std::string down = pattern(300000, 4);
    writeFile(root_ / "down.bin", down);
    Client client(port());
    ASSERT_TRUE(client.send("up.bin 200000\n\n" + up.substr(0, 50000)));
    ASSERT_TRUE(receiving("up.bin"));
    ASSERT_TRUE(server_->sendFile(root_ / "down.bin"));
    // receive() blocks this thread until the whole download arrives, so the upload goes from a
    // second thread and the two directions overlap on one connection.
    std::thread sender([&]() {
        // Steps of 10000 from 50000 give 15 sends, the last one covering 190000 to 200000.
        for (size_t at = 50000; at < up.size(); at += 10000) {
            client.send(up.substr(at, 10000));
        }
    });
    const std::string expected = downloadOf("down.bin", down);
    const std::string received = client.receive(expected.size());
    sender.join();
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing the 300000-byte strings.
    EXPECT_TRUE(received == expected);
    std::string name;
    double process = 0;
    ASSERT_TRUE(waitFor([&]() { return !server_->process(name, process) && stored("up.bin").size() == up.size(); }));
    EXPECT_TRUE(stored("up.bin") == up);
}

TEST(FileServerConstruction, APortInUseThrows) {
    TempDir dir("file-server-port");
    const fs::path cwd = fs::current_path();
    IoService io;
    FileServer first(io, 0, dir.path());
    // Binding the first server's port again throws std::system_error; the working directory is
    // restored by hand because the constructor changes it.
    EXPECT_THROW(FileServer(io, static_cast<short>(first.port()), dir.path()), std::system_error);
    fs::current_path(cwd);
}

TEST(FileNames, SafeRelativeNames) {
    EXPECT_TRUE(isSafeRelativeName("a.bin"));
    EXPECT_TRUE(isSafeRelativeName("sub/x.bin"));
    EXPECT_TRUE(isSafeRelativeName("..a"));
    // The refused cases are the empty name, "." and ".." components, a leading or trailing slash,
    // a doubled slash and control characters, while "..a" is only an ordinary name.
    for (const char* bad : {"", ".", "..", "/x", "a/", "a//b", "../x", "a/../b", "a/./b", "a\tb", "a\x7f"}) {
        EXPECT_FALSE(isSafeRelativeName(bad)) << bad;
    }
}

}  // namespace
