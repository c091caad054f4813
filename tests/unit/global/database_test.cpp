/*
 * Tests for DataBase, which runs SQL on sqlite files, checking its results against what the
 * sqlite3 command-line tool reads from the same file. SetUp gives each test its own directory and
 * database file, and TearDown removes them. Log lines are read with takeLines(), which the tests
 * use as the lines logged since its last call; SetUp calls it once to drop earlier lines. guard()
 * returns a lock whose failed() tells whether a call made while it was held failed. The last test
 * checks that the process-wide DataBaseSingleton is one object across threads and translation
 * units.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/database.h"
#include "support/descriptor_exhaustion.h"
#include "support/store_test_support.h"

using namespace records_test;

namespace {

// The statements keep their exact spacing because the log checks compare the command text
// character for character, for example the prefix ending in "command:" plus kLaserQuery.
const std::string kSerialCreate = "CREATE TABLE SerialNumber (Item TEXT , Value TEXT)";
const std::string kSerialQuery = "SELECT *  FROM SerialNumber WHERE Item = 'SN'";
const std::string kSerialInsert = "INSERT INTO SerialNumber VALUES (? , ? ) ";
const std::string kSerialUpdate = "UPDATE SerialNumber SET Value = ? WHERE Item = ?";
const std::string kLaserCreate = "CREATE TABLE LineLaser (Item TEXT , Start TEXT , Total TEXT)";
// The columns of LineLaser are Item, Start and Total, so the tests read Total as column index 2
// and Start as index 1.
const std::string kLaserQuery = "SELECT *  FROM LineLaser WHERE Item = 'LaserTime'";
const std::string kLaserInsert = "INSERT INTO LineLaser VALUES (? , ? , ? ) ";
const std::string kLaserUpdate = "UPDATE LineLaser SET Total = ? WHERE Item = ?";

// What the sqlite3 command-line tool reads from the file.
std::string sqliteCli(const fs::path& file, const std::string& sql) {
    // The path sits in single quotes and the SQL in double quotes, so SQL passed here uses only
    // single quotes. stderr is merged so that sqlite's own error text ends up in the returned
    // string.
    const std::string cmd = "sqlite3 -batch '" + file.string() + "' \"" + sql + "\" 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    // Reads in 256-byte chunks until fread returns 0, that is, until the tool exits and closes the
    // pipe.
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    ::pclose(pipe);
    return out;
}

class RecordsDataBase : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory is named after the current test, so a table made by one test never shows
        // up as an existing table in another.
        dir_ = workspace() / "db" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
        file_ = (dir_ / "brontal.db").string();
        takeLines();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }

    // Sets the serial number the way system management does.
    void setSerial(const std::string& sn) {
        // The guard is held over the open, the count and the insert or update. Without it, two
        // threads could both count zero and both insert, which
        // GuardedSequencesFromTwoThreadsLeaveOneRow would catch as two rows.
        auto lock = db_.guard();
        db_.openDb(file_, "SerialNumber", kSerialCreate);
        // A count above zero means the SN row exists. The update binds the value before the item,
        // and the insert binds the item before the value, matching the order of the placeholders
        // in each statement.
        if (db_.getNumberFromDataBase(file_, "SerialNumber", kSerialQuery) > 0) {
            db_.updateItemToDataBase(file_, "SerialNumber", kSerialUpdate, sn, "SN");
        } else {
            db_.insertItemToDataBase(file_, "SerialNumber", kSerialInsert, "SN", sn);
        }
    }

    fs::path dir_;
    std::string file_;
    // Each test has a DataBase of its own rather than the process-wide one.
    DataBase db_;
};

}  // namespace

TEST_F(RecordsDataBase, OpeningCreatesFileAndTableOnce) {
    // openDb answers 0 when it creates the table and 1 when the table already exists.
    EXPECT_EQ(db_.openDb(file_, "LineLaser", kLaserCreate), 0);
    EXPECT_EQ(sqliteCli(file_, ".schema LineLaser"), kLaserCreate + ";\n");
    // The table exists: the statement is not run, so even a broken one is fine.
    EXPECT_EQ(db_.openDb(file_, "LineLaser", "not sql at all"), 1);
    EXPECT_EQ(db_.openDb(file_, "SerialNumber", kSerialCreate), 0);
    EXPECT_EQ(sqliteCli(file_, ".tables"), "LineLaser     SerialNumber\n");
    EXPECT_TRUE(takeLines().empty());

    // A second object sees the existing table on its first opening.
    DataBase other;
    // A fresh object also answers 1, so the existing table is found in the file, not in state
    // remembered by db_.
    EXPECT_EQ(other.openDb(file_, "LineLaser", kLaserCreate), 1);
}

TEST_F(RecordsDataBase, FailuresAreLoggedAndGiveTheFailureValue) {
    // Never opened, no such table: the query runs once as the creation
    // statement and once as itself.
    EXPECT_EQ(db_.getNumberFromDataBase(file_, "LineLaser", kLaserQuery), 0);
    auto lines = takeLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.rfind("error sqlite exception: no such table: LineLaser  command:" + kLaserQuery, 0), 0u) << l;
    }

    // Failure values differ by method: insert answers -1, while update and getValueFromDataBase
    // answer 0.
    EXPECT_EQ(db_.insertItemToDataBase(file_, "LineLaser", kLaserInsert, "LaserTime", "20260101000000", 5), -1);
    lines = takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("command:" + kLaserInsert), std::string::npos) << lines[0];

    // A failed update answers 0, the same as an update that matches no row, so only the log, or
    // the guard, tells the two apart.
    EXPECT_EQ(db_.updateItemToDataBase(file_, "LineLaser", kLaserUpdate, 5, "LaserTime"), 0);
    std::string value = "kept";
    EXPECT_EQ(db_.getValueFromDataBase(file_, "LineLaser", kLaserQuery, value, 2, "s"), 0);
    EXPECT_EQ(value, "kept");
    // One line for the failed update and one for the failed read.
    EXPECT_EQ(takeLines().size(), 2u);

    // A directory that does not exist: nothing is remembered, so the next
    // call opens the file once the directory is there.
    const std::string missing = (dir_ / "later" / "brontal.db").string();
    EXPECT_EQ(db_.openDb(missing, "LineLaser", kLaserCreate), 0);
    // The insert attempts its own opening of the missing file, which gives the second logged line.
    EXPECT_EQ(db_.insertItemToDataBase(missing, "LineLaser", kLaserInsert, "LaserTime", "x", 1), -1);
    lines = takeLines();
    ASSERT_EQ(lines.size(), 2u);  // one per opening attempt, none for the insert itself
    EXPECT_NE(lines[0].find("unable to open database file"), std::string::npos) << lines[0];
    fs::create_directories(dir_ / "later");
    EXPECT_EQ(db_.openDb(missing, "LineLaser", kLaserCreate), 0);
    EXPECT_EQ(db_.insertItemToDataBase(missing, "LineLaser", kLaserInsert, "LaserTime", "x", 1), 0);
    EXPECT_EQ(sqliteCli(missing, "SELECT * FROM LineLaser"), "LaserTime|x|1\n");
}

TEST_F(RecordsDataBase, RowsAreCountedReadAndUpdated) {
    ASSERT_EQ(db_.openDb(file_, "LineLaser", kLaserCreate), 0);
    EXPECT_EQ(db_.getNumberFromDataBase(file_, "LineLaser", kLaserQuery), 0);
    std::string total = "unchanged";
    // Without a matching row the read still answers 1 and leaves the value as it was, so 1 does
    // not mean a row was found.
    EXPECT_EQ(db_.getValueFromDataBase(file_, "LineLaser", kLaserQuery, total, 2, "s"), 1);
    EXPECT_EQ(total, "unchanged");

    EXPECT_EQ(db_.insertItemToDataBase(file_, "LineLaser", kLaserInsert, "LaserTime", "20260101000000", 42), 0);
    // The integer is stored as text by the column's affinity.
    EXPECT_EQ(sqliteCli(file_, "SELECT Item, Start, Total, typeof(Total) FROM LineLaser"),
              "LaserTime|20260101000000|42|text\n");
    EXPECT_EQ(db_.updateItemToDataBase(file_, "LineLaser", kLaserUpdate, 3600, "LaserTime"), 0);
    // An update that matches no item answers 0 and logs nothing, as the empty log at the end
    // shows.
    EXPECT_EQ(db_.updateItemToDataBase(file_, "LineLaser", kLaserUpdate, 1, "NoSuchItem"), 0);
    EXPECT_EQ(sqliteCli(file_, "SELECT Total FROM LineLaser"), "3600\n");

    // Two matching rows: the count sees both, the value is the second's.
    sqliteCli(file_, "INSERT INTO LineLaser VALUES ('LaserTime', 'b', '77')");
    // The second row is added behind db_'s back through the tool, so both rows match 'LaserTime'.
    EXPECT_EQ(db_.getNumberFromDataBase(file_, "LineLaser", kLaserQuery), 2);
    EXPECT_EQ(db_.getValueFromDataBase(file_, "LineLaser", kLaserQuery, total, 2, "s"), 1);
    EXPECT_EQ(total, "77");
    long long seconds = 0;
    // The last argument selects the conversion the tests use: "s" for string, "x" for long long,
    // "i" for int and "d" for double.
    EXPECT_EQ(db_.getValueFromDataBase(file_, "LineLaser", kLaserQuery, seconds, 2, "x"), 1);
    EXPECT_EQ(seconds, 77);
    std::string as_number;
    EXPECT_EQ(db_.getValueFromDataBase(file_, "LineLaser", kLaserQuery, as_number, 1, "s"), 1);
    EXPECT_EQ(as_number, "b");
    EXPECT_TRUE(takeLines().empty());
}

TEST_F(RecordsDataBase, NonNumericValueIsAnErrorAndKeepsTheDefault) {
    ASSERT_EQ(db_.openDb(file_, "LineLaser", kLaserCreate), 0);
    // Each case is a SQL literal stored in Total. '12' and '-3' parse, the real 7.9 reads as 7,
    // and empty text, NULL, trailing letters and '1e400' are refused.
    const struct {
        const char* stored;
        bool number;
        long long expected;
    } cases[] = {
        {"'12'", true, 12},     {"'-3'", true, -3},  {"7.9", true, 7},        {"'abc'", false, 0},
        {"'12abc'", false, 0},  {"''", false, 0},    {"NULL", false, 0},      {"'1e400'", false, 0},
    };
    for (const auto& c : cases) {
        sqliteCli(file_, std::string("DELETE FROM LineLaser; INSERT INTO LineLaser VALUES ('LaserTime', 's', ") +
                           c.stored + ")");
        long long total = -99;
        int small = -99;
        double real = -99;
        // Three reads per case, so a refused value logs three lines, one per read.
        const int result = db_.getValueFromDataBase(file_, "LineLaser", kLaserQuery, total, 2, "x");
        db_.getValueFromDataBase(file_, "LineLaser", kLaserQuery, small, 2, "i");
        db_.getValueFromDataBase(file_, "LineLaser", kLaserQuery, real, 2, "d");
        EXPECT_EQ(result, c.number ? 1 : 0) << c.stored;
        // On a refusal the destinations keep their -99, so the caller's default survives.
        EXPECT_EQ(total, c.number ? c.expected : -99) << c.stored;
        EXPECT_EQ(small, c.number ? c.expected : -99) << c.stored;
        const auto lines = takeLines();
        if (c.number) {
            EXPECT_TRUE(lines.empty()) << c.stored << ": " << lines.front();
        } else {
            EXPECT_EQ(real, -99) << c.stored;
            ASSERT_EQ(lines.size(), 3u) << c.stored;
            EXPECT_EQ(lines[0].rfind("error sqlite value is not a number: ", 0), 0u) << lines[0];
        }
    }
    // A number too large for the value's type is refused the same way.
    sqliteCli(file_, "DELETE FROM LineLaser; INSERT INTO LineLaser VALUES ('LaserTime', 's', '5000000000')");
    int small = 1;
    EXPECT_EQ(db_.getValueFromDataBase(file_, "LineLaser", kLaserQuery, small, 2, "i"), 0);
    EXPECT_EQ(small, 1);
    EXPECT_EQ(takeLines().size(), 1u);
}

TEST_F(RecordsDataBase, ValuesAreStoredVerbatim) {
    // Had this text been spliced into the SQL, the table would have been dropped. Reading it back
    // verbatim shows it was stored as a plain value.
    const std::string hostile = "x'); DROP TABLE SerialNumber;--";
    setSerial(hostile);
    EXPECT_EQ(sqliteCli(file_, "SELECT Item, Value FROM SerialNumber"), "SN|" + hostile + "\n");
    setSerial("SN-\"0042\"\nline two");
    std::string value;
    EXPECT_EQ(db_.getValueFromDataBase(file_, "SerialNumber", kSerialQuery, value, 1, "s"), 1);
    EXPECT_EQ(value, "SN-\"0042\"\nline two");
    // One row after two calls shows that the second call took the update path.
    EXPECT_EQ(sqliteCli(file_, "SELECT count(*) FROM SerialNumber"), "1\n");
    EXPECT_TRUE(takeLines().empty());
}

TEST_F(RecordsDataBase, GuardedSequencesFromTwoThreadsLeaveOneRow) {
    // Both threads start with the file unopened, so the first opening races
    // too. Every other round empties the table, so each thread meets the
    // count-then-insert path many times.
    std::atomic<int> most_rows{0};
    auto setter = [&](const char* prefix) {
        for (int i = 0; i < 100; ++i) {
            setSerial(prefix + std::to_string(i));
            const int rows = db_.getNumberFromDataBase(file_, "SerialNumber", kSerialQuery);
            // The largest count any thread sees must be 1. A 2 would mean both threads counted
            // zero inside setSerial and both inserted.
            most_rows = std::max(most_rows.load(), rows);
            if (i % 2 == 0) {
                // updateItemToDataBase runs any statement with its bound arguments; here a DELETE
                // binds only the item. It runs outside the guard, between the other thread's
                // sequences.
                db_.updateItemToDataBase(file_, "SerialNumber", "DELETE FROM SerialNumber WHERE Item = ?", "SN");
            }
        }
        setSerial(prefix + std::string("-last"));
    };
    std::thread a(setter, "a");
    std::thread b(setter, "b");
    a.join();
    b.join();
    EXPECT_EQ(most_rows.load(), 1);
    EXPECT_EQ(sqliteCli(file_, "SELECT count(*) FROM SerialNumber WHERE Item = 'SN'"), "1\n");
    const std::string last = sqliteCli(file_, "SELECT Value FROM SerialNumber");
    // Whichever thread runs its final setSerial second decides the stored value.
    EXPECT_TRUE(last == "a-last\n" || last == "b-last\n") << last;
    EXPECT_TRUE(takeLines().empty());
}

TEST_F(RecordsDataBase, TheGuardTellsAFailureFromAnEmptyResult) {
    ASSERT_EQ(db_.openDb(file_, "LineLaser", kLaserCreate), 0);
    const struct {
        const char* name;
        std::function<int()> call;
        int result;
        bool failed;
    } cases[] = {
        {"no row counted", [&] { return db_.getNumberFromDataBase(file_, "LineLaser", kLaserQuery); }, 0, false},
        {"count in a missing table",
         [&] { return db_.getNumberFromDataBase(file_, "LineLaser", "SELECT * FROM Missing"); }, 0, true},
        {"update of no row", [&] { return db_.updateItemToDataBase(file_, "LineLaser", kLaserUpdate, 1, "None"); },
         0, false},
        {"update of a missing table",
         [&] { return db_.updateItemToDataBase(file_, "LineLaser", "UPDATE Missing SET Total = ?", 1); }, 0, true},
        {"table created", [&] { return db_.openDb(file_, "Other", "CREATE TABLE Other (Item TEXT)"); }, 0, false},
        {"table not created", [&] { return db_.openDb(file_, "Bad", "CREATE TABLE"); }, 0, true},
        {"value not a number",
         [&] {
             sqliteCli(file_, "INSERT INTO LineLaser VALUES ('LaserTime', 's', 'abc')");
             int total = 0;
             return db_.getValueFromDataBase(file_, "LineLaser", kLaserQuery, total, 2, "i");
         },
         0, true},
    };
    for (const auto& c : cases) {
        // A new guard around each call, so failed() reflects that call alone.
        const auto lock = db_.guard();
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_EQ(lock.failed(), c.failed) << c.name;
        // Each failure logs exactly one line, and a result that is merely empty logs none.
        EXPECT_EQ(takeLines().size(), c.failed ? 1u : 0u) << c.name;
    }
    // A failure counts only for the guard held around it.
    const auto later = db_.guard();
    // The count is 1 because of the row inserted by the "value not a number" case.
    EXPECT_EQ(db_.getNumberFromDataBase(file_, "LineLaser", kLaserQuery), 1);
    EXPECT_FALSE(later.failed());
}

TEST_F(RecordsDataBase, AWriteWithoutADescriptorIsAFailure) {
    // exhaustionUnsupported() returns a reason when the support cannot run here, or null when it
    // can.
    if (const char* why = exhaustionUnsupported()) {
        GTEST_SKIP() << why;
    }
    setSerial("A1");  // the file is open, the table and the row exist
    takeLines();
    bool failed = false;
    {
        // The block ends before sqliteCli runs, because popen needs descriptors of its own.
        DescriptorExhaustion no_descriptors;
        const auto lock = db_.guard();
        db_.updateItemToDataBase(file_, "SerialNumber", kSerialUpdate, "B2", "SN");
        failed = lock.failed();
    }
    EXPECT_TRUE(failed);
    // The failed update left the earlier value in place.
    EXPECT_EQ(sqliteCli(file_, "SELECT Value FROM SerialNumber"), "A1\n");
    const auto lines = takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("error sqlite exception: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("command:" + kSerialUpdate), std::string::npos) << lines[0];
}

// A second translation unit's view of the process-wide database.
DataBase* dataBaseOfAnotherUnit();

namespace {

// Counts creations, and makes the first caller stay a while inside the
// creation so that the others arrive while it is under way.
struct SlowCountingTraits {
    // A static counter, so every Slow instance() call counts into the same total.
    static std::atomic<int> created;
    static DataBase* New() {
        ++created;
        // The sleep holds the first creator inside New() long enough for the other callers to
        // arrive during the creation.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return new DataBase();
    }
    static void Delete(DataBase* object) { delete object; }
};
std::atomic<int> SlowCountingTraits::created{0};

// The addresses that `threads` callers of T::instance() get when they all
// start at once.
template <typename T>
std::vector<DataBase*> firstUseFromThreads(int threads) {
    // Each thread writes only its own slot, and the joins make those writes visible before the
    // vector is returned.
    std::vector<DataBase*> seen(static_cast<size_t>(threads), nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < threads; ++i) {
        callers.emplace_back([&, i] {
            // A spin barrier: no thread calls instance() until all of them have started, so the
            // first calls overlap.
            ++ready;
            while (ready.load() < threads) {
                std::this_thread::yield();
            }
            seen[static_cast<size_t>(i)] = &T::instance();
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    return seen;
}

}  // namespace

TEST_F(RecordsDataBase, TheProcessWideObjectIsOne) {
    // Each test runs in a process of its own, so this is the first use.
    const auto seen = firstUseFromThreads<DataBaseSingleton>(8);
    ASSERT_NE(seen[0], nullptr);
    for (DataBase* p : seen) {
        EXPECT_EQ(p, seen[0]);
    }
    // The other translation unit gets the same address, so the instance is shared across units
    // rather than made per unit.
    EXPECT_EQ(dataBaseOfAnotherUnit(), seen[0]);

    // The same race with a creation that takes its time: one object made.
    using Slow = Singleton<DataBase, SlowCountingTraits>;
    const auto slow = firstUseFromThreads<Slow>(8);
    // Exactly one creation, despite eight callers and the 20 ms window.
    EXPECT_EQ(SlowCountingTraits::created.load(), 1);
    for (DataBase* p : slow) {
        EXPECT_EQ(p, slow[0]);
    }
    // The Singleton with other traits holds an object of its own, distinct from
    // DataBaseSingleton's.
    EXPECT_NE(slow[0], seen[0]);
}
