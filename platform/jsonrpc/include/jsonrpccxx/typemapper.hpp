#pragma once

// Turns a C++ callable into a method handle: a function from the JSON array
// of arguments to the JSON result, which checks the argument count and each
// argument's JSON type before converting it. Errors in the arguments are the
// caller's (-32602, or what the JSON library raises); whatever the operation
// itself throws is an internal error (-32603), even a JSON library error.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "jsonrpccxx/common.hpp"
#include "jsonrpccxx/request_parser.hpp"
#include "jsonrpccxx/rows.hpp"

namespace jsonrpccxx {

// What a handle gets besides its arguments: the rows that the parser kept
// out of them, and the reply text, whose result a handle may write itself.
struct CallSite {
    const Captures& captures;
    std::string& reply;
};

// Returns the result, or a discarded value when the handle has appended the
// result's text to the reply itself.
using MethodHandle = std::function<json(const json& params, CallSite& site)>;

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

// Stands for a kept list wherever it meets a parameter that is not a list:
// such a check or conversion looks at no more than the argument's type.
inline const json& shape_of(const json& x, const Captures& captures) {
    static const json kListShape = json::array();
    return captures.find(x) ? kListShape : x;
}

template <typename T>
T convert_param(const json& x, const Captures& captures) {
    using Rows = std::vector<std::vector<double>>;
    if constexpr (std::is_same_v<T, Rows>) {
        if (const NumberRows* rows = captures.find(x)) {
            return allRows(*rows);
        }
    } else if constexpr (is_vector<T>::value) {
        static_assert(!std::is_class_v<typename T::value_type> || std::is_same_v<typename T::value_type, std::string>,
                      "kept lists convert to lists of scalars or to lists of lists of doubles");
        if (const NumberRows* rows = captures.find(x)) {
            return allElements<T>(*rows);
        }
    }
    return shape_of(x, captures).template get<T>();
}

template <typename... ParamTypes, std::size_t... index>
void check_params(const json& params, const Captures& captures, std::index_sequence<index...>) {
    const size_t actual = params.size();
    const size_t formal = sizeof...(ParamTypes);
    if (!params.is_array() || actual != formal) {
        throw JsonRpcException(invalid_params, "invalid parameter: expected " + std::to_string(formal) +
                                                   " argument(s), but found " + std::to_string(actual));
    }
    (check_param_type<std::decay_t<ParamTypes>>(index, shape_of(params[index], captures)), ...);
}

// Runs the operation; what it throws is not the caller's fault.
template <typename F>
auto run_operation(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const JsonRpcException&) {
        throw;
    } catch (const std::exception& e) {
        throw JsonRpcException(internal_error, std::string("internal server error: ") + e.what());
    } catch (...) {
        throw JsonRpcException(internal_error, "internal server error");
    }
}

template <typename ReturnType, typename... ParamTypes, std::size_t... index>
MethodHandle createMethodHandle(std::function<ReturnType(ParamTypes...)> method, std::index_sequence<index...>) {
    return [method](const json& params, CallSite& site) -> json {
        check_params<ParamTypes...>(params, site.captures, std::index_sequence<index...>{});
        // Braces convert left to right, all before the call.
        std::tuple<std::decay_t<ParamTypes>...> args{
            convert_param<std::decay_t<ParamTypes>>(params[index], site.captures)...};
        return run_operation([&]() -> json {
            if constexpr (std::is_void_v<ReturnType>) {
                method(std::get<index>(std::move(args))...);
                return nullptr;
            } else {
                return method(std::get<index>(std::move(args))...);
            }
        });
    };
}

template <typename Rows, typename... Rest, typename Call, std::size_t... index>
json rowwise_call(const json& params, CallSite& site, size_t slice, Call call, std::index_sequence<index...>) {
    check_params<Rows, Rest...>(params, site.captures, std::index_sequence_for<Rows, Rest...>{});
    const NumberRows* rows = site.captures.find(params[0]);
    Rows all;  // the rows when they came as ordinary values
    if (rows) {
        rows->check();
    } else {
        all = convert_param<Rows>(params[0], site.captures);
    }
    std::tuple<Rest...> rest{convert_param<Rest>(params[index + 1], site.captures)...};
    if (!rows) {
        return run_operation([&]() -> json { return call(all, std::get<index>(rest)...); });
    }
    site.reply += '[';
    bool first = true;
    size_t done = 0;
    forEachSlice(*rows, slice, [&](const Rows& part) {
        const json result = run_operation([&]() -> json { return call(part, std::get<index>(rest)...); });
        const std::string text = result.dump();
        done += part.size();
        if (first && done < rows->rows() && !part.empty()) {
            // Room for the whole reply at the rate of the first slice, and
            // some: a reply that grows by doubling holds its old and its new
            // buffer at once, twice the reply at its peak. Pages reserved
            // and never written cost nothing resident.
            const size_t per_row = text.size() / part.size() + 1;
            site.reply.reserve(site.reply.size() + per_row * rows->rows() * 5 / 4 + 64);
        }
        if (text.size() > 2) {  // "[...]": its elements continue the list
            if (!first) {
                site.reply += ',';
            }
            site.reply.append(text, 1, text.size() - 2);
            first = false;
        }
    });
    site.reply += ']';
    return json(json::value_t::discarded);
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

// For an operation that maps every row of its first argument to one row of
// its result, on its own: kept rows are handed over a slice at a time and
// each slice's result is written to the reply at once, so neither the whole
// list nor the whole result is ever held as values. Arguments are checked
// and converted in full before the first call, as for any other handle.
template <typename T, typename... Rest>
MethodHandle GetRowwiseHandle(std::vector<std::vector<double>> (T::*method)(const std::vector<std::vector<double>>&,
                                                                          Rest...),
                              T& instance, size_t slice = 4096) {
    using Rows = std::vector<std::vector<double>>;
    return [&instance, method, slice](const json& params, CallSite& site) -> json {
        return detail::rowwise_call<Rows, std::decay_t<Rest>...>(
            params, site, slice, [&instance, method](const Rows& rows, std::decay_t<Rest>&... rest) {
                return (instance.*method)(rows, rest...);
            },
            std::index_sequence_for<Rest...>{});
    };
}

}  // namespace jsonrpccxx
