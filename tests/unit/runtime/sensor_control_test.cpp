// System management with real files, real programs (sh, tar) and a real
// file-transfer server on loopback; the fixed directories are pointed into a
// temporary tree.
#include "sensor_control_impl.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "core/core.h"
#include "core/file_transfer/file_server.h"
#include "core/request_peer.h"
#include "run_program.h"
#include "support/descriptor_exhaustion.h"
#include "support/test_support.h"
#include "type_def.h"

using namespace testing_support;

namespace {

// The logger writes into a work space of the test's own.
const ProcessWorkspace workspace("sensor-control-ws", "ws");

// Rereads the whole log file of the process's work space on each call, so lines from earlier calls
// in the same process are still in it.
std::string log() { return readFile(Core::instance().getWorkspace() + "/log/brontal.log"); }

bool logged(const std::string& line) {
    // Polls through waitFor until the text appears anywhere in the log, so a line written earlier
    // in this process also counts as a match.
    return waitFor([&]() { return log().find(line) != std::string::npos; });
}

// Deleter that lets Key release the key with EVP_PKEY_free.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Generates a fresh Ed25519 key pair; if generation fails, the Key holds null.
Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

// Writes the public half in PEM, where the pack check looks for the trusted key; an ASSERT failure
// here returns only from this helper, not from the test.
void writePublicKey(const Key& key, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    PEM_write_PUBKEY(file, key.get());
    std::fclose(file);
}

// Ed25519 signs the whole message in one step, so the file is read completely and handed to a
// single EVP_DigestSign call.
void sign(const Key& key, const std::string& file, const std::string& signature_path) {
    const std::string content = readFile(file);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument must be null for Ed25519, which does its own hashing.
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    unsigned char signature[64];
    size_t length = sizeof(signature);
    ASSERT_EQ(EVP_DigestSign(ctx.get(), signature, &length,
                             reinterpret_cast<const unsigned char*>(content.data()), content.size()),
              1);
    // The signature is stored as raw bytes, 64 for Ed25519, with no encoding.
    writeFile(signature_path, std::string(reinterpret_cast<char*>(signature), length));
}

// Each test gets its own temporary tree; downloads, archives and the public key path point into
// it, and control_ has no file server.
class SensorControlTest : public ::testing::Test {
protected:
    SensorControlTest() {
        // The trailing slash lets pack() and the tests append file names directly.
        paths_.downloads = dir_ / "Downloads/";
        paths_.archives = dir_ / "archives";
        paths_.public_key = dir_ / "pack_public_key.pem";
        fs::create_directories(paths_.downloads);
        fs::create_directories(paths_.archives);
        // The work space is dir_/ws, so the stale-copy test can plant directories there before a
        // second instance is constructed.
        control_ = std::make_unique<SensorControlImpl>(nullptr, dir_ / "ws", paths_);
    }

    // A pack that records its argument in a marker and exits with `status`.
    std::string pack(const std::string& name, int status) {
        // The script appends its first argument to the marker, so the marker shows whether the
        // pack ran and with which action, "install" or "uninstall".
        const std::string path = paths_.downloads + name;
        writeFile(path, "#!/bin/sh\necho \"$1\" >> '" + marker() + "'\nexit " + std::to_string(status) + "\n");
        return path;
    }
    std::string marker() const { return dir_ / "marker"; }

