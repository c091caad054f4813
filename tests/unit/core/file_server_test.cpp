// The file-transfer server against a real loopback client.
#include "core/file_transfer/file_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/stored_file.h"
#include "support/descriptor_exhaustion.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// The connection gate's warning goes to a work space of the test's own.
const ProcessWorkspace workspace("file-server-ws", "ws");

// Temporary upload files left in `directory` and below.
std::vector<std::string> uploadTemps(const std::string& directory) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (isStoredFileTemporary(entry.path().filename().string())) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

class FileServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        cwd_ = fs::current_path();
        downloads_ = root_ / "Downloads";
        server_ = std::make_unique<FileServer>(io_, 0, downloads_, connectionLimit(), perPeer(), idleBeforeEviction(),
                                               bounds());
        thread_ = std::thread([this]() { io_.run(); });
    }
    virtual size_t connectionLimit() const { return 64; }
    virtual size_t perPeer() const { return 0; }
    virtual std::chrono::milliseconds idleBeforeEviction() const { return ConnectionGate::kIdleBeforeEviction; }
    virtual RequestBounds bounds() const { return {}; }
    void TearDown() override {
        io_.stop();
        thread_.join();
        server_.reset();
        fs::current_path(cwd_);
    }
    std::string stored(const std::string& name) const { return readFile(downloads_ + "/" + name); }
    bool exists(const std::string& path) const { return fs::exists(path); }
    unsigned short port() const { return server_->port(); }
    bool logSays(const std::string& text) const {
        return waitFor([&]() { return readFile(logFile()).find(text) != std::string::npos; });
    }
    static std::string logFile() { return Core::instance().getWorkspace() + "/log/brontal.log"; }

    // Waits until the current session has taken the upload header of `name`.
    bool receiving(const std::string& name) {
        return waitFor([&]() {
            std::string current;
            double process = 0;
            server_->process(current, process);
            return current == name;
        });
    }

    // True when the current upload holds `received` of `announced` bytes.
    bool progressIs(size_t announced, size_t received) {
        std::string name;
        double process = 0;
        return server_->process(name, process) &&
               process == static_cast<double>(received) / static_cast<double>(announced);
    }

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
        ASSERT_TRUE(client.send("a.bin 5\n\nHELLO"));
        // Every announced byte came with the header: stored at once.
        ASSERT_TRUE(waitFor([&]() { return stored("a.bin") == "HELLO"; }));
        // The session now waits for more and never reports a transfer.
        std::string name;
        double process = 0;
        EXPECT_FALSE(server_->process(name, process));
        EXPECT_EQ(name, "a.bin");
    }
    // The close ends the upload: its file is closed (no write position).
    std::string name;
    double process = 0;
    ASSERT_TRUE(waitFor([&]() { return !server_->process(name, process) && process < 0; }));
    EXPECT_EQ(stored("a.bin"), "HELLO");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("processRead write 5 bytes.\nprocessRead write 0 bytes.\n"), std::string::npos) << out;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("handleError in operator() due to "), std::string::npos);
}

