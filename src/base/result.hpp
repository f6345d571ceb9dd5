#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ostrel {

/// A failure described by a text meant for the log or the operator.
struct Error {
    std::string text;
};

/// The outcome of an operation that either yields a `T` or fails with an `E` (an `Error` unless
/// the caller needs more than a text to tell failures apart).
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    /// A failure that says no result was produced. Only Asio builds one: co_spawn hands it, beside
    /// the exception, to whoever waits on a coroutine that threw.
    Result() requires std::is_same_v<E, Error>
        : state_(std::in_place_index<1>, Error{"no result was produced"}) {}
    Result(T value)
        : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error)
        : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error)
        : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }

    const E& error() const {
        assert(!ok());
        return *error_;
    }

private:
    std::optional<E> error_;
};

} // namespace ostrel
