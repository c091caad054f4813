#pragma once
// Temporary work spaces: a fresh directory per test or per test process,
// gone with everything in it when its owner goes.

#include <string>

namespace testing_support {

// A new directory under the system's temporary folder, named after `tag`.
// Throws when none can be made, so a test never writes into a path that is
// not its own.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "brontal");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The work space of the test process: a TempDir that BRONTAL_WS names (or
// `sub` inside it) from construction on. The core reads the variable once,
// on its first use, so this is made before anything asks the core; made as a
// static object, it goes only after the core's logging has shut down.
class ProcessWorkspace {
public:
    explicit ProcessWorkspace(const std::string& tag, const std::string& sub = "");
    ProcessWorkspace(const ProcessWorkspace&) = delete;
    ProcessWorkspace& operator=(const ProcessWorkspace&) = delete;

    // What BRONTAL_WS names.
    const std::string& path() const { return workspace_; }

private:
    TempDir dir_;
    std::string workspace_;
};

}  // namespace testing_support