// An upload stores exactly its announced bytes; what follows on the
// connection is the next upload's header, whichever way the bytes are cut
// into writes.
TEST_F(FileServerTest, EachUploadOnOneConnectionStoresExactlyItsOwnBytes) {
    const std::string big = pattern(1000000, 8);
    struct Case {
        std::string label;
        std::string first_name;
        std::string first;  // content
        std::vector<std::string> writes;  // both uploads, as the client writes them
    };
    const std::string hello = "hello";
    const std::string world = "world";
    const Case cases[] = {
        {"whole with its header, both in one write", "one.bin", hello,
         {"one.bin 5\n\nhellotwo-one.bin 5\n\nworld"}},
        {"whole with its header, then the next", "whole.bin", hello, {"whole.bin 5\n\nhello", "two-whole.bin 5\n\nworld"}},
        {"split, the next header in the last read", "split.bin", hello,
         {"split.bin", " 5\n", "\nhe", "l", "lotwo-split.bin 5\n", "\nwo", "rld"}},
        {"name and size on lines of their own", "lines.bin", hello, {"lines.bin\n5\n\nhel", "lotwo-lines.bin\n5\n\nworld"}},
        {"large", "large.bin", big,
         {"large.bin 1000000\n\n" + big.substr(0, 300000), big.substr(300000, 400000),
          big.substr(700000) + "two-large.bin 5\n\nworld"}},
        {"empty", "empty.bin", "", {"empty.bin 0\n\ntwo-empty.bin 5\n\nworld"}},
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Client client(port());
        for (const std::string& write : c.writes) {
            ASSERT_TRUE(client.send(write));
        }
        const std::string second = "two-" + c.first_name;
        ASSERT_TRUE(waitFor([&]() { return exists(downloads_ + "/" + second); }));
        EXPECT_TRUE(stored(c.first_name) == c.first) << stored(c.first_name).size();
        EXPECT_EQ(stored(second), world);
        // The connection goes on: a third upload after both.
        ASSERT_TRUE(client.send("three.bin 3\n\n" + c.first_name.substr(0, 3)));
        ASSERT_TRUE(waitFor([&]() { return stored("three.bin") == c.first_name.substr(0, 3); }));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(uploadTemps(downloads_).empty());
}

// The content is received beside the target and takes its name only when
// every announced byte has arrived: a transfer cut off part-way leaves an
// existing file byte for byte, and no trace of itself.
TEST_F(FileServerTest, OnlyACompleteUploadReplacesTheFile) {
    const std::string old_content = pattern(100000, 5);
    const std::string content = pattern(100000, 6);
    struct Case {
        std::string label;
        bool old_file;
        size_t announced;
        std::string sent;                     // after the header, in its own segment
        std::optional<std::string> expected;  // the file afterwards; none: absent
    };
    const Case cases[] = {
        {"cut off over an existing file", true, 100000, content.substr(0, 4983), old_content},
        {"cut off with nothing before", false, 1000, std::string(300, 'x'), std::nullopt},
        {"complete over an existing file", true, 100000, content, content},
        {"complete with nothing before", false, 100000, content, content},
    };
    testing::internal::CaptureStderr();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A name of its own: the previous session still reports its name.
        const std::string name = "t" + std::to_string(index++) + ".bin";
        const std::string path = downloads_ + "/" + name;
        fs::remove(path);
        if (c.old_file) {
            writeFile(path, old_content);
            fs::permissions(path, fs::perms(0750));
        }
        Client client(port());
        ASSERT_TRUE(client.send(name + " " + std::to_string(c.announced) + "\n\n"));
        ASSERT_TRUE(receiving(name));
        ASSERT_TRUE(client.send(c.sent));
        if (c.expected == content) {
            // Stored while the connection is still open.
            ASSERT_TRUE(waitFor([&]() { return stored(name) == content; }));
        } else {
            ASSERT_TRUE(waitFor([&]() { return progressIs(c.announced, c.sent.size()); }));
        }
        client.close();
        ASSERT_TRUE(waitFor([&]() { return uploadTemps(downloads_).empty(); }));
        if (c.expected) {
            EXPECT_TRUE(stored(name) == *c.expected);
        } else {
            EXPECT_FALSE(exists(path));
        }
        if (c.old_file) {
            // A replaced file keeps its permissions.
            EXPECT_EQ(fs::status(path).permissions(), fs::perms(0750));
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Upload of t0.bin cut off after 4983 of 100000 bytes: not stored"), std::string::npos) << err;
}

// Whole content that came with its header is stored at once.
TEST_F(FileServerTest, AWholeFileWithItsHeaderReplacesTheOldOneAtOnce) {
    writeFile(downloads_ + "/h.bin", "old content");
    Client client(port());
    ASSERT_TRUE(client.send("h.bin 5\n\nHELLO"));
    ASSERT_TRUE(waitFor([&]() { return stored("h.bin") == "HELLO"; }));
    EXPECT_TRUE(uploadTemps(downloads_).empty());
}

TEST(FileServerStart, RemovesOnlyLeftovers) {
    TempDir dir("file-server-stale");
    const fs::path cwd = fs::current_path();
    fs::create_directories(dir / "sub");
    const std::string other = std::to_string(::getpid() + 1);
    const std::string run = "-0123456789abcdef.";
    const std::vector<std::string> stale = {".a.bin.brontal-tmp." + other + run + "1",
                                            "sub/.b.run.brontal-tmp." + other + run + "2"};
    const std::vector<std::string> kept = {"a.bin.tmp." + other + ".1", "sub/weld-log.tmp.20240611.1",
                                           ".a.bin.brontal-tmp." + other + run + "1.keep", "keep.bin"};
    for (const auto& name : stale) {
        writeFile(dir / name, "stale");
    }
    for (const auto& name : kept) {
        writeFile(dir / name, "kept");
    }
    IoService io;
    testing::internal::CaptureStdout();
    { FileServer server(io, 0, dir.path()); }
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Removed 2 unfinished upload files"), std::string::npos);
    fs::current_path(cwd);
    for (const auto& name : stale) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_EQ(readFile(dir / name), "kept") << name;
    }
}

TEST_F(FileServerTest, ASecondConnectionTakesOverWhileTheFirstUploadCompletes) {
    Client first(port());
    ASSERT_TRUE(first.send("first.bin 10\n\n"));
    ASSERT_TRUE(first.send("01234"));
    ASSERT_TRUE(receiving("first.bin"));
    Client second(port());
    std::string name = "unchanged";
    double process = 0;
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
        {".x.bin.brontal-tmp.1-0123456789abcdef.2", ".x.bin.brontal-tmp.1-0123456789abcdef.2", false},
        {"sub/.x.bin.brontal-tmp.1-0123456789abcdef.2", "sub/.x.bin.brontal-tmp.1-0123456789abcdef.2", false},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port());
        ASSERT_TRUE(client.send(c.name + " 6\n\n"));
        ASSERT_TRUE(client.send("abc"));
        ASSERT_TRUE(receiving(c.reported));
        ASSERT_TRUE(client.send("def"));
        if (c.stored) {
            ASSERT_TRUE(waitFor([&]() { return stored(c.reported) == "abcdef"; }));
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(exists(root_ / "escape.bin"));
    EXPECT_FALSE(exists(root_ / "absolute.bin"));
    EXPECT_FALSE(exists(downloads_ + "/nodir"));
    EXPECT_FALSE(exists(downloads_ + "/dot.bin"));
    EXPECT_TRUE(uploadTemps(downloads_).empty());
    EXPECT_NE(err.find("78: Failed to create: ../escape.bin"), std::string::npos) << err;
    EXPECT_NE(err.find("78: Failed to create: nodir/x.bin"), std::string::npos) << err;
}

// A peer repeating a refused header fills no log: each refusal up to a
// bound is logged with its reason, then one line says the rest are not,
// and the connection still stores what it may.
TEST_F(FileServerTest, RefusedUploadsOfOneConnectionAreLoggedUpToABound) {
    const auto countIn = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    const std::string refused = "Upload of ../flood.bin from 127.0.0.1 refused";
    const size_t before = countIn(readFile(logFile()), refused);
    testing::internal::CaptureStderr();
    Client client(port());
    std::string flood;
    for (int i = 0; i < 200; ++i) {
        flood += "../flood.bin 0\n\n";
    }
    ASSERT_TRUE(client.send(flood + "after-flood.bin 2\n\nok"));
    client.close();
    ASSERT_TRUE(waitFor([&]() { return stored("after-flood.bin") == "ok"; }));
    ASSERT_TRUE(logSays("Further refused uploads on this connection from 127.0.0.1 are not logged"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(countIn(readFile(logFile()), refused) - before, 16u);
}

TEST_F(FileServerTest, AHeaderFloodEndsTheSessionAndTheServerGoesOn) {
    testing::internal::CaptureStderr();
    Client flood(port(), 60);
    ASSERT_TRUE(flood.send(std::string(8192, 'a')));
    // Still accepted on the socket but no longer read or kept.
    flood.send(std::string(65536, 'b'));
    Client client(port());
    ASSERT_TRUE(client.send("after.bin 2\n\nok"));
    client.close();
    ASSERT_TRUE(waitFor([&]() { return stored("after.bin") == "ok"; }));
    // The session reports its error before it lets the connection go.
    ASSERT_TRUE(closedByServer(flood));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("handleError in operator() due to asio.misc:"), std::string::npos) << err;
}

std::string downloadOf(const std::string& name, const std::string& content) {
    return name + "\n" + std::to_string(content.size()) + "\n\n" + content;
}

TEST_F(FileServerTest, DownloadsGoOutWholeAndInTurn) {
    const std::string a = pattern(100000, 1);
    const std::string b = pattern(81920, 2);  // two full pieces, then an empty one
    const std::string empty;
    writeFile(root_ / "a.bin", a);
    writeFile(root_ / "b.bin", b);
    writeFile(root_ / "empty.bin", empty);
    // Nobody to send to: the file goes nowhere, and the log says so.
    EXPECT_TRUE(server_->sendFile(root_ / "empty.bin", "127.0.0.1"));
    EXPECT_TRUE(logSays("Download of " + (root_ / "empty.bin") +
                        " not sent: no file-transfer connection is open from 127.0.0.1"));
    Client client(port());
    // Two at once, then one after the other; a missing file sends nothing.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(server_->sendFile(root_ / "missing.bin", "127.0.0.1"));
    EXPECT_TRUE(server_->sendFile(root_ / "a.bin", "127.0.0.1"));
    EXPECT_TRUE(server_->sendFile(root_ / "b.bin", "127.0.0.1"));
    const std::string expected = downloadOf("a.bin", a) + downloadOf("b.bin", b);
    EXPECT_EQ(client.receive(expected.size()), expected);
    EXPECT_TRUE(server_->sendFile(root_ / "empty.bin", "::1"));
    EXPECT_EQ(client.receive(downloadOf("empty.bin", empty).size()), downloadOf("empty.bin", empty));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open file: " + (root_ / "missing.bin")), std::string::npos) << err;
    EXPECT_TRUE(logSays("Download of " + (root_ / "missing.bin") + " not sent: the file cannot be opened"));
}

// A download goes only to a connection of the host that asked (its
// loopback addresses are one host): the newest its peer still sends on,
// else the newest that can still be written, as when the peer has shut
// down its sending side to only receive. Another host's connection never
// takes it.
TEST_F(FileServerTest, DownloadsGoOnlyToTheAskingHost) {
    enum class End { open, half_closed, closed };
    struct Peer {
        std::string source;
        std::string upload;  // sent first, whole; empty: none
        End end;             // what the peer did before the request
    };
    struct Case {
        std::string label;
        std::vector<Peer> peers;  // in the order they connect
        std::string asker;
        int receiver;  // index into peers; -1: nobody
    };
    const Case cases[] = {
        {"the newest of the host", {{"127.0.0.2", "", End::open}, {"127.0.0.2", "", End::open}}, "127.0.0.2", 1},
        {"loopback addresses are one host", {{"127.0.0.2", "", End::open}, {"127.0.0.3", "", End::open}},
         "127.0.0.2", 1},
        {"a call over ::1", {{"127.0.0.1", "", End::open}}, "::1", 0},
        {"another host: nobody", {{"127.0.0.2", "", End::open}}, "192.0.2.7", -1},
        {"an unknown caller: nobody", {{"127.0.0.2", "", End::open}}, "", -1},
        {"half-closed, it still receives", {{"127.0.0.2", "h.bin 2\n\nok", End::half_closed}}, "127.0.0.2", 0},
        {"one that sends before one that only receives",
         {{"127.0.0.2", "", End::open}, {"127.0.0.3", "", End::half_closed}}, "127.0.0.3", 0},
        {"the newest closed", {{"127.0.0.2", "", End::open}, {"127.0.0.3", "", End::closed}}, "127.0.0.3", 0},
        {"closed after an upload", {{"127.0.0.2", "", End::open}, {"127.0.0.3", "u.bin 2\n\nok", End::closed}},
         "127.0.0.3", 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "choice" + std::to_string(index++) + ".bin";
        const std::string content = pattern(1000 + static_cast<size_t>(index), index);
        writeFile(root_ / name, content);
        std::vector<std::unique_ptr<Client>> clients;
        for (const Peer& peer : c.peers) {
            clients.push_back(std::make_unique<Client>(peer.source, port()));
            ASSERT_TRUE(clients.back()->connected());
            if (!peer.upload.empty()) {
                ASSERT_TRUE(clients.back()->send(peer.upload));
                const std::string stored_name = peer.upload.substr(0, peer.upload.find(' '));
                ASSERT_TRUE(waitFor([&]() { return stored(stored_name) == "ok"; }));
            }
        }
        for (size_t i = 0; i < c.peers.size(); ++i) {
            if (c.peers[i].end == End::closed) {
                clients[i]->close();
            } else if (c.peers[i].end == End::half_closed) {
                ASSERT_EQ(::shutdown(clients[i]->fd(), SHUT_WR), 0);
            }
        }
        ASSERT_TRUE(server_->sendFile(root_ / name, c.asker));
        if (c.receiver < 0) {
            const std::string asker = c.asker.empty() ? "the caller (its address is unknown)" : c.asker;
            EXPECT_TRUE(logSays("Download of " + (root_ / name) + " not sent: no file-transfer connection is open from " +
                                asker));
            // Nothing came to the connections of the other host.
            for (auto& client : clients) {
                char byte = 0;
                EXPECT_TRUE(::recv(client->fd(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN);
            }
            continue;
        }
        EXPECT_TRUE(clients[static_cast<size_t>(c.receiver)]->receive(downloadOf(name, content).size()) ==
                    downloadOf(name, content));
    }
}

// A host that connects anew has done with its connections that only
// receive: they are closed and give their places back.
TEST_F(FileServerTest, ANewConnectionClosesTheHalfClosedOnesOfItsHost) {
    Client other("127.0.0.2", port());
    Client old("127.0.0.2", port());
    ASSERT_TRUE(old.send("x.bin 2\n\nok"));
    ASSERT_TRUE(waitFor([&]() { return stored("x.bin") == "ok"; }));
    ASSERT_EQ(::shutdown(old.fd(), SHUT_WR), 0);
    // Once the server has read the end of `old`, the next newcomer closes it.
    ASSERT_TRUE(waitFor([&]() {
        Client newer("127.0.0.3", port());
        char byte = 0;
        return newer.send("y.bin 2\n\nok") && stored("y.bin") == "ok" && ::recv(old.fd(), &byte, 1, MSG_DONTWAIT) == 0;
    }));
    // The one that still sends is kept.
    ASSERT_TRUE(other.send("z.bin 2\n\nok"));
    EXPECT_TRUE(waitFor([&]() { return stored("z.bin") == "ok"; }));
}

// A download sends exactly the size its header announced: a file that grows
// meanwhile is cut at that size, so the next file on the connection is
// framed right; one that shrinks closes the connection with an Error, as
// its client could not find the next file. A path that is no regular file
// (a device that never ends, a pipe, a directory) is not sent.
TEST_F(FileServerTest, ADownloadSendsExactlyItsAnnouncedBytes) {
    const std::string big = pattern(16 * 1024 * 1024, 9);
    const std::string next = pattern(5000, 10);
    writeFile(root_ / "next.bin", next);
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    fs::create_directory(root_ / "dir");
    testing::internal::CaptureStderr();
    for (const std::string& path : {std::string("/dev/zero"), root_ / "pipe", root_ / "dir"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(server_->sendFile(path, "127.0.0.1"));
        EXPECT_TRUE(logSays("Download of " + path + " not sent: it is not a regular file"));
    }
    testing::internal::GetCapturedStderr();
    {
        SCOPED_TRACE("grows");
        writeFile(root_ / "grows.bin", big);
        Client client(port(), 30);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(server_->sendFile(root_ / "grows.bin", "127.0.0.1"));
        const std::string head = client.receive(1);  // under way, and stalled by the unread buffers
        ASSERT_EQ(head.size(), 1u);
        {
            std::ofstream grow(root_ / "grows.bin", std::ios::binary | std::ios::app);
            grow << std::string(1024 * 1024, 'G');
        }
        ASSERT_TRUE(server_->sendFile(root_ / "next.bin", "127.0.0.1"));
        const std::string expected = downloadOf("grows.bin", big) + downloadOf("next.bin", next);
        const std::string received = head + client.receive(expected.size() - 1);
        EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
    }
    {
        SCOPED_TRACE("shrinks");
        writeFile(root_ / "shrinks.bin", big);
        Client client(port(), 30);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(server_->sendFile(root_ / "shrinks.bin", "127.0.0.1"));
        const std::string head = client.receive(1);
        ASSERT_EQ(head.size(), 1u);
        fs::resize_file(root_ / "shrinks.bin", 1024 * 1024);
        const std::string expected = downloadOf("shrinks.bin", big);
        const std::string received = head + client.receive(expected.size());
        EXPECT_LT(received.size(), expected.size());
        EXPECT_TRUE(expected.compare(0, received.size(), received) == 0);
        EXPECT_TRUE(closedByServer(client));
        EXPECT_TRUE(logSays("Download of " + (root_ / "shrinks.bin") + " to 127.0.0.1 cut off after"));
        EXPECT_TRUE(logSays("of 16777216 bytes: the file shrank while it was sent; connection closed"));
    }
}

TEST_F(FileServerTest, ADownloadDuringAnUploadLeavesBothIntact) {
    const std::string up = pattern(200000, 3);
    const std::string down = pattern(300000, 4);
    writeFile(root_ / "down.bin", down);
    Client client(port());
    ASSERT_TRUE(client.send("up.bin 200000\n\n" + up.substr(0, 50000)));
    ASSERT_TRUE(receiving("up.bin"));
    ASSERT_TRUE(server_->sendFile(root_ / "down.bin", "127.0.0.1"));
    std::thread sender([&]() {
        for (size_t at = 50000; at < up.size(); at += 10000) {
            client.send(up.substr(at, 10000));
        }
    });
    const std::string expected = downloadOf("down.bin", down);
    const std::string received = client.receive(expected.size());
    sender.join();
    EXPECT_TRUE(received == expected);
    std::string name;
    double process = 0;
    ASSERT_TRUE(waitFor([&]() { return !server_->process(name, process) && stored("up.bin").size() == up.size(); }));
    EXPECT_TRUE(stored("up.bin") == up);
}

// A client from the loopback address `source` whose receive buffer is
// small from its first byte on (the kernel's own grows to megabytes), as
// bounds scaled down for a test need: what the server sees taken is then
// close to what the client has read.
class SmallReceiver {
public:
    SmallReceiver(const std::string& source, int port, int buffer = 4096)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        const timeval timeout{30, 0};
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
            ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 || !connectSocket(fd_, port)) {
            close();
        }
    }
    ~SmallReceiver() { close(); }
    SmallReceiver(const SmallReceiver&) = delete;
    SmallReceiver& operator=(const SmallReceiver&) = delete;

    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Reads `size` bytes, or what comes before the end, an error or 30 s
    // of nothing; at about `rate` bytes a second (0: at once), in pieces of
    // at most a tenth of a second's worth.
    std::string receive(size_t size, double rate = 0) {
        std::string got;
        std::vector<char> piece(rate > 0 ? std::max<size_t>(1, static_cast<size_t>(rate / 10)) : 65536);
        const auto start = std::chrono::steady_clock::now();
        while (got.size() < size) {
            const ssize_t n = ::recv(fd_, piece.data(), std::min(piece.size(), size - got.size()), 0);
            if (n <= 0) {
                break;
            }
            got.append(piece.data(), static_cast<size_t>(n));
            if (rate > 0) {
                std::this_thread::sleep_until(start +
                                              std::chrono::microseconds(static_cast<long>(1e6 * got.size() / rate)));
            }
        }
        return got;
    }

private:
    int fd_;
};

// The default bounds: a body keeps up with 1 KiB/s over its whole time,
// may stall up to 10 s, judged every 10 s. An upload at 2 KiB/s that pauses
// 7 s once (a link that stalls, a roam) is stored; a body that crawls a
// byte every 3 s beside it is closed.
TEST_F(FileServerTest, AnUploadThatPausesOnceIsStoredAndACrawlIsClosed) {
    const double kib = 1024;
    std::vector<std::thread> peers;
    std::vector<std::string> failures(2);
    peers.emplace_back([&]() {
        const std::string content = pattern(24 * 1024, 30);
        Client client("127.0.0.5", port(), 30);
        bool sent = client.send("paused.bin " + std::to_string(content.size()) + "\n\n");
        const auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; sent && at < content.size(); at += 512) {
            sent = client.send(content.substr(at, 512));
            // 2 KiB/s, and 7 s without a byte after the first 8 KiB.
            const double delay = (at + 512) / (2 * kib) + (at + 512 > 8 * 1024 ? 7.0 : 0.0);
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>(1e6 * delay)));
        }
        if (!sent || !waitFor([&]() { return stored("paused.bin") == content; })) {
            failures[0] = "the paused upload was not stored";
        }
    });
    peers.emplace_back([&]() {
        Client client("127.0.0.6", port(), 30);
        bool closed = false;
        const auto start = std::chrono::steady_clock::now();
        if (client.send("crawl.bin 100000\n\n")) {
            while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
                std::this_thread::sleep_for(std::chrono::seconds(3));
                char byte = 0;
                const ssize_t n = ::recv(client.fd(), &byte, 1, MSG_DONTWAIT);
                closed = n == 0 || (n < 0 && errno != EAGAIN) || !client.send("x");
            }
        }
        if (!closed) {
            failures[1] = "the crawl was not closed";
        }
    });
    for (auto& peer : peers) {
        peer.join();
    }
    for (const std::string& failure : failures) {
        EXPECT_EQ(failure, "");
    }
    EXPECT_TRUE(logSays("File-transfer connection from 127.0.0.6 closed: its upload of crawl.bin came slower than"));
}

