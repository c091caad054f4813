#pragma once

// Builds the JSON tree of a request text as the JSON library's own parser
// does (same values, same errors, the last of two equal keys wins), except
// that an argument which is a non-empty list is not built: a placeholder
// takes its place and a NumberRows of `captures` notes it. Arguments are the
// elements or members of "params" in the request object or in each object
// of a batch. Members of a request that no check looks at are not built at
// all. Reading the text again, the same parser hands the elements or rows of
// one such argument to a ListSink.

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
    // Parses [first, last) into the root; throws the JSON library's parse
    // error (or its out-of-range error for a number that does not fit).
    static void parse(const char* first, const char* last, json& root, Captures& captures) {
        RequestParser sax(&root, &captures, 0, nullptr);
        json::sax_parse(first, last, &sax);
    }

    // Hands the list of `rows` to the sink, the last slice included.
    static void replay(const NumberRows& rows, ListSink& sink) {
        RequestParser sax(nullptr, nullptr, rows.ordinal(), &sink);
        json::sax_parse(rows.first(), rows.last(), &sax);
        sink.flush();
    }

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool v) { return scalar(json(v)); }
    bool number_integer(json::number_integer_t v) { return number(json(v), static_cast<double>(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return number(json(v), static_cast<double>(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return number(json(v), v); }
    bool string(json::string_t& v) { return scalar(json(v)); }
    bool binary(json::binary_t& v) { return scalar(json(v)); }

    bool start_object(std::size_t) {
        if (capturing_) {
            captureOpen(json::value_t::object);
            return true;
        }
        if (skip_next_) {
            startSkip();
            return true;
        }
        open(json::value_t::object, roleOfNew(json::value_t::object));
        return true;
    }
    bool key(json::string_t& k) {
        if (capturing_) {
            return true;
        }
        Frame& top = stack_.back();
        key_is_params_ = top.role == Role::request && k == "params";
        skip_next_ = top.role == Role::request && k != "params" && k != "id" && k != "jsonrpc" && k != "method";
        if (top.value && !skip_next_) {
            member_ = &(*top.value)[k];
        }
        return true;
    }
    bool end_object() {
        if (capturing_) {
            return captureClose();
        }
        stack_.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        if (capturing_) {
            captureOpen(json::value_t::array);
            return true;
        }
        if (skip_next_) {
            startSkip();
            return true;
        }
        const Role role = roleOfNew(json::value_t::array);
        if (role == Role::argument) {
            capturing_ = true;
            skipping_ = false;
            empty_ = true;
            depth_ = 1;
            if (captures_) {
                record_ = &captures_->open();
            }
            return true;
        }
        open(json::value_t::array, role);
        return true;
    }
    bool end_array() {
        if (capturing_) {
            return captureClose();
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
        json* value;  // null while reading again
        Role role;
    };

    RequestParser(json* root, Captures* captures, size_t target, ListSink* sink)
        : root_(root), captures_(captures), target_(target), sink_(sink) {}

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
        if (!root_) {
            return nullptr;
        }
        if (stack_.empty()) {
            *root_ = std::move(value);
            return root_;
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
        if (capturing_) {
            if (!skipping_ && depth_ == 1) {
                element(value.type());
                if (emitting_) {
                    sink_->element(std::move(value));
                }
            } else if (record_ && depth_ == 2) {
                record_->spoil(true, value.type());
            }
            return true;
        }
        if (skip_next_) {
            skip_next_ = false;
            return true;
        }
        place(std::move(value));
        return true;
    }

    bool number(json value, double as_double) {
        if (capturing_ && !skipping_ && depth_ == 2) {
            if (emitting_) {
                sink_->add(as_double);
            }
            return true;
        }
        return scalar(std::move(value));
    }

    // A value of no interest to anyone: read through, not built.
    void startSkip() {
        skip_next_ = false;
        capturing_ = true;
        skipping_ = true;
        depth_ = 1;
    }

    // An element of the kept list itself; the list is a list of rows only
    // while every element is a list.
    void element(json::value_t type) {
        if (empty_) {
            empty_ = false;
            emitting_ = sink_ && seen_ == target_;
            ++seen_;
        }
        if (record_) {
            record_->addElement();
            if (type != json::value_t::array) {
                record_->spoil(false, type);
            }
        }
    }

    void captureOpen(json::value_t type) {
        if (!skipping_ && depth_ == 1) {
            element(type);
            if (emitting_) {
                sink_->element(json(type));
            }
        } else if (!skipping_ && record_ && depth_ == 2) {
            record_->spoil(true, type);
        }
        ++depth_;
    }

    // False ends the reading again once its list is through.
    bool captureClose() {
        --depth_;
        if (depth_ == 1 && !skipping_) {
            if (record_) {
                record_->endRow();
            }
            if (emitting_) {
                sink_->endRow();
            }
            return true;
        }
        if (depth_ > 0) {
            return true;
        }
        capturing_ = false;
        if (skipping_) {
            return true;
        }
        if (empty_) {
            if (record_) {
                captures_->dropLast();
                record_ = nullptr;
            }
            place(json::array());
            return true;
        }
        record_ = nullptr;
        if (emitting_) {
            emitting_ = false;
            return false;
        }
        if (captures_) {
            place(captures_->placeholder());
        }
        return true;
    }

    json* root_;
    Captures* captures_;
    size_t target_;
    ListSink* sink_;
    std::vector<Frame> stack_;
    json* member_ = nullptr;
    bool key_is_params_ = false;
    bool skip_next_ = false;
    bool capturing_ = false;
    bool skipping_ = false;
    bool empty_ = false;
    bool emitting_ = false;
    int depth_ = 0;
    size_t seen_ = 0;
    NumberRows* record_ = nullptr;
};

// Calls f with consecutive slices of at most `slice` rows of `rows`.
template <typename F>
void forEachSlice(const NumberRows& rows, size_t slice, F&& f) {
    rows.check();
    RowSink sink(slice, std::forward<F>(f));
    RequestParser::replay(rows, sink);
}

inline std::vector<std::vector<double>> allRows(const NumberRows& rows) {
    std::vector<std::vector<double>> out;
    out.reserve(rows.rows());
    forEachSlice(rows, 4096, [&out](const RowSink::Slice& part) { out.insert(out.end(), part.begin(), part.end()); });
    return out;
}

// The kept list as a list of scalars, each element converted by the JSON
// library as it would convert the list's element in the tree.
template <typename List>
List allElements(const NumberRows& rows) {
    List out;
    out.reserve(rows.elements());
    ElementSink sink([&out](const json& element) { out.push_back(element.get<typename List::value_type>()); });
    RequestParser::replay(rows, sink);
    return out;
}

}  // namespace detail
}  // namespace jsonrpccxx
