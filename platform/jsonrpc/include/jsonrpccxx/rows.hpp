#pragma once

// Lists kept out of the request's JSON tree. A request such as a point
// transform carries millions of [x, y, z, rx, ry, rz] rows; as JSON values
// they cost about ten times their text, as vectors of doubles about five
// times. The parser leaves a placeholder in the tree for every argument
// that is a non-empty list and only notes where it lies in the text; a
// handle reads the list from the text again (rows a slice at a time), so
// that such a request costs little more than its own text and its reply.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "jsonrpccxx/common.hpp"

namespace jsonrpccxx {

// One such argument: the request text it lies in, its place among the
// kept arguments of that text, and its number of elements and rows. When an
// element is not a list of numbers the argument cannot become a list of
// lists of doubles; the first such element is remembered, so that the
// conversion fails exactly as the JSON library's would, before any row is
// handed on.
class NumberRows {
public:
    NumberRows(const char* first, const char* last, size_t ordinal) : first_(first), last_(last), ordinal_(ordinal) {}

    void addElement() { ++elements_; }
    void endRow() { ++rows_; }
    // `in_row`: the element sits inside a row (a value that is not a
    // number) rather than in the list itself (a row that is not a list).
    void spoil(bool in_row, json::value_t type) {
        if (spoiled_) {
            return;
        }
        spoiled_ = true;
        spoiled_in_row_ = in_row;
        spoiled_type_ = type;
    }

    size_t elements() const { return elements_; }
    size_t rows() const { return rows_; }
    const char* first() const { return first_; }
    const char* last() const { return last_; }
    size_t ordinal() const { return ordinal_; }

    // Throws the JSON library's own type error for the first element that
    // does not convert.
    void check() const {
        if (!spoiled_) {
            return;
        }
        const json element(spoiled_type_);
        if (spoiled_in_row_) {
            (void)element.get<double>();
        } else {
            (void)element.get<std::vector<double>>();
        }
    }

private:
    const char* first_;
    const char* last_;
    size_t ordinal_;
    size_t elements_ = 0;
    size_t rows_ = 0;
    bool spoiled_ = false;
    bool spoiled_in_row_ = false;
    json::value_t spoiled_type_ = json::value_t::null;
};

// Receives a kept list read from the text again: each element of the list
// (a list element as an empty list of its type), and the numbers of each
// row that is a list.
class ListSink {
public:
    virtual ~ListSink() = default;
    virtual void element(json) {}
    virtual void add(double) {}
    virtual void endRow() {}
    virtual void flush() {}
};

// Collects the rows and hands them on in slices.
class RowSink : public ListSink {
public:
    using Slice = std::vector<std::vector<double>>;

    RowSink(size_t slice, std::function<void(const Slice&)> f) : size_(slice == 0 ? 1 : slice), f_(std::move(f)) {}

    void add(double value) override { row_.push_back(value); }
    void endRow() override {
        slice_.push_back(std::move(row_));
        row_ = {};
        if (slice_.size() >= size_) {
            flush();
        }
    }
    void flush() override {
        if (!slice_.empty()) {
            f_(slice_);
            slice_.clear();
        }
    }

private:
    size_t size_;
    std::function<void(const Slice&)> f_;
    std::vector<double> row_;
    Slice slice_;
};

class ElementSink : public ListSink {
public:
    explicit ElementSink(std::function<void(const json&)> f) : f_(std::move(f)) {}
    void element(json value) override { f_(value); }

private:
    std::function<void(const json&)> f_;
};

// The rows kept out of one request, found again through their placeholders.
// A placeholder is a binary value, which JSON text cannot produce, whose
// subtype is the index of its rows.
class Captures {
public:
    Captures(const char* first, const char* last) : first_(first), last_(last) {}

    NumberRows& open() {
        rows_.push_back(std::make_unique<NumberRows>(first_, last_, rows_.size()));
        return *rows_.back();
    }
    json placeholder() const { return json::binary(json::binary_t::container_type{}, static_cast<std::uint64_t>(rows_.size() - 1)); }
    void dropLast() { rows_.pop_back(); }

    const NumberRows* find(const json& value) const {
        if (!value.is_binary() || !value.get_binary().has_subtype()) {
            return nullptr;
        }
        const auto index = static_cast<size_t>(value.get_binary().subtype());
        return index < rows_.size() ? rows_[index].get() : nullptr;
    }

private:
    const char* first_;
    const char* last_;
    std::vector<std::unique_ptr<NumberRows>> rows_;
};

}  // namespace jsonrpccxx
