/*
 * Holds either a value (variant index 0) or an error sentence (index 1). Status is the valueless
 * form, and ok() makes its success.
 */
#pragma once
// Value-or-error-text, the return shape of every command body and most operations.
#include <string>
#include <utility>
#include <variant>

namespace shell {

struct Err {
  std::string text;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e.text)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // On an error, value() throws std::bad_variant_access, as error() does on a success.
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok() { return Unit{}; }

}  // namespace shell
