// Load driver of the MJPEG output. Two parts:
//  1. In process: the cost of a frame hand-over with and without a waiting
//     reader, next to a plain memcpy of the same frame.
//  2. Over loopback: the feeder program serves 1280x1024 frames at a fixed
//     rate to N streaming clients; reports the frames each client received
//     against the frames handed over, and the serving process's CPU use.
// Run it inside tests/system/nsrun (it binds port 8080):
//   tests/system/nsrun -- build/bench/video_stream/mjpeg_load [clients fps seconds]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "video_stream/output_http.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// The frame size is shared by the generated frames, the raw-size figure, the in-process buffer and
// the feeder's --buffer argument, so changing it resizes all of them at once.
constexpr int kWidth = 1280;
constexpr int kHeight = 1024;

// A line-laser-like frame: dark noisy background and a bright stripe.
Bytes makeFrame(int seed, double noise)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, noise);
    Bytes pixels(static_cast<size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // The stripe centre swings 80 rows either side of row 512 along x, with a period of
            // 2π·150 ≈ 942 columns, and seed·37 shifts that phase so the four frames differ.
            double stripe_y = kHeight / 2 + 80 * std::sin((x + seed * 37) / 150.0);
            // The exponent's 18 equals 2σ² with σ = 3 rows, so the stripe peaks near 240 on a
            // background of 20; at seed 99 with noise 60 the clamp to 0..255 cuts off much of the
            // Gaussian noise.
            double v = 20 + 220 * std::exp(-(y - stripe_y) * (y - stripe_y) / 18.0) + n(rng);
            pixels[static_cast<size_t>(y) * kWidth + x] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
        }
    }
    return pixels;
}

Bytes encode(const Bytes& pixels)
{
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // A pitch of 0 lets TurboJPEG take the row stride as kWidth for one-byte grey pixels; the
    // output uses grey subsampling at quality 90 with the fast DCT.
    tjCompress2(handle, pixels.data(), kWidth, 0, kHeight, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, 90, TJFLAG_FASTDCT);
    Bytes out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    return out;
}

// Averages a duration over n iterations, for example 2 ms over 2000 rounds gives 1000 ns.
double nsPer(Clock::duration d, long n)
{
    return std::chrono::duration<double, std::nano>(d).count() / n;
}

void handOverCost(const Bytes& jpeg)
{
    // The globals are static so that their frame buffers, sized by input_setup below, live outside
    // this function's stack.
    static globals g;
    input_setup(&g, 0, static_cast<size_t>(kWidth) * kHeight);
    const long rounds = 2000;

    auto t0 = Clock::now();
    for (long i = 0; i < rounds; ++i) {
        input_put_frame(&g, 0, jpeg.data(), jpeg.size());
    }
    double idle = nsPer(Clock::now() - t0, rounds);

    Bytes copy(jpeg.size());
    t0 = Clock::now();
    for (long i = 0; i < rounds; ++i) {
        std::memcpy(copy.data(), jpeg.data(), jpeg.size());
        // The empty asm with a memory clobber makes the compiler keep each memcpy, since the copy
        // is never read otherwise.
        asm volatile("" : : "r"(copy.data()) : "memory");
    }
    double plain = nsPer(Clock::now() - t0, rounds);

    // With a reader always waiting: the hand-over is one locked memcpy.
    std::atomic<bool> run{true};
    // The reader does what a streaming client does: it registers in waiting under db, then sleeps
    // on db_update until seq moves, so each put finds a waiting reader again.
    std::thread reader([&] {
        input* in = &g.in[0];
        while (run) {
            pthread_mutex_lock(&in->db);
            unsigned long long seen = in->seq;
            in->waiting++;
            while (in->seq == seen && run) {
                pthread_cond_wait(&in->db_update, &in->db);
            }
            pthread_mutex_unlock(&in->db);
        }
    });
    std::vector<double> times;
    for (long i = 0; i < rounds; ++i) {
        // Timing starts only once the library reports it wants a frame, so each measured put is a
        // hand-over to a waiting reader.
        while (!input_wants_frame(&g, 0)) {
            std::this_thread::yield();
        }
        auto s = Clock::now();
        input_put_frame(&g, 0, jpeg.data(), jpeg.size());
        times.push_back(nsPer(Clock::now() - s, 1));
    }
    // Clearing run alone cannot wake a reader blocked in pthread_cond_wait; bumping seq and
    // broadcasting under the lock ends its inner loop, so join returns.
    run = false;
    pthread_mutex_lock(&g.in[0].db);
    g.in[0].seq++;
    pthread_cond_broadcast(&g.in[0].db_update);
    pthread_mutex_unlock(&g.in[0].db);
    reader.join();
    // After sorting, the middle element is the median and the element at 99/100 of the size is the
    // p99; with 2000 samples these are indexes 1000 and 1980.
    std::sort(times.begin(), times.end());
    std::printf("hand-over of a %zu-byte JPEG: no waiting reader %.0f ns; memcpy %.0f ns; "
                "with a waiting reader median %.0f ns, p99 %.0f ns\n",
                jpeg.size(), idle, plain, times[times.size() / 2], times[times.size() * 99 / 100]);
}

long cpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in /proc/pid/stat may contain spaces, so parsing starts two characters
    // after the last ')', at field 3 (state).
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    // This skips fields 3 through 13, which leaves utime and stime (fields 14 and 15, in clock
    // ticks) as the next two reads.
    for (int i = 3; i < 14; ++i) {
        fields >> skip;
    }
    long utime = 0;
    long stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

// Reads the stream and counts its parts until told to stop.
void client(std::atomic<bool>& run, std::atomic<long>& parts, std::atomic<bool>& connected)
{
    // The feeder may not be listening yet, so the client retries up to 200 times at 20 ms
    // intervals, about 4 s, before it goes ahead.
    int fd = testing_support::connectLoopback(STREAM_BASE_PORT);
    for (int i = 0; i < 200 && fd < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fd = testing_support::connectLoopback(STREAM_BASE_PORT);
    }
    const char request[] = "GET /stream/?action=stream HTTP/1.0\r\n\r\n";
    if (write(fd, request, sizeof(request) - 1) < 0) {
        return;
    }
    connected = true;
    // The one-second receive timeout makes read return periodically, so the loop sees run cleared
    // even when no frames arrive.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string pending;
    std::vector<char> buffer(1 << 20);
    long skip = 0;  // body bytes still to pass over
    while (run) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            continue;
        }
        size_t at = 0;
        while (at < static_cast<size_t>(n)) {
            if (skip > 0) {
                size_t take = std::min<size_t>(static_cast<size_t>(skip), static_cast<size_t>(n) - at);
                skip -= static_cast<long>(take);
                at += take;
                continue;
            }
            // Header bytes are collected one at a time until a blank line ends a header block. A
            // block with Content-Length counts as one part and sets the body length to skip. A
            // block without it, such as the HTTP response header, is dropped.
            pending.push_back(buffer[at++]);
            size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t length = pending.find("Content-Length: ");
                if (length != std::string::npos) {
                    // 16 is the length of "Content-Length: ", so atol reads the decimal length
                    // that follows it.
                    skip = std::atol(pending.c_str() + length + 16);
                    ++parts;
                }
                pending.clear();
            }
        }
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    int clients = argc > 1 ? std::atoi(argv[1]) : 10;
    int fps = argc > 2 ? std::atoi(argv[2]) : 100;
    int seconds = argc > 3 ? std::atoi(argv[3]) : 10;

    std::vector<std::string> files;
    size_t total = 0;
    for (int i = 0; i < 4; ++i) {
        Bytes jpeg = encode(makeFrame(i, 3.0));
        total += jpeg.size();
        if (i == 0) {
            handOverCost(jpeg);
            Bytes noisy = encode(makeFrame(99, 60.0));
            std::printf("a very noisy frame encodes to %zu bytes (raw %d)\n", noisy.size(), kWidth * kHeight);
        }
        // The process id in the file name keeps concurrent runs from overwriting each other's
        // frames.
        files.push_back("/tmp/mjpeg_load_" + std::to_string(getpid()) + "_" + std::to_string(i) + ".jpg");
        std::ofstream(files.back(), std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                            static_cast<std::streamsize>(jpeg.size()));
    }
    std::printf("frames: %dx%d Mono8, JPEG quality 90, mean %zu bytes\n", kWidth, kHeight, total / files.size());

    int to_feeder[2];
    int from_feeder[2];
    if (pipe(to_feeder) != 0 || pipe(from_feeder) != 0) {
        return 1;
    }
    pid_t feeder = fork();
    if (feeder == 0) {
        // The child's stdin reads commands from the parent, its stdout carries the answers back,
        // and its stderr is discarded.
        dup2(to_feeder[0], 0);
        close(to_feeder[1]);
        dup2(from_feeder[1], 1);
        close(from_feeder[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(BRONTAL_STREAM_FEEDER, "stream_feeder", "--buffer", std::to_string(kWidth * kHeight).c_str(),
              static_cast<char*>(nullptr));
        // _exit(127) runs only if execl fails, and it does so without running the parent's copied
        // atexit handlers or flushing its stdio buffers.
        _exit(127);
    }
    // The parent closes the child's pipe ends so that only the child holds them, which lets end of
    // file propagate in both directions.
    close(to_feeder[0]);
    close(from_feeder[1]);

    std::atomic<bool> run{true};
    std::vector<std::atomic<long>> parts(static_cast<size_t>(clients));
    std::vector<std::atomic<bool>> connected(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back(client, std::ref(run), std::ref(parts[i]), std::ref(connected[i]));
    }
    // Playback starts only after every client has sent its request, and then waits another 300 ms
    // so the server has registered them all before the first frame.
    for (auto& c : connected) {
        while (!c) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::string play = "play 0 " + std::to_string(fps);
    for (const auto& f : files) {
        play += " " + f;
    }
    play += "\n";
    // The CPU ticks are sampled just around the play and stop commands, so the figure covers only
    // the serving period.
    long ticks0 = cpuTicks(feeder);
    auto t0 = Clock::now();
    if (write(to_feeder[1], play.data(), play.size()) < 0) {
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const char stop[] = "stop\n";
    if (write(to_feeder[1], stop, sizeof(stop) - 1) < 0) {
        return 1;
    }
    long ticks1 = cpuTicks(feeder);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    long handed = 0;
    // The feeder's reply lines are scanned until one reads "stopped N"; N is the number of frames
    // it handed over.
    FILE* answers = fdopen(from_feeder[0], "r");
    char line[256];
    while (std::fgets(line, sizeof(line), answers) != nullptr) {
        if (std::sscanf(line, "stopped %ld", &handed) == 1) {
            break;
        }
    }
    // Let the clients take the last frame still on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run = false;
    for (auto& t : threads) {
        t.join();
    }
    // Closing the command pipe gives the feeder end of file on stdin before waitpid waits for it.
    close(to_feeder[1]);
    std::fclose(answers);
    int status = 0;
    waitpid(feeder, &status, 0);

    // The fewest and most parts received across clients bound the per-client delivery rate.
    long least = parts[0];
    long most = parts[0];
    for (auto& p : parts) {
        least = std::min<long>(least, p);
        most = std::max<long>(most, p);
    }
    // Ticks divided by ticks per second divided by wall time gives cores, for example 150 ticks at
    // 100 Hz over 10 s is 0.15 cores.
    double cpu = static_cast<double>(ticks1 - ticks0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
    std::printf("%d clients, %d fps for %.1f s: %ld frames handed over; each client received %ld to %ld "
                "(%.1f%% to %.1f%%)\n",
                clients, fps, wall, handed, least, most, 100.0 * least / std::max(handed, 1L),
                100.0 * most / std::max(handed, 1L));
    std::printf("serving process CPU: %.2f cores\n", cpu);
    for (const auto& f : files) {
        std::remove(f.c_str());
    }
    return 0;
}