// A host's new connection does not cut the download its half-closed
// connection is still receiving, nor drop the one queued behind it.
TEST_F(FileServerTest, ADownloadInFlightSurvivesANewConnectionOfItsHost) {
    const std::string big = pattern(8 * 1024 * 1024, 40);
    const std::string next = pattern(5000, 41);
    writeFile(root_ / "big.bin", big);
    writeFile(root_ / "next.bin", next);
    testing::internal::CaptureStderr();
    Client receiver("127.0.0.2", port(), 30);
    ASSERT_TRUE(receiver.connected());
    ASSERT_EQ(::shutdown(receiver.fd(), SHUT_WR), 0);
    ASSERT_TRUE(server_->sendFile(root_ / "big.bin", "127.0.0.2"));
    ASSERT_TRUE(server_->sendFile(root_ / "next.bin", "127.0.0.2"));
    const std::string expected = downloadOf("big.bin", big) + downloadOf("next.bin", next);
    std::string received = receiver.receive(100000);  // under way, then read slowly
    ASSERT_EQ(received.size(), 100000u);
    // Each a while apart, so the server has read the end of the receiver's
    // sending side before the later ones.
    for (int i = 0; i < 3; ++i) {
        Client newcomer("127.0.0.3", port());
        const std::string name = "new" + std::to_string(i) + ".bin";
        ASSERT_TRUE(newcomer.send(name + " 2\n\nok"));
        ASSERT_TRUE(waitFor([&]() { return stored(name) == "ok"; }));
        received += receiver.receive(50000);
    }
    received += receiver.receive(expected.size() - received.size());
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
    testing::internal::GetCapturedStderr();
}

