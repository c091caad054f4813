#include "sensor_control_impl.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <typeinfo>

#include "build_info.h"
#include "core/core.h"
#include "core/file_transfer/file_server.h"
#include "core/database.h"
#include "core/request_peer.h"
#include "core/stored_file.h"
#include "pack_signature.h"
#include "run_program.h"
#include "type_def.h"

const char* const kPackPublicKeyFile = "pack_public_key.pem";

namespace {

constexpr const char* kPackSuffix = ".run";
constexpr const char* kSignatureSuffix = ".sig";
// A pack runs from a copy in a directory of the work space that only the
// daemon writes; leftovers of a kill are removed at start.
constexpr const char* kPackCopyPrefix = ".pack-";
constexpr size_t kMkdtempRandomLength = 6;
constexpr double kNoUpload = -0.1;

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A pack is named by a plain file name ending in ".run".
bool isPackName(const std::string& name) {
    return isStorableName(name) && name.find('/') == std::string::npos && endsWith(name, kPackSuffix);
}

std::string serialNumberQuery(const std::string& table) { return "SELECT *  FROM " + table + " WHERE Item = 'SN'"; }

// Opens the database with the table (created on first use) and counts the
// rows "SN". The caller holds the database's guard.
int countSerialNumber(DataBase& database, const std::string& db, const std::string& table) {
    database.openDb(db, table, "CREATE TABLE " + table + " (Item TEXT , Value TEXT)");
    return database.getNumberFromDataBase(db, table, serialNumberQuery(table));
}

bool isRegularFile(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void removeStalePackCopies(const std::string& workspace) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(workspace, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code status_ec;
        if (name.size() == std::strlen(kPackCopyPrefix) + kMkdtempRandomLength &&
            name.compare(0, std::strlen(kPackCopyPrefix), kPackCopyPrefix) == 0 && !it->is_symlink(status_ec) &&
            it->is_directory(status_ec)) {
            std::error_code remove_ec;
            fs::remove_all(it->path(), remove_ec);
        }
    }
}

}  // namespace

struct SensorControlImpl::PackAction {
    const char* argument;
    const char* start;
    const char* failed;
    const char* succeeded;
};

SensorControlImpl::SensorControlImpl(FileServer* file_server, const std::string& workspace,
                                     const SensorControlPaths& paths)
    : workspace_(workspace), file_server_(file_server), paths_(paths) {
    if (paths_.public_key.empty()) {
        paths_.public_key = workspace_ + "/config/" + kPackPublicKeyFile;
    }
    removeStalePackCopies(workspace_);
}

std::string SensorControlImpl::getVersion() {
    const std::string version = std::string(BRONTAL_VERSION) + "+" + BRONTAL_BUILD_HASH;
    LOG_INFO(kMainLogger, "getVersion:{}", version);
    return version;
}

uint64_t SensorControlImpl::getSystemTime() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

int SensorControlImpl::setSerialNumber(const std::string& sn) {
    const std::string db = Core::instance().getDatabaseName();
    const std::string& table = table_name_;
    DataBase& database = DataBaseSingleton::instance();
    {
        // The count and the insert or update form one step: two concurrent
        // calls must leave one row "SN".
        const auto lock = database.guard();
        if (countSerialNumber(database, db, table) != 0) {
            database.updateItemToDataBase(db, table, "UPDATE " + table + " SET Value = ? WHERE Item = ?", sn, "SN");
        } else {
            database.insertItemToDataBase(db, table, "INSERT INTO " + table + " VALUES (? , ? ) ", "SN", sn);
        }
        // A failed count would pass for "no row yet", and a failed update
        // answers as a successful one does: only the guard tells.
        if (lock.failed()) {
            LOG_ERROR(kMainLogger, "setSerialNumber:{} failed, the serial number is not stored in {}", sn, db);
            return -1;
        }
    }
    LOG_INFO(kMainLogger, "setSerialNumber:{}", sn);
    return 0;
}

std::string SensorControlImpl::getSerialNumber() {
    const std::string db = Core::instance().getDatabaseName();
    const std::string& table = table_name_;
    DataBase& database = DataBaseSingleton::instance();
    std::string serial_number;
    {
        const auto lock = database.guard();
        const int count = countSerialNumber(database, db, table);
        if (count != 0) {
            database.getValueFromDataBase(db, table, serialNumberQuery(table), serial_number, 1,
                                          typeid(std::string).name());
        }
        // The answer stays a string, empty as for no serial number, but the
        // log says that it is not what is stored.
        if (lock.failed()) {
            LOG_ERROR(kMainLogger, "getSerialNumber failed, the serial number could not be read from {}", db);
            return std::string();
        }
        if (count == 0) {
            return serial_number;
        }
    }
    LOG_INFO(kMainLogger, "getSerialNumber:{}", serial_number);
    return serial_number;
}

