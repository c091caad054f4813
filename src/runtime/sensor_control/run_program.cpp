#include "run_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

// A program file just written may still be open for writing in a child that
// another thread forked and that has not reached its exec yet: the kernel
// then refuses to run it for a moment.
constexpr int kBusyRetries = 100;
constexpr timespec kBusyPause{0, 10 * 1000 * 1000};

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now; false when the close reports an error (a lost write).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

std::string reasonOf(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

int runProgram(const std::vector<std::string>& argv, const std::string& cwd) {
    if (argv.empty()) {
        return -1;
    }
    // Everything the child needs is prepared before the fork: between fork
    // and exec only async-signal-safe calls are allowed.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const char* directory = cwd.empty() ? nullptr : cwd.c_str();

    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // The daemon's sockets and files stay with the daemon.
        ::closefrom(3);
        if (directory != nullptr && ::chdir(directory) != 0) {
            ::_exit(127);
        }
        for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
            ::execvp(args[0], args.data());
            if (errno != ETXTBSY) {
                break;
            }
            ::nanosleep(&kBusyPause, nullptr);
        }
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

PrivateCopy::~PrivateCopy() {
    if (!directory_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(directory_, ec);
    }
}

bool PrivateCopy::make(const std::string& source, const std::string& directory_template, const std::string& name,
                       std::string& reason) {
    // Not blocking on a FIFO put in the pack's place, not following a link.
    Descriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
        reason = reasonOf("cannot read " + source);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = source + " is not a regular file";
        return false;
    }
    std::string directory = directory_template;
    if (::mkdtemp(directory.data()) == nullptr) {
        reason = reasonOf("cannot create " + directory_template);
        return false;
    }
    directory_ = directory;
    const std::string path = directory + "/" + name;
    Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (out.get() < 0) {
        reason = reasonOf("cannot create " + path);
        return false;
    }
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(in.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            reason = reasonOf("cannot read " + source);
            return false;
        }
        if (n == 0) {
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                reason = reasonOf("cannot write " + path);
                return false;
            }
            done += w;
        }
    }
    if (!out.close()) {
        reason = reasonOf("cannot write " + path);
        return false;
    }
    path_ = path;
    return true;
}
