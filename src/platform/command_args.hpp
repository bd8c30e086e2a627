#pragma once
// Takes a command's named arguments out of the page's JSON object. The
// first argument that cannot be taken ends the call with a text that names
// the key and the command.
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command.hpp"

namespace quibbet {

class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CommandArgs {
public:
    CommandArgs(std::string_view command, const platform::Json& args);

    std::string text(std::string_view key) const;
    // A key that holds null or is missing gives no value.
    std::optional<std::string> text_or_null(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;
    std::map<std::string, std::string> text_map(std::string_view key) const;
    float f32(std::string_view key) const;
    // Any JSON object, handed on unread.
    const platform::Json& object(std::string_view key) const;
    std::shared_ptr<platform::Channel> channel(std::string_view key, const platform::CommandCall& call) const;

private:
    const platform::Json& present(std::string_view key) const;
    [[noreturn]] void fail(std::string_view key, std::string_view reason) const;
    [[noreturn]] void wrong_type(std::string_view key, const platform::Json& value, std::string_view expected) const;

    std::string command_;
    const platform::Json& args_;
};

// The key under which the page's bridge serialises a channel object.
inline constexpr std::string_view channel_marker = "__quibbetChannel";

}  // namespace quibbet
