#pragma once

// Types shared by the JSON-RPC server and client: the error codes, the
// exception that carries an error object, and the JSON type names used in
// parameter error messages.

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace jsonrpccxx {

using json = nlohmann::json;

enum error_type {
    parse_error = -32700,
    invalid_request = -32600,
    method_not_found = -32601,
    invalid_params = -32602,
    internal_error = -32603,
    server_error = -32000,
    invalid = 0
};

class JsonRpcException : public std::exception {
public:
    JsonRpcException(int code, const std::string& message) noexcept
        : code_(code), message_(message), data_(nullptr), err_(std::to_string(code) + ": " + message) {}
    JsonRpcException(int code, const std::string& message, const json& data) noexcept
        : code_(code), message_(message), data_(data), err_(std::to_string(code) + ": " + message) {}

    int Code() const { return code_; }
    const std::string& Message() const { return message_; }
    const json& Data() const { return data_; }
    const char* what() const noexcept override { return err_.c_str(); }

    // The exception an error object of a reply stands for; an object without
    // an integer "code" and a string "message" is itself an internal error.
    static JsonRpcException fromJson(const json& value) {
        const bool has_code = value.contains("code") && value["code"].is_number_integer();
        const bool has_message = value.contains("message") && value["message"].is_string();
        if (has_code && has_message) {
            if (value.contains("data")) {
                return JsonRpcException(value["code"].get<int>(), value["message"].get<std::string>(),
                                        value["data"]);
            }
            return JsonRpcException(value["code"].get<int>(), value["message"].get<std::string>());
        }
        return JsonRpcException(internal_error,
                                R"(invalid error response: "code" (negative number) and "message" (string) are required)");
    }

private:
    int code_;
    std::string message_;
    json data_;
    std::string err_;
};

inline bool has_key(const json& v, const std::string& key) {
    return v.is_object() && v.find(key) != v.end();
}

inline bool has_key_type(const json& v, const std::string& key, json::value_t type) {
    return has_key(v, key) && v.at(key).type() == type;
}

inline std::string type_name(json::value_t t) {
    switch (t) {
        case json::value_t::number_integer:
            return "integer";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::number_float:
            return "float";
        case json::value_t::number_unsigned:
            return "unsigned integer";
        case json::value_t::object:
            return "object";
        case json::value_t::array:
            return "array";
        case json::value_t::string:
            return "string";
        default:
            return "null";
    }
}

}  // namespace jsonrpccxx
