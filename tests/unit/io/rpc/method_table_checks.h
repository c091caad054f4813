#pragma once
// What the method-table tests of both modes check the same way, over a
// service whose interface objects are the recording fakes (recording_fake.h)
// that record each call (operation name, arguments as a JSON array) into
// `calls`.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "io/rpc/json_type.h"
#include "io/rpc/jsonrpc_service.h"
#include "recording_fake.h"

namespace rpc_table_test {

struct Method {
    std::string name;
    std::vector<std::string> params;
};

inline json call(JsonRpcService& service, const std::string& method, const json& params, const json& id = 1) {
    json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) request["params"] = params;
    return json::parse(service.handleRequest(request.dump()));
}

// A value of the right JSON type for (method name, parameter name).
using Sample = std::function<json(const std::string&, const std::string&)>;

inline json positionalSample(const Method& m, const Sample& sample) {
    json positional = json::array();
    for (const auto& p : m.params) positional.push_back(sample(m.name, p));
    return positional;
}

inline std::string operationOf(const Method& m) { return m.name.substr(m.name.find('.') + 1); }

// Every method answers by its names and by position and hands the arguments
// to its operation in the table's order; an object without its first name,
// or any object for a method without parameters, is refused.
inline void expectEveryMethodAnswers(JsonRpcService& service, const std::vector<Method>& table, Calls& calls,
                                     const Sample& sample) {
    for (const auto& m : table) {
        SCOPED_TRACE(m.name);
        const json positional = positionalSample(m, sample);
        json named = json::object();
        for (size_t i = 0; i < m.params.size(); ++i) named[m.params[i]] = positional[i];
        const std::string operation = operationOf(m);
        // Without parameters the call by name carries no "params" at all.
        const json by_name = m.params.empty() ? json(nullptr) : named;
        for (const json& params : {positional, by_name}) {
            calls.clear();
            const json reply = call(service, m.name, params);
            ASSERT_TRUE(reply.contains("result")) << reply.dump();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].first, operation);
            EXPECT_EQ(calls[0].second, positional);
        }
        if (m.params.empty()) {
            EXPECT_EQ(call(service, m.name, json::object())["error"]["message"],
                      "invalid parameter: procedure doesn't support named parameter");
        } else {
            const json reply = call(service, m.name, json::object({{"other", 1}}));
            EXPECT_EQ(reply["error"]["message"], "invalid parameter: missing named parameter \"" + m.params[0] + "\"");
        }
    }
}

// Every row of the table called once by position, in the table's order,
// reaches exactly the operation of its own name: the fakes' recorded names
// are the table's operations, each once and in order, and nothing else.
inline void expectEachRowReachesItsOperation(JsonRpcService& service, const std::vector<Method>& table, Calls& calls,
                                             const Sample& sample) {
    calls.clear();
    std::vector<std::string> expected;
    for (const auto& m : table) {
        const json reply = call(service, m.name, positionalSample(m, sample));
        EXPECT_TRUE(reply.contains("result")) << m.name << ": " << reply.dump();
        expected.push_back(operationOf(m));
    }
    std::vector<std::string> recorded;
    for (const auto& c : calls) recorded.push_back(c.first);
    EXPECT_EQ(recorded, expected);
}

struct ArgumentCase {
    const char* method;
    json params;
    int code;  // 0: success
    std::string message;
    json seen;  // arguments the operation received
};

// A success hands the operation exactly `seen`; an error reaches no operation.
inline void expectArgumentCases(JsonRpcService& service, const std::vector<ArgumentCase>& cases, Calls& calls) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
        calls.clear();
        const json reply = call(service, c.method, c.params);
        if (c.code == 0) {
            ASSERT_TRUE(reply.contains("result")) << reply.dump();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].second, c.seen);
        } else {
            EXPECT_EQ(reply["error"]["code"], c.code);
            EXPECT_EQ(reply["error"]["message"], c.message);
            EXPECT_TRUE(calls.empty());
        }
    }
}

}  // namespace rpc_table_test
