#pragma once

// JSON-RPC 2.0 server: one request text (single request, notification or
// batch) in, one reply text out ("" when nothing is to be answered).

#include <string>
#include <utility>

#include "jsonrpccxx/common.hpp"
#include "jsonrpccxx/dispatcher.hpp"
#include "jsonrpccxx/typemapper.hpp"

namespace jsonrpccxx {

class JsonRpcServer {
public:
    virtual ~JsonRpcServer() = default;
    virtual std::string HandleRequest(const std::string& request) = 0;

    bool Add(const std::string& name, MethodHandle callback, const NamedParamMapping& mapping = NAMED_PARAM_MAPPING) {
        if (name.rfind("rpc.", 0) == 0) {
            return false;
        }
        return dispatcher.Add(name, std::move(callback), mapping);
    }

protected:
    Dispatcher dispatcher;
};

class JsonRpc2Server : public JsonRpcServer {
public:
    // Throws only when a reply cannot be serialised (a text that is not
    // valid UTF-8, such as a parse error quoting the offending byte).
    std::string HandleRequest(const std::string& requestString) override {
        try {
            json request = json::parse(requestString);
            if (request.is_array()) {
                json result = json::array();
                for (json& r : request) {
                    json res = HandleSingleRequest(r);
                    if (!res.is_null()) {
                        result.push_back(std::move(res));
                    }
                }
                return result.dump();
            }
            if (request.is_object()) {
                json res = HandleSingleRequest(request);
                return res.is_null() ? std::string() : res.dump();
            }
            return error_reply(nullptr, invalid_request, "invalid request: expected array or object").dump();
        } catch (json::parse_error& e) {
            return error_reply(nullptr, parse_error, std::string("parse error: ") + e.what()).dump();
        }
    }

private:
    static json error_reply(const json& id, int code, const std::string& message) {
        return json{{"id", id}, {"error", {{"code", code}, {"message", message}}}, {"jsonrpc", "2.0"}};
    }

    static bool valid_id(const json& request) {
        if (!has_key(request, "id")) {
            return false;
        }
        const json& id = request.at("id");
        return id.is_number() || id.is_string() || id.is_null();
    }

    json HandleSingleRequest(json& request) {
        json id = valid_id(request) ? request.at("id") : json(nullptr);
        try {
            return ProcessSingleRequest(request);
        } catch (JsonRpcException& e) {
            json error = {{"code", e.Code()}, {"message", e.Message()}};
            if (!e.Data().is_null()) {
                error["data"] = e.Data();
            }
            return json{{"id", id}, {"error", error}, {"jsonrpc", "2.0"}};
        } catch (std::exception& e) {
            return error_reply(id, internal_error, std::string("internal server error: ") + e.what());
        } catch (...) {
            return error_reply(id, internal_error, "internal server error");
        }
    }

    json ProcessSingleRequest(json& request) {
        if (!has_key_type(request, "jsonrpc", json::value_t::string) || request.at("jsonrpc") != "2.0") {
            throw JsonRpcException(invalid_request, R"(invalid request: missing jsonrpc field set to "2.0")");
        }
        if (!has_key_type(request, "method", json::value_t::string)) {
            throw JsonRpcException(invalid_request, "invalid request: method field must be a string");
        }
        if (has_key(request, "id") && !valid_id(request)) {
            throw JsonRpcException(invalid_request, "invalid request: id field must be a number, string or null");
        }
        if (has_key(request, "params")) {
            const json& params = request.at("params");
            if (!(params.is_array() || params.is_object() || params.is_null())) {
                throw JsonRpcException(invalid_request,
                                       "invalid request: params field must be an array, object or null");
            }
        }
        if (!has_key(request, "params") || request.at("params").is_null()) {
            request["params"] = json::array();
        }
        if (!has_key(request, "id")) {
            // Only methods are registered, never notification handlers: a
            // notification runs nothing and is not answered.
            return json();
        }
        const std::string method = request.at("method").get<std::string>();
        return {{"id", request.at("id")},
                {"jsonrpc", "2.0"},
                {"result", dispatcher.InvokeMethod(method, request.at("params"))}};
    }
};

}  // namespace jsonrpccxx
