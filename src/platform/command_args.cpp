/*
 * Checks and converts the named arguments of one command call. The getters for required keys look
 * their value up through present, test its JSON type and then copy it out or return a reference to
 * it. Failures end in fail, which throws ArgumentError, so a getter that returns has a value of
 * the right type.
 */
#include "platform/command_args.hpp"

#include <cmath>

namespace quibbet {
namespace {

const platform::Json null_value = nullptr;

std::string_view json_kind(const platform::Json& v) {
    switch (v.type()) {
        case platform::Json::value_t::null: return "null";
        case platform::Json::value_t::boolean: return "a boolean";
        case platform::Json::value_t::string: return "a string";
        case platform::Json::value_t::array: return "a list";
        case platform::Json::value_t::object: return "an object";
        case platform::Json::value_t::number_integer:
        case platform::Json::value_t::number_unsigned:
        case platform::Json::value_t::number_float: return "a number";
        default: return "an unknown value";
    }
}

}  // namespace

// The command name is copied, but the arguments are kept by reference: the JSON must outlive this
// object and the references that object() returns.
CommandArgs::CommandArgs(std::string_view command, const platform::Json& args)
    : command_(command), args_(args) {}

void CommandArgs::fail(std::string_view key, std::string_view reason) const {
    throw ArgumentError(platform::argument_error_text(command_, key, reason));
}

// A number 5 where text was wanted reads "expected a string, found a number" after the prefix with
// key and command.
void CommandArgs::wrong_type(std::string_view key, const platform::Json& value, std::string_view expected) const {
    fail(key, "expected " + std::string(expected) + ", found " + std::string(json_kind(value)));
}

const platform::Json& CommandArgs::present(std::string_view key) const {
    if (args_.is_object()) {
        auto it = args_.find(key);
        if (it != args_.end()) return *it;
    }
    // Arguments that are not a JSON object end up here too, as if the key were missing. fail never
    // returns, so no return is needed after it.
    fail(key, "command " + command_ + " missing required key " + std::string(key));
}

std::string CommandArgs::text(std::string_view key) const {
    const auto& v = present(key);
    if (!v.is_string()) wrong_type(key, v, "a string");
    return v.get<std::string>();
}

std::optional<std::string> CommandArgs::text_or_null(std::string_view key) const {
    if (!args_.is_object()) return std::nullopt;
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) wrong_type(key, *it, "a string or null");
    return it->get<std::string>();
}

std::vector<std::string> CommandArgs::texts(std::string_view key) const {
    const auto& v = present(key);
    if (!v.is_array()) wrong_type(key, v, "a list of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        // One bad item refuses the whole list, and the text names the kind of that item: ["a", 3]
        // gives "expected a list of strings, found a number".
        if (!item.is_string()) wrong_type(key, item, "a list of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::map<std::string, std::string> CommandArgs::text_map(std::string_view key) const {
    const auto& v = present(key);
    if (!v.is_object()) wrong_type(key, v, "an object of strings");
    // The result is sorted by key, not kept in the page's order.
    std::map<std::string, std::string> out;
    for (const auto& [k, item] : v.items()) {
        if (!item.is_string()) wrong_type(key, item, "an object of strings");
        out.emplace(k, item.get<std::string>());
    }
    return out;
}

float CommandArgs::f32(std::string_view key) const {
    const auto& v = present(key);
    if (!v.is_number()) wrong_type(key, v, "a number");
    return static_cast<float>(v.get<double>());
}

const platform::Json& CommandArgs::object(std::string_view key) const {
    const auto& v = present(key);
    if (!v.is_object()) wrong_type(key, v, "an object");
    return v;
}

std::shared_ptr<platform::Channel> CommandArgs::channel(std::string_view key, const platform::CommandCall& call) const {
    const auto& v = present(key);
    auto it = v.is_object() ? v.find(channel_marker) : v.end();
    // The object test comes first, so the iterator is looked at only when it came from a real
    // find. A negative or fractional id is refused, and so is a call that has no way to open
    // channels.
    if (!v.is_object() || it == v.end() || !it->is_number_unsigned() || !call.open_channel)
        wrong_type(key, v, "a channel");
    return call.open_channel(it->get<std::uint64_t>());
}

}  // namespace quibbet
