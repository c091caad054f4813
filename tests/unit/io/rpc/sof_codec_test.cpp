// The SOF frame codec: byte tables for the encoder and the decoder, and a
// property test that any split of a stream yields the same frames.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message.h"

namespace {

// Turns int literals into the char bytes the decoder reads, so tables can list values such as 0x80
// or 0xFF directly.
std::vector<char> bytes(std::initializer_list<int> list) {
    std::vector<char> out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// One decoder and every frame it has delivered, in order; the default limit is the largest 32-bit
// value.
struct Feed {
    PackageDispatch decoder;
    std::vector<std::string> frames;
    explicit Feed(uint32_t max_len = UINT32_MAX) : decoder(max_len) {}
    // Returns the decoder's result for this chunk; the callback copies each delivered frame into
    // frames.
    int operator()(std::vector<char> data) {
        return decoder.dispatch(data.data(), data.size(),
                                [this](char* p, unsigned long n) { frames.emplace_back(p, n); });
    }
};

TEST(RpcSofEncode, AppendsHeaderAndPayload) {
    std::vector<char> out;
    // An empty payload still gets a seven-byte header: three marker bytes, then four length bytes,
    // all zero here.
    encode(std::string(), out);
    EXPECT_EQ(out, bytes({0x53, 0x4F, 0x46, 0, 0, 0, 0}));

    const std::string big(300, 'x');
    // encode appends rather than replaces: the second frame lands after the first, giving 7 + 7 +
    // 300 bytes.
    encode(big, out);
    ASSERT_EQ(out.size(), 7u + 7u + 300u);
    // The length 300 is written big-endian in the last four header bytes: 1 × 256 + 0x2C (44) =
    // 300.
    EXPECT_EQ(std::vector<char>(out.begin() + 7, out.begin() + 14), bytes({0x53, 0x4F, 0x46, 0, 0, 1, 0x2C}));
    EXPECT_EQ(std::string(out.begin() + 14, out.end()), big);
    // The first header is checked last to show the second encode left it untouched.
    EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + 7), bytes({0x53, 0x4F, 0x46, 0, 0, 0, 0}));
}

