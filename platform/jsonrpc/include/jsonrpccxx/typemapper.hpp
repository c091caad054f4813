#pragma once

// Turns a C++ callable into a method handle: a function from the JSON array
// of arguments to the JSON result, which checks the argument count and each
// argument's JSON type before converting it.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "jsonrpccxx/common.hpp"

namespace jsonrpccxx {

using MethodHandle = std::function<json(const json&)>;

namespace detail {

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// The JSON type an argument of type T must have.
template <typename T>
constexpr json::value_t expected_type() {
    if constexpr (std::is_same_v<T, bool>) {
        return json::value_t::boolean;
    } else if constexpr (std::is_floating_point_v<T>) {
        return json::value_t::number_float;
    } else if constexpr (std::is_integral_v<T>) {
        return std::is_signed_v<T> ? json::value_t::number_integer : json::value_t::number_unsigned;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return json::value_t::string;
    } else if constexpr (is_vector<T>::value) {
        return json::value_t::array;
    } else {
        return json::value_t::object;
    }
}

inline JsonRpcException type_mismatch(size_t index, json::value_t expected, json::value_t given) {
    return JsonRpcException(invalid_params,
                            "invalid parameter: must be " + type_name(expected) + ", but is " + type_name(given),
                            index);
}

inline JsonRpcException out_of_range(size_t index, json::value_t expected) {
    return JsonRpcException(invalid_params, "invalid parameter: exceeds value range of " + type_name(expected), index);
}

// An integer argument fits the integer parameter T exactly; negative values
// are checked as well as large ones, so nothing is silently truncated.
template <typename T>
void check_integer(size_t index, const json& x) {
    constexpr auto expected = expected_type<T>();
    if (x.is_number_unsigned()) {
        if (x.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            throw out_of_range(index, expected);
        }
        return;
    }
    const std::int64_t v = x.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) {
            throw type_mismatch(index, expected, x.type());
        }
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            throw out_of_range(index, expected);
        }
    } else if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
               v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        throw out_of_range(index, expected);
    }
}

// An integer given for a floating-point parameter must survive the trip to
// double and back.
inline void check_integer_as_float(size_t index, const json& x) {
    constexpr double two63 = 9223372036854775808.0;
    bool exact = false;
    if (x.is_number_unsigned()) {
        const std::uint64_t u = x.get<std::uint64_t>();
        const double d = static_cast<double>(u);
        exact = d < 2.0 * two63 && static_cast<std::uint64_t>(d) == u;
    } else {
        const std::int64_t i = x.get<std::int64_t>();
        const double d = static_cast<double>(i);
        exact = d >= -two63 && d < two63 && static_cast<std::int64_t>(d) == i;
    }
    if (!exact) {
        throw out_of_range(index, json::value_t::number_float);
    }
}

template <typename T>
void check_param_type(size_t index, const json& x) {
    constexpr auto expected = expected_type<T>();
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (x.is_number_integer()) {
            check_integer<T>(index, x);
            return;
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (x.is_number_integer()) {
            check_integer_as_float(index, x);
            return;
        }
    }
    if (x.type() != expected) {
        throw type_mismatch(index, expected, x.type());
    }
}

template <typename ReturnType, typename... ParamTypes, std::size_t... index>
MethodHandle createMethodHandle(std::function<ReturnType(ParamTypes...)> method, std::index_sequence<index...>) {
    return [method](const json& params) -> json {
        const size_t actual = params.size();
        const size_t formal = sizeof...(ParamTypes);
        if (!params.is_array() || actual != formal) {
            throw JsonRpcException(invalid_params, "invalid parameter: expected " + std::to_string(formal) +
                                                       " argument(s), but found " + std::to_string(actual));
        }
        (check_param_type<std::decay_t<ParamTypes>>(index, params[index]), ...);
        if constexpr (std::is_void_v<ReturnType>) {
            method(params[index].template get<std::decay_t<ParamTypes>>()...);
            return nullptr;
        } else {
            return method(params[index].template get<std::decay_t<ParamTypes>>()...);
        }
    };
}

}  // namespace detail

template <typename ReturnType, typename... ParamTypes>
MethodHandle GetHandle(std::function<ReturnType(ParamTypes...)> f) {
    return detail::createMethodHandle(std::move(f), std::index_sequence_for<ParamTypes...>{});
}

// Binds a member function to an object held by reference: the caller keeps
// the object alive for as long as the handle may be called.
template <typename T, typename ReturnType, typename... ParamTypes>
MethodHandle GetHandle(ReturnType (T::*method)(ParamTypes...), T& instance) {
    std::function<ReturnType(ParamTypes...)> f = [&instance, method](ParamTypes... params) -> ReturnType {
        return (instance.*method)(std::forward<ParamTypes>(params)...);
    };
    return GetHandle(std::move(f));
}

template <typename T, typename ReturnType, typename... ParamTypes>
MethodHandle GetHandle(ReturnType (T::*method)(ParamTypes...) const, const T& instance) {
    std::function<ReturnType(ParamTypes...)> f = [&instance, method](ParamTypes... params) -> ReturnType {
        return (instance.*method)(std::forward<ParamTypes>(params)...);
    };
    return GetHandle(std::move(f));
}

}  // namespace jsonrpccxx