// However a session ends, its descriptor and slot come back once the
// server sees it, and each download it did not deliver is logged as an
// Error with the file and the peer.
TEST_F(FileServerTest, EveryEndingGivesTheDescriptorBackAndLogsWhatWasNotDelivered) {
    enum class End { closed, half_closed_idle, half_closed_sending, reset_half_closed, reset_idle };
    struct Case {
        std::string label;
        End end;
        std::vector<std::string> undelivered;  // files asked for, with the log line each must have
    };
    const std::string big = pattern(8 * 1024 * 1024, 50);
    writeFile(root_ / "end-big.bin", big);
    writeFile(root_ / "end-small.bin", pattern(1000, 51));
    const std::string small = root_ / "end-small.bin";
    const std::string large = root_ / "end-big.bin";
    const Case cases[] = {
        {"closed, then a file is asked for", End::closed, {small}},
        {"half-closed and idle, then its host connects again", End::half_closed_idle, {}},
        {"half-closed, closed while receiving with one queued", End::half_closed_sending, {large, small}},
        {"half-closed, then reset", End::reset_half_closed, {}},
        {"reset while idle", End::reset_idle, {}},
    };
    testing::internal::CaptureStderr();
    {
        // The log and the like are open before counting.
        Client warm("127.0.0.9", port());
        ASSERT_TRUE(warm.send("warm.bin 2\n\nok"));
        ASSERT_TRUE(waitFor([&]() { return stored("warm.bin") == "ok"; }));
        ASSERT_TRUE(server_->sendFile(small, "127.0.0.9"));
        ASSERT_EQ(warm.receive(1000 + 17).size(), 1000u + 17u);
        EXPECT_FALSE(server_->sendFile(root_ / "warm-missing.bin", "127.0.0.9"));
        EXPECT_TRUE(logSays("Download of " + (root_ / "warm-missing.bin") + " not sent"));
    }
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string host = "127.0.1." + std::to_string(++index);
        const size_t before = openDescriptors();
        auto client = std::make_unique<Client>(host, port(), 30);
        ASSERT_TRUE(client->send("up" + std::to_string(index) + ".bin 2\n\nok"));
        ASSERT_TRUE(waitFor([&]() { return stored("up" + std::to_string(index) + ".bin") == "ok"; }));
        const int fd = client->fd();
        switch (c.end) {
            case End::closed:
                client->close();
                ASSERT_TRUE(server_->sendFile(small, host));
                break;
            case End::half_closed_idle: {
                ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
                ASSERT_TRUE(waitFor([&]() {
                    Client newer(host, port());
                    // Reset, so its own session ends with it.
                    const linger abort{1, 0};
                    ::setsockopt(newer.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
                    char byte = 0;
                    return newer.send("x.bin 2\n\nok") &&
                           waitFor([&]() { return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0; },
                                   std::chrono::milliseconds(200));
                }));
                client->close();
                break;
            }
            case End::half_closed_sending:
                ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
                ASSERT_TRUE(server_->sendFile(large, host));
                ASSERT_TRUE(server_->sendFile(small, host));
                ASSERT_EQ(client->receive(1000).size(), 1000u);
                client->close();  // with bytes unread: a reset
                break;
            case End::reset_half_closed:
            case End::reset_idle: {
                if (c.end == End::reset_half_closed) {
                    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
                }
                const linger abort{1, 0};
                ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
                client->close();
                break;
            }
        }
        client.reset();
        EXPECT_TRUE(waitFor([&]() { return openDescriptors() <= before; })) << openDescriptors() << " of " << before;
        for (const std::string& path : c.undelivered) {
            // Cut off or dropped by the session, or, asked for once it had
            // gone, found no connection.
            const std::string dropped = "Download of " + path + " to " + host + " ";
            const std::string unsent = "Download of " + path + " not sent: no file-transfer connection is open from " + host;
            EXPECT_TRUE(waitFor([&]() {
                const std::string text = readFile(logFile());
                return text.find(dropped) != std::string::npos || text.find(unsent) != std::string::npos;
            })) << dropped;
        }
        if (c.end == End::reset_idle || c.end == End::reset_half_closed) {
            // Forgotten: a file asked for now finds no connection of the host.
            ASSERT_TRUE(server_->sendFile(small, host));
            EXPECT_TRUE(logSays("Download of " + small + " not sent: no file-transfer connection is open from " + host));
        }
    }
    testing::internal::GetCapturedStderr();
}

