// The client library against a scripted SOF server on loopback: framing,
// the end of a connection, request texts, result conversion and callers on
// several threads.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <system_error>

#include "scripted_sof_server.h"
#include <brontal/vision_sdk.h>

namespace {

using namespace sdktest;

// Runs `f` on a thread of its own and gives its result; a call that never
// returns fails the test after a generous deadline instead of hanging it.
template <typename F>
auto returns(F f) -> decltype(f()) {
    // The packaged_task lives in a shared_ptr so that the thread's lambda can share ownership of
    // it; its future carries back either the result or the exception.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    std::thread caller([task] { (*task)(); });
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return";
        // _Exit ends the process at once. The stuck caller can't be joined, and returning would
        // destroy a joinable std::thread, which calls std::terminate.
        std::_Exit(1);
    }
    // The caller is joined before returning, so thread counts taken right after returns() don't
    // include it.
    caller.join();  // gone before the test counts threads
    // get() rethrows whatever the call threw, so EXPECT_THROW wrapped around returns() sees it.
    return result.get();
}

json request(const std::string& text) { return json::parse(text); }

// Answers every request with `f(request)` as its result.
ScriptedSofServer::Handler answering(std::function<json(const json&)> f) {
    // The handler copies f, so it stays valid for as long as the server keeps the handler.
    return [f](Peer& peer, const std::string& text) {
        const json r = request(text);
        peer.result(r, f(r));
    };
}

// Replaces the id at the very start of the text with "*" so request texts can be compared without
// their generated ids. It matches only when "id" is the first key and its value is a string
// without quotes.
std::string withoutId(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(^\{"id":"[^"]*",)"), R"({"id":"*",)");
}

// /proc/self/task holds one entry per thread and /proc/self/fd one per open descriptor.
size_t threads() { return countEntries("/proc/self/task"); }
size_t descriptors() { return countEntries("/proc/self/fd"); }

// A constructor that fails to connect has to throw std::system_error and leave behind no thread
// and no open descriptor.
TEST(SdkConnect, BadHostOrClosedPortRaisesAndLeavesNoThread) {
    int closed_port = 0;
    {
        // The server is built only to get a port and is then destroyed, so connecting to that port
        // later is refused.
        ScriptedSofServer gone(answering([](const json&) { return 0; }));
        closed_port = std::stoi(gone.port());
    }
    const size_t before = threads();
    const size_t fds = descriptors();
    const std::pair<std::string, std::string> cases[] = {
        {"no-such-host.invalid", "30200"},
        {"127.0.0.1", std::to_string(closed_port)},
        {"127.0.0.1", "no-such-service"},
    };
    // The three cases are a host that can't resolve, a refused port and a service name that is not
    // a port. Counts are checked after each case, so a leak in any one of them shows right away.
    for (const auto& [host, port] : cases) {
        SCOPED_TRACE(host + ":" + port);
        EXPECT_THROW(VisionSdk(host, port), std::system_error);
        EXPECT_EQ(threads(), before);
        EXPECT_EQ(descriptors(), fds);
    }
}

// Each getter has to return the same non-null object on every call.
TEST(SdkConnect, GettersHandOutOneObjectEach) {
    ScriptedSofServer server(answering([](const json&) { return 0; }));
    VisionSdk sdk("127.0.0.1", server.port());
    EXPECT_EQ(sdk.getLineLaser(), sdk.getLineLaser());
    EXPECT_EQ(sdk.getSensorControl(), sdk.getSensorControl());
    EXPECT_NE(sdk.getLineLaser(), nullptr);
    EXPECT_NE(sdk.getSensorControl(), nullptr);
}

