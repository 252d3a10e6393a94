/* SPDX-License-Identifier: BSD-3-Clause */
// Forced into every translation unit of the fuzz build (-include).
//
// libFuzzer comes with clang, and clang 14 cannot use libstdc++ 12's
// <expected>: the header is gated on __cpp_concepts >= 202002L, which clang
// first reports in version 16, so under clang 14 it declares nothing. This
// header then supplies the small part of std::expected that the energy text
// code and its Error type use, so that the library's own sources can be
// compiled unchanged. With a compiler whose <expected> works it adds nothing.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
  public:
    constexpr explicit unexpected(E e) : error_(std::move(e)) {}
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

  private:
    E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
  public:
    using value_type = T;
    using error_type = E;

    constexpr expected() : v_(std::in_place_index<0>) {}
    template <class U = T, class = enable_if_t<is_convertible_v<U&&, T> &&
                                               !is_same_v<remove_cvref_t<U>, expected>>>
    constexpr expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr const T& operator*() const& { return *std::get_if<0>(&v_); }
    constexpr T& operator*() & { return *std::get_if<0>(&v_); }
    constexpr const T* operator->() const { return std::get_if<0>(&v_); }
    constexpr T* operator->() { return std::get_if<0>(&v_); }
    constexpr const T& value() const& { return std::get<0>(v_); }
    constexpr const E& error() const& { return *std::get_if<1>(&v_); }
    constexpr E& error() & { return *std::get_if<1>(&v_); }
    template <class U>
    constexpr T value_or(U&& other) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(other));
    }

  private:
    variant<T, E> v_;
};

template <class E>
class expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    constexpr expected() = default;
    template <class G>
    constexpr expected(const unexpected<G>& u) : error_(u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : error_(std::move(u).error()) {}

    constexpr bool has_value() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr const E& error() const& { return *error_; }

  private:
    optional<E> error_;
};

}  // namespace std

#endif
