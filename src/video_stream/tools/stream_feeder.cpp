// Sets up stream outputs and hands JPEG frames to their slots the way the
// runtimes do (encode outside the lock, then one hand-over), driven by
// commands on standard input so tests decide when each frame arrives.
//
//   stream_feeder [--streams N] [--buffer BYTES]
//
// Commands (one per line; each answered by one line on standard output):
//   jpeg SLOT FILE              hand over the JPEG file's bytes      -> "fed SLOT SIZE"
//   raw SLOT W H CHANNELS FILE  encode raw Gray/RGB pixels at quality 90 and
//                               hand them over                      -> "fed SLOT SIZE"
//   waiting SLOT                readers waiting on the slot         -> "waiting SLOT COUNT"
//   play SLOT FPS FILE...       hand the JPEG files over in a loop  -> "playing SLOT"
//   stop                        end every loop                      -> "stopped FRAMES"
//   quit                        end the program (so does end of input)
// A failed command answers "error TEXT".

#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "video_stream/output_http.h"

namespace {

globals global_;  // zero at start, as a runtime's record

using Bytes = std::vector<unsigned char>;

bool readFile(const std::string& path, Bytes& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool encodeJpeg(const Bytes& pixels, int width, int height, int channels, Bytes& out)
{
    tjhandle handle = tjInitCompress();
    if (handle == nullptr) {
        return false;
    }
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    int format = channels == 1 ? TJPF_GRAY : TJPF_RGB;
    int sampling = channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
    int rc = tjCompress2(handle, pixels.data(), width, 0, height, format, &jpeg, &size, sampling, 90,
                         TJFLAG_FASTDCT);
    if (rc == 0) {
        out.assign(jpeg, jpeg + size);
    }
    tjFree(jpeg);
    tjDestroy(handle);
    return rc == 0;
}

class Player {
public:
    Player(int slot, int fps, std::vector<Bytes> frames)
        : slot_(slot), fps_(fps), frames_(std::move(frames)), thread_([this] { run(); })
    {
    }
    ~Player()
    {
        running_ = false;
        thread_.join();
    }
    long handedOver() const { return handed_over_; }

private:
    void run()
    {
        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::nanoseconds(1000000000LL / fps_);
        auto next = Clock::now();
        size_t index = 0;
        while (running_) {
            const Bytes& frame = frames_[index++ % frames_.size()];
            if (input_wants_frame(&global_, slot_)) {
                input_put_frame(&global_, slot_, frame.data(), frame.size());
            }
            ++handed_over_;
            next += period;
            std::this_thread::sleep_until(next);
        }
    }

    int slot_;
    int fps_;
    std::vector<Bytes> frames_;
    std::atomic<bool> running_{true};
    std::atomic<long> handed_over_{0};
    std::thread thread_;
};

// One stdio call per answer, so a line the server prints from another thread
// never lands inside it.
void reply(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool validSlot(int slot)
{
    return slot >= 0 && slot < MAX_INPUT_PLUGINS;
}

}  // namespace

int main(int argc, char** argv)
{
    int streams = 1;
    size_t buffer = 1280 * 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--streams") {
            streams = std::stoi(argv[i + 1]);
        } else if (option == "--buffer") {
            buffer = std::stoul(argv[i + 1]);
        } else {
            std::cerr << "usage: stream_feeder [--streams N] [--buffer BYTES]\n";
            return 2;
        }
    }
    if (output_setup_streams(&global_, streams, buffer) != 0) {
        std::cerr << "stream set-up failed\n";
        return 1;
    }

    std::vector<std::unique_ptr<Player>> players;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        int slot = -1;
        if (verb == "quit") {
            break;
        } else if (verb == "stop") {
            long total = 0;
            for (auto& p : players) {
                total += p->handedOver();
            }
            players.clear();
            reply("stopped " + std::to_string(total));
            continue;
        }
        words >> slot;
        if (!validSlot(slot)) {
            reply("error bad slot");
            continue;
        }
        if (verb == "waiting") {
            input* in = &global_.in[slot];
            pthread_mutex_lock(&in->db);
            int waiting = in->waiting;
            pthread_mutex_unlock(&in->db);
            reply("waiting " + std::to_string(slot) + " " + std::to_string(waiting));
        } else if (verb == "jpeg" || verb == "raw") {
            int width = 0;
            int height = 0;
            int channels = 1;
            std::string path;
            if (verb == "raw") {
                words >> width >> height >> channels;
            }
            words >> path;
            Bytes data;
            Bytes jpeg;
            if (!readFile(path, data)) {
                reply("error cannot read " + path);
                continue;
            }
            if (verb == "raw") {
                if ((channels != 1 && channels != 3) || width <= 0 || height <= 0 ||
                    data.size() != static_cast<size_t>(width) * height * channels ||
                    !encodeJpeg(data, width, height, channels, jpeg)) {
                    reply("error cannot encode " + path);
                    continue;
                }
            } else {
                jpeg.swap(data);
            }
            if (input_put_frame(&global_, slot, jpeg.data(), jpeg.size()) != 0) {
                reply("error hand-over failed");
                continue;
            }
            reply("fed " + std::to_string(slot) + " " + std::to_string(jpeg.size()));
        } else if (verb == "play") {
            int fps = 0;
            words >> fps;
            std::vector<Bytes> frames;
            std::string path;
            bool ok = fps > 0;
            while (ok && words >> path) {
                frames.emplace_back();
                ok = readFile(path, frames.back());
            }
            if (!ok || frames.empty()) {
                reply("error bad play command");
                continue;
            }
            players.push_back(std::make_unique<Player>(slot, fps, std::move(frames)));
            reply("playing " + std::to_string(slot));
        } else {
            reply("error unknown command " + verb);
        }
    }
    players.clear();
    // The stream threads are detached and blocked; leave without running
    // static destructors under them.
    std::fflush(stdout);
    std::_Exit(0);
}