// A small gate: 4 connections, 2 from one address.
class FileServerGateTest : public FileServerTest {
protected:
    size_t connectionLimit() const override { return 4; }
    size_t perPeer() const override { return 2; }
};

// Beyond the limit, or beyond an address's share, a new connection is
// closed at once while no held one has been idle long; another address
// still finds room while one is at its share. The held connections go on.
TEST_F(FileServerGateTest, ConnectionsBeyondTheBoundsAreClosedAtOnce) {
    const std::string log = logFile();
    Client first("127.0.0.2", port());
    ASSERT_TRUE(first.send("first.bin 10\n\n01234"));
    ASSERT_TRUE(receiving("first.bin"));
    Client second("127.0.0.2", port());
    ASSERT_TRUE(second.send("second.bin 4\n\n"));
    ASSERT_TRUE(receiving("second.bin"));
    for (int i = 0; i < 3; ++i) {
        Client extra("127.0.0.2", port(), 10);
        EXPECT_TRUE(extra.connected() && closedByServer(extra));
    }
    const std::string share_warning = "The file-transfer server on port " + std::to_string(port()) +
                                      " holds 2 connections from 127.0.0.2, the most one address may hold";
    ASSERT_TRUE(logSays(share_warning));
    // Room for others: two more addresses fill the server to its limit.
    Client third("127.0.0.3", port());
    ASSERT_TRUE(third.send("third.bin 2\n\nok"));
    ASSERT_TRUE(waitFor([&]() { return stored("third.bin") == "ok"; }));
    Client fourth("127.0.0.4", port());
    ASSERT_TRUE(fourth.send("fourth.bin 2\n\nok"));
    ASSERT_TRUE(waitFor([&]() { return stored("fourth.bin") == "ok"; }));
    for (int i = 0; i < 3; ++i) {
        Client extra("127.0.0.5", port(), 10);
        EXPECT_TRUE(extra.connected() && closedByServer(extra));
    }
    const std::string limit_warning = "The file-transfer server on port " + std::to_string(port()) +
                                      " holds 4 connections, its limit: new connections are closed";
    ASSERT_TRUE(logSays(limit_warning));
    // The connections held go on.
    ASSERT_TRUE(first.send("56789"));
    ASSERT_TRUE(second.send("okok"));
    ASSERT_TRUE(waitFor([&]() { return stored("first.bin") == "0123456789" && stored("second.bin") == "okok"; }));
    // A connection whose peer has gone gives its place back.
    third.close();
    Client fifth("127.0.0.5", port());
    ASSERT_TRUE(fifth.send("fifth.bin 2\n\nok"));
    ASSERT_TRUE(waitFor([&]() { return stored("fifth.bin") == "ok"; }));
    const std::string text = readFile(log);
    EXPECT_EQ(text.find(share_warning), text.rfind(share_warning)) << "one warning for the burst";
    EXPECT_EQ(text.find(limit_warning), text.rfind(limit_warning)) << "one warning for the burst";
}

