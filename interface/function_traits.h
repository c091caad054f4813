#pragma once

// The result and parameter types of a member function, so that whatever is
// generated from a row of the method lists (method_table.h) takes its
// signature from the interface class's own declaration.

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

// For a row X(operation, "name0", "name1", ...): the number of parameter
// names, the parameter list "T0 a0, T1 a1, ..." of member function M with
// that many parameters, and the argument list "a0, a1, ...".
#define BRONTAL_METHOD_COUNT(...) BRONTAL_METHOD_COUNT_(__VA_ARGS__ __VA_OPT__(, ) 6, 5, 4, 3, 2, 1, 0)
#define BRONTAL_METHOD_COUNT_(a, b, c, d, e, f, N, ...) N
#define BRONTAL_METHOD_CAT(a, b) BRONTAL_METHOD_CAT_(a, b)
#define BRONTAL_METHOD_CAT_(a, b) a##b

#define BRONTAL_METHOD_PARAMS_0(M)
#define BRONTAL_METHOD_PARAMS_1(M) arg_of_t<M, 0> a0
#define BRONTAL_METHOD_PARAMS_2(M) BRONTAL_METHOD_PARAMS_1(M), arg_of_t<M, 1> a1
#define BRONTAL_METHOD_PARAMS_3(M) BRONTAL_METHOD_PARAMS_2(M), arg_of_t<M, 2> a2
#define BRONTAL_METHOD_PARAMS_4(M) BRONTAL_METHOD_PARAMS_3(M), arg_of_t<M, 3> a3
#define BRONTAL_METHOD_PARAMS_5(M) BRONTAL_METHOD_PARAMS_4(M), arg_of_t<M, 4> a4
#define BRONTAL_METHOD_PARAMS_6(M) BRONTAL_METHOD_PARAMS_5(M), arg_of_t<M, 5> a5

#define BRONTAL_METHOD_ARGS_0
#define BRONTAL_METHOD_ARGS_1 a0
#define BRONTAL_METHOD_ARGS_2 BRONTAL_METHOD_ARGS_1, a1
#define BRONTAL_METHOD_ARGS_3 BRONTAL_METHOD_ARGS_2, a2
#define BRONTAL_METHOD_ARGS_4 BRONTAL_METHOD_ARGS_3, a3
#define BRONTAL_METHOD_ARGS_5 BRONTAL_METHOD_ARGS_4, a4
#define BRONTAL_METHOD_ARGS_6 BRONTAL_METHOD_ARGS_5, a5

#define BRONTAL_METHOD_PARAMS(M, ...) BRONTAL_METHOD_CAT(BRONTAL_METHOD_PARAMS_, BRONTAL_METHOD_COUNT(__VA_ARGS__))(M)
#define BRONTAL_METHOD_ARGS(...) BRONTAL_METHOD_CAT(BRONTAL_METHOD_ARGS_, BRONTAL_METHOD_COUNT(__VA_ARGS__))

// The head of an out-of-line definition of Interface::operation, matching
// its declaration: "R Interface::operation(T0 a0, ...)". A row whose names
// disagree with the declaration's parameter count fails to compile, first
// with a message naming the row (a definition of the wrong arity would
// otherwise only be reported as matching no declaration).
#define BRONTAL_METHOD_DEFINITION(Interface, operation, ...)                                                   \
    static_assert(function_traits<decltype(&Interface::operation)>::arity == BRONTAL_METHOD_COUNT(__VA_ARGS__), \
                  "the method table's row " #Interface "." #operation                                          \
                  " names another number of parameters than the declaration has");                             \
    result_of_t<&Interface::operation> Interface::operation(                                                   \
        BRONTAL_METHOD_PARAMS(&Interface::operation, __VA_ARGS__))

// A body of Interface::operation that hands its arguments to the same
// operation of `target`, an expression over d_ giving the implementation.
#define BRONTAL_METHOD_FORWARD(Interface, target, operation, ...)    \
    BRONTAL_METHOD_DEFINITION(Interface, operation, __VA_ARGS__) {    \
        return target->operation(BRONTAL_METHOD_ARGS(__VA_ARGS__));   \
    }
