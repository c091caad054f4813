#pragma once

// JSON-RPC client: builds one request per call, hands it to a connector and
// turns the reply into the result or a JsonRpcException.

#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "jsonrpccxx/common.hpp"
#include "jsonrpccxx/iclientconnector.hpp"

namespace jsonrpccxx {

enum class version { v1, v2 };
using positional_parameter = std::vector<json>;
using named_parameter = std::map<std::string, json>;
using id_type = std::variant<int, std::string>;

struct JsonRpcResponse {
    id_type id;
    json result;
};

class JsonRpcClient {
public:
    JsonRpcClient(IClientConnector& connector, version v) : connector(connector), v(v) {}
    virtual ~JsonRpcClient() = default;

    template <typename T>
    T CallMethod(const id_type& id, const std::string& name) {
        return take<T>(call_method(id, name, json::object()).result);
    }
    template <typename T>
    T CallMethod(const id_type& id, const std::string& name, const positional_parameter& params) {
        return take<T>(call_method(id, name, params).result);
    }
    template <typename T>
    T CallMethodNamed(const id_type& id, const std::string& name, const named_parameter& params = {}) {
        return take<T>(call_method(id, name, params).result);
    }

protected:
    IClientConnector& connector;

private:
    version v;

    // The result as T; a text result (a large one is the usual case) is
    // moved out rather than copied.
    template <typename T>
    static T take(json&& result) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (result.is_string()) {
                return std::move(result.get_ref<std::string&>());
            }
        }
        return result.template get<T>();
    }

    // "params" goes out when there are arguments (or a positional list was
    // given); named calls without arguments leave it out.
    bool has_params(const json& params) const { return (!params.empty() && !params.is_null()) || params.is_array(); }

    // The request's text, written field by field in the order a dumped
    // object would have (its keys sorted): building the object first only
    // to dump it cost as much as the rest of a call's own work, and in a
    // loop of calls that work is on the way of every round trip.
    std::string request_text(const id_type& id, const std::string& name, const json& params) const {
        std::string text;
        text.reserve(64 + name.size());
        text += "{\"id\":";
        if (const int* number = std::get_if<int>(&id)) {
            text += std::to_string(*number);
        } else {
            text += json(std::get<std::string>(id)).dump();
        }
        if (v == version::v2) {
            text += ",\"jsonrpc\":\"2.0\"";
        }
        text += ",\"method\":";
        text += json(name).dump();
        if (has_params(params)) {
            text += ",\"params\":";
            text += params.dump();
        } else if (v == version::v1) {
            text += ",\"params\":null";
        }
        text += '}';
        return text;
    }

    JsonRpcResponse call_method(const id_type& id, const std::string& name, const json& params) {
        const std::string request = request_text(id, name, params);
        json response;
        try {
            response = json::parse(connector.Send(request));
        } catch (json::parse_error& e) {
            throw JsonRpcException(parse_error, std::string("invalid JSON response from server: ") + e.what());
        }
        if (has_key_type(response, "error", json::value_t::object)) {
            throw JsonRpcException::fromJson(response["error"]);
        }
        if (has_key_type(response, "error", json::value_t::string)) {
            throw JsonRpcException(internal_error, response["error"].get<std::string>());
        }
        if (has_key(response, "result") && has_key(response, "id")) {
            if (response["id"].is_string()) {
                return JsonRpcResponse{response["id"].get<std::string>(), std::move(response["result"])};
            }
            return JsonRpcResponse{response["id"].get<int>(), std::move(response["result"])};
        }
        throw JsonRpcException(internal_error, R"(invalid server response: neither "result" nor "error" fields found)");
    }
};

}  // namespace jsonrpccxx