// The reply frame arrives one byte per write, and the call may return only after the last of those
// bytes has come in.
TEST(SdkFrames, ReplyInOneByteWritesCompletesOnlyAfterItsLastByte) {
    std::atomic<bool> returned{false};
    std::atomic<bool> returned_early{false};
    std::atomic<int> reads_forced{0};
    ScriptedSofServer server([&](Peer& peer, const std::string& text) {
        std::string frame;
        // The frame comes from encode, so it carries the same header the client expects, and it is
        // then written one byte at a time.
        encode(json{{"id", request(text)["id"]}, {"jsonrpc", "2.0"}, {"result", "0.2.2+sliced"}}.dump(), frame);
        for (size_t i = 0; i < frame.size(); ++i) {
            // Just before the last byte goes out, this records whether the call has already
            // returned; it must not have, because the reply is still incomplete.
            if (i + 1 == frame.size()) {
                returned_early = returned.load();
            }
            peer.writeRaw(frame.substr(i, 1));
            // Each byte is taken by a read of its own before the next goes.
            if (waitFor([&] { return unreadBytes(peer.clientPort()) == 0; })) {
                ++reads_forced;
            }
        }
    });
    VisionSdk sdk("127.0.0.1", server.port());
    auto control = sdk.getSensorControl();
    const std::string version = returns([&] {
        std::string v = control->getVersion();
        returned = true;
        return v;
    });
    EXPECT_EQ(version, "0.2.2+sliced");
    EXPECT_FALSE(returned_early);
    EXPECT_GT(reads_forced.load(), 50);
}

TEST(SdkFrames, LongRepliesComeWhole) {
    // Payload sizes are 10241 bytes and 5 MiB. Each size counts the JSON framing, so the string
    // inside is payload minus head and tail.
    for (const size_t payload : {size_t{10241}, size_t{5} * 1024 * 1024}) {
        SCOPED_TRACE(payload);
        std::string expected;
        ScriptedSofServer server([&](Peer& peer, const std::string& text) {
            const json id = request(text)["id"];
            const std::string head = R"({"id":)" + id.dump() + R"(,"jsonrpc":"2.0","result":")";
            const std::string tail = "\"}";
            expected.assign(payload - head.size() - tail.size(), 'v');
            // Every 997th character cycles through a to z, so a reply that is reordered or loses
            // bytes changes the content and not only the length.
            for (size_t i = 0; i < expected.size(); i += 997) {
                expected[i] = static_cast<char>('a' + (i / 997) % 26);
            }
            const std::string text_out = head + expected + tail;
            ASSERT_EQ(text_out.size(), payload);
            peer.reply(text_out);
        });
        VisionSdk sdk("127.0.0.1", server.port());
        const std::string got = returns([&] { return sdk.getSensorControl()->getVersion(); });
        EXPECT_EQ(got.size(), expected.size());
        // EXPECT_TRUE on == keeps a mismatch from printing megabytes of text.
        EXPECT_TRUE(got == expected);
    }
}

TEST(SdkFrames, AfterAnEmptyPayloadTheNextCallGetsItsOwnReply) {
    ScriptedSofServer server([](Peer& peer, const std::string& text) {
        const json r = request(text);
        const std::string method = r["method"];
        if (method == "VisionLineLaser.getLaserStatus") {
            peer.result(r, true);
        } else if (method == "VisionLineLaser.getLaserTime" && r["id"] != json()) {
            static int calls = 0;
            if (calls++ == 0) {
                // An empty payload is the reply to the first getLaserTime. The client has to
                // report it as parse error -32700 and still pair the next reply with the next
                // call.
                peer.reply("");
            } else {
                peer.result(r, 42);
            }
        }
    });
    VisionSdk sdk("127.0.0.1", server.port());
    auto laser = sdk.getLineLaser();
    EXPECT_TRUE(returns([&] { return laser->getLaserStatus(); }));
    returns([&] {
        try {
            laser->getLaserTime();
            ADD_FAILURE() << "an empty reply gave a result";
        } catch (const jsonrpccxx::JsonRpcException& e) {
            EXPECT_EQ(e.Code(), -32700) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "an empty reply raised " << e.what();
        }
        return 0;
    });
    EXPECT_EQ(returns([&] { return laser->getLaserTime(); }), 42);
}

