#pragma once

// Lists of number rows kept out of the request's JSON tree. A request such
// as a point transform carries millions of [x, y, z, rx, ry, rz] rows; as
// JSON values they cost about ten times their text, as plain doubles about
// three times. The parser keeps every argument that is a list of lists this
// way and leaves a placeholder in the tree; the method handles read it back.

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "jsonrpccxx/common.hpp"

namespace jsonrpccxx {

// The rows of one argument, in order. When an element is not a list of
// numbers the argument cannot become a list of lists of doubles: the rows
// are dropped and only the first such element is remembered, so that the
// conversion fails exactly as the JSON library's would.
class NumberRows {
public:
    void add(double value) {
        if (!spoiled_) {
            values_.push_back(value);
            ++open_;
        }
    }
    void endRow() {
        if (!spoiled_) {
            lengths_.push_back(open_);
            open_ = 0;
        }
    }
    // `in_row`: the element sits inside a row (a value that is not a
    // number) rather than in the list itself (a row that is not a list).
    void spoil(bool in_row, json::value_t type) {
        if (spoiled_) {
            return;
        }
        spoiled_ = true;
        spoiled_in_row_ = in_row;
        spoiled_type_ = type;
        std::deque<double>().swap(values_);
        std::deque<uint32_t>().swap(lengths_);
    }

    size_t rows() const { return lengths_.size(); }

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

    // Calls f with consecutive slices of at most `slice` rows each.
    template <typename F>
    void forEachSlice(size_t slice, F&& f) const {
        check();
        auto value = values_.begin();
        std::vector<std::vector<double>> part;
        for (size_t row = 0; row < lengths_.size();) {
            part.clear();
            for (; row < lengths_.size() && part.size() < slice; ++row) {
                part.emplace_back(value, value + lengths_[row]);
                value += lengths_[row];
            }
            f(part);
        }
    }

    std::vector<std::vector<double>> all() const {
        std::vector<std::vector<double>> out;
        out.reserve(lengths_.size());
        forEachSlice(lengths_.size(), [&out](std::vector<std::vector<double>>& part) {
            for (auto& row : part) {
                out.push_back(std::move(row));
            }
        });
        return out;
    }

private:
    std::deque<double> values_;
    std::deque<uint32_t> lengths_;
    uint32_t open_ = 0;
    bool spoiled_ = false;
    bool spoiled_in_row_ = false;
    json::value_t spoiled_type_ = json::value_t::null;
};

// The rows kept out of one request, found again through their placeholders.
// A placeholder is a binary value, which JSON text cannot produce, whose
// subtype is the index of its rows.
class Captures {
public:
    NumberRows& open() {
        rows_.push_back(std::make_unique<NumberRows>());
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
    std::vector<std::unique_ptr<NumberRows>> rows_;
};

}  // namespace jsonrpccxx
