// "platform:dialog.*": the message dialog and the open and save dialogs.
// Each is modal to the calling window and asynchronous: the call answers
// from the dialog's "response" signal, never from a nested main loop, so no
// command can re-enter while a dialog waits.
//
// With --automation the services "platform:automation.dialogs" and
// "platform:automation.answerDialog" let an end-to-end test read and answer
// the dialog that is really shown (tests/e2e/webdriver.py).
#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/utf8.hpp"
#include "platform/app_window.hpp"
#include "platform/dialog_rules.hpp"
#include "platform/g_ref.hpp"
#include "platform/gtk_application.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

namespace {

// One entry of a chooser's filter list: the name shown to the user and its extensions without the
// dot, where "*" stands for every file.
struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// A dialog on screen, as the automation services see it.
struct ShownDialog {
    GtkWidget* widget = nullptr;
    // Both functions capture the dialog's state, so they may be called only while the dialog is in
    // the ShownDialogs list.
    std::function<Json()> describe;
    // Answers as the user would; false when the answer does not fit.
    std::function<bool(const Json& answer)> answer;
};

// The dialogs on screen, oldest first (main thread only).
struct ShownDialogs {
    // Pointers into the dialogs' own state, not owned here. Each dialog takes itself out in its
    // destroy handler just before it frees that state, so an entry never dangles.
    std::vector<ShownDialog*> list;
    void add(ShownDialog* d) { list.push_back(d); }
    void remove(ShownDialog* d) { std::erase(list, d); }
};

using SharedDialogs = std::shared_ptr<ShownDialogs>;

// A missing "filters" gives an empty list, while one malformed entry refuses the whole call. Names
// go through utf8_lossy because GTK shows them and takes only UTF-8.
std::vector<DialogFilter> read_filters(const ServiceArgs& args) {
    std::vector<DialogFilter> filters;
    const Json* list = args.optional("filters");
    if (!list) return filters;
    if (!list->is_array()) args.fail("filters", "expected a list of filters");
    for (const auto& item : *list) {
        // The items are const, and reading a missing key of a const JSON object with [] is
        // undefined, so each contains test must stay ahead of its lookup.
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("extensions") ||
            !item["extensions"].is_array())
            args.fail("filters", "expected {name, extensions} for each filter");
        DialogFilter filter{utf8_lossy(item["name"].get<std::string>()), {}};
        for (const auto& extension : item["extensions"]) {
            if (!extension.is_string()) args.fail("filters", "expected texts for the extensions");
            filter.extensions.push_back(extension.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

// "extensions": those a chosen save name may already end in (the kind of
// file's, which may be more than its filters show); missing, the filters'.
std::vector<std::string> read_kept_extensions(const ServiceArgs& args, const std::vector<DialogFilter>& filters) {
    std::vector<std::string> kept;
    const Json* list = args.optional("extensions");
    if (!list) {
        // With the filters {txt, md} and {quibbet} the kept extensions are txt, md and quibbet. A
        // list that is present but empty does not fall back to these; it keeps none.
        for (const auto& filter : filters) kept.insert(kept.end(), filter.extensions.begin(), filter.extensions.end());
        return kept;
    }
    if (!list->is_array()) args.fail("extensions", "expected a list of extensions");
    for (const auto& extension : *list) {
        if (!extension.is_string()) args.fail("extensions", "expected texts for the extensions");
        kept.push_back(extension.get<std::string>());
    }
    return kept;
}

// A missing "kind" counts as "info"; a text other than the three refuses the call.
GtkMessageType message_type(const ServiceArgs& args) {
    const auto kind = args.optional_text("kind").value_or("info");
    if (kind == "info") return GTK_MESSAGE_INFO;
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    args.fail("kind", "expected \"info\", \"warning\" or \"error\"");
}

// One message dialog: the pressed button's label, or nothing when dismissed.
struct MessageDialog {
    ShownDialog shown;
    // Shared ownership keeps the list alive until the destroy handler has taken this dialog out of
    // it.
    SharedDialogs dialogs;
    std::vector<std::string> buttons;
    std::function<void(std::optional<std::string>)> done;
    Json description;

    // Button responses are indices into `buttons`; GTK's own responses, such as the one for
    // closing the dialog, are negative and leave `pressed` empty.
    static void on_response(GtkDialog* dialog, gint response, gpointer data) {
        auto* self = static_cast<MessageDialog*>(data);
        std::optional<std::string> pressed;
        if (response >= 0 && static_cast<std::size_t>(response) < self->buttons.size()) pressed = self->buttons[response];
        // The callback is moved out first because the destroy below frees `self`. It runs last
        // because it may destroy the parent window, as the "Replace" answer does with its chooser,
        // and this dialog must be gone by then.
        auto done = std::move(self->done);
        gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `self`
        if (done) done(std::move(pressed));
    }
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<MessageDialog*>(data);
        self->dialogs->remove(&self->shown);
        delete self;
    }
};

// Shows a message dialog over `parent`; `done` gets the answer once.
void show_message_dialog(GtkWindow* parent, const SharedDialogs& dialogs, const std::string& title,
                         const std::string& message, const std::optional<std::string>& detail, GtkMessageType type,
                         std::vector<std::string> buttons, std::function<void(std::optional<std::string>)> done) {
    // The texts are passed as arguments to "%s", here and for the detail, so a percent sign in a
    // file name is shown and not read as a format.
    GtkWidget* widget = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                                   GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), title.c_str());
    if (detail) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", detail->c_str());
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        // A plain label: "_" stays a character, never a mnemonic.
        GtkWidget* button = gtk_button_new_with_label(buttons[i].c_str());
        // GTK lets a button be the default only with this flag set, and showing the dialog window
        // does not show buttons added by hand, hence the call after it.
        gtk_widget_set_can_default(button, TRUE);
        gtk_widget_show(button);
        // The response id is the label's position, which on_response uses to find the label again.
        // The order of `buttons` must therefore stay unchanged while the dialog is up.
        gtk_dialog_add_action_widget(GTK_DIALOG(widget), button, static_cast<gint>(i));
    }
    // Enter presses the first button, so callers put the label they want as default first: the
    // overwrite question starts with "Cancel", and a hasty Enter replaces nothing.
    gtk_dialog_set_default_response(GTK_DIALOG(widget), 0);