    TempDir dir_{"sensor-control"};
    SensorControlPaths paths_;
    std::unique_ptr<SensorControlImpl> control_;
    // A new key per fixture; no pack verifies against it until a test writes its public half.
    Key key_ = newKey();
};

TEST_F(SensorControlTest, VersionTimeAndStatus) {
    const std::string version = control_->getVersion();
    // 14 characters: "0.2.2+" (6) followed by 8 lowercase hex digits.
    ASSERT_EQ(version.size(), 14u) << version;
    EXPECT_EQ(version.substr(0, 6), "0.2.2+");
    EXPECT_EQ(version.find_first_not_of("0123456789abcdef", 6), std::string::npos) << version;
    EXPECT_TRUE(logged("getVersion:0.2.2+"));
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t device = control_->getSystemTime();
    // The device time may be up to one second before and five seconds after the test's own clock
    // reading.
    EXPECT_GE(device + 1, now);
    EXPECT_LE(device, now + 5);
    EXPECT_EQ(control_->getDeviceStatus(), Ready);
}

// Runs the sqlite3 command-line program through the shell on the process's database; the query
// sits in double quotes, so it must not contain one, and output is read in 256-byte pieces.
std::string sqlite(const std::string& query) {
    std::string out;
    const std::string command = "sqlite3 '" + Core::instance().getDatabaseName() + "' \"" + query + "\"";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char buf[256];
    while (std::fgets(buf, sizeof(buf), pipe.get()) != nullptr) {
        out += buf;
    }
    return out;
}

// One test for the whole life of the row, in the process's one database.
TEST_F(SensorControlTest, SerialNumberKeepsOneRow) {
    // A read on a fresh database gives "" and leaves exactly the SerialNumber table behind.
    EXPECT_EQ(control_->getSerialNumber(), "");
    EXPECT_EQ(sqlite(".tables"), "SerialNumber\n");
    EXPECT_EQ(control_->setSerialNumber("A1"), 0);
    EXPECT_EQ(control_->getSerialNumber(), "A1");
    EXPECT_TRUE(logged("setSerialNumber:A1"));
    EXPECT_TRUE(logged("getSerialNumber:A1"));
    // The quote and SQL are stored verbatim and the table survives, so the value is bound and
    // never becomes part of the statement.
    EXPECT_EQ(control_->setSerialNumber("B2'); DROP TABLE SerialNumber;--"), 0);
    EXPECT_EQ(sqlite("SELECT Item, Value FROM SerialNumber"), "SN|B2'); DROP TABLE SerialNumber;--\n");

    // Concurrent callers: each count and insert or update is one step.
    sqlite("DELETE FROM SerialNumber");
    // 8 threads times 25 calls gives 200 concurrent sets; a count of 1 at the end shows that no
    // race inserted a second row.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t]() {
            for (int i = 0; i < 25; ++i) {
                control_->setSerialNumber("SN" + std::to_string(t));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(sqlite("SELECT count(*) FROM SerialNumber"), "1\n");
}

// The database file is opened on first use, here with no descriptor left:
// neither operation may pass its failure off as a result.
TEST_F(SensorControlTest, SerialNumberWithoutADescriptorIsAnErrorNotAValue) {
    if (const char* why = exhaustionUnsupported()) {
        GTEST_SKIP() << why;
    }
    // A stored row lets the test tell a failed read from an empty table.
    sqlite("CREATE TABLE SerialNumber (Item TEXT , Value TEXT); INSERT INTO SerialNumber VALUES ('SN', 'A1')");
    std::string read;
    int stored = 0;
    {
        // The exhaustion lasts only inside this block, so reading the log afterwards has
        // descriptors again.
        DescriptorExhaustion no_descriptors;
        read = control_->getSerialNumber();
        stored = control_->setSerialNumber("B2");
    }
    EXPECT_EQ(read, "");  // still a string, but not taken for the stored one:
    EXPECT_TRUE(logged("getSerialNumber failed, the serial number could not be read from "));
    EXPECT_EQ(stored, -1);
    EXPECT_TRUE(logged("setSerialNumber:B2 failed, the serial number is not stored in "));
    // With descriptors back, the row still holds A1, so the failed set wrote nothing.
    EXPECT_EQ(control_->getSerialNumber(), "A1");
    EXPECT_TRUE(logged("getSerialNumber:A1"));
    // The plain success line, ending in a newline, must not appear for B2.
    EXPECT_EQ(log().find("setSerialNumber:B2\n"), std::string::npos);
}

TEST_F(SensorControlTest, OnlySignedPacksRunAndNothingInTheNameIsInterpreted) {
    writePublicKey(key_, paths_.public_key);
    const Key other = newKey();
    sign(key_, pack("good.run", 0), paths_.downloads + "good.run.sig");
    sign(key_, pack("three.run", 3), paths_.downloads + "three.run.sig");
    // Semicolon and blank inside a real, signed file name: it must run as a name, never as shell
    // input.
    sign(key_, pack("semi;touch pwned.run", 0), paths_.downloads + "semi;touch pwned.run.sig");
    pack("unsigned.run", 0);
    sign(other, pack("foreign.run", 0), paths_.downloads + "foreign.run.sig");
    sign(key_, pack("changed.run", 0), paths_.downloads + "changed.run.sig");
    // The appended newline changes the pack after signing, so its signature no longer matches.
    writeFile(paths_.downloads + "changed.run", readFile(paths_.downloads + "changed.run") + "\n");
    // The signature beside short.run is 3 bytes long; its real signature is written to unused.sig.
    writeFile(paths_.downloads + "short.run.sig", "abc");
    sign(key_, pack("short.run", 0), dir_ / "unused.sig");
    // Outside the download directory, signed: still out of reach.
    writeFile(dir_ / "outside.run", "#!/bin/sh\necho outside >> '" + marker() + "'\n");
    // Signed with the trusted key but outside the downloads directory: reaching it by "../" must
    // fail.
    sign(key_, dir_ / "outside.run", dir_ / "outside.run.sig");
    // A directory with a pack's name is not a file to install.
    fs::create_directory(paths_.downloads + "dir.run");

    struct Case {
        std::string name;
        int result;
        std::string log;
    };
    // Failure lines carry the full path, success lines only the name.
    const std::string d = paths_.downloads;
    const Case cases[] = {
        {"good.run", 0, "Installation successful: good.run"},
        {"three.run", -1, "Installation failed for: " + d + "three.run"},
        {"semi;touch pwned.run", 0, "Installation successful: semi;touch pwned.run"},
        {"missing.run", -1, "Error: File missing.run not found in " + d},
        {"$(touch pwned2).run", -1, "Error: File $(touch pwned2).run not found in " + d},
        {"../outside.run", -1, "Error: File ../outside.run not found in " + d},
        {"good.run; touch pwned3", -1, "Error: File good.run; touch pwned3 not found in " + d},
        {"dir.run", -1, "Error: File dir.run not found in " + d},
        {"unsigned.run", -1, "Installation failed for: " + d + "unsigned.run"},
        {"foreign.run", -1, "Installation failed for: " + d + "foreign.run"},
        {"changed.run", -1, "Installation failed for: " + d + "changed.run"},
        {"short.run", -1, "Installation failed for: " + d + "short.run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marker());
        EXPECT_EQ(control_->installPack(c.name), c.result);
        EXPECT_TRUE(logged(c.log));
        // Only a pack that was run leaves its marker, with its argument.
        const bool ran = c.result == 0 || c.name == "three.run";
        EXPECT_EQ(readFile(marker()), ran ? "install\n" : "");
    }
    // None of the touch commands embedded in names ran, neither in downloads nor in the current
    // directory.
    for (const char* pwned : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(paths_.downloads + pwned));
        EXPECT_FALSE(fs::exists(fs::current_path() / pwned));
    }
    fs::remove(marker());
    // Uninstall runs the same script with "uninstall" as its argument.
    EXPECT_EQ(control_->uninstallPack("good.run"), 0);
    EXPECT_TRUE(logged("Uninstallation successful: good.run"));
    EXPECT_EQ(readFile(marker()), "uninstall\n");
    EXPECT_EQ(control_->uninstallPack("three.run"), -1);
    EXPECT_TRUE(logged("Uninstallation failed for: " + d + "three.run"));
}

TEST_F(SensorControlTest, WithoutTheTrustedKeyNoPackRuns) {
    sign(key_, pack("good.run", 0), paths_.downloads + "good.run.sig");
    // No public key file was written, so even a correctly signed pack is refused and never runs.
    EXPECT_EQ(control_->installPack("good.run"), -1);
    EXPECT_TRUE(logged("Installation failed for: " + paths_.downloads + "good.run"));
    EXPECT_FALSE(fs::exists(marker()));
    // The default place of the key is the work space's config directory.
    SensorControlPaths default_key = paths_;
    // An empty key path selects the default, ws2/config/kPackPublicKeyFile.
    default_key.public_key.clear();
    SensorControlImpl defaults(nullptr, dir_ / "ws2", default_key);
    fs::create_directories(dir_ / "ws2/config");
    // The key is written after construction and is still found, so it is read at install time.
    writePublicKey(key_, dir_ / ("ws2/config/" + std::string(kPackPublicKeyFile)));
    EXPECT_EQ(defaults.installPack("good.run"), 0);
}

// The pack that runs is the one verified: its copy. A replacement of the
// upload between the check and the run changes nothing, and the copy is gone
// afterwards, as are copies that a kill left behind.
TEST_F(SensorControlTest, APackReplacedAfterTheCheckDoesNotRun) {
    writePublicKey(key_, paths_.public_key);
    const std::string path = pack("race.run", 0);
    sign(key_, path, path + ".sig");
    // A directory named like a leftover pack copy; constructing SensorControlImpl must remove it.
    const std::string stale = dir_ / "ws/.pack-Ab12Cd";
    fs::create_directories(stale);
    writeFile(stale + "/old.run", "x");
    std::string copy;
    for (const char* action : {"install", "uninstall"}) {
        SCOPED_TRACE(action);
        SensorControlPaths paths = paths_;
        // The hook receives the copy's path and then replaces the upload with an unsigned script;
        // the marker still shows the action, so the verified copy is what ran.
        paths.before_run = [&](const std::string& copy_path) {
            copy = copy_path;
            writeFile(path, "#!/bin/sh\necho unsigned >> '" + marker() + "'\n");
        };
        // A new instance per action, so stale-copy removal at construction is checked twice.
        SensorControlImpl control(nullptr, dir_ / "ws", paths);
        EXPECT_FALSE(fs::exists(stale));
        fs::remove(marker());
        const int result = std::string(action) == "install" ? control.installPack("race.run")
                                                            : control.uninstallPack("race.run");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(readFile(marker()), std::string(action) + "\n");
        EXPECT_EQ(fs::path(copy).filename(), "race.run");
        // The copy keeps the pack's name but lives outside the downloads directory, and its
        // directory is deleted after the run.
        EXPECT_NE(fs::path(copy).parent_path(), fs::path(paths_.downloads).parent_path());
        EXPECT_FALSE(fs::exists(fs::path(copy).parent_path()));
        // The replaced upload is refused by itself.
        fs::remove(marker());
        // The fixture's instance checks the replaced upload on its own: no valid signature, so
        // nothing runs.
        EXPECT_EQ(control_->installPack("race.run"), -1);
        EXPECT_EQ(readFile(marker()), "");
        // Restores a signed race.run for the next action.
        sign(key_, pack("race.run", 0), path + ".sig");
    }
}

// A pack truncated and rewritten in place, as an upload of the same name did,
// while it is checked again and again: each call runs the signed pack or
// refuses it, and the process survives (a mapped pack died of SIGBUS).
TEST_F(SensorControlTest, APackTruncatedDuringTheCheckIsRefusedWithoutACrash) {
    writePublicKey(key_, paths_.public_key);
    const std::string path = paths_.downloads + "big.run";
    // About 16 MiB, so a check takes long enough for the writer to truncate the file in the middle
    // of it.
    const std::string content = "#!/bin/sh\necho \"$1\" >> '" + marker() + "'\nexit 0\n#" +
                                std::string(16 * 1024 * 1024, 'x') + "\n";
    writeFile(path, content);
    sign(key_, path, path + ".sig");
    std::atomic<bool> stop{false};
    // Truncates and rewrites the pack in a loop until stop is set.
    std::thread writer([&]() {
        while (!stop) {
            ::truncate(path.c_str(), 0);
            writeFile(path, content);
        }
    });
    for (int i = 0; i < 20; ++i) {
        fs::remove(marker());
        const int result = control_->installPack("big.run");
        // Any result other than 0 or -1 stops the loop; each run must leave the marker, each
        // refusal none.
        ASSERT_TRUE(result == 0 || result == -1) << result;
        EXPECT_EQ(readFile(marker()), result == 0 ? "install\n" : "");
    }
    stop = true;
    writer.join();
    // With the writer stopped, the complete signed file installs.
    EXPECT_EQ(control_->installPack("big.run"), 0);
}

TEST_F(SensorControlTest, PackListNamesTheRunEntries) {
    for (const char* name : {"a.run", "b.txt", "c.run", "run", "x.run.sig"}) {
        writeFile(paths_.downloads + name, "x");
    }
    fs::create_directory(paths_.downloads + "d.run");
    auto packs = control_->getPackList();
    std::sort(packs.begin(), packs.end());
    // Only names ending in ".run" are listed, directories included; "run" and "x.run.sig" are not.
    EXPECT_EQ(packs, (std::vector<std::string>{"a.run", "c.run", "d.run"}));
    fs::remove_all(paths_.downloads);
    // Without the downloads directory the listing throws instead of returning an empty list.
    EXPECT_THROW(control_->getPackList(), fs::filesystem_error);
}

std::string tarList(const std::string& archive) {
    std::string listing;
    // Sorted tar listing of the archive; the path sits in single quotes.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("tar -tzf '" + archive + "' | sort").c_str(), "r"), ::pclose);
    char buf[256];
    while (std::fgets(buf, sizeof(buf), pipe.get()) != nullptr) {
        listing += buf;
    }
    return listing;
}

TEST_F(SensorControlTest, ArchivesOfAWorkSpaceWithBlanksAndQuotes) {
    // Blanks, both quote kinds and a command substitution in the work space path, which must reach
    // tar as a plain path.
    const std::string ws = dir_ / "my ws 'q\" $(touch pwned)";
    for (const char* sub : {"log", "job", "data"}) {
        fs::create_directories(ws + "/" + sub);
        writeFile(ws + "/" + sub + "/" + sub + ".txt", sub);
    }
    SensorControlImpl control(nullptr, ws, paths_);
    for (const char* sub : {"log", "job", "data"}) {
        SCOPED_TRACE(sub);
        // A stale archive in the work space, which compressFiles deletes before writing the new
        // one under archives.
        writeFile(ws + "/" + sub + ".tar.gz", "stale");
        EXPECT_EQ(control.compressFiles(sub), 0);
        const std::string s = sub;
        // Entries are stored relative to the work space, as "./sub/".
        EXPECT_EQ(tarList(paths_.archives + "/" + s + ".tar.gz"), "./" + s + "/\n./" + s + "/" + s + ".txt\n");
        EXPECT_FALSE(fs::exists(ws + "/" + s + ".tar.gz"));  // the old one in the work space is removed
        EXPECT_TRUE(logged("Delete " + s + ".tar.gz, ret:0"));
        EXPECT_TRUE(logged("Compress " + s + " , ret:0"));
    }
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    // An unknown name answers 0 and logs, but writes no archive.
    EXPECT_EQ(control.compressFiles("other"), 0);
    EXPECT_TRUE(logged("Compress other , ret:0"));
    EXPECT_FALSE(fs::exists(paths_.archives + "/other.tar.gz"));

    fs::remove_all(paths_.archives);
    // Without the archives directory compression fails and answers non-zero.
    EXPECT_NE(control.compressFiles("log"), 0);
}

TEST(RunProgram, StatusLikeTheShell) {
    // runProgram answers a wait status, like system(): 127 when the program cannot start or the
    // working directory is missing, and -1 for an empty argument list.
    EXPECT_EQ(runProgram({"true"}), 0);
    const int three = runProgram({"sh", "-c", "exit 3"});
    EXPECT_TRUE(WIFEXITED(three) && WEXITSTATUS(three) == 3);
    const int missing = runProgram({"/nonexistent/program"});
    EXPECT_TRUE(WIFEXITED(missing) && WEXITSTATUS(missing) == 127);
    const int bad_dir = runProgram({"true"}, "/nonexistent/dir");
    EXPECT_TRUE(WIFEXITED(bad_dir) && WEXITSTATUS(bad_dir) == 127);
    EXPECT_EQ(runProgram({}), -1);
}

// Upload progress and downloads through a real file-transfer server.
class SensorControlTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        cwd_ = fs::current_path();
        // Port 0 gives an ephemeral port; uploads land in dir_/Downloads.
        server_ = std::make_unique<FileServer>(io_, 0, dir_ / "Downloads");
        thread_ = std::thread([this]() { io_.run(); });
        control_ = std::make_unique<SensorControlImpl>(server_.get(), dir_ / "ws");
    }
    void TearDown() override {
        // The io loop is stopped and its thread joined before the control and server are
        // destroyed, so no handler runs during destruction.
        io_.stop();
        thread_.join();
        control_.reset();
        server_.reset();
        fs::current_path(cwd_);
    }
    bool progressIs(const std::string& name, double expected) {
        // Polls until the progress equals the expected value exactly.
        return waitFor([&]() { return control_->getUploadProcess(name) == expected; });
    }

