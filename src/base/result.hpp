#pragma once
// A value, or the text of why there is none: what every fallible step of the
// back end returns. The error is always a display text.
//
//   Result<Page> load(...);              return page;  or  return Error{"..."};
//   auto page = load(...);
//   if (!page.ok()) return Error{page.error()};
//   use(page.value());
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quibbet {

// The failing side of a Result, named so that a text is never taken for a
// value by accident.
struct Error {
    std::string text;
};

template <typename T>
class [[nodiscard]] Result {
public:
    // A value. Texts only count as values for Result<std::string>; anywhere
    // else a text must be wrapped in Error.
    template <typename U = T>
        requires std::constructible_from<T, U&&> && (!std::same_as<std::remove_cvref_t<U>, Error>) &&
                 (!std::same_as<std::remove_cvref_t<U>, Result>) &&
                 (std::same_as<T, std::string> || !std::convertible_to<U&&, std::string_view>)
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error.text)) {}

    bool ok() const { return state_.index() == 0; }

    // The value; only when ok().
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }

    // The error's text; only when !ok().
    const std::string& error() const { return std::get<1>(state_); }

private:
    std::variant<T, std::string> state_;
};

}  // namespace quibbet