    // Owned by the widget from here on: the destroy handler deletes it. `buttons` is moved only
    // now, after the loop has used it, so the description below reads the labels from `self`.
    auto* self = new MessageDialog{};
    self->dialogs = dialogs;
    self->buttons = std::move(buttons);
    self->done = std::move(done);
    self->description = Json{{"kind", "message"}, {"title", title}, {"message", message},
                             {"detail", detail ? Json(*detail) : Json(nullptr)}, {"buttons", self->buttons}};
    self->shown.widget = widget;
    self->shown.describe = [self] { return self->description; };
    self->shown.answer = [self, widget](const Json& answer) {
        if (answer.contains("button") && answer["button"].is_string()) {
            // An unknown label is turned down and the dialog stays open. Of two equal labels the
            // first one is pressed.
            const auto it = std::find(self->buttons.begin(), self->buttons.end(), answer["button"].get<std::string>());
            if (it == self->buttons.end()) return false;
            // The response handler runs inside this call and frees `self` together with this
            // closure, so nothing captured may be used afterwards.
            gtk_dialog_response(GTK_DIALOG(widget), static_cast<gint>(it - self->buttons.begin()));
            return true;
        }
        // An answer without a "button" text closes the dialog as its close button would, so the
        // caller gets no label.
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_DELETE_EVENT);
        return true;
    };
    dialogs->add(&self->shown);
    g_signal_connect(widget, "response", G_CALLBACK(MessageDialog::on_response), self);
    // Freed when the dialog goes, answered or not.
    g_signal_connect(widget, "destroy", G_CALLBACK(MessageDialog::on_destroy), self);
    gtk_window_present(GTK_WINDOW(widget));
}

