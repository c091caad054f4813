// Images over lent pixel buffers and the pool that lends them: a buffer is
// handed out again only after the last image over it is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "vorla/vorla.h"

using tamo_vision::Bitmap;
using tamo_vision::BitmapPool;

namespace {

void fill(const Bitmap& image, uint8_t value) {
    std::fill(image.data(), image.data() + image.byteSize(), value);
}

bool all(const Bitmap& image, uint8_t value) {
    return std::all_of(image.data(), image.data() + image.byteSize(), [&](uint8_t v) { return v == value; });
}

}  // namespace

TEST(BitmapOwner, ReleasedWithTheLastCopy) {
    std::vector<uint8_t> pixels(3 * 4 * 3, 1);
    int released = 0;
    std::shared_ptr<void> owner(pixels.data(), [&](void*) { ++released; });
    Bitmap image(3, 4, Bitmap::BGR, pixels.data(), std::move(owner));
    ASSERT_EQ(image.data(), pixels.data());
    Bitmap copy = image;
    Bitmap moved = std::move(image);
    copy = Bitmap();
    EXPECT_EQ(released, 0) << "one copy is left";
    Bitmap deep = moved.clone();
    moved = Bitmap();
    EXPECT_EQ(released, 1);
    EXPECT_NE(deep.data(), pixels.data()) << "a clone owns its own pixels";

    // Arguments that give no image drop the owner at once.
    int dropped = 0;
    for (const auto& [rows, cols, type] : {std::tuple{0, 4, 0}, {3, -1, 0}, {3, 4, 7}}) {
        const Bitmap none(rows, cols, type, pixels.data(), std::shared_ptr<void>(pixels.data(), [&](void*) { ++dropped; }));
        EXPECT_TRUE(none.empty());
    }
    EXPECT_EQ(dropped, 3);
}

TEST(BitmapPool, ReusesABufferOnlyAfterItsLastImageIsGone) {
    BitmapPool pool(4);
    Bitmap first = pool.acquire(48, 64, Bitmap::Gray);
    ASSERT_EQ(first.byteSize(), 48u * 64u);
    fill(first, 7);
    const uint8_t* buffer = first.data();

    Bitmap held = first;  // as the current frame would keep it
    first = Bitmap();
    Bitmap second = pool.acquire(48, 64, Bitmap::Gray);
    EXPECT_NE(second.data(), buffer) << "handed out while an image still uses it";
    fill(second, 9);
    EXPECT_TRUE(all(held, 7));

    held = Bitmap();
    EXPECT_EQ(pool.stats().idle, 1u);
    Bitmap third = pool.acquire(48, 64, Bitmap::Gray);
    EXPECT_EQ(third.data(), buffer);
    const auto s = pool.stats();
    EXPECT_EQ(s.created, 2u);
    EXPECT_EQ(s.reused, 1u);
    EXPECT_EQ(s.held, 2u);
    EXPECT_EQ(s.idle, 0u);
    EXPECT_EQ(s.fallbacks, 0u);
}