    TempDir dir_{"sensor-control-transfer"};
    fs::path cwd_;
    IoService io_;
    std::unique_ptr<FileServer> server_;
    std::thread thread_;
    std::unique_ptr<SensorControlImpl> control_;
};

TEST_F(SensorControlTransferTest, UploadProgress) {
    // -0.1 means no progress is known.
    EXPECT_EQ(control_->getUploadProcess("a.bin"), -0.1);  // no connection yet
    const std::string content = pattern(100000);
    Client client(server_->port());
    // Header: name and announced size, then an empty line.
    ASSERT_TRUE(client.send("a.bin 100000\n\n"));
    std::string header_name;
    double header_process = 0;
    // Waits until the server reports the header's name while process() returns false.
    ASSERT_TRUE(waitFor([&]() { return !server_->process(header_name, header_process) && header_name == "a.bin"; }));
    EXPECT_EQ(control_->getUploadProcess("a.bin"), -0.1);  // no content read yet
    ASSERT_TRUE(client.send(content.substr(0, 25000)));
    // 25000 of 100000 bytes gives 0.25.
    ASSERT_TRUE(progressIs("a.bin", 0.25));
    EXPECT_EQ(control_->getUploadProcess("b.bin"), -0.1);
    // Names are matched exactly, including case.
    EXPECT_EQ(control_->getUploadProcess("A.bin"), -0.1);
    ASSERT_TRUE(client.send(content.substr(25000)));
    ASSERT_TRUE(waitFor([&]() { return readFile(dir_ / "Downloads/a.bin") == content; }));
    // A finished upload reports no progress again.
    EXPECT_EQ(control_->getUploadProcess("a.bin"), -0.1);  // complete
}