// Folder has no service of its own: an open call with "directory" set turns into it.
enum class FileDialogKind { Open, Folder, Save };

// The state of one open chooser, on the heap and freed by the widget's destroy handler. An answer
// from the user or from automation goes through accept or finish; accept adds the extension and
// asks before overwriting, and finish replies and closes.
struct FileDialog {
    ShownDialog shown;
    SharedDialogs dialogs;
    FileDialogKind kind;
    std::vector<DialogFilter> filters;
    // Runs parallel to `filters`: the same index means the same filter, which is how
    // filter_extension gets from GTK's current filter back to its extensions.
    std::vector<GtkFileFilter*> gtk_filters;  // owned by the chooser
    std::vector<std::string> kept_extensions;  // a save name ending in one keeps it
    std::shared_ptr<Responder> responder;
    // While this is set, responses and automation answers to the chooser are ignored, so a second
    // accept cannot open a second question.
    bool asking = false;  // the overwrite question is open

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<FileDialog*>(data);
        self->dialogs->remove(&self->shown);
        // Closed without an answer (its window went away): as cancelled.
        self->responder->resolve(nullptr);
        delete self;
    }

    // The extension of the chosen filter (or the first), for a save name
    // that ends in none of the kind's.
    std::optional<std::string> filter_extension(GtkFileChooser* chooser) const {
        GtkFileFilter* current = gtk_file_chooser_get_filter(chooser);
        // Index 0 stays when GTK reports no filter from the list, which picks the first one.
        // Without filters the check below gives no extension.
        std::size_t index = 0;
        for (std::size_t i = 0; i < gtk_filters.size(); ++i)
            if (gtk_filters[i] == current) index = i;
        if (index >= filters.size()) return std::nullopt;
        // A filter with "*" and "txt" gives "txt"; one with only "*" gives nothing, and the name
        // stays as typed.
        for (const auto& extension : filters[index].extensions)
            if (!extension.empty() && extension != "*") return extension;
        return std::nullopt;
    }

    void finish(GtkWidget* widget, std::optional<std::string> path) {
        // The reply must come before the destroy, whose handler resolves with null: the other way
        // round, every choice would reach the page as a cancel.
        responder->resolve(path ? Json(*path) : Json(nullptr));
        gtk_widget_destroy(widget);  // frees `this`
    }

    // Either calls finish, which frees this object, or leaves the chooser open behind the
    // overwrite question. Callers must not touch the object after it.
    void accept(GtkWidget* widget, std::string path) {
        if (kind != FileDialogKind::Save) {
            finish(widget, std::move(path));
            return;
        }
        // The extension is added before the existence check, so the check and the question are
        // about the file that will be written: "notes" under a txt filter asks about "notes.txt".
        path = with_filter_extension(std::move(path), filter_extension(GTK_FILE_CHOOSER(widget)), kept_extensions);
        if (!std::filesystem::exists(std::filesystem::path(path))) {
            finish(widget, std::move(path));
            return;
        }
        // Asked here rather than by the chooser itself, whose question runs
        // a nested main loop and would not see the added extension.
        asking = true;
        const std::filesystem::path chosen(path);
        // The question shows only the last parts of the path: "/home/docs/a.txt" gives "a.txt" and
        // the folder "docs".
        const std::string name = chosen.filename().string();
        const std::string folder = chosen.parent_path().filename().string();
        // This returns at once and the answer arrives later through the callback, which is why the
        // callback holds its own copy of the path.
        show_message_dialog(
            GTK_WINDOW(widget), dialogs, "Replace File",
            "A file named \u201c" + name + "\u201d already exists. Do you want to replace it?",
            "The file already exists in \u201c" + folder + "\u201d. Replacing it will overwrite its contents.",
            GTK_MESSAGE_QUESTION, {"Cancel", "Replace"},
            // The question is modal to the chooser and goes with it, so
            // both outlive this answer.
            [this, widget, path](std::optional<std::string> pressed) {
                asking = false;
                // The chooser stays open for another name unless replacing.
                if (pressed == "Replace") finish(widget, path);
            });
    }

    static void on_response(GtkDialog* dialog, gint response, gpointer data) {
        auto* self = static_cast<FileDialog*>(data);
        if (self->asking) return;
        // Cancel, Escape and closing the dialog all come as other responses and reply with null.
        if (response != GTK_RESPONSE_ACCEPT) {
            self->finish(GTK_WIDGET(dialog), std::nullopt);
            return;
        }
        g_autofree char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (!path) return;  // nothing chosen yet: the dialog stays
        self->accept(GTK_WIDGET(dialog), path);
    }
};

