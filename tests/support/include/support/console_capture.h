#pragma once
// Lines that the daemon's threads print on standard output, caught while
// other threads print there too.

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// Runs each writer on a thread of its own, all at once with two threads that
// print dashes through plain stdio, standard output going to a file. Returns
// the lines written, dashes stripped from either end: a line that another
// write cut into keeps dashes inside it.
std::vector<std::string> linesAmongOtherWriters(const std::vector<std::function<void()>>& writers);

}  // namespace testing_support