TEST_F(SensorControlTransferTest, ProgressOfAFileThatCouldNotBeCreated) {
    testing::internal::CaptureStderr();
    Client refused(server_->port());
    // The named directory does not exist, so the file cannot be created.
    ASSERT_TRUE(refused.send("nodir/x.bin 1000\n\n"));
    ASSERT_TRUE(waitFor([&]() { return refused.send("z") && control_->getUploadProcess("nodir/x.bin") != -0.1; }));
    // -1 divided by the announced 1000 bytes gives -0.001.
    EXPECT_DOUBLE_EQ(control_->getUploadProcess("nodir/x.bin"), -1.0 / 1000);
    // With no announced size there is nothing to divide by: nothing known.
    Client unsized(server_->port());
    // With an announced size of 0, nothing can be divided, so no progress is known.
    ASSERT_TRUE(unsized.send("nodir/y.bin 0\n\n"));
    std::string name;
    double process = 0;
    ASSERT_TRUE(waitFor([&]() { return !server_->process(name, process) && name == "nodir/y.bin"; }));
    EXPECT_EQ(control_->getUploadProcess("nodir/y.bin"), -0.1);
    // The server's error output was captured only to keep it out of the test output; it is
    // discarded.
    testing::internal::GetCapturedStderr();
}

// The call is answered by a remote request from this host.
TEST_F(SensorControlTransferTest, DownloadsGoToTheCallersConnection) {
    const std::string content = pattern(12345);
    writeFile(dir_ / "log.tar.gz", content);
    // Marks the calls in this scope as a remote request from 127.0.0.1.
    const RequestPeerScope caller("127.0.0.1");
    // No client is connected yet: the call still answers 0 and sends nothing.
    EXPECT_EQ(control_->dowloadFiles(dir_ / "log.tar.gz"), 0);  // nobody connected: nothing sent
    Client client(server_->port());
    std::string name = "unset";
    double process = 0;
    // Waits until the connection is registered with an empty name.
    ASSERT_TRUE(waitFor([&]() { return !server_->process(name, process) && name.empty(); }));
    EXPECT_EQ(control_->dowloadFiles(dir_ / "log.tar.gz"), 0);
    // Wire format: name, size and an empty line, then the content.
    const std::string expected = "log.tar.gz\n12345\n\n" + content;
    EXPECT_TRUE(client.receive(expected.size()) == expected);
    EXPECT_EQ(control_->getUploadProcess("log.tar.gz"), -0.1);
    // The log line carries the full path passed in.
    EXPECT_TRUE(logged("dowloadFiles:" + (dir_ / "log.tar.gz")));
}

}  // namespace
