/*
 * Keeps a running count of laser seconds in one database row, found by its item name in a table of
 * Item, Start and Total text columns. load creates the table when needed and then either reads the
 * stored total into memory or inserts a row holding the current one. add increases the in-memory
 * total and writes it back as an update or an insert. Both steps run under the counter's mutex and
 * one database guard, whose failed() reports any database error in the calls made while it is
 * held.
 */
#include "parts/laser_time.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/core.h"
#include "core/database.h"
#include "global/global.h"

namespace {

// The stored total as a number; anything else is reported and counts as 0.
int32_t parseLaserTime(const std::string& text) {
    // Clearing errno first means an ERANGE seen below comes from this strtol call and not from an
    // earlier one.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Whole only when digits were read and nothing follows them: "12s" stops at 's' and is
    // rejected.
    const bool whole = end != text.c_str() && *end == '\0';
    // Negative totals and totals beyond int32_t are also reported and counted as 0.
    if (!whole || errno == ERANGE || value < 0 || value > std::numeric_limits<int32_t>::max()) {
        LOG_ERROR(kMainLogger, "Laser time \"{}\" in the database is not a number of seconds, counting from 0",
                  text);
        return 0;
    }
    return static_cast<int32_t>(value);
}

DataBase& database() {
    return Singleton<DataBase, DefaultSingletonTraits<DataBase> >::instance();
}

}  // namespace

LaserTimeCounter::LaserTimeCounter(std::string table_name, std::string item_name)
    : table_name_(std::move(table_name)), item_name_(std::move(item_name)) {}

std::string LaserTimeCounter::existenceQuery() const {
    return "SELECT *  FROM " + table_name_ + " WHERE Item = '" + item_name_ + "'";
}

void LaserTimeCounter::insertRow(int32_t total) {
    database().insertItemToDataBase(Core::instance().getDatabaseName(), table_name_,
                                    "INSERT INTO " + table_name_ + " VALUES (? , ? , ? ) ", item_name_,
                                    getSystemTimestamp("%Y%m%d%H%M%S"), static_cast<int>(total));
}

void LaserTimeCounter::load() {
    std::lock_guard<std::mutex> lock(mtx_);
    auto& db = database();
    const std::string db_name = Core::instance().getDatabaseName();
    const std::string create = "CREATE TABLE " + table_name_ + " (Item TEXT , Start TEXT , Total TEXT)";
    const std::string query = existenceQuery();
    const auto guard = db.guard();
    db.openDb(db_name, table_name_, create);
    const int rows = db.getNumberFromDataBase(db_name, table_name_, query);
    if (guard.failed()) {
        LOG_ERROR(kMainLogger, "The laser time could not be read from {}", db_name);
    } else if (rows > 0) {
        std::string total;
        // Column 2 is Total, counting Item as 0 in the CREATE statement above.
        db.getValueFromDataBase(db_name, table_name_, query, total, 2, typeid(std::string).name());
        LOG_INFO(kMainLogger, "loadDataBase: {}", total);
        laser_time_ = parseLaserTime(total);
    } else {
        // With no row yet, the total already in memory becomes the item's first row.
        insertRow(laser_time_);
    }
}

int LaserTimeCounter::add(int seconds) {
    std::lock_guard<std::mutex> lock(mtx_);
    auto& db = database();
    const std::string db_name = Core::instance().getDatabaseName();
    // The sum stays in memory even when the write below fails, so the next successful add stores
    // every second counted so far.
    const int32_t total = (laser_time_ += seconds);
    // The count and the write that depends on it are one step for the
    // database's other users.
    const auto guard = db.guard();
    const int rows = db.getNumberFromDataBase(db_name, table_name_, existenceQuery());
    if (guard.failed()) {
        return -1;
    }
    if (rows > 0) {
        db.updateItemToDataBase(db_name, table_name_, "UPDATE " + table_name_ + " SET Total = ? WHERE Item = ?",
                                static_cast<int>(total), item_name_);
    } else {
        insertRow(total);
    }
    // A failure during the update or insert also gives -1.
    return guard.failed() ? -1 : 0;
}