DeviceStatus SensorControlImpl::getDeviceStatus() { return Ready; }

int SensorControlImpl::runPack(const std::string& version, const PackAction& action) {
    const std::string& directory = paths_.downloads;
    const std::string file_path = directory + version;
    // Only a plain name of a regular file in the download directory: no name
    // can reach another directory.
    if (!isPackName(version) || !isRegularFile(file_path)) {
        LOG_ERROR(kMainLogger, "Error: File {} not found in {}", version, directory);
        return -1;
    }
    LOG_INFO(kMainLogger, fmt::runtime(action.start), version);
    // A pack runs as the daemon's user: only one signed with the trusted key.
    // The bytes checked are the bytes run: an upload of the same name during
    // the check changes neither, because both use a copy nobody else writes.
    std::string reason;
    std::error_code ec;
    std::filesystem::create_directories(workspace_, ec);
    PrivateCopy copy;
    if (!copy.make(file_path, workspace_ + "/" + kPackCopyPrefix + "XXXXXX", version, reason) ||
        !verifyDetachedSignature(copy.path(), file_path + kSignatureSuffix, paths_.public_key, reason)) {
        LOG_ERROR(kMainLogger, "Pack {} refused: {}", version, reason);
        LOG_ERROR(kMainLogger, fmt::runtime(action.failed), file_path);
        return -1;
    }
    if (paths_.before_run) {
        paths_.before_run(copy.path());
    }
    // Run without a shell, so nothing in the name is interpreted.
    if (runProgram({copy.path(), action.argument}, directory) != 0) {
        LOG_ERROR(kMainLogger, fmt::runtime(action.failed), file_path);
        return -1;
    }
    LOG_INFO(kMainLogger, fmt::runtime(action.succeeded), version);
    return 0;
}

int SensorControlImpl::installPack(const std::string& version) {
    static const PackAction install{"install", "Start installation {}", "Installation failed for: {}",
                                    "Installation successful: {}"};
    return runPack(version, install);
}

int SensorControlImpl::uninstallPack(const std::string& version) {
    static const PackAction uninstall{"uninstall", "Start uninstallation {}", "Uninstallation failed for: {}",
                                      "Uninstallation successful: {}"};
    return runPack(version, uninstall);
}

std::vector<std::string> SensorControlImpl::getPackList() {
    namespace fs = std::filesystem;
    // The list directory is given without the final slash.
    std::string directory = paths_.downloads;
    if (directory.size() > 1 && directory.back() == '/') {
        directory.pop_back();
    }
    std::vector<std::string> packs;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string path = entry.path().string();
        if (path.size() > 3 && endsWith(path, kPackSuffix)) {
            packs.push_back(fs::relative(entry.path(), directory).string());
        }
    }
    return packs;
}

double SensorControlImpl::getUploadProcess(const std::string& name) {
    std::string file_name;
    double process = 0;
    const bool result = file_server_ != nullptr && file_server_->process(file_name, process);
    if (result && name == file_name && std::isfinite(process)) {
        return process;
    }
    return kNoUpload;
}

int SensorControlImpl::dowloadFiles(const std::string& name) {
    LOG_INFO(kMainLogger, "dowloadFiles:{}", name);
    if (file_server_ != nullptr) {
        // To the caller's own file-transfer connection when it has one; a
        // file that goes nowhere is logged there.
        file_server_->sendFile(name, requestPeer());
    }
    return 0;
}

int SensorControlImpl::compressFiles(const std::string& name) {
    int status = 0;
    if (name == "log" || name == "job" || name == "data") {
        // tar and rm get the paths as arguments: blanks or quotes in the work
        // space are plain characters.
        const std::string archive = name + ".tar.gz";
        status = runProgram({"rm", archive}, workspace_);
        LOG_INFO(kMainLogger, "Delete {}, ret:{}", archive, status);
        status = runProgram({"tar", "-cvzf", paths_.archives + "/" + archive, "./" + name}, workspace_);
    }
    LOG_INFO(kMainLogger, "Compress {} , ret:{}", name, status);
    return status;
}

int SensorControlImpl::reboot() {
    // A fixed command: nothing from outside reaches the shell.
    return std::system("nohup sh -c 'sleep 2 && reboot' > /dev/null 2>&1 &");
}

SensorControlInternal::SensorControlInternal(FileServer* file_server, const std::string& workspace,
                                             const SensorControlPaths& paths) {
    d_ = new SensorControlImpl(file_server, workspace, paths);
}

SensorControlInternal::~SensorControlInternal() { delete getImpl(); }

SensorControlImpl* SensorControlInternal::getImpl() { return static_cast<SensorControlImpl*>(d_); }
