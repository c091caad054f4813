#pragma once
// The laser's accumulated on-time in whole seconds, kept in memory and in one
// row of the daemon's database so that it survives restarts.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Invariant, under its own mutex: the table holds at most one row of the
// item, written only from the total in memory, which is the master. A
// count of the rows that failed is never taken for "no row" (that would add
// a second row beside the stored total); the stored total then lags behind
// and catches up at the next write that succeeds. The total is atomic so
// request threads read it without the lock.
class LaserTimeCounter {
public:
    LaserTimeCounter(std::string table_name, std::string item_name);
    LaserTimeCounter(const LaserTimeCounter&) = delete;
    LaserTimeCounter& operator=(const LaserTimeCounter&) = delete;

    // Creates the table and the row when missing, else reads the stored total.
    void load();
    // Adds seconds and writes the new total; -1 when it could not be stored.
    int add(int seconds);
    int32_t seconds() const { return laser_time_; }

private:
    std::string existenceQuery() const;
    void insertRow(int32_t total);

    const std::string table_name_;
    const std::string item_name_;
    std::mutex mtx_;
    std::atomic<int32_t> laser_time_{0};
};
