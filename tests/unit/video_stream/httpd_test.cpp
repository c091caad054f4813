// The MJPEG server's parsing helpers, and its frame hand-over through a real
// listening socket on an ephemeral loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpd.h"
#include "support/descriptor_exhaustion.h"
#include "support/net.h"
#include "video_stream/output_http.h"

namespace {

TEST(VideoStreamParsing, DecodesEscapesAndRefusesBadOnes)
{
    struct Case {
        const char* in;
        int result;
        const char* out;
    } cases[] = {
        {"plain", 0, "plain"},
        {"a%20b", 0, "a b"},
        {"%41%6a%6A", 0, "Ajj"},
        {"", 0, ""},
        {"x%zz", -1, nullptr},
        {"x%4", -1, nullptr},
        {"x%", -1, nullptr},
        {"%g1", -1, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<char> text(c.in, c.in + std::strlen(c.in) + 1);
        EXPECT_EQ(unescape(text.data()), c.result) << c.in;
        if (c.out != nullptr) {
            EXPECT_STREQ(text.data(), c.out) << c.in;
        }
    }
    EXPECT_EQ(hex_char_to_int('0'), 0);
    EXPECT_EQ(hex_char_to_int('f'), 15);
    EXPECT_EQ(hex_char_to_int('F'), 15);
    EXPECT_EQ(hex_char_to_int('g'), -1);
}

class VideoStreamSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        init_iobuffer(&iobuf_);
    }
    void TearDown() override
    {
        close(fds_[0]);
        if (fds_[1] >= 0) {
            close(fds_[1]);
        }
    }
    void peerWrites(const std::string& text) { ASSERT_EQ(write(fds_[1], text.data(), text.size()), (ssize_t)text.size()); }
    void peerCloses()
    {
        close(fds_[1]);
        fds_[1] = -1;
    }
    std::string line(size_t len = 1023, int timeout = 0)
    {
        char buffer[1024];
        int n = _readline(fds_[0], &iobuf_, buffer, len, timeout);
        return n < 0 ? std::string("<-1>") : std::string(buffer, static_cast<size_t>(n));
    }

    int fds_[2];
    iobuffer iobuf_;
};

TEST_F(VideoStreamSocket, ReadlineSplitsBufferedLinesAndCutsLongOnes)
{
    // More than one 256-byte refill, and a line longer than the limit.
    std::string long_line(300, 'x');
    peerWrites("GET / HTTP/1.0\r\nHost: a\r\n" + long_line + "\n\r\n");
    EXPECT_EQ(line(), "GET / HTTP/1.0\r\n");
    EXPECT_EQ(line(), "Host: a\r\n");
    EXPECT_EQ(line(100), std::string(100, 'x'));
    EXPECT_EQ(line(), std::string(200, 'x') + "\n");
    EXPECT_EQ(line(), "\r\n");
}

TEST_F(VideoStreamSocket, ReadlineFailsOnTimeoutAndOnClosedPeer)
{
    peerWrites("no line end");
    EXPECT_EQ(line(1023, 0), "<-1>");  // nothing more within the time-out
    peerCloses();
    EXPECT_EQ(line(1023, 1), "<-1>");
}

