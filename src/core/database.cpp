/*
 * Keeps SQLite databases open by file name and reads column values as numbers even when they are
 * stored as text. openDb opens or creates a database file and runs the given command when the
 * table is missing; connection reuses an open database or opens it through openDb. Failures are
 * logged along with their command and counted in failures_. The readColumn overloads turn a column
 * into an integer, a real, or the text form chosen by a type letter.
 */
#include "core/database.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/core.h"

namespace {

// Accepts only a whole base-10 integer: "42" gives 42, while "42 " (trailing text) and
// "99999999999999999999" (ERANGE) fail; strtoll skips leading whitespace, so " 42" passes.
bool wholeText(const std::string& text, long long& out) {
    if (text.empty()) {
        return false;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(begin, &end, 10);
    if (errno != 0 || end == begin || *end != '\0') {
        return false;
    }
    out = number;
    return true;
}

bool realText(const std::string& text, double& out) {
    if (text.empty()) {
        return false;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    const double number = std::strtod(begin, &end);
    // "1e3" gives 1000; "inf", "nan" and overflowing text give non-finite values and are rejected.
    if (end == begin || *end != '\0' || !std::isfinite(number)) {
        return false;
    }
    out = number;
    return true;
}

}  // namespace

DataBase::DataBase() = default;

DataBase::~DataBase() = default;

DataBase::Guard DataBase::guard() { return Guard(*this); }

void DataBase::logException(const std::exception& e, const std::string& cmd_content) {
    ++failures_;
    LOG_ERROR(LOGGER_NAME, "sqlite exception: {}  command:{}", e.what(), cmd_content);
}

void DataBase::logNotNumber(const SQLite::Column& column, const std::string& cmd_content) {
    ++failures_;
    const std::string text = column.isNull() ? std::string("NULL") : column.getString();
    LOG_ERROR(LOGGER_NAME, "sqlite value is not a number: '{}'  command:{}", text, cmd_content);
}

int DataBase::openDb(const std::string& db_name, const std::string& table_name, const std::string& cmd_content) {
    std::lock_guard<std::recursive_mutex> lock(mtx_);
    try {
        auto it = open_db_.find(db_name);
        if (it == open_db_.end()) {
            // OPEN_CREATE makes the file if it is absent; the database stays in `open_db_` even if
            // the command below fails, so later calls reuse it.
            auto db = std::make_unique<SQLite::Database>(db_name, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0);
            it = open_db_.emplace(db_name, std::move(db));
        }
        if (it->second->tableExists(table_name)) {
            return 1;
        }
        // Runs `cmd_content` only when the table is missing, and returns 1 only if its first step
        // yields a row.
        SQLite::Statement query(*it->second, cmd_content);
        return query.executeStep() ? 1 : 0;
    } catch (const std::exception& e) {
        logException(e, cmd_content);
        return 0;
    }
}

SQLite::Database* DataBase::connection(const std::string& db_name, const std::string& table_name,
                                       const std::string& cmd_content) {
    auto it = open_db_.find(db_name);
    if (it == open_db_.end()) {
        openDb(db_name, table_name, cmd_content);
        it = open_db_.find(db_name);
    }
    // Null only when opening threw, because the database is then never added to the map.
    return it == open_db_.end() ? nullptr : it->second.get();
}

int DataBase::getNumberFromDataBase(const std::string& db_name, const std::string& table_name,
                                    const std::string& cmd_content) {
    // The result is the number of rows the statement steps through, not a value read from them.
    return run(db_name, table_name, cmd_content, 0, [](SQLite::Statement& query) {
        int rows = 0;
        while (query.executeStep()) {
            ++rows;
        }
        return rows;
    });
}

// Integers are taken directly, whole-number text is parsed, and anything else goes through the
// real reading truncated toward zero: 3.9 gives 3, -2.5 gives -2, text "7.0" gives 7. NULL and
// blobs fail.
bool DataBase::readColumn(const SQLite::Column& column, long long& out) {
    if (column.isInteger()) {
        out = column.getInt64();
        return true;
    }
    if (column.isText() && wholeText(column.getString(), out)) {
        return true;
    }
    double real = 0;
    if (!readColumn(column, real)) {
        return false;
    }
    const double number = std::trunc(real);
    // The bounds are powers of two, exact as doubles.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) {
        return false;
    }
    out = static_cast<long long>(number);
    return true;
}

bool DataBase::readColumn(const SQLite::Column& column, double& out) {
    if (column.isInteger() || column.isFloat()) {
        out = column.getDouble();
        return true;
    }
    // NULL and blob columns fail; text must be a whole finite number.
    return column.isText() && realText(column.getString(), out);
}

// "i" and "d" return normalised numbers and can fail; any other letter returns the raw text (NULL
// as empty) and always succeeds.
bool DataBase::readColumn(const SQLite::Column& column, const std::string& value_type, std::string& out) {
    if (value_type == "i") {
        long long number = 0;
        if (!readColumn(column, number)) {
            return false;
        }
        out = std::to_string(number);
        return true;
    }
    if (value_type == "d") {
        double number = 0;
        if (!readColumn(column, number)) {
            return false;
        }
        char buf[32];
        // to_chars with no format gives the shortest form that reads back the same value (0.1
        // gives "0.1"), and 32 bytes hold any such form.
        const auto result = std::to_chars(buf, buf + sizeof(buf), number);
        out.assign(buf, result.ptr);
        return true;
    }
    out = column.isNull() ? std::string() : column.getString();
    return true;
}
