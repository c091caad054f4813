#pragma once

// Builds the JSON tree of a request text as the JSON library's own parser
// does (same values, same errors, the last of two equal keys wins), except
// that an argument which is a list whose first element is a list goes into
// a NumberRows of `captures` and a placeholder takes its place. Arguments
// are the elements or members of "params" in the request object or in each
// object of a batch.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "jsonrpccxx/common.hpp"
#include "jsonrpccxx/rows.hpp"

namespace jsonrpccxx {
namespace detail {

class RequestParser {
public:
    RequestParser(json& root, Captures& captures) : root_(root), captures_(captures) {}

    // Parses [first, last) into the root; throws the JSON library's parse
    // error (or its out-of-range error for a number that does not fit).
    static void parse(const char* first, const char* last, json& root, Captures& captures) {
        RequestParser sax(root, captures);
        json::sax_parse(first, last, &sax);
    }

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool v) { return scalar(json(v)); }
    bool number_integer(json::number_integer_t v) { return number(json(v), static_cast<double>(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return number(json(v), static_cast<double>(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return number(json(v), v); }
    bool string(json::string_t& v) { return scalar(json(v)); }
    bool binary(json::binary_t& v) { return scalar(json(v)); }

    bool start_object(std::size_t) {
        if (capturing()) {
            captureOpen(json::value_t::object);
            return true;
        }
        open(json::value_t::object, roleOfNew(json::value_t::object));
        return true;
    }
    bool key(json::string_t& k) {
        if (capturing()) {
            return true;
        }
        Frame& top = stack_.back();
        key_is_params_ = top.role == Role::request && k == "params";
        member_ = &(*top.value)[k];
        return true;
    }
    bool end_object() {
        if (capturing()) {
            captureClose();
            return true;
        }
        stack_.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        if (capturing()) {
            captureOpen(json::value_t::array);
            return true;
        }
        const Role role = roleOfNew(json::value_t::array);
        if (role == Role::argument) {
            // Decided by the first element: rows only when it is a list.
            rows_ = &captures_.open();
            depth_ = 1;
            committed_ = false;
            return true;
        }
        open(json::value_t::array, role);
        return true;
    }
    bool end_array() {
        if (capturing()) {
            captureClose();
            return true;
        }
        stack_.pop_back();
        return true;
    }

    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        throw ex;
    }

private:
    enum class Role { other, request, batch, params, argument };

    struct Frame {
        json* value;
        Role role;
    };

    bool capturing() const { return rows_ != nullptr; }

    // The role a container opened now takes, from where it stands.
    Role roleOfNew(json::value_t type) const {
        if (stack_.empty()) {
            return type == json::value_t::object ? Role::request : Role::batch;
        }
        const Frame& parent = stack_.back();
        switch (parent.role) {
            case Role::batch:
                return type == json::value_t::object ? Role::request : Role::other;
            case Role::request:
                return key_is_params_ ? Role::params : Role::other;
            case Role::params:
                return type == json::value_t::array ? Role::argument : Role::other;
            default:
                return Role::other;
        }
    }

    json* place(json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *stack_.back().value;
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    void open(json::value_t type, Role role) { stack_.push_back({place(json(type)), role}); }

    bool scalar(json value) {
        if (capturing()) {
            if (committed_) {
                // A number outside a row, or anything else inside one.
                if (depth_ <= 2) {
                    rows_->spoil(depth_ == 2, value.type());
                }
                return true;
            }
            giveUp();
        }
        place(std::move(value));
        return true;
    }

    bool number(json value, double as_double) {
        if (capturing() && committed_ && depth_ == 2) {
            rows_->add(as_double);
            return true;
        }
        return scalar(std::move(value));
    }

    void captureOpen(json::value_t type) {
        if (!committed_) {
            if (type == json::value_t::array) {
                committed_ = true;
                depth_ = 2;
                return;
            }
            giveUp();
            open(json::value_t::object, Role::other);
            return;
        }
        if (depth_ == 1 && type == json::value_t::object) {
            rows_->spoil(false, type);
        } else if (depth_ == 2) {
            rows_->spoil(true, type);
        }
        ++depth_;
    }

    void captureClose() {
        --depth_;
        if (depth_ == 1 && committed_) {
            rows_->endRow();
            return;
        }
        if (depth_ > 0) {
            return;
        }
        rows_ = nullptr;
        if (!committed_) {
            captures_.dropLast();  // an empty list
            place(json::array());
            return;
        }
        place(captures_.placeholder());
    }

    // The list's first element is not a list: it becomes an ordinary value
    // of the tree (nothing was kept yet).
    void giveUp() {
        rows_ = nullptr;
        captures_.dropLast();
        open(json::value_t::array, Role::other);
    }

    json& root_;
    Captures& captures_;
    std::vector<Frame> stack_;
    json* member_ = nullptr;
    bool key_is_params_ = false;
    NumberRows* rows_ = nullptr;
    int depth_ = 0;
    bool committed_ = false;
};

}  // namespace detail
}  // namespace jsonrpccxx