// With a short idle time: a connection that transfers nothing is closed
// for a new one of its address; one whose upload or download is under way
// is not, however long it has been open.
class FileServerEvictionTest : public FileServerGateTest {
protected:
    std::chrono::milliseconds idleBeforeEviction() const override { return std::chrono::milliseconds(200); }
    // A download held still on purpose must outlast the steps around it on
    // a loaded machine: the rate is checked over a long window here.
    RequestBounds bounds() const override {
        RequestBounds b;
        b.window = std::chrono::minutes(5);
        return b;
    }
};

TEST_F(FileServerEvictionTest, OnlyAnIdleConnectionIsClosedForANewOne) {
    const std::string big = pattern(16 * 1024 * 1024, 7);
    writeFile(root_ / "big.bin", big);
    const std::string expected = downloadOf("big.bin", big);
    // A reader that reads nothing yet: the download stalls once the
    // buffers on both sides are full, far below its size.
    Client reader("127.0.0.2", port(), 30);
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(server_->sendFile(root_ / "big.bin", "127.0.0.2"));
    const std::string head = reader.receive(1);  // under way
    ASSERT_EQ(head.size(), 1u);
    Client uploader("127.0.0.2", port());
    ASSERT_TRUE(uploader.send("slow.bin 10\n\n01234"));
    ASSERT_TRUE(receiving("slow.bin"));
    // Both in use for longer than the idle time (the time itself is what is
    // waited for): a new connection of their address is closed at once.
    std::this_thread::sleep_for(2 * idleBeforeEviction());
    {
        Client extra("127.0.0.2", port(), 10);
        EXPECT_TRUE(extra.connected() && closedByServer(extra));
    }
    // The upload completes: that connection is idle from then on, and the
    // next new connection of the address closes it.
    ASSERT_TRUE(uploader.send("56789"));
    ASSERT_TRUE(waitFor([&]() { return stored("slow.bin") == "0123456789"; }));
    std::unique_ptr<Client> newcomer;
    ASSERT_TRUE(waitFor([&]() {
        newcomer = std::make_unique<Client>("127.0.0.2", port(), 1);
        return newcomer->send("new.bin 2\n\nok") && stored("new.bin") == "ok";
    }));
    uploader.close();
    EXPECT_TRUE(logSays("holds 2 connections from 127.0.0.2, the most one address may hold: each new one closes "
                        "its connection idle longest"));
    // The download was never cut: every byte arrives.
    const std::string received = head + reader.receive(expected.size() - 1);
    EXPECT_TRUE(received == expected) << received.size();
}