// The server answers getLaserStatus and closes the connection on any other method, so the first
// other call ends the connection while it is waiting.
TEST(SdkConnectionEnd, CloseDuringACallRaisesAndLaterCallsRaiseToo) {
    ScriptedSofServer server([](Peer& peer, const std::string& text) {
        if (request(text)["method"] == "VisionLineLaser.getLaserStatus") {
            peer.result(request(text), true);
        } else {
            peer.close();  // the daemon goes away while the call waits
        }
    });
    VisionSdk sdk("127.0.0.1", server.port());
    auto laser = sdk.getLineLaser();
    ASSERT_TRUE(returns([&] { return laser->getLaserStatus(); }));
    // Gives true when the call throws std::system_error and false when it returns. Any other
    // exception travels on through returns().
    const auto raises = [&](auto call) {
        return returns([&] {
            try {
                call();
            } catch (const std::system_error&) {
                return true;
            }
            return false;
        });
    };
    EXPECT_TRUE(raises([&] { laser->openLaser(true); }));
    // Later calls on the ended connection, on both objects, raise too; a
    // write on it must not end the process.
    EXPECT_TRUE(raises([&] { laser->getLaserStatus(); }));
    EXPECT_TRUE(raises([&] { sdk.getSensorControl()->getVersion(); }));
    // Only getLaserStatus and openLaser reached the server; the two later calls raised without
    // sending anything.
    EXPECT_EQ(server.requestCount(), 2u);
}

// Address space of the process: a buffer reserved for a declared length
// shows here even before its pages are touched.
long addressSpaceKiB() {
    // The VmSize line gives the value in kB. substr(7) drops "VmSize:", and stol skips the spaces
    // in front of the number.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::stol(line.substr(7));
        }
    }
    // Gives -1 when no VmSize line is found.
    return -1;
}

TEST(SdkConnectionEnd, AFrameDeclaringFourGigabytesCostsOnlyWhatArrives) {
    // The longest length the header can hold, a few payload bytes, then the
    // daemon goes away: the call ends with the connection, and the client
    // holds no buffer of the declared length.
    ScriptedSofServer server([](Peer& peer, const std::string&) {
        // The "SOF" header with the length bytes the test's comment describes, then the start of a
        // reply that never finishes.
        peer.writeRaw(std::string("SOF\xff\xff\xff\xff", 7) + R"({"id":"x","jsonrpc":"2.0","result":")");
        peer.close();
    });
    VisionSdk sdk("127.0.0.1", server.port());
    const long before = addressSpaceKiB();
    EXPECT_THROW(returns([&] { return sdk.getSensorControl()->getVersion(); }), std::system_error);
    // The growth has to stay under 1024 * 1024 KiB, that is 1 GiB, which is far less than the
    // declared length.
    EXPECT_LT(addressSpaceKiB() - before, 1024 * 1024);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under the sanitizers the death test is skipped, because they reserve more address space than the
// cap leaves.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs in a child process of its own (a death test), whose address space is
// capped so that a reply outgrows it: the failed allocation while reading
// the reply ends the connection, and the call raises instead of the process
// ending or the call waiting for ever.
void callOutgrowingMemory() {
    // A 1 MiB chunk sent up to 2048 times gives at most 2 GiB of payload. Sending stops early as
    // soon as send fails.
    std::vector<char> chunk(1 << 20, 'v');
    ScriptedSofServer server([&](Peer& peer, const std::string&) {
        peer.writeRaw(std::string("SOF\x7f\xff\xff\xff", 7));
        // MSG_NOSIGNAL keeps a socket the client has closed from raising SIGPIPE in the server's
        // thread; send then returns an error and the loop ends.
        for (int i = 0; i < 2048 && ::send(peer.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0; ++i) {
        }
        peer.close();
    });
    VisionSdk sdk("127.0.0.1", server.port());
    // The soft cap is the current address space plus 256 MiB, in bytes, and the hard limit stays
    // unlimited. The server, its threads and the chunk already exist, so they are inside the
    // current figure.
    const rlimit cap{static_cast<rlim_t>(addressSpaceKiB() + 256 * 1024) * 1024, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &cap);
    // Exit code 0 only when the call raises std::system_error. Returning normally gives exit code
    // 1, and any other exception ends the child abnormally.
    try {
        sdk.getSensorControl()->getVersion();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "raised: %s\n", e.what());
        std::_Exit(0);
    }
    std::_Exit(1);
}

TEST(SdkConnectionEndDeathTest, AReplyOutgrowingMemoryEndsTheConnection) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers reserve more address space than the cap allows";
    }
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // stderr has to match "raised: " followed by a message that mentions memory or allocate.
    EXPECT_EXIT(callOutgrowingMemory(), ::testing::ExitedWithCode(0), "raised: .*(memory|allocate)");
}