TEST_F(VideoStreamSocket, ReadReturnsWhatArrivedBeforeTheTimeout)
{
    peerWrites("abc");
    char buffer[8];
    EXPECT_EQ(_read(fds_[0], &iobuf_, buffer, sizeof(buffer), 0), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(VideoStreamHandOver, NoWaitingReaderCopiesNothingAndBadArgumentsAreRefused)
{
    static globals g;
    ASSERT_EQ(input_setup(&g, 0, 16), 0);
    unsigned char frame[64] = {1, 2, 3};
    EXPECT_EQ(input_put_frame(&g, 0, frame, sizeof(frame)), 0);
    EXPECT_EQ(g.in[0].seq, 0u);
    EXPECT_EQ(g.in[0].size, 0);
    EXPECT_EQ(g.in[0].capacity, 16u);
    EXPECT_EQ(g.in[0].in_formats->format.type, 1u);

    EXPECT_EQ(input_put_frame(&g, MAX_INPUT_PLUGINS, frame, sizeof(frame)), -1);
    EXPECT_EQ(input_put_frame(&g, -1, frame, sizeof(frame)), -1);
    EXPECT_EQ(input_put_frame(&g, 0, nullptr, 4), -1);
    EXPECT_EQ(input_put_frame(&g, 0, frame, 0), -1);
    EXPECT_EQ(input_setup(&g, 0, 0), -1);
    EXPECT_EQ(output_setup_streams(&g, MAX_OUTPUT_PLUGINS + 1, 16), -1);
}

// One server in this process on an ephemeral port, shared by the cases.
class VideoStreamServer : public ::testing::Test {
protected:
    static globals g_;
    static unsigned short ports_[2];
    static std::string report_;

    // Output 0 as the runtimes configure it; output 1 with credentials,
    // whose set-up report is kept.
    static void SetUpTestSuite()
    {
        g_.incnt = 1;
        ASSERT_EQ(input_setup(&g_, 0, 16), 0);
        for (int id = 0; id < 2; ++id) {
            g_.out[id].param.id = id;
            g_.out[id].param.global = &g_;
        }
        ASSERT_EQ(output_init(&g_.out[0].param, 0, 0), 0);
        static char program[] = "program";
        static char option[] = "-credentials";
        static char secret[] = "admin:s3cret-word";
        output_parameter& param = g_.out[1].param;
        param.argc = 3;
        param.argv[0] = program;
        param.argv[1] = option;
        param.argv[2] = secret;
        ::testing::internal::CaptureStderr();
        int rc = output_init(&param, 1, 0);
        report_ = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0);
        for (int id = 0; id < 2; ++id) {
            output_run(id);
            ports_[id] = waitForPort(id);
            ASSERT_NE(ports_[id], 0);
        }
    }

    // The listening thread publishes sd_len after sd[] with a release store.
    static unsigned short waitForPort(int id)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (__atomic_load_n(&servers[id].sd_len, __ATOMIC_ACQUIRE) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Port 0 gives each address family its own port: take the IPv4 one.
        for (int i = 0; i < __atomic_load_n(&servers[id].sd_len, __ATOMIC_ACQUIRE); ++i) {
            sockaddr_storage address{};
            socklen_t len = sizeof(address);
            if (getsockname(servers[id].sd[i], reinterpret_cast<sockaddr*>(&address), &len) == 0 &&
                address.ss_family == AF_INET) {
                return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
            }
        }
        return 0;
    }

    int request(const std::string& text, int output = 0) { return requestOn(ports_[output], text); }

    static int connectTo(unsigned short port)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_TRUE(testing_support::connectSocket(fd, port));
        return fd;
    }

    static int requestOn(unsigned short port, const std::string& text)
    {
        int fd = connectTo(port);
        EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        return fd;
    }

    static bool readable(int fd, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }

    static std::string readAll(int fd)
    {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        return out;
    }

    // Stream clients connected to slot 0.
    static int readers()
    {
        pthread_mutex_lock(&g_.in[0].db);
        const int n = g_.in[0].readers;
        pthread_mutex_unlock(&g_.in[0].db);
        return n;
    }

    // Until `count` stream clients are connected (one that left goes only
    // when a frame fails to reach it).
    static void waitForReaders(int count)
    {
        for (int i = 0; i < 500 && readers() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(readers(), count);
    }

    static void waitForReader()
    {
        for (int i = 0; i < 500 && !input_wants_frame(&g_, 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(input_wants_frame(&g_, 0));
    }

};
globals VideoStreamServer::g_;
unsigned short VideoStreamServer::ports_[2] = {0, 0};
std::string VideoStreamServer::report_;

TEST_F(VideoStreamServer, SnapshotIgnoresSpuriousWakeupsAndSendsAFrameLargerThanTheBuffer)
{
    int fd = request("GET /stream/?action=snapshot HTTP/1.0\r\n\r\n");
    waitForReader();

    // A wake-up without a new frame must not answer with the empty buffer.
    pthread_mutex_lock(&g_.in[0].db);
    pthread_cond_broadcast(&g_.in[0].db_update);
    pthread_mutex_unlock(&g_.in[0].db);
    EXPECT_FALSE(readable(fd, 200));

    std::string frame(5000, '\0');
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<char>(i * 7);
    }
    ASSERT_EQ(input_put_frame(&g_, 0, reinterpret_cast<const unsigned char*>(frame.data()), frame.size()), 0);
    {
        pthread_mutex_lock(&g_.in[0].db);
        EXPECT_EQ(g_.in[0].size, 5000);
        EXPECT_GE(g_.in[0].capacity, 5000u);
        pthread_mutex_unlock(&g_.in[0].db);
    }
    std::string reply = readAll(fd);
    const std::string head = "HTTP/1.0 200 OK\r\n";
    ASSERT_EQ(reply.compare(0, head.size(), head), 0) << reply;
    EXPECT_NE(reply.find("\r\nX-Timestamp: 0.000000\r\n\r\n"), std::string::npos);
    size_t body = reply.find("\r\n\r\n") + 4;
    EXPECT_EQ(reply.substr(body), frame);
}

TEST_F(VideoStreamServer, StreamSendsEachNewFrameOnceAndSurvivesTheClientLeaving)
{
    int fd = request("GET /stream/?action=stream HTTP/1.0\r\n\r\n");
    waitForReader();
    const std::string a = "first-frame";
    const std::string b(20000, 'b');  // grows the reader's private buffer
    input_put_frame(&g_, 0, reinterpret_cast<const unsigned char*>(a.data()), a.size());
    waitForReader();
    pthread_mutex_lock(&g_.in[0].db);
    pthread_cond_broadcast(&g_.in[0].db_update);  // spurious: no resend
    pthread_mutex_unlock(&g_.in[0].db);
    input_put_frame(&g_, 0, reinterpret_cast<const unsigned char*>(b.data()), b.size());
    waitForReader();
    shutdown(fd, SHUT_WR);

    const std::string expected_start =
        "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\n" STD_HEADER
        "Content-Type: multipart/x-mixed-replace;boundary=boundarydonotcross\r\n\r\n"
        "--boundarydonotcross\r\n"
        "Content-Type: image/jpeg\r\nContent-Length: 11\r\nX-Timestamp: 0.000000\r\n\r\n"
        "first-frame\r\n--boundarydonotcross\r\n"
        "Content-Type: image/jpeg\r\nContent-Length: 20000\r\nX-Timestamp: 0.000000\r\n\r\n";
    std::string got;
    char buffer[65536];
    while (got.size() < expected_start.size() + b.size()) {
        ASSERT_TRUE(readable(fd, 5000)) << got.substr(0, 400);
        ssize_t n = read(fd, buffer, sizeof(buffer));
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_EQ(got.substr(0, expected_start.size()), expected_start);
    EXPECT_TRUE(got.compare(expected_start.size(), b.size(), b) == 0);

    // The client is gone: the next frames end its thread, and the port still
    // answers.
    for (int i = 0; i < 3; ++i) {
        input_put_frame(&g_, 0, reinterpret_cast<const unsigned char*>(a.data()), a.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string reply = readAll(request("GET /program.json HTTP/1.0\r\n\r\n"));
    EXPECT_NE(reply.find("\"inputs\":[\n{\n\"id\": \"0\""), std::string::npos) << reply;
}

// A stream client whose thread is held up (here: writing a frame the client
// does not read) while frames keep coming: within the slot's past frames it
// is sent every one of them, in order; further behind it goes on from the
// newest.
TEST_F(VideoStreamServer, AStreamClientHeldUpIsSentEveryFrameItMissedWhileTheSlotKeepsThem)
{
    struct Case {
        const char* what;
        int frames_while_held;
        std::vector<int> sent_after;  // indices of the small frames the client gets
    };
    std::vector<int> all;
    for (int i = 0; i < INPUT_PAST_FRAMES + 1; ++i) {
        all.push_back(i);
    }
    const Case cases[] = {
        {"as many as the slot keeps", INPUT_PAST_FRAMES + 1, all},
        {"one more than it keeps", INPUT_PAST_FRAMES + 2, {INPUT_PAST_FRAMES + 1}},
    };
    // Far more than the socket buffers hold: the server's thread stays in
    // its write until the client reads.
    const std::string big(16 << 20, 'B');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = readers();
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int small_buffer = 65536;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof(small_buffer));
        ASSERT_TRUE(testing_support::connectSocket(fd, ports_[0]));
        const std::string get = "GET /stream/?action=stream HTTP/1.0\r\n\r\n";
        ASSERT_EQ(write(fd, get.data(), get.size()), (ssize_t)get.size());
        waitForReaders(before + 1);
        input_put_frame(&g_, 0, reinterpret_cast<const unsigned char*>(big.data()), big.size());
        // The part's header arrives once the server's thread has taken the
        // big frame; it cannot take another before the client reads it all.
        std::string got;
        char buffer[65536];
        while (got.find("Content-Length: " + std::to_string(big.size())) == std::string::npos) {
            ASSERT_TRUE(readable(fd, 5000)) << got.substr(0, 400);
            ssize_t n = read(fd, buffer, sizeof(buffer));
            ASSERT_GT(n, 0);
            got.append(buffer, static_cast<size_t>(n));
        }
        std::vector<std::string> small;
        for (int i = 0; i < c.frames_while_held; ++i) {
            small.push_back("small-frame-" + std::to_string(i));
            input_put_frame(&g_, 0, reinterpret_cast<const unsigned char*>(small.back().data()),
                            small.back().size());
        }
        std::string expected_tail;
        for (int i : c.sent_after) {
            expected_tail += "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(small[i].size()) +
                             "\r\nX-Timestamp: 0.000000\r\n\r\n" + small[i] + "\r\n--boundarydonotcross\r\n";
        }
        const std::string big_part = big + "\r\n--boundarydonotcross\r\n";
        const size_t body = got.find("\r\n\r\n", got.find("Content-Length: " + std::to_string(big.size()))) + 4;
        const size_t total = body + big_part.size() + expected_tail.size();
        while (got.size() < total) {
            ASSERT_TRUE(readable(fd, 5000)) << got.size() << " of " << total;
            ssize_t n = read(fd, buffer, sizeof(buffer));
            ASSERT_GT(n, 0);
            got.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_FALSE(readable(fd, 200)) << "nothing more was handed over";
        close(fd);
        EXPECT_TRUE(got.compare(body, big_part.size(), big_part) == 0);
        EXPECT_EQ(got.substr(body + big_part.size()), expected_tail);
    }
}

TEST_F(VideoStreamServer, CredentialsAreCheckedButNeverReported)
{
    EXPECT_NE(report_.find(" o: username:password....: enabled\n"), std::string::npos) << report_;
    EXPECT_EQ(report_.find("s3cret"), std::string::npos) << report_;

    const std::string refused =
        "HTTP/1.0 401 Unauthorized\r\nContent-type: text/plain\r\n" STD_HEADER
        "WWW-Authenticate: Basic realm=\"Brontal-Video\"\r\n\r\n"
        "401: Not Authenticated!\r\nusername and password do not match to configuration";
    // admin:s3cret-word, a wrong password, a prefix of the right one.
    EXPECT_EQ(readAll(request("GET /input.json HTTP/1.0\r\n\r\n", 1)), refused);
    EXPECT_EQ(readAll(request("GET /input.json HTTP/1.0\r\nAuthorization: Basic YWRtaW46d3Jvbmc=\r\n\r\n", 1)),
              refused);
    EXPECT_EQ(readAll(request("GET /input.json HTTP/1.0\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n\r\n", 1)),
              refused);
    std::string served =
        readAll(request("GET /input.json HTTP/1.0\r\nAuthorization: Basic YWRtaW46czNjcmV0LXdvcmQ=\r\n\r\n", 1));
    EXPECT_EQ(served.compare(0, 17, "HTTP/1.0 200 OK\r\n"), 0) << served;
}

TEST_F(VideoStreamServer, OutOfDescriptorsAcceptsArePacedAndTheQueuedClientIsServed)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ::testing::internal::CaptureStderr();
    DescriptorExhaustion exhaustion;
    EXPECT_TRUE(testing_support::connectSocket(fd, ports_[0]));
    const std::string text = "GET /program.json HTTP/1.0\r\n\r\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto without = exhaustion.release();

    const std::string reply = readAll(fd);
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(reply.find("\"inputs\":["), std::string::npos) << reply;
    const long failures = occurrences(reported, "accept: Too many open files");
    EXPECT_GE(failures, 1) << reported.substr(0, 400);
    EXPECT_LE(failures, DescriptorExhaustion::paced(without, std::chrono::milliseconds(100)))
        << reported.substr(0, 400);
}

// Started while the process has no descriptor left, a stream port waits for
// one instead of ending the process.
TEST_F(VideoStreamServer, OutOfDescriptorsAStartingServerWaitsForItsSocket)
{
    const int id = 2;
    g_.out[id].param.id = id;
    g_.out[id].param.global = &g_;
    ::testing::internal::CaptureStderr();
    {
        DescriptorExhaustion exhaustion;
        ASSERT_EQ(output_init(&g_.out[id].param, id, 0), 0);
        output_run(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(__atomic_load_n(&servers[id].sd_len, __ATOMIC_ACQUIRE), 0);
    }
    const unsigned short port = waitForPort(id);
    const std::string reported = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(port, 0) << reported;
    EXPECT_EQ(occurrences(reported, "socket: Too many open files"), 1) << reported;
    const std::string reply = readAll(requestOn(port, "GET /program.json HTTP/1.0\r\n\r\n"));
    EXPECT_NE(reply.find("\"inputs\":["), std::string::npos) << reply;
}

// Each client costs the server a thread and a descriptor: beyond its limit a
// port closes new connections at once, reports a burst of them once, and
// serves again when a client has left.
TEST_F(VideoStreamServer, ClientsBeyondTheLimitAreClosedAtOnceAndReportedOncePerBurst)
{
    const int id = 3;  // a port of its own, streaming slot 3
    g_.out[id].param.id = id;
    g_.out[id].param.global = &g_;
    output_set_client_limit(2);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(output_init(&g_.out[id].param, id, 0), 0);
    output_set_client_limit(0);
    output_run(id);
    const unsigned short port = waitForPort(id);
    ASSERT_NE(port, 0);

    // Two stream clients hold the port's places while they wait for frames.
    int held[2];
    for (int& fd : held) {
        fd = requestOn(port, "GET /stream/?action=stream HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(readable(fd, 30000));  // the stream's header: served
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(readAll(connectTo(port)), "") << "connection " << i << " beyond the limit";
    }

    // One client leaves; the next frame ends its thread, and its place serves
    // a new client.
    close(held[0]);
    const std::string frame = "frame";
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reply.empty() && std::chrono::steady_clock::now() < deadline) {
        input_put_frame(&g_, id, reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
        reply = readAll(requestOn(port, "GET /program.json HTTP/1.0\r\n\r\n"));
    }
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(reply.find("\"inputs\":["), std::string::npos) << reply;
    EXPECT_EQ(occurrences(reported, "serves 2 clients, its limit: new connections are closed"), 1) << reported;
    close(held[1]);
}

TEST_F(VideoStreamSocket, ReadsADescriptorAboveTheSelectLimit)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 2048) {
        GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " too low to place one above 1023";
    }
    rlimit raised = limit;
    raised.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    const int high = 1500;
    ASSERT_EQ(dup2(fds_[0], high), high);
    peerWrites("GET /x HTTP/1.0\r\n");
    char buffer[64];
    EXPECT_EQ(_readline(high, &iobuf_, buffer, sizeof(buffer) - 1, 1), 17);
    close(high);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