// An upload refused for its name reads its announced bytes away as an idle
// connection: a new connection of its address may close it.
TEST_F(FileServerEvictionTest, ARefusedUploadIsIdle) {
    testing::internal::CaptureStderr();
    Client first("127.0.0.2", port());
    Client second("127.0.0.2", port());
    ASSERT_TRUE(first.send("../a.bin 100000\n\nabc"));
    ASSERT_TRUE(second.send("../b.bin 100000\n\nabc"));
    ASSERT_TRUE(logSays("Upload of ../b.bin from 127.0.0.2 refused"));
    std::unique_ptr<Client> newcomer;
    EXPECT_TRUE(waitFor([&]() {
        newcomer = std::make_unique<Client>("127.0.0.2", port(), 1);
        return newcomer->send("idle.bin 2\n\nok") && stored("idle.bin") == "ok";
    }));
    testing::internal::GetCapturedStderr();
}

// Short bounds: an upload header whole within 0.5 s, content and downloads
// at 1000 bytes a second over 1 s.
class FileServerBoundsTest : public FileServerGateTest {
protected:
    RequestBounds bounds() const override {
        RequestBounds b;
        b.header = std::chrono::milliseconds(500);
        b.min_rate = 1000;
        b.window = std::chrono::milliseconds(1000);
        return b;
    }
};

