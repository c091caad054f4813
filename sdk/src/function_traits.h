#pragma once

// The result and parameter types of a member function, so that the client
// classes take their signatures from the interface class's own declaration.

#include <cstddef>
#include <tuple>

template <typename F>
struct function_traits;

template <typename C, typename R, typename... A>
struct function_traits<R (C::*)(A...)> {
    using return_type = R;
    static constexpr std::size_t arity = sizeof...(A);
    template <std::size_t I>
    struct args {
        using type = std::tuple_element_t<I, std::tuple<A...>>;
    };
};

template <auto Method>
using result_of_t = typename function_traits<decltype(Method)>::return_type;

template <auto Method, std::size_t I>
using arg_of_t = typename function_traits<decltype(Method)>::template args<I>::type;
