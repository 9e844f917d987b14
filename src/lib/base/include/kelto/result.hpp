/*
 * Stores either a T or an error in one std::variant, with index 0 for the value and 1 for the
 * error. The value and error constructors are implicit, so a function returning result<T> can
 * write `return v;` or `return unexpected(...)`; unexpected_t is the wrapper that steers the
 * second form to the error slot. Callers test has_value() or the bool conversion before calling
 * value() or error(). result<void> keeps a flag and an error instead of the variant, and that
 * error stays empty on success.
 */
#pragma once
// A value or an error, with the member names of std::expected so the type can
// become an alias once the toolchain offers it.

#include <string>
#include <utility>
#include <variant>

namespace kelto {

struct error {
  std::string code;     // short machine-readable kind, e.g. "io", "parse"
  std::string message;  // human-readable text; what callers show or forward
};

inline bool operator==(const error& a, const error& b) {
  return a.code == b.code && a.message == b.message;
}

template <class E>
struct unexpected_t {
  E value;
};

inline unexpected_t<error> unexpected(error e) { return {std::move(e)}; }
inline unexpected_t<error> unexpected(std::string code, std::string message) {
  return {error{std::move(code), std::move(message)}};
}

template <class T>
class [[nodiscard]] result {
 public:
  using value_type = T;
  using error_type = ::kelto::error;

  result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  result(unexpected_t<error_type> e) : m_v(std::in_place_index<1>, std::move(e.value)) {}  // NOLINT

  bool has_value() const noexcept { return m_v.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // std::get throws std::bad_variant_access when the result holds an error.
  T& value() & { return std::get<0>(m_v); }
  const T& value() const& { return std::get<0>(m_v); }
  T&& value() && { return std::get<0>(std::move(m_v)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const error_type& error() const& { return std::get<1>(m_v); }
  error_type&& error() && { return std::get<1>(std::move(m_v)); }

  template <class U>
  T value_or(U&& fallback) const& {
    // The fallback is converted to T only when there is no value; a held value is returned as a
    // copy.
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, error_type> m_v;
};

template <>
class [[nodiscard]] result<void> {
 public:
  using value_type = void;
  using error_type = ::kelto::error;

  result() = default;
  result(unexpected_t<error_type> e) : m_err(std::move(e.value)), m_ok(false) {}  // NOLINT

  bool has_value() const noexcept { return m_ok; }
  explicit operator bool() const noexcept { return m_ok; }
  // Does nothing, even when the result holds an error.
  void value() const {}
  const error_type& error() const& { return m_err; }
  error_type&& error() && { return std::move(m_err); }

 private:
  error_type m_err;
  bool m_ok = true;
};

}  // namespace kelto
