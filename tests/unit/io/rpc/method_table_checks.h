#pragma once
// What the method-table tests of both modes check the same way, over a
// service whose interface objects are test doubles that record each call
// (operation name, arguments as a JSON array) into `calls`.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "io/rpc/json_type.h"
#include "io/rpc/jsonrpc_service.h"

namespace rpc_table_test {

using Calls = std::vector<std::pair<std::string, json>>;

struct Method {
    std::string name;
    std::vector<std::string> params;
};

inline json call(JsonRpcService& service, const std::string& method, const json& params, const json& id = 1) {
    json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) request["params"] = params;
    return json::parse(service.handleRequest(request.dump()));
}

// Every method answers by its names and by position and hands the arguments
// to its operation in the table's order; an object without its first name,
// or any object for a method without parameters, is refused.
inline void expectEveryMethodAnswers(JsonRpcService& service, const std::vector<Method>& table, Calls& calls,
                                     const std::function<json(const std::string&, const std::string&)>& sample) {
    for (const auto& m : table) {
        SCOPED_TRACE(m.name);
        json positional = json::array();
        json named = json::object();
        for (const auto& p : m.params) {
            positional.push_back(sample(m.name, p));
            named[p] = positional.back();
        }
        const std::string operation = m.name.substr(m.name.find('.') + 1);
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
