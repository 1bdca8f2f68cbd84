/*
 * Holds either a value or a captured exception, so that a failure can cross from one thread to
 * another as ordinary data. A block run through captureResult has its return value or its
 * exception stored, and the receiver either tests ok() or calls value(), which throws the stored
 * error again. A result without a value has its own specialization, since a variant cannot hold
 * void.
 */
#pragma once
// The outcome of an asynchronous operation: a value or the error it failed with.
// Completions receive one exactly once.

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace pelko::platform {

// The sentence of an error, whatever its type.
std::string describeError(const std::exception_ptr& error);

template <typename T>
class Result {
public:
    static Result success(T value) { return Result(std::move(value)); }
    static Result failure(std::exception_ptr error) { return Result(std::move(error)); }
    template <typename E>
    static Result failure(E error) {
        // The error is stored as type E, which is what a later catch matches against. An
        // exception_ptr goes to the overload above instead, so it is not wrapped a second time.
        return Result(std::make_exception_ptr(std::move(error)));
    }

    // Index 0 holds the value and index 1 the error, as the constructors below set them.
    bool ok() const { return m_state.index() == 0; }
    // The value, or the error rethrown.
    T& value() & {
        rethrowIfFailure();
        return std::get<0>(m_state);
    }
    const T& value() const& {
        rethrowIfFailure();
        return std::get<0>(m_state);
    }
    // On a temporary result the value is moved out, which spares a copy.
    T&& value() && {
        rethrowIfFailure();
        return std::move(std::get<0>(m_state));
    }
    std::exception_ptr error() const { return ok() ? nullptr : std::get<1>(m_state); }
    // Empty on success, because error() is then null.
    std::string errorMessage() const { return describeError(error()); }
    void rethrowIfFailure() const {
        if (!ok())
            std::rethrow_exception(std::get<1>(m_state));
    }

private:
    explicit Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    explicit Result(std::exception_ptr error) : m_state(std::in_place_index<1>, std::move(error)) {}
    std::variant<T, std::exception_ptr> m_state;
};

// With no value to keep, the pointer alone is the state: null means success.
template <>
class Result<void> {
public:
    static Result success() { return Result(nullptr); }
    static Result failure(std::exception_ptr error) { return Result(std::move(error)); }
    template <typename E>
    static Result failure(E error) {
        return Result(std::make_exception_ptr(std::move(error)));
    }

    bool ok() const { return m_error == nullptr; }
    void value() const { rethrowIfFailure(); }
    std::exception_ptr error() const { return m_error; }
    std::string errorMessage() const { return describeError(m_error); }
    void rethrowIfFailure() const {
        if (m_error)
            std::rethrow_exception(m_error);
    }

private:
    explicit Result(std::exception_ptr error) : m_error(std::move(error)) {}
    std::exception_ptr m_error;
};

template <typename T>
using Completion = std::function<void(Result<T>)>;

// Runs the block and captures what it returns or throws.
template <typename F>
auto captureResult(F&& block) -> Result<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    try {
        // The branch is chosen at compile time, since a void call cannot be passed on as an
        // argument.
        if constexpr (std::is_void_v<T>) {
            block();
            return Result<void>::success();
        } else {
            return Result<T>::success(block());
        }
    } catch (...) {
        return Result<T>::failure(std::current_exception());
    }
}

}  // namespace pelko::platform
