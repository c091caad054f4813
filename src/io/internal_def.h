/*
 * Plain x/y and x/y/z holders whose members all start value-initialised.
 */
#pragma once

template <typename T>
struct Array2_ {
    T x{};
    T y{};
};

template <typename T>
struct Array3_ {
    T x{};
    T y{};
    T z{};
};