TEST(SdkConnectionEnd, IdleCloseEndsTheIoThreadAndDestructionClosesTheSocket) {
    std::atomic<bool> close_now{false};
    const size_t fds = descriptors();
    // The second handler holds the connection until close_now is set and then closes it from the
    // server's side.
    ScriptedSofServer server(answering([](const json&) { return true; }), [&](Peer& peer) {
        waitFor([&] { return close_now.load(); });
        peer.close();
    });
    // The baseline already counts the server's threads, so the SDK's connection should add exactly
    // one, its I/O thread.
    const size_t with_server = threads();
    {
        VisionSdk sdk("127.0.0.1", server.port());
        EXPECT_EQ(threads(), with_server + 1);
        close_now = true;
        // Once the server closes an idle connection, the I/O thread has to end by itself, before
        // the VisionSdk is destroyed.
        EXPECT_TRUE(waitFor([&] { return threads() == with_server; })) << "the I/O thread still runs";
        EXPECT_THROW(returns([&] { return sdk.getLineLaser()->getLaserStatus(); }), std::system_error);
    }
    EXPECT_EQ(threads(), with_server);
    // fds was taken before the server existed, so the one extra descriptor is the server's
    // listening socket; the client's socket must already be closed.
    EXPECT_EQ(descriptors(), fds + 1);  // the server's listening socket
}

TEST(SdkConnectionEnd, DestructionJoinsTheThreadAndClosesTheSocket) {
    ScriptedSofServer server(answering([](const json&) { return true; }));
    const size_t before = threads();
    const size_t fds = descriptors();
    auto sdk = std::make_unique<VisionSdk>("127.0.0.1", server.port());
    auto laser = sdk->getLineLaser();
    EXPECT_TRUE(returns([&] { return laser->getLaserStatus(); }));
    // Waiting until the server counts the connection makes clientClosed() below refer to this same
    // connection.
    ASSERT_TRUE(waitFor([&] { return server.connections() == 1; }));
    sdk.reset();
    EXPECT_EQ(threads(), before);
    EXPECT_TRUE(waitFor([&] { return server.clientClosed(); }));
    EXPECT_TRUE(waitFor([&] { return descriptors() == fds; }));
    // An object kept past its VisionSdk finds the connection ended.
    EXPECT_THROW(laser->getLaserStatus(), std::system_error);
}

// Runs 500 quick calls and then ends the connection, either from the daemon or by destroying the
// SDK on the host. Either way the calling thread must get its results or a raise, and the I/O
// thread must end.
TEST(SdkConnectionEnd, AnEndRightAfterQuickCallsEndsTheRead) {
    // An end right after a loop of quick calls, from the daemon or from the
    // host, ends the call that reads and the I/O thread's watch alike: the
    // call raises, the thread ends, nothing waits.
    constexpr int kQuick = 500;
    struct Case {
        const char* what;
        bool daemon_closes;  // else the host destroys its object
    };
    for (const Case& c : {Case{"the daemon closes instead of answering", true},
                          Case{"the host destroys its object after a reply", false}}) {
        SCOPED_TRACE(c.what);
        std::atomic<int> answered{0};
        ScriptedSofServer server([&](Peer& peer, const std::string& text) {
            // After kQuick answers, the next request is met with a close and gets no reply.
            if (c.daemon_closes && answered == kQuick) {
                peer.close();
                return;
            }
            ++answered;
            peer.result(request(text), true);
        });
        const size_t with_server = threads();
        auto sdk = std::make_unique<VisionSdk>("127.0.0.1", server.port());
        auto laser = sdk->getLineLaser();
        // In the daemon case the 501st call raises and n stays at kQuick. In the host case the
        // loop breaks right after the kQuick-th success. Both cases therefore end with n ==
        // kQuick.
        const int ok = returns([&] {
            int n = 0;
            try {
                for (int i = 0; i < kQuick + 1; ++i) {
                    n += laser->getLaserStatus() ? 1 : 0;
                    if (!c.daemon_closes && n == kQuick) {
                        // The SDK is destroyed on the calling thread, straight after a reply,
                        // while the I/O thread may still be watching the socket.
                        sdk.reset();
                        break;
                    }
                }
            } catch (const std::system_error&) {
            }
            return n;
        });
        EXPECT_EQ(ok, kQuick);
        EXPECT_TRUE(waitFor([&] { return threads() == with_server; })) << "the I/O thread still runs";
        // `laser` outlives `sdk` in the host case and sees a dead connection in the daemon case;
        // both must raise.
        EXPECT_THROW(returns([&] { return laser->getLaserStatus(); }), std::system_error);
        if (!c.daemon_closes) {
            EXPECT_TRUE(waitFor([&] { return server.clientClosed(); }));
        }
    }
}

