#pragma once

// JSON-RPC 2.0 server: one request text (single request, notification or
// batch) in, one reply text out ("" when nothing is to be answered).

#include <string>
#include <utility>

#include "jsonrpccxx/common.hpp"
#include "jsonrpccxx/dispatcher.hpp"
#include "jsonrpccxx/request_parser.hpp"
#include "jsonrpccxx/rows.hpp"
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
        return HandleRequest(requestString.data(), requestString.size());
    }

    // The same for a request text that is not held in a string, so that a
    // transport need not copy it.
    std::string HandleRequest(const char* data, size_t size) {
        json request;
        Captures captures(data, data + size);
        try {
            detail::RequestParser::parse(data, data + size, request, captures);
        } catch (json::parse_error& e) {
            return error_reply(nullptr, parse_error, std::string("parse error: ") + e.what()).dump();
        }
        std::string reply;
        if (request.is_array()) {
            reply += '[';
            for (json& r : request) {
                const size_t mark = reply.size();
                if (mark > 1) {
                    reply += ',';
                }
                if (!HandleSingleRequest(r, captures, reply)) {
                    reply.resize(mark);
                }
            }
            reply += ']';
            return reply;
        }
        if (request.is_object()) {
            HandleSingleRequest(request, captures, reply);
            return reply;
        }
        return error_reply(nullptr, invalid_request, "invalid request: expected array or object").dump();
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

    // Appends the reply to one request; false when it gets none (a
    // notification). The result is serialised outside the error mapping, so
    // a reply that cannot be serialised reaches the caller as an exception.
    bool HandleSingleRequest(json& request, const Captures& captures, std::string& reply) {
        json id = valid_id(request) ? request.at("id") : json(nullptr);
        const size_t mark = reply.size();
        json result;
        try {
            if (!ProcessSingleRequest(request)) {
                return false;
            }
            reply += "{\"id\":";
            reply += id.dump();
            reply += ",\"jsonrpc\":\"2.0\",\"result\":";
            CallSite site{captures, reply};
            result = dispatcher.InvokeMethod(request.at("method").get<std::string>(), request.at("params"), site);
        } catch (JsonRpcException& e) {
            json error = {{"code", e.Code()}, {"message", e.Message()}};
            if (!e.Data().is_null()) {
                error["data"] = e.Data();
            }
            reply.resize(mark);
            reply += json{{"id", id}, {"error", error}, {"jsonrpc", "2.0"}}.dump();
            return true;
        } catch (std::exception& e) {
            reply.resize(mark);
            reply += error_reply(id, internal_error, std::string("internal server error: ") + e.what()).dump();
            return true;
        } catch (...) {
            reply.resize(mark);
            reply += error_reply(id, internal_error, "internal server error").dump();
            return true;
        }
        if (!result.is_discarded()) {
            reply += result.dump();
        }
        reply += '}';
        return true;
    }

    // Checks the request; false for a notification, which runs nothing.
    bool ProcessSingleRequest(json& request) {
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
        // Only methods are registered, never notification handlers: a
        // notification runs nothing and is not answered.
        return has_key(request, "id");
    }
};

}  // namespace jsonrpccxx