TEST(RpcSofDecode, ByteTables) {
    struct Case {
        const char* name;
        std::vector<std::vector<char>> chunks;
        std::vector<int> results;
        std::vector<std::string> frames;
    };
    // Each case feeds its chunks to a fresh decoder, recording one result per chunk. A chunk
    // ending on bytes outside any frame returns -1 even when it delivered a frame, as "ends on
    // noise" shows. The "S S O F" cases show a marker is still found after a false start. A length
    // byte with its top bit set must count as 128, not as a negative number, so the decoder waits
    // for a body and delivers nothing.
    const std::vector<Case> cases = {
        {"one frame", {bytes({0x53, 0x4F, 0x46, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'})}, {0}, {"hello"}},
        {"noise before a frame", {bytes({0x78, 0x79, 0x7A}), bytes({0x53, 0x4F, 0x46, 0, 0, 0, 1, 'a'})}, {-1, 0}, {"a"}},
        {"S S O F", {bytes({0x53, 0x53, 0x4F, 0x46, 0, 0, 0, 1, 'b'})}, {0}, {"b"}},
        {"S O S O F", {bytes({0x53, 0x4F, 0x53, 0x4F, 0x46, 0, 0, 0, 1, 'c'})}, {0}, {"c"}},
        {"ends on noise", {bytes({0x53, 0x4F, 0x46, 0, 0, 0, 1, 'd', 'z'})}, {-1}, {"d"}},
        {"two frames, second split",
         {bytes({0x53, 0x4F, 0x46, 0, 0, 0, 1, 'e', 0x53, 0x4F, 0x46, 0, 0, 0, 2, 'f'}), bytes({'g'})},
         {0, 0},
         {"e", "fg"}},
        {"empty call", {bytes({})}, {0}, {}},
        {"length 0 completes with its header", {bytes({0x53, 0x4F, 0x46, 0, 0, 0, 0})}, {0}, {""}},
        {"length 0 then a frame",
         {bytes({0x53, 0x4F, 0x46, 0, 0, 0, 0, 0x53, 0x4F, 0x46, 0, 0, 0, 1, 'h'})},
         {0},
         {"", "h"}},
        {"unsigned length byte", {bytes({0x53, 0x4F, 0x46, 0, 0, 0, 0x80})}, {0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed;
        std::vector<int> results;
        for (const auto& chunk : c.chunks) results.push_back(feed(chunk));
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(feed.frames, c.frames);
    }
}

TEST(RpcSofDecode, OneByteAtATime) {
    Feed feed;
    const auto frame = bytes({0x53, 0x4F, 0x46, 0, 0, 0, 5, '1', '2', '3', '4', '5'});
    // The frame is delivered only with its twelfth and last byte; every earlier call returns 0
    // with nothing delivered.
    for (size_t i = 0; i < frame.size(); ++i) {
        EXPECT_EQ(feed({frame[i]}), 0);
        EXPECT_EQ(feed.frames.size(), i + 1 == frame.size() ? 1u : 0u);
    }
    EXPECT_EQ(feed.frames.at(0), "12345");
}

TEST(RpcSofDecode, LengthsAreUnsignedBigEndian) {
    Feed feed;
    // Only a header is sent: a length with its top bit set reads as 2147483648, and the decoder
    // waits in BODY.
    feed(bytes({0x53, 0x4F, 0x46, 0x80, 0, 0, 0}));
    EXPECT_EQ(feed.decoder.len, 2147483648u);
    EXPECT_EQ(feed.decoder.stat, PackageDispatch::BODY);
    // The declared length is not allocated up front.
    EXPECT_LT(feed.decoder.package.capacity(), 1u << 20);
}

TEST(RpcSofDecode, HeaderOverTheLimitIsRefusedWithoutAllocating) {
    Feed feed(32000000);
    // A header announcing 0xFFFFFFFF bytes against a 32000000 cap is refused with kTooLong, and
    // the decoder goes back to idle.
    EXPECT_EQ(feed(bytes({0x53, 0x4F, 0x46, 0xFF, 0xFF, 0xFF, 0xFF, 'x'})), PackageDispatch::kTooLong);
    EXPECT_TRUE(feed.decoder.idle());
    EXPECT_EQ(feed.decoder.package.capacity(), 0u);
    std::vector<char> exact;
    // A frame of exactly the cap is accepted, so the limit is inclusive.
    encode(std::string(32000000, 'y'), exact);
    EXPECT_EQ(feed(exact), 0);
    ASSERT_EQ(feed.frames.size(), 1u);
    EXPECT_EQ(feed.frames[0].size(), 32000000u);
}

TEST(RpcSofDecode, ThrowingCallbackLeavesDecoderUsable) {
    PackageDispatch decoder;
    std::vector<char> two;
    encode(std::string("a"), two);
    encode(std::string("b"), two);
    std::vector<std::string> seen;
    // The first 8 bytes are the whole first frame (7 header + 1 payload); the callback's exception
    // propagates out of dispatch.
    EXPECT_THROW(decoder.dispatch(two.data(), 8, [](char*, unsigned long) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // Only "b" comes out, so the decoder finished with "a" and went back to looking for a header
    // despite the throw.
    decoder.dispatch(two.data() + 8, two.size() - 8, [&](char* p, unsigned long n) { seen.emplace_back(p, n); });
    EXPECT_EQ(seen, std::vector<std::string>{"b"});
}

TEST(RpcSofDecode, AnySplitGivesTheSameFrames) {
    std::mt19937 rng(12345);
    std::vector<std::string> messages;
    std::vector<char> stream;
    for (int i = 0; i < 200; ++i) {
        // Payloads have random lengths from 0 to 2999 and random bytes; noise follows frames 0, 7,
        // 14 and so on.
        std::string m(rng() % 3000, '\0');
        for (auto& ch : m) ch = static_cast<char>(rng());  // payloads may hold "SOF" and any byte
        messages.push_back(m);
        encode(m, stream);
        if (i % 7 == 0) stream.push_back('q');  // noise between frames
    }
    for (int round = 0; round < 20; ++round) {
        Feed feed;
        size_t at = 0;
        while (at < stream.size()) {
            // The first ten rounds cut 1–16-byte chunks, which split headers often; the last ten
            // cut up to 4096. The generator keeps running, so every round splits the stream
            // differently.
            size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % (round < 10 ? 16 : 4096));
            feed(std::vector<char>(stream.begin() + at, stream.begin() + at + n));
            at += n;
        }
        ASSERT_EQ(feed.frames, messages) << "round " << round;
    }
}

}  // namespace