// Requests that begin and stop hold their address's share only until their
// bound: then they are closed, and a fresh client of the address is served.
TEST_F(FileServerBoundsTest, SlowRequestsAreClosedAndAFreshClientIsServed) {
    struct Case {
        std::string label;
        std::string begun;  // all the slow peers send
        std::string warning;
    };
    const Case cases[] = {
        {"a header that stops", "slow.bin 100", "its upload header was not whole within 500 ms"},
        {"content that stops", "slow.bin 100000\n\nabc",
         "its upload of slow.bin came slower than 1000 bytes a second"},
        {"a refused upload that stops", "../slow.bin 100000\n\nabc",
         "its upload of ../slow.bin came slower than 1000 bytes a second"},
    };
    testing::internal::CaptureStderr();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Client first("127.0.0.2", port(), 30);
        Client second("127.0.0.2", port(), 30);
        ASSERT_TRUE(first.send(c.begun));
        ASSERT_TRUE(second.send(c.begun));
        EXPECT_TRUE(closedByServer(first));
        EXPECT_TRUE(closedByServer(second));
        EXPECT_TRUE(logSays("File-transfer connection from 127.0.0.2 closed: " + c.warning));
        const std::string name = "fresh" + std::to_string(index++) + ".bin";
        Client fresh("127.0.0.2", port());
        ASSERT_TRUE(fresh.send(name + " 2\n\nok"));
        EXPECT_TRUE(waitFor([&]() { return stored(name) == "ok"; }));
    }
    testing::internal::GetCapturedStderr();
}

// Content that keeps coming above the rate is stored, however long it takes.
TEST_F(FileServerBoundsTest, ASteadyUploadIsStored) {
    const std::string content = pattern(300000, 11);
    Client client("127.0.0.2", port());
    ASSERT_TRUE(client.send("steady.bin 300000\n\n"));
    for (size_t at = 0; at < content.size(); at += 10000) {
        ASSERT_TRUE(client.send(content.substr(at, 10000)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // about 200 KB a second
    }
    EXPECT_TRUE(waitFor([&]() { return stored("steady.bin") == content; }));
}

// A download its client does not take is closed once it moves slower than
// the rate; the client gets a part of it and then the end of the stream.
TEST_F(FileServerBoundsTest, ADownloadItsClientDoesNotTakeIsClosed) {
    const std::string big = pattern(16 * 1024 * 1024, 12);
    writeFile(root_ / "untaken.bin", big);
    // What its receive buffer takes counts as taken: kept small, as the
    // bounds are.
    SmallReceiver client("127.0.0.2", port());
    ASSERT_GE(client.fd(), 0);
    ASSERT_TRUE(server_->sendFile(root_ / "untaken.bin", "127.0.0.2"));
    EXPECT_TRUE(logSays("File-transfer connection from 127.0.0.2 closed: the download of " + (root_ / "untaken.bin") +
                        " was taken slower than 1000 bytes a second"));
    const std::string expected = downloadOf("untaken.bin", big);
    const std::string received = client.receive(expected.size());
    EXPECT_LT(received.size(), expected.size());
    EXPECT_TRUE(expected.compare(0, received.size(), received) == 0);
}

// Downloads read steadily at 4 to 64 KiB/s (a robot PC or a panel on a slow
// or busy link) arrive whole, however their bytes leave the send buffer.
TEST_F(FileServerBoundsTest, DownloadsReadSteadilyAboveTheRateArriveWhole) {
    const double seconds = 4;
    int index = 0;
    for (const double rate : {4 * 1024.0, 16 * 1024.0, 64 * 1024.0}) {
        SCOPED_TRACE(rate);
        const std::string name = "steady" + std::to_string(index) + ".bin";
        const std::string content = pattern(static_cast<size_t>(rate * seconds), 20 + index++);
        writeFile(root_ / name, content);
        SmallReceiver client("127.0.0.2", port());
        ASSERT_GE(client.fd(), 0);
        ASSERT_TRUE(server_->sendFile(root_ / name, "127.0.0.2"));
        const std::string expected = downloadOf(name, content);
        const std::string got = client.receive(expected.size(), rate);
        EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
    }
}

TEST(FileServerConstruction, APortInUseThrows) {
    TempDir dir("file-server-port");
    const fs::path cwd = fs::current_path();
    IoService io;
    FileServer first(io, 0, dir.path());
    EXPECT_THROW(FileServer(io, static_cast<short>(first.port()), dir.path()), std::system_error);
    fs::current_path(cwd);
}

}  // namespace
