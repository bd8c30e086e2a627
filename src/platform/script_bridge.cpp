// The page's calls into the back end and the ways back to the page: the
// command intake (who may call, then a desktop service or the shell's
// command handler), the one-shot replies, events and channels to a window.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "platform/app_window.hpp"
#include "platform/g_ref.hpp"
#include "platform/gtk_application.hpp"
#include "platform/page_json.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

namespace {

// A name that is not UTF-8 reaches the page as one it can hand back.
std::string json_text(const Json& value) { return page_json_text(value); }

void unref_bytes(gpointer bytes) { g_bytes_unref(static_cast<GBytes*>(bytes)); }
using BytesRef = GRef<GBytes, unref_bytes>;

// A JavaScript string as UTF-8, NUL characters included.
std::string string_of(JSCValue* value) {
    BytesRef bytes(jsc_value_to_string_as_bytes(value));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return std::string(data ? data : "", size);
}

constexpr const char* malformed = "malformed command message";
constexpr const char* foreign_frame = "commands are accepted only from the app's own top-level page";

// A whole number the page sent as a JavaScript number.
std::optional<std::uint64_t> count_of(JSCValue* value) {
    if (!jsc_value_is_number(value)) return std::nullopt;
    const double number = jsc_value_to_double(value);
    constexpr double largest_exact = 9007199254740991.0;  // 2^53 - 1
    if (!(number >= 0 && number <= largest_exact) || std::floor(number) != number) return std::nullopt;
    return static_cast<std::uint64_t>(number);
}

GRef<JSCValue> property(JSCValue* object, const char* name) {
    return GRef<JSCValue>(jsc_value_object_get_property(object, name));
}

// One piece of a large text: {key, text: its number, index, piece}.
void take_piece(AppWindow& window, JSCValue* message, Responder& responder) {
    auto key = property(message, "key");
    if (!jsc_value_is_string(key.get()) || string_of(key.get()) != window.frame_key) {
        responder.reject(foreign_frame);
        return;
    }
    auto text = property(message, "text");
    auto index = property(message, "index");
    auto piece = property(message, "piece");
    const auto id = count_of(text.get());
    const auto at = count_of(index.get());
    if (!id || !at || !jsc_value_is_string(piece.get())) {
        responder.reject(malformed);
        return;
    }
    BytesRef bytes(jsc_value_to_string_as_bytes(piece.get()));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    if (!window.pending_texts.add_piece(*id, *at, std::string_view(data ? data : "", size))) {
        responder.reject(malformed);
        return;
    }
    responder.resolve(nullptr);
}

void unref_reply(gpointer reply) { webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(reply)); }
using ReplyRef = GRef<WebKitScriptMessageReply, unref_reply>;

ReplyRef ref_reply(WebKitScriptMessageReply* reply) { return ReplyRef(webkit_script_message_reply_ref(reply)); }


// The reply path of one call. The WebKit reply object may only be used on
// the event-loop thread; answers from workers hop there.
class ScriptReply final : public Responder {
public:
    ScriptReply(GtkApplication& app, WebKitScriptMessageReply* reply, JSCContext* js)
        : app_(app), reply_(std::make_shared<Handles>(ref_reply(reply), GRef<JSCContext>::ref(js))) {}

    ~ScriptReply() override {
        if (!answered_.exchange(true)) send(Json{{"err", "the command ended without an answer"}});
        // The last reference goes on the main thread.
        app_.run_on_main([handles = std::move(reply_)] {});
    }

    void resolve(Json value) override {
        if (answered_.exchange(true)) return;
        send(Json{{"ok", std::move(value)}});
    }
    void reject(Json value) override {
        if (answered_.exchange(true)) return;
        send(Json{{"err", std::move(value)}});
    }

private:
    struct Handles {
        ReplyRef reply;
        GRef<JSCContext> js;
        Handles(ReplyRef r, GRef<JSCContext> j) : reply(std::move(r)), js(std::move(j)) {}
    };

    void send(Json answer) {
        auto ok = answer.find("ok");
        if (ok != answer.end() && ok->is_string() && is_long_text(ok->get_ref<const std::string&>())) {
            send_text(std::move(ok->get_ref<std::string&>()));
            return;
        }
        app_.run_on_main([handles = reply_, text = json_text(answer)] {
            GRef<JSCValue> value(jsc_value_new_string(handles->js.get(), text.c_str()));
            webkit_script_message_reply_return_value(handles->reply.get(), value.get());
        });
    }