TEST(SdkConnectionEnd, AReplyFollowedByTheCloseIsStillTheCallsResult) {
    // The reply and the end of the stream arrive together; the I/O thread
    // sees the end while the call still reads. The call gets its reply, the
    // thread ends, and a later call raises without sending.
    ScriptedSofServer server([](Peer& peer, const std::string& text) {
        peer.result(request(text), 42);
        peer.close();
    });
    const size_t with_server = threads();
    VisionSdk sdk("127.0.0.1", server.port());
    auto laser = sdk.getLineLaser();
    // The reply arrives together with the close, and the call must still return 42.
    EXPECT_EQ(returns([&] { return laser->getLaserTime(); }), 42);
    EXPECT_TRUE(waitFor([&] { return threads() == with_server; })) << "the I/O thread still runs";
    EXPECT_THROW(returns([&] { return laser->getLaserTime(); }), std::system_error);
    // Only the first request arrived, so the later call raised without writing anything.
    EXPECT_EQ(server.requestCount(), 1u);
}

// The process's thread ids.
std::set<std::string> taskIds() {
    // Every entry of /proc/self/task except "." and ".." is the id of one thread.
    std::set<std::string> ids;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') {
                ids.insert(e->d_name);
            }
        }
        ::closedir(d);
    }
    return ids;
}

// How often the kernel has switched the thread `tid` out, asleep or not.
long switches(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/status");
    long total = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

TEST(SdkQuiet, TheIoThreadSleepsThroughALoopOfCalls) {
    // A host calling back to back keeps one thread busy at most, its own:
    // the replies do not wake the connection's I/O thread.
    ScriptedSofServer server(answering([](const json&) { return true; }));
    const std::set<std::string> before = taskIds();
    VisionSdk sdk("127.0.0.1", server.port());
    std::vector<std::string> started;
    // The threads present after construction but not before; exactly one must be new, and that one
    // is the SDK's I/O thread.
    for (const std::string& id : taskIds()) {
        if (!before.count(id)) {
            started.push_back(id);
        }
    }
    ASSERT_EQ(started.size(), 1u);
    auto laser = sdk.getLineLaser();
    // A first call outside the measured stretch, so setup work on the I/O thread isn't counted.
    ASSERT_TRUE(returns([&] { return laser->getLaserStatus(); }));
    constexpr int kCalls = 500;
    const long woken = switches(started[0]);
    const int ok = returns([&] {
        int n = 0;
        for (int i = 0; i < kCalls; ++i) {
            n += laser->getLaserStatus() ? 1 : 0;
        }
        return n;
    });
    EXPECT_EQ(ok, kCalls);
    // Fewer than 50 switches during 500 calls, so the I/O thread is not woken once per reply.
    EXPECT_LT(switches(started[0]) - woken, kCalls / 10);
}

TEST(SdkRequests, TextsOfTheEdgeCases) {
    ScriptedSofServer server([](Peer& peer, const std::string& text) {
        const json r = request(text);
        const std::string method = r["method"];
        if (method == "VisionLineLaser.getLaserStatus") {
            peer.result(r, true);
        } else if (method == "VisionLineLaser.toRobotBase") {
            peer.result(r, json::array({json::array({1, 2, 3, 0, 0, 0})}));
        } else {
            peer.result(r, 0);
        }
    });
    VisionSdk sdk("127.0.0.1", server.port());
    auto laser = sdk.getLineLaser();
    auto control = sdk.getSensorControl();
    // Only the camera, weld_detect_method and l1 are set. The other alg fields appear in the
    // expected text as 1.0 and center_extract_method as "", which is how the job is constructed.
    JobLineLaserParam job;
    job.camera = {5000, 2};
    job.alg.weld_detect_method = "Fillet";
    job.alg.l1 = 0.7f;
    // The expected texts are exact: keys in sorted order, "id" first so withoutId can mask it,
    // integer-looking values in double fields written as 1.0, and 0.7f written as
    // 0.699999988079071.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { laser->getLaserStatus(); }, R"({"id":"*","jsonrpc":"2.0","method":"VisionLineLaser.getLaserStatus"})"},
        {[&] { control->setSerialNumber("Schwei\xc3\x9f-1"); },
         "{\"id\":\"*\",\"jsonrpc\":\"2.0\",\"method\":\"SensorControl.setSerialNumber\","
         "\"params\":{\"sn\":\"Schwei\xc3\x9f-1\"}}"},
        {[&] { laser->toRobotBase({{1, 2, 3, 0, 0, 0}}, {10, 20, 30, 0.5, 0, 0}); },
         R"({"id":"*","jsonrpc":"2.0","method":"VisionLineLaser.toRobotBase","params":)"
         R"({"points":[[1.0,2.0,3.0,0.0,0.0,0.0]],"tcp_pose":[10.0,20.0,30.0,0.5,0.0,0.0]}})"},
        {[&] { laser->addJobParameter(3, job); },
         R"({"id":"*","jsonrpc":"2.0","method":"VisionLineLaser.addJobParameter","params":{"id":3,"param":)"
         R"({"alg":{"angle_max":1.0,"angle_min":1.0,"center_extract_method":"","high":5.0,"l1":0.699999988079071,)"
         R"("l2":1.0,"l3":1.0,"l4":1.0,"w":1.0,"weld_detect_method":"Fillet"},"camera":{"exposure":5000.0,"gain":2.0}}}})"},
        {[&] { laser->setExposure(0.7f); },
         R"({"id":"*","jsonrpc":"2.0","method":"VisionLineLaser.setExposure","params":{"exp":0.699999988079071}})"},
        {[&] { laser->triggerLineStructureCalibrateSeq(2, 0.7f, 3000); },
         R"({"id":"*","jsonrpc":"2.0","method":"VisionLineLaser.triggerLineStructureCalibrateSeq",)"
         R"("params":{"exposure1":0.699999988079071,"exposure2":3000.0,"index":2}})"},
    };
    // Each case has to send exactly one request whose text, with its id masked, matches the
    // expected text.
    for (const auto& [call, expected] : cases) {
        const size_t seen = server.requestCount();
        returns([&] {
            call();
            return 0;
        });
        ASSERT_EQ(server.requestCount(), seen + 1);
        EXPECT_EQ(withoutId(server.requests().back()), expected);
    }
}

