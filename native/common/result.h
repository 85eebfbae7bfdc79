/*
 * Either a value or an error text, so callers test ok() before reading either side. Result<T>
 * keeps both in one std::variant, with the value at index 0 and the Error at index 1; Result<void>
 * keeps only a flag and the text.
 */
#pragma once
// Failures are values: an operation returns its value or an error text.
#include <string>
#include <utility>
#include <variant>

namespace qm {

struct Error {
    std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <typename T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // std::get throws std::bad_variant_access when the result holds an error, and error() does the
    // same on a success.
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(v_).text; }

private:
    std::variant<T, Error> v_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(Error e) : ok_(false), err_(std::move(e.text)) {}
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const std::string& error() const { return err_; }

private:
    bool ok_ = true;
    std::string err_;
};

}  // namespace qm
