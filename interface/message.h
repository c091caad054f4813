#pragma once

// SOF frame: "S", "O", "F", the payload length as unsigned 32-bit big-endian,
// then the payload. `encode` appends one frame; `PackageDispatch` reassembles
// frames from a byte stream fed in arbitrary chunks. Shared unchanged by the
// daemon's TCP server and the client library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

// The 7 bytes in front of a payload of n bytes.
inline std::array<char, 7> encodeHeader(uint32_t n) {
    return {'S',
            'O',
            'F',
            static_cast<char>((n >> 24) & 0xFF),
            static_cast<char>((n >> 16) & 0xFF),
            static_cast<char>((n >> 8) & 0xFF),
            static_cast<char>(n & 0xFF)};
}

template <typename Message, typename Output>
void encode(const Message& message, Output& out) {
    const auto n = static_cast<uint32_t>(message.size());
    const std::array<char, 7> head = encodeHeader(n);
    out.reserve(out.size() + head.size() + n);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), message.begin(), message.begin() + n);
}

class PackageDispatch {
public:
    enum State : uint32_t {
        HEAD_S = 0,
        HEAD_O = 1,
        HEAD_F = 2,
        HEAD_LEN_H1 = 3,
        HEAD_LEN_H2 = 4,
        HEAD_LEN_L1 = 5,
        HEAD_LEN_L2 = 6,
        BODY = 7,
    };

    // dispatch() results besides 0: the last byte was skipped as noise, or a
    // header declared more than the limit (the decoder then starts over).
    static constexpr int kNoise = -1;
    static constexpr int kTooLong = -2;

    // `max_len` caps the payload length a frame may declare. The buffer grows
    // as payload bytes arrive, so a header alone never allocates its length.
    explicit PackageDispatch(uint32_t max_len = std::numeric_limits<uint32_t>::max()) : max_len_(max_len) {}

    int dispatch(char* data, size_t size, const std::function<void(char*, unsigned long)>& callback) {
        int r = 0;
        size_t i = 0;
        while (i < size) {
            r = 0;
            const auto byte = static_cast<unsigned char>(data[i]);
            switch (stat) {
                case HEAD_S:
                    ++i;
                    if (byte == 'S') {
                        stat = HEAD_O;
                    } else {
                        r = kNoise;
                    }
                    break;
                case HEAD_O:
                    if (byte == 'O') {
                        ++i;
                        stat = HEAD_F;
                    } else {
                        stat = HEAD_S;
                    }
                    break;
                case HEAD_F:
                    if (byte == 'F') {
                        ++i;
                        stat = HEAD_LEN_H1;
                    } else {
                        stat = HEAD_S;
                    }
                    break;
                case HEAD_LEN_H1:
                    len = static_cast<uint32_t>(byte) << 24;
                    ++i;
                    stat = HEAD_LEN_H2;
                    break;
                case HEAD_LEN_H2:
                    len |= static_cast<uint32_t>(byte) << 16;
                    ++i;
                    stat = HEAD_LEN_L1;
                    break;
                case HEAD_LEN_L1:
                    len |= static_cast<uint32_t>(byte) << 8;
                    ++i;
                    stat = HEAD_LEN_L2;
                    break;
                case HEAD_LEN_L2:
                    len |= byte;
                    ++i;
                    if (len > max_len_) {
                        reset();
                        return kTooLong;
                    }
                    package.reserve(len < kInitialReserve ? len : kInitialReserve);
                    stat = BODY;
                    // A frame without payload is complete with its header.
                    if (len == 0) {
                        complete(callback);
                    }
                    break;
                case BODY: {
                    const size_t need = len - package.size();
                    const size_t avail = size - i;
                    if (avail < need) {
                        package.insert(package.end(), data + i, data + size);
                        i = size;
                    } else {
                        package.insert(package.end(), data + i, data + i + need);
                        i += need;
                        complete(callback);
                    }
                    break;
                }
            }
        }
        return r;
    }

    // True while no frame is in progress (nothing buffered, seeking "S").
    bool idle() const { return stat == HEAD_S; }

    // Drops a partial frame and its buffer.
    void reset() {
        stat = HEAD_S;
        len = 0;
        package.clear();
        package.shrink_to_fit();
    }

    State stat = HEAD_S;
    uint32_t len = 0;
    std::vector<char> package;

private:
    static constexpr uint32_t kInitialReserve = 64 * 1024;

    void complete(const std::function<void(char*, unsigned long)>& callback) {
        // Reset before the call, so a callback that throws leaves the decoder
        // ready for the next frame.
        std::vector<char> payload;
        payload.swap(package);
        const uint32_t n = len;
        stat = HEAD_S;
        len = 0;
        if (callback) {
            char none = 0;
            callback(n != 0 ? payload.data() : &none, n);
        }
        payload.clear();
        if (payload.capacity() <= kInitialReserve) {
            package.swap(payload);  // reuse the buffer for the next frame
        }
    }

    uint32_t max_len_;
};