TEST(SdkRequests, IdsHaveTheFormatAndDiffer) {
    ScriptedSofServer server(answering([](const json&) { return 7; }));
    VisionSdk sdk("127.0.0.1", server.port());
    auto laser = sdk.getLineLaser();
    returns([&] {
        for (int i = 0; i < 1000; ++i) {
            EXPECT_EQ(laser->getLaserTime(), 7);
        }
        return 0;
    });
    // Three alphanumeric groups of 8, 4 and 4 characters joined by hyphens.
    const std::regex format("[0-9a-zA-Z]{8}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{4}");
    std::set<std::string> ids;
    for (const auto& text : server.requests()) {
        const json id = request(text)["id"];
        ASSERT_TRUE(id.is_string()) << text;
        EXPECT_TRUE(std::regex_match(id.get<std::string>(), format)) << id;
        ids.insert(id.get<std::string>());
    }
    // All 1000 ids have to be distinct.
    EXPECT_EQ(ids.size(), 1000u);
}

TEST(SdkRequests, NonUtf8TextRaisesAndNothingIsSent) {
    ScriptedSofServer server(answering([](const json&) { return 0; }));
    VisionSdk sdk("127.0.0.1", server.port());
    auto control = sdk.getSensorControl();
    // Serializing invalid UTF-8 raises nlohmann's type_error before anything is sent. The next
    // call then has to work and be the only request the server ever saw.
    EXPECT_THROW(returns([&] { return control->setSerialNumber("SN-\xff\xfe"); }), nlohmann::json::type_error);
    EXPECT_EQ(returns([&] { return control->setSerialNumber("SN-2"); }), 0);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_NE(server.requests()[0].find("SN-2"), std::string::npos);
}

