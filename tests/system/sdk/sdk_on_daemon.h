#pragma once

// What both daemon sweeps share: one VisionSdk on the daemon's JSON-RPC
// port for a whole suite, and the macros that call an operation with a
// sample value per parameter, the parameter's type taken from the
// interface declaration and its name from the method list.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "jsonrpccxx/common.hpp"

#include "function_traits.h"
#include <brontal/vision_sdk.h>

class SdkOnDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sdk_ = new VisionSdk("127.0.0.1", "30200"); }
    static void TearDownTestSuite() {
        delete sdk_;
        sdk_ = nullptr;
    }
    static inline VisionSdk* sdk_ = nullptr;
};

using SampleCalls = std::vector<std::pair<std::string, std::function<void()>>>;

// Each call reaches its operation: an error reply may say the runtime
// refused the values, never that the method or its parameters are unknown.
inline void expectEveryCallAccepted(const SampleCalls& calls) {
    for (const auto& [method, call] : calls) {
        SCOPED_TRACE(method);
        try {
            call();
        } catch (const jsonrpccxx::JsonRpcException& e) {
            EXPECT_NE(e.Code(), -32601) << e.what();
            EXPECT_NE(e.Code(), -32602) << e.what();
        }
    }
}

// sample<T>(operation, parameter name) is defined by each sweep.
#define SAMPLE_ARG(M, op, i, n) sample<std::decay_t<arg_of_t<M, i>>>(#op, n)
#define SAMPLE_ARGS_0(M, op)
#define SAMPLE_ARGS_1(M, op, n0) SAMPLE_ARG(M, op, 0, n0)
#define SAMPLE_ARGS_2(M, op, n0, n1) SAMPLE_ARG(M, op, 0, n0), SAMPLE_ARG(M, op, 1, n1)
#define SAMPLE_ARGS_3(M, op, n0, n1, n2) SAMPLE_ARG(M, op, 0, n0), SAMPLE_ARG(M, op, 1, n1), SAMPLE_ARG(M, op, 2, n2)
// One {method name, call} entry for `object`'s operation `op`.
#define SAMPLE_CALL(object, Class, op, ...)                                                                     \
    {#Class "." #op, [&] {                                                                                      \
         (void)object->op(BRONTAL_METHOD_CAT(SAMPLE_ARGS_, BRONTAL_METHOD_COUNT(__VA_ARGS__))(&Class::op, op __VA_OPT__(, ) __VA_ARGS__)); \
     }},
