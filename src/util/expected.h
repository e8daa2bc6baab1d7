/*
 * Carries either a result or an error out of a function, and makes the compiler warn when the
 * caller drops it. A function returns a plain value for success or wraps its error with
 * unexpected(), and both convert implicitly; the caller tests the object before reading either
 * side, which the accessors assert.
 */
#pragma once

// A small result type: a value or an error, in the spirit of C++23's std::expected, which the
// GCC of Debian 12 does not offer in C++20 mode.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrin {

template <typename E>
struct Unexpected {
    E error;
};

// Decays the type, so a string literal is held as a pointer until it converts to the Expected's
// own error type.
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Expected {
  public:
    // Choosing the alternative by index keeps value and error apart even when T and E are the same
    // type.
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Expected(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error.error)) {}

    bool hasValue() const { return state_.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() & {
        assert(hasValue());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(hasValue());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(hasValue());
        return std::get<0>(std::move(state_));
    }
    const E& error() const& {
        assert(!hasValue());
        return std::get<1>(state_);
    }
    E&& error() && {
        assert(!hasValue());
        return std::get<1>(std::move(state_));
    }
    T& operator*() & { return value(); }
    // A temporary binds here too and gives a const reference; to move the value out, use
    // std::move(x).value().
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

  private:
    std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
  public:
    // Success is the default, so `return {};` reports it.
    Expected() = default;
    template <typename G>
    Expected(Unexpected<G> error) : error_(std::move(error.error)) {}

    bool hasValue() const { return !error_.has_value(); }
    explicit operator bool() const { return hasValue(); }
    const E& error() const& {
        assert(error_.has_value());
        return *error_;
    }
    E&& error() && {
        assert(error_.has_value());
        return *std::move(error_);
    }

  private:
    std::optional<E> error_;
};

}  // namespace tavrin