TEST(SdkResults, CannedResultsConvert) {
    json next;
    ScriptedSofServer server([&](Peer& peer, const std::string& text) { peer.result(request(text), next); });
    VisionSdk sdk("127.0.0.1", server.port());
    auto laser = sdk.getLineLaser();
    auto control = sdk.getSensorControl();

    json alg = {{"center_extract_method", "ContourCenter"}, {"weld_detect_method", "Fillet"},
                {"l1", 2}, {"l2", 1}, {"l3", 1}, {"l4", 1}, {"high", 5}, {"w", 1}, {"angle_min", 1}, {"angle_max", 1}};
    // One job with id 4. The integer l1 = 2 has to come back as the float 2.0f.
    next = json::array({json::array({4, {{"camera", {{"exposure", 900}, {"gain", 3}}}, {"alg", alg}}})});
    const auto jobs = returns([&] { return laser->getJobParameters(); });
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.at(4).camera.exposure, 900);
    EXPECT_EQ(jobs.at(4).alg.weld_detect_method, "Fillet");
    EXPECT_EQ(jobs.at(4).alg.l1, 2.0f);

    json camera_range = {{"min_exposure", 10}, {"max_exposure", 9000}, {"min_gain", 0}, {"max_gain", 16}};
    // center_extract_method lists "Steger" twice; the result is a set, so the comparison expects
    // two names.
    json alg_range = {{"center_extract_method", {"Steger", "ContourCenter", "Steger"}},
                      {"weld_detect_method", {"Fillet"}}};
    for (const char* key : {"l1", "l2", "l3", "l4", "high", "w", "angle_min", "angle_max"}) {
        alg_range[std::string("min_") + key] = 0;
        alg_range[std::string("max_") + key] = 9;
    }
    // The extra top-level sensor_origin_world key does not stop the conversion.
    next = {{"camera_range", camera_range}, {"alg_range", alg_range}, {"sensor_origin_world", {1, 2}}};
    const auto range = returns([&] { return laser->getJobParametersRange(); });
    EXPECT_EQ(range.camera_range.max_gain, 16);
    EXPECT_EQ(range.alg_range.center_extract_methods, (std::set<std::string>{"ContourCenter", "Steger"}));
    EXPECT_EQ(range.alg_range.max_angle_max, 9.0f);

    next["camera_range"].erase("max_gain");
    // Unlike the structured-light test, this one requires the exact type: a missing key raises
    // json's out_of_range.
    EXPECT_THROW(returns([&] { return laser->getJobParametersRange(); }), nlohmann::json::out_of_range);

    const std::vector<std::pair<json, DeviceStatus>> statuses = {
        {"Running", Running}, {"Fault", Fault}, {"Ready", Ready}, {"running", Ready}, {1, Ready}, {nullptr, Ready}};
    for (const auto& [value, status] : statuses) {
        next = value;
        EXPECT_EQ(returns([&] { return control->getDeviceStatus(); }), status) << value;
    }
}

TEST(SdkThreads, EightThreadsOnOneSdkGetTheirOwnAnswers) {
    // The server answers a serial number with its number. Interleaved
    // frames would not parse, and a reply taken by the wrong thread gives
    // that thread another thread's number.
    ScriptedSofServer server(answering([](const json& r) { return std::stoi(r["params"]["sn"].get<std::string>()); }));
    VisionSdk sdk("127.0.0.1", server.port());
    constexpr int kThreads = 8;
    constexpr int kCalls = 300;
    std::atomic<int> wrong{0};
    returns([&] {
        std::vector<std::thread> pool;
        for (int t = 0; t < kThreads; ++t) {
            pool.emplace_back([&, t] {
                // Half the threads use the object, half fetch it on every call.
                auto control = sdk.getSensorControl();
                for (int i = 0; i < kCalls; ++i) {
                    const int sn = t * 100000 + i;
                    // Odd-numbered threads fetch the object on every call, while even-numbered
                    // threads keep the one fetched at the start.
                    auto target = t % 2 ? sdk.getSensorControl() : control;
                    if (target->setSerialNumber(std::to_string(sn)) != sn) {
                        ++wrong;
                    }
                }
            });
        }
        for (auto& th : pool) {
            th.join();
        }
        return 0;
    });
    EXPECT_EQ(wrong.load(), 0);
    // 8 threads times 300 calls gives exactly 2400 requests; no call was retried or lost.
    EXPECT_EQ(server.requestCount(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace
