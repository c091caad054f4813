#pragma once

// The method table of a server: handles by name, with the ordered parameter
// names of methods that accept named arguments. Filled before serving and
// read-only afterwards, so concurrent look-ups need no lock.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "jsonrpccxx/common.hpp"
#include "jsonrpccxx/typemapper.hpp"

namespace jsonrpccxx {

using NamedParamMapping = std::vector<std::string>;
static const NamedParamMapping NAMED_PARAM_MAPPING;

class Dispatcher {
public:
    bool Add(const std::string& name, MethodHandle callback, const NamedParamMapping& mapping = NAMED_PARAM_MAPPING) {
        if (contains(name)) {
            return false;
        }
        methods_[name] = std::move(callback);
        if (!mapping.empty()) {
            mapping_[name] = mapping;
        }
        return true;
    }

    json InvokeMethod(const std::string& name, const json& params, CallSite& site) const {
        auto method = methods_.find(name);
        if (method == methods_.end()) {
            throw JsonRpcException(method_not_found, "method not found: " + name);
        }
        try {
            if (params.is_array()) {
                return method->second(params, site);
            }
            return method->second(normalize_parameter(name, params), site);
        } catch (json::type_error& e) {
            throw JsonRpcException(invalid_params, "invalid parameter: " + std::string(e.what()));
        } catch (JsonRpcException& e) {
            throw with_parameter_name(name, e);
        }
    }

    size_t size() const { return methods_.size(); }

private:
    bool contains(const std::string& name) const { return methods_.count(name) != 0; }

    // A parameter error carries the argument's position as its data; the
    // reply names the parameter instead (or gives the position when the
    // method has no names).
    JsonRpcException with_parameter_name(const std::string& name, const JsonRpcException& e) const {
        if (e.Code() != invalid_params || !e.Data().is_number_unsigned()) {
            return e;
        }
        const auto index = e.Data().get<size_t>();
        std::string message = e.Message() + " for parameter ";
        auto names = mapping_.find(name);
        if (names != mapping_.end() && index < names->second.size()) {
            message += "\"" + names->second[index] + "\"";
        } else {
            message += std::to_string(index);
        }
        return JsonRpcException(e.Code(), message);
    }

    // Named arguments in the order of the method's parameter names.
    json normalize_parameter(const std::string& name, const json& params) const {
        if (params.is_object()) {
            auto names = mapping_.find(name);
            if (names == mapping_.end()) {
                throw JsonRpcException(invalid_params,
                                       "invalid parameter: procedure doesn't support named parameter");
            }
            json result = json::array();
            for (const auto& p : names->second) {
                auto it = params.find(p);
                if (it == params.end()) {
                    throw JsonRpcException(invalid_params, "invalid parameter: missing named parameter \"" + p + "\"");
                }
                result.push_back(*it);
            }
            return result;
        }
        throw JsonRpcException(invalid_request, "invalid request: params field must be an array, object");
    }

    std::map<std::string, MethodHandle> methods_;
    std::map<std::string, NamedParamMapping> mapping_;
};

}  // namespace jsonrpccxx
