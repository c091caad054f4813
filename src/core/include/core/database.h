#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/singleton.h"

// The daemon's only access to SQLite: connections kept per file name, tables
// created on demand, statements run with every value bound to a "?"
// parameter. No operation throws; a failure is logged on "database" as
// "sqlite exception: {}  command:{}" and turned into the operation's failure
// value.
//
// Every operation runs under one recursive lock, so the first opening of a
// file cannot race. A user whose sequence of statements must not interleave
// with another user's (a count followed by an insert or an update) holds
// guard() across the sequence.
//
// The failure values overlap with real results (0 rows, 0 after a
// successful UPDATE), so a user that must tell them apart asks the guard
// whether any operation failed while it was held:
//
//     auto lock = db.guard();
//     if (db.getNumberFromDataBase(name, table, query) == 0) db.insertItemToDataBase(...);
//     else db.updateItemToDataBase(...);
//     if (lock.failed()) ...  // nothing may be taken as stored
class DataBase {
public:
    static constexpr const char* LOGGER_NAME = "database";

    class Guard {
    public:
        // True when an operation of this database failed (and was logged)
        // since the guard was taken.
        bool failed() const { return database_->failures_ != failures_at_start_; }

    private:
        friend class DataBase;
        explicit Guard(DataBase& database)
            : lock_(database.mtx_), database_(&database), failures_at_start_(database.failures_) {}

        std::unique_lock<std::recursive_mutex> lock_;
        const DataBase* database_;
        uint64_t failures_at_start_;
    };

    DataBase();
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    Guard guard();

    // 1 when the table already existed (cmd_content not run); otherwise 1 if
    // cmd_content produced a row, else 0; 0 on failure.
    int openDb(const std::string& db_name, const std::string& table_name, const std::string& cmd_content);

    // The number of result rows; 0 on failure.
    int getNumberFromDataBase(const std::string& db_name, const std::string& table_name,
                              const std::string& cmd_content);

    // Stores column `column` of each result row into `value` (the last row
    // wins; no row leaves it). Into a text value, value_type "i" reads a whole
    // number, "d" a real one and anything else the text (NULL as empty text);
    // a numeric value is read as a number of its own type. A stored value that
    // is not a number where one is read leaves `value` as it was, logs an
    // Error and gives 0. 1 on success, 0 on failure.
    template <typename T>
    int getValueFromDataBase(const std::string& db_name, const std::string& table_name,
                             const std::string& cmd_content, T& value, int column, const std::string& value_type);

    // 1 if the statement produced a row, else 0 (so 0 after a successful
    // INSERT); -1 on failure.
    template <typename T, typename... Args>
    int insertItemToDataBase(const std::string& db_name, const std::string& table_name,
                             const std::string& cmd_content, const T& first, const Args&... rest) {
        return runBound(db_name, table_name, cmd_content, -1, first, rest...);
    }

    // As insert, but 0 on failure.
    template <typename T, typename... Args>
    int updateItemToDataBase(const std::string& db_name, const std::string& table_name,
                             const std::string& cmd_content, const T& first, const Args&... rest) {
        return runBound(db_name, table_name, cmd_content, 0, first, rest...);
    }

private:
    // The connection for db_name, opened (with cmd_content as the creation
    // statement) when there is none yet; null when it cannot be opened.
    SQLite::Database* connection(const std::string& db_name, const std::string& table_name,
                                 const std::string& cmd_content);
    void logException(const std::exception& e, const std::string& cmd_content);
    void logNotNumber(const SQLite::Column& column, const std::string& cmd_content);

    // Readers of one column; false when the stored value is not a number
    // where one is asked for. A number is read from an integer, a real (cut
    // toward zero for a whole number) or a text that holds nothing else.
    static bool readColumn(const SQLite::Column& column, const std::string& value_type, std::string& out);
    static bool readColumn(const SQLite::Column& column, long long& out);
    static bool readColumn(const SQLite::Column& column, double& out);

    template <typename T>
    static bool fits(long long number) {
        return number >= 0 ? static_cast<unsigned long long>(number) <=
                                 static_cast<unsigned long long>(std::numeric_limits<T>::max())
                           : number >= static_cast<long long>(std::numeric_limits<T>::min());
    }

    template <typename T>
    static void bindOne(SQLite::Statement& query, int index, const T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            query.bind(index, static_cast<int32_t>(value));
        } else if constexpr (std::is_integral_v<T>) {
            query.bind(index, static_cast<int64_t>(value));
        } else if constexpr (std::is_floating_point_v<T>) {
            query.bind(index, static_cast<double>(value));
        } else if constexpr (std::is_convertible_v<const T&, const char*>) {
            query.bind(index, static_cast<const char*>(value));
        } else {
            query.bind(index, std::string(value));
        }
    }

    void combinationParam(SQLite::Statement&, int) {}

    template <typename T, typename... Args>
    void combinationParam(SQLite::Statement& query, int index, const T& first, const Args&... rest) {
        bindOne(query, index, first);
        combinationParam(query, index + 1, rest...);
    }

    // Prepares cmd_content on the file's connection (opening it first when
    // needed) and hands the statement to `body`, whose result is returned;
    // any failure gives `failure`.
    template <typename Body>
    int run(const std::string& db_name, const std::string& table_name, const std::string& cmd_content, int failure,
            Body&& body) {
        std::lock_guard<std::recursive_mutex> lock(mtx_);
        SQLite::Database* db = connection(db_name, table_name, cmd_content);
        if (db == nullptr) {
            return failure;
        }
        try {
            SQLite::Statement query(*db, cmd_content);
            return body(query);
        } catch (const std::exception& e) {
            logException(e, cmd_content);
            return failure;
        }
    }

    template <typename... Args>
    int runBound(const std::string& db_name, const std::string& table_name, const std::string& cmd_content,
                 int failure, const Args&... values) {
        return run(db_name, table_name, cmd_content, failure, [&](SQLite::Statement& query) {
            combinationParam(query, 1, values...);
            return query.executeStep() ? 1 : 0;
        });
    }

    std::recursive_mutex mtx_;
    // Failures logged so far; written and read under mtx_.
    uint64_t failures_ = 0;
    std::multimap<std::string, std::unique_ptr<SQLite::Database> > open_db_;
};

using DataBaseSingleton = Singleton<DataBase, DefaultSingletonTraits<DataBase> >;

template <typename T>
int DataBase::getValueFromDataBase(const std::string& db_name, const std::string& table_name,
                                   const std::string& cmd_content, T& value, int column,
                                   const std::string& value_type) {
    return run(db_name, table_name, cmd_content, 0, [&](SQLite::Statement& query) {
        while (query.executeStep()) {
            const SQLite::Column cell = query.getColumn(column);
            if constexpr (std::is_same_v<T, std::string>) {
                if (!readColumn(cell, value_type, value)) {
                    logNotNumber(cell, cmd_content);
                    return 0;
                }
            } else if constexpr (std::is_integral_v<T>) {
                long long number = 0;
                if (!readColumn(cell, number) || !fits<T>(number)) {
                    logNotNumber(cell, cmd_content);
                    return 0;
                }
                value = static_cast<T>(number);
            } else {
                static_assert(std::is_floating_point_v<T>, "a column is read as text or as a number");
                double number = 0;
                if (!readColumn(cell, number)) {
                    logNotNumber(cell, cmd_content);
                    return 0;
                }
                value = static_cast<T>(number);
            }
        }
        return 1;
    });
}
