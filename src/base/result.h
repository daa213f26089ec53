// Value-or-English-error-text results used by every fallible operation. Build values with ok()
// and errors with fail(): types convertible to text (JSON, strings) are ambiguous otherwise.
// Thread contract: plain values; safe wherever their contents are.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <type_traits>
#include <utility>

namespace quorvel {

template <class T>
using Result = boost::system::result<T, std::string>;
using Status = Result<void>;

// An error text that converts to any Result, so `return fail("...")` reads the same everywhere,
// including for Result<std::string> where value and error have the same type.
struct Failure {
    std::string text;
    template <class T>
    operator Result<T>() const& {  // NOLINT(google-explicit-constructor): the point is implicit use
        return Result<T>(boost::system::in_place_error, text);
    }
    template <class T>
    operator Result<T>() && {  // NOLINT(google-explicit-constructor): as above
        return Result<T>(boost::system::in_place_error, std::move(text));
    }
};

inline Failure fail(std::string text) {
    return Failure{std::move(text)};
}

template <class T>
Result<std::decay_t<T>> ok(T&& value) {
    return Result<std::decay_t<T>>(boost::system::in_place_value, std::forward<T>(value));
}

inline Status ok() {
    return {};
}

}  // namespace quorvel