TEST(BitmapPool, ExhaustedPoolFallsBackToOwnBuffers) {
    BitmapPool pool(2);
    std::vector<Bitmap> images;
    for (int i = 0; i < 3; ++i) {
        images.push_back(pool.acquire(8, 8, Bitmap::BGR));
        ASSERT_EQ(images.back().byteSize(), 8u * 8u * 3u);
        fill(images.back(), static_cast<uint8_t>(i));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(all(images[static_cast<size_t>(i)], static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(pool.stats().fallbacks, 1u);
    EXPECT_EQ(pool.stats().created, 2u);

    const uint8_t* own = images[2].data();
    images.clear();
    EXPECT_EQ(pool.stats().idle, 2u) << "the fallback's buffer is not kept";
    for (int i = 0; i < 2; ++i) {
        images.push_back(pool.acquire(8, 8, Bitmap::BGR));
        EXPECT_NE(images.back().data(), own);
    }
    EXPECT_EQ(pool.stats().reused, 2u);
    EXPECT_EQ(pool.stats().created, 2u);
}

TEST(BitmapPool, SizeChangeRetiresTheOldBuffers) {
    BitmapPool pool(3);
    pool.acquire(4, 4, Bitmap::Gray);  // dropped at once: one idle buffer of 16 bytes
    Bitmap old_size = pool.acquire(4, 4, Bitmap::Gray);
    fill(old_size, 5);
    ASSERT_EQ(pool.stats().reused, 1u);

    // Same pixel count, other type: a new size all the same.
    Bitmap colour = pool.acquire(4, 4, Bitmap::BGR);
    ASSERT_EQ(colour.byteSize(), 48u);
    fill(colour, 6);
    EXPECT_TRUE(all(old_size, 5)) << "an image of the old size stays valid";
    const uint8_t* colour_buffer = colour.data();

    old_size = Bitmap();
    colour = Bitmap();
    auto s = pool.stats();
    EXPECT_EQ(s.idle, 1u) << "only the buffer of the current size comes back";
    EXPECT_EQ(s.held, 0u);
    EXPECT_EQ(pool.acquire(4, 4, Bitmap::BGR).data(), colour_buffer);

    // The pool's full capacity is open to the new size although old images
    // are still held.
    Bitmap grey = pool.acquire(2, 2, Bitmap::Gray);
    std::vector<Bitmap> more;
    for (int i = 0; i < 3; ++i) {
        more.push_back(pool.acquire(4, 4, Bitmap::BGR));
    }
    EXPECT_EQ(pool.stats().fallbacks, 0u);
    EXPECT_EQ(grey.byteSize(), 4u);
}

TEST(BitmapPool, ImagesOutliveThePoolAndBadArgumentsGiveNone) {
    Bitmap kept;
    {
        BitmapPool pool(1);
        EXPECT_TRUE(pool.acquire(0, 4, Bitmap::Gray).empty());
        EXPECT_TRUE(pool.acquire(4, 4, 99).empty());
        EXPECT_EQ(pool.stats().created, 0u);
        kept = pool.acquire(4, 4, Bitmap::Gray);
        fill(kept, 3);
    }
    EXPECT_TRUE(all(kept, 3));
    kept = Bitmap();  // the buffer is freed, there is no pool to return to
}

// A capture thread fills pooled frames into a queue of two while a second
// thread takes, checks and holds them, as the camera callback and the
// detection thread do: no frame is overwritten while it is still held, and
// a pool as large as what can be held at once never runs dry.
TEST(BitmapPool, FramesStayIntactAcrossThreads) {
    BitmapPool pool(4);  // two queued, one current, one being filled
    std::mutex mtx;
    std::condition_variable cv;
    std::deque<Bitmap> queue;
    constexpr int kFrames = 3000;
    int damaged = 0;
    std::thread consumer([&] {
        Bitmap now;  // the current frame, held until the next one replaces it
        for (int n = 0; n < kFrames; ++n) {
            std::unique_lock<std::mutex> lock(mtx);
            cv.wait(lock, [&] { return !queue.empty(); });
            now = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            cv.notify_all();
            if (!all(now, static_cast<uint8_t>(n))) {
                ++damaged;
            }
        }
    });
    for (int n = 0; n < kFrames; ++n) {
        Bitmap frame = pool.acquire(32, 32, Bitmap::Gray);
        fill(frame, static_cast<uint8_t>(n));
        std::unique_lock<std::mutex> lock(mtx);
        cv.wait(lock, [&] { return queue.size() < 2; });
        queue.push_back(std::move(frame));
        lock.unlock();
        cv.notify_all();
    }
    consumer.join();
    EXPECT_EQ(damaged, 0);
    const auto s = pool.stats();
    EXPECT_EQ(s.fallbacks, 0u);
    EXPECT_LE(s.created, 4u);
    EXPECT_EQ(s.created + s.reused, static_cast<size_t>(kFrames));
}