// The arguments are read and checked before the widget is made, so a refused call leaves no
// half-built dialog behind. The call then returns with the dialog open, and its responder is kept
// in the dialog's state for the later reply.
void show_file_dialog(ServiceCall& call, const SharedDialogs& dialogs, FileDialogKind kind) {
    auto title = call.args.optional_text("title");
    if (title) title = utf8_lossy(*title);
    const auto default_path = call.args.optional_text("defaultPath");
    auto filters = read_filters(call.args);
    auto kept_extensions = kind == FileDialogKind::Save ? read_kept_extensions(call.args, filters)
                                                        : std::vector<std::string>{};
    if (kind == FileDialogKind::Open && call.args.flag("directory", false)) kind = FileDialogKind::Folder;

    const GtkFileChooserAction action = kind == FileDialogKind::Save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : kind == FileDialogKind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* fallback_title = kind == FileDialogKind::Save     ? "Save File"
                                 : kind == FileDialogKind::Folder ? "Select Folder"
                                                                  : "Open File";
    const char* accept_label = kind == FileDialogKind::Save     ? "_Save"
                               : kind == FileDialogKind::Folder ? "_Select"
                                                                : "_Open";
    GtkWidget* widget = gtk_file_chooser_dialog_new(title ? title->c_str() : fallback_title,
                                                    GTK_WINDOW(call.window.window), action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, accept_label, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(widget), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
    // The chooser's own question stays off, since accept asks it.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);

    auto* self = new FileDialog{};
    self->dialogs = dialogs;
    self->kind = kind;
    self->responder = call.responder;
    self->kept_extensions = std::move(kept_extensions);
    // A folder chooser gets no filters, and `self->filters` stays empty, so its description lists
    // none either. The patterns match in either letter case, while `filters` keeps the extensions
    // as the page sent them.
    if (kind != FileDialogKind::Folder) {
        for (const auto& filter : filters) {
            GtkFileFilter* gtk_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
            for (const auto& extension : filter.extensions)
                gtk_file_filter_add_pattern(gtk_filter, case_insensitive_pattern(extension).c_str());
            gtk_file_chooser_add_filter(chooser, gtk_filter);
            self->gtk_filters.push_back(gtk_filter);
        }
        self->filters = std::move(filters);
    }

    // An existing folder is opened as it is. For a save, "/docs/new.txt" opens "/docs" with
    // "new.txt" filled in, whether or not the file exists. For the other kinds an existing path is
    // selected, and a missing one falls back to its parent folder.
    if (default_path && !default_path->empty()) {
        namespace fs = std::filesystem;
        const fs::path path(*default_path);
        std::error_code error;
        if (fs::is_directory(path, error)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else if (kind == FileDialogKind::Save) {
            if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        } else if (fs::exists(path, error)) {
            gtk_file_chooser_set_filename(chooser, path.c_str());
        } else if (path.has_parent_path()) {
            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        }
    }

    const char* kind_name = kind == FileDialogKind::Save ? "save" : kind == FileDialogKind::Folder ? "folder" : "open";
    // The title is null when the page gave none, even though the window then shows the fallback
    // title.
    Json description{{"kind", kind_name}, {"title", title ? Json(*title) : Json(nullptr)}};
    Json filter_list = Json::array();
    for (const auto& filter : self->filters) filter_list.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
    description["filters"] = std::move(filter_list);
    self->shown.widget = widget;
    self->shown.describe = [description] { return description; };
    self->shown.answer = [self, widget](const Json& answer) {
        // The overwrite question is waiting, and only its own answer may move things on.
        if (self->asking) return false;
        if (answer.contains("path") && answer["path"].is_string()) {
            // Takes the same way as a path picked by hand, with the added extension and the
            // overwrite question. The state may be freed on return.
            self->accept(widget, answer["path"].get<std::string>());
            return true;
        }
        self->finish(widget, std::nullopt);
        return true;
    };
    dialogs->add(&self->shown);
    g_signal_connect(widget, "response", G_CALLBACK(FileDialog::on_response), self);
    g_signal_connect(widget, "destroy", G_CALLBACK(FileDialog::on_destroy), self);
    gtk_window_present(GTK_WINDOW(widget));
}

}  // namespace

// One list of open dialogs is shared by all the handlers below, which is how the automation
// services see dialogs opened by the others. Those two services are added only when the automation
// option is set.
void register_dialog_service(GtkApplication& app, ServiceTable& table) {
    auto dialogs = std::make_shared<ShownDialogs>();

    table.add("platform:dialog.message", [dialogs](ServiceCall& call) {
        // Texts shown as they are; a stray byte of a name in one (a path in
        // an error) shows as U+FFFD.
        const std::string title = utf8_lossy(call.args.text("title"));
        const std::string message = utf8_lossy(call.args.text("message"));
        auto detail = call.args.optional_text("detail");
        if (detail) detail = utf8_lossy(*detail);
        const GtkMessageType type = message_type(call.args);
        std::vector<std::string> buttons;
        const Json* list = call.args.optional("buttons");
        // At least one label is required, since the dialog is made without buttons of GTK's own.
        if (!list || !list->is_array() || list->empty()) call.args.fail("buttons", "expected a list of button labels");
        for (const auto& label : *list) {
            if (!label.is_string()) call.args.fail("buttons", "expected texts for the button labels");
            buttons.push_back(utf8_lossy(label.get<std::string>()));
        }
        show_message_dialog(GTK_WINDOW(call.window.window), dialogs, title, message, detail, type, std::move(buttons),
                            [responder = call.responder](std::optional<std::string> pressed) {
                                // The page gets the label itself, not its position, and null when
                                // the dialog was dismissed.
                                responder->resolve(pressed ? Json(*pressed) : Json(nullptr));
                            });
    });
    table.add("platform:dialog.open",
              [dialogs](ServiceCall& call) { show_file_dialog(call, dialogs, FileDialogKind::Open); });
    table.add("platform:dialog.save",
              [dialogs](ServiceCall& call) { show_file_dialog(call, dialogs, FileDialogKind::Save); });

    if (!app.options().automation) return;
    table.add_for_automation("platform:automation.dialogs", [dialogs](ServiceCall& call) {
        Json list = Json::array();
        for (ShownDialog* dialog : dialogs->list) list.push_back(dialog->describe());
        call.responder->resolve(std::move(list));
    });
    // {button: label} presses a message dialog's button, {path} chooses in a
    // file dialog, {} dismisses or cancels; the newest dialog answers.
    table.add_for_automation("platform:automation.answerDialog", [dialogs](ServiceCall& call) {
        if (dialogs->list.empty()) throw std::runtime_error("no dialog is shown");
        // While an overwrite question is open it is the newest entry, added after its chooser, so
        // the answer goes to the question. The pointer may dangle once the answer is taken and is
        // not used again.
        ShownDialog* newest = dialogs->list.back();
        const Json answer = call.args.optional("answer") ? *call.args.optional("answer") : Json::object();
        if (!newest->answer(answer)) throw std::runtime_error("the dialog cannot take that answer");
        call.responder->resolve(true);
    });
}

}  // namespace quibbet::platform
