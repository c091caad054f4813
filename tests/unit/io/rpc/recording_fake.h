#pragma once
// The interface objects of the method-table tests: recording fakes whose
// bodies are generated from the method lists. Every operation records its
// name and its arguments, each as the JSON value of its declared type (a
// float arrives as a float, a job as its JSON form), into
// rpc_table_test::calls, and answers the canned value of its result type.
// A new row gets its fake body with no edit here; a new result type needs
// its Canned value, or the test program does not compile.
//
//   RPC_TABLE_FAKES(VisionLineLaser, BRONTAL_VISION_LINELASER_METHODS)
//
// expands to the bodies of every operation of that list: once per test
// program, after the program's own Canned values.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "function_traits.h"
#include "io/rpc/json_type.h"
#include "method_table.h"
#include "type_def.h"

namespace rpc_table_test {

using Calls = std::vector<std::pair<std::string, json>>;

// What the fakes were asked, in order: operation name, arguments as an array.
inline Calls calls;

// The answer of every operation with result type R. Types that only one
// mode's table has are given by its test program.
template <typename R>
struct Canned;
template <>
struct Canned<bool> {
    static bool value() { return true; }
};
template <>
struct Canned<int> {
    static int value() { return 0; }
};
template <>
struct Canned<float> {
    static float value() { return 0.7f; }
};
template <>
struct Canned<double> {
    static double value() { return 1.5; }
};
template <>
struct Canned<std::uint64_t> {
    static std::uint64_t value() { return 1700000000ull; }
};
template <>
struct Canned<std::string> {
    static std::string value() { return "text"; }
};
template <>
struct Canned<std::vector<double>> {
    static std::vector<double> value() { return {1, 2, 3}; }
};
template <>
struct Canned<std::vector<std::vector<double>>> {
    static std::vector<std::vector<double>> value() { return {{1, 2}, {3, 4}}; }
};
template <>
struct Canned<std::vector<std::string>> {
    static std::vector<std::string> value() { return {"a", "b"}; }
};
template <>
struct Canned<DeviceStatus> {
    static DeviceStatus value() { return Ready; }
};
template <>
struct Canned<CameraMode> {
    static CameraMode value() { return Trigger; }
};

template <typename R>
struct Result {};

template <typename R, typename... A>
R reply(Result<R>, const A&...) {
    return Canned<R>::value();
}

// A point list with a pose (the point transform) is answered as it came,
// so a long one shows whether it reaches the reply whole and in order.
inline std::vector<std::vector<double>> reply(Result<std::vector<std::vector<double>>>,
                                              const std::vector<std::vector<double>>& points,
                                              const std::vector<double>&) {
    return points;
}

template <typename R, typename... A>
R answer(const char* operation, const A&... args) {
    calls.emplace_back(operation, json::array({json(args)...}));
    return reply(Result<R>{}, args...);
}

}  // namespace rpc_table_test

#define RPC_TABLE_FAKE(Interface, operation, ...)                                               \
    BRONTAL_METHOD_DEFINITION(Interface, operation, __VA_ARGS__) {                              \
        return rpc_table_test::answer<result_of_t<&Interface::operation>>(                      \
            #operation __VA_OPT__(, BRONTAL_METHOD_ARGS(__VA_ARGS__)));                         \
    }
#define RPC_TABLE_FAKE_VisionLineLaser(operation, ...) RPC_TABLE_FAKE(VisionLineLaser, operation, __VA_ARGS__)
#define RPC_TABLE_FAKE_VisionStructLight(operation, ...) RPC_TABLE_FAKE(VisionStructLight, operation, __VA_ARGS__)
#define RPC_TABLE_FAKE_SensorControl(operation, ...) RPC_TABLE_FAKE(SensorControl, operation, __VA_ARGS__)
#define RPC_TABLE_FAKES(Interface, LIST) LIST(RPC_TABLE_FAKE_##Interface)