    // A long text answer (a file's contents; base64 for bytes) reaches the
    // page as a string inside an answer object that is built here: no JSON
    // text around it to build, and none for the page to parse.
    static bool is_long_text(const std::string& text) {
        return text.size() >= kLongText && g_utf8_validate_len(text.data(), text.size(), nullptr);
    }

    void send_text(std::string text) {
        app_.run_on_main([handles = reply_, text = std::make_shared<const std::string>(std::move(text))] {
            JSCContext* js = handles->js.get();
            // The bytes object keeps the text alive for as long as WebKit reads it.
            auto* keep = new std::shared_ptr<const std::string>(text);
            BytesRef bytes(g_bytes_new_with_free_func(text->data(), text->size(), delete_text, keep));
            GRef<JSCValue> string(jsc_value_new_string_from_bytes(js, bytes.get()));
            GRef<JSCValue> value(jsc_value_new_object(js, nullptr, nullptr));
            jsc_value_object_set_property(value.get(), "ok", string.get());
            webkit_script_message_reply_return_value(handles->reply.get(), value.get());
        });
    }

    static void delete_text(gpointer keep) { delete static_cast<std::shared_ptr<const std::string>*>(keep); }

    static constexpr std::size_t kLongText = 64 * 1024;

    GtkApplication& app_;
    std::shared_ptr<Handles> reply_;
    std::atomic<bool> answered_{false};
};

class PageChannel final : public Channel {
public:
    PageChannel(GtkApplication& app, std::string label, std::uint64_t id)
        : app_(app), label_(std::move(label)), id_(id) {}

    void send(Json message) override {
        const auto index = next_.fetch_add(1);
        app_.evaluate_in(label_, "window.__quibbet&&window.__quibbet.__channel(" + std::to_string(id_) + "," +
                                     std::to_string(index) + "," + json_text(message) + ")");
    }

private:
    GtkApplication& app_;
    std::string label_;
    std::uint64_t id_;
    std::atomic<std::uint64_t> next_{0};
};

}  // namespace

void GtkApplication::on_command(AppWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto responder = std::make_shared<ScriptReply>(*this, reply, jsc_value_get_context(message));
    const char* uri = webkit_web_view_get_uri(window.view);
    if (!uri || !is_app_page(uri)) {
        responder->reject("commands are accepted only from the app's own pages");
        return;
    }
    // A call is its JSON text. A large text argument is sent before its call
    // in pieces, as it is (never escaped into JSON), and the call names it.
    if (jsc_value_is_object(message) && !jsc_value_is_array(message)) {
        take_piece(window, message, *responder);
        return;
    }
    Json parsed = jsc_value_is_string(message) ? parse_page_json(string_of(message))
                                               : Json(Json::value_t::discarded);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string()) {
        responder->reject(malformed);
        return;
    }
    // Only the bridge of the window's own top frame knows the key: a frame
    // inside the page (another origin, data:, blob:, a sandboxed document)
    // reaches the message handler too, but never gets an answer.
    const auto key = parsed.find("key");
    if (key == parsed.end() || !key->is_string() || key->get<std::string>() != window.frame_key) {
        responder->reject(foreign_frame);
        return;
    }
    if (!parsed.contains("args")) parsed["args"] = Json::object();
    if (parsed.contains("texts") && !window.pending_texts.claim(parsed["args"], parsed["texts"])) {
        responder->reject(malformed);
        return;
    }
    CommandCall call;
    call.name = parsed["name"].get<std::string>();
    call.args = std::move(parsed["args"]);
    call.window = window.label;
    call.responder = responder;
    call.open_channel = [this, label = window.label](std::uint64_t id) -> std::shared_ptr<Channel> {
        return std::make_shared<PageChannel>(*this, label, id);
    };
    if (services_->call(*this, window, call)) return;
    const std::string name = call.name;
    bool handled = false;
    try {
        handled = command_handler_ && command_handler_(std::move(call));
    } catch (const std::exception& e) {
        responder->reject(std::string(e.what()));
        return;
    }
    if (!handled) responder->reject("command " + name + " not found");
}

void GtkApplication::evaluate_in(std::string_view label, std::string script) {
    run_on_main([this, label = std::string(label), script = std::move(script)] {
        AppWindow* window = find_window(label);
        if (!window) return;
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

void GtkApplication::emit_to(std::string_view label, std::string_view event, Json payload) {
    evaluate_in(label, "window.__quibbet&&window.__quibbet.__emit(" + json_text(Json(std::string(event))) + "," +
                           json_text(payload) + ")");
}

}  // namespace quibbet::platform
