#pragma once
// A small expected-like result: a value or an error that says what went wrong
// and where. Errors cross module boundaries as values, never as exceptions.

#include <cstring>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zentrova {

enum class ErrorKind {
  invalid_input,  // the caller's data was rejected
  platform,       // the operating system or a library refused
  contract,       // a precondition of ours was broken
};

struct Error {
  ErrorKind kind = ErrorKind::platform;
  std::string message;
  std::source_location where = std::source_location::current();
};

inline Error make_error(ErrorKind kind, std::string message,
                        std::source_location where = std::source_location::current()) {
  return Error{kind, std::move(message), where};
}

// The caller's data was rejected, for the reason given.
inline Error invalid_input(std::string_view message, std::source_location where = std::source_location::current()) {
  return Error{ErrorKind::invalid_input, std::string(message), where};
}

// A system call failed: what was tried, then the text of its errno value.
inline Error os_error(std::string_view what, int error_number,
                      std::source_location where = std::source_location::current()) {
  return Error{ErrorKind::platform, std::string(what) + ": " + std::strerror(error_number), where};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace zentrova
