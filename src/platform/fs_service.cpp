// "platform:fs.*": reading, writing, testing, making, removing and listing
// files and folders below the home folder and the program's own folders.
// Every path is decided by the file-system scope (permissions.hpp) before
// the operation, which then uses the path that was decided on (normalised,
// or its real place for a path that reaches home by another way); a write,
// a new folder and a removal are judged again where they really land
// (fs_write.hpp). The work, the scope's decision included, runs on a worker
// thread; bytes cross the bridge as base64.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include <glib.h>

#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "platform/fs_read.hpp"
#include "platform/fs_write.hpp"
#include "platform/gtk_application.hpp"
#include "platform/permissions.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

namespace {

namespace fs = std::filesystem;

std::string home_folder() {
    const char* home = g_getenv("HOME");
    return home && *home ? home : g_get_home_dir();
}

// The call's "path" and the scope it is judged in.
struct AskedPath {
    std::string text;
    FileScope scope;
};

AskedPath asked_path(const ServiceCall& call) { return {call.args.text("path"), page_file_scope(call.app)}; }

// The path to operate on; throws the refusal. On the worker: a path not
// written below home or the program's folders has its real place looked up.
std::string scoped(const AskedPath& asked) {
    auto inside = path_in_scope(asked.text, asked.scope);
    if (!inside) throw std::runtime_error(path_refusal(asked.text));
    return *inside;
}

// Where a write, a new folder or a removal of the call may land: below home,
// where it really lands, links followed, or below the program's own data and
// cache folders wherever they really lie (a link in home to another disk on
// their way is an ordinary setup). A path that leads elsewhere is refused as
// one that names a place outside home.
WriteLimit write_limit(const ServiceCall& call) {
    return {home_folder(), path_refusal(call.args.text("path")), {call.app.app_data_dir(), call.app.app_cache_dir()}};
}

// The program's own folder that `path` names or lies below, made with its
// parents when it is missing: a new folder below it is then judged on the
// folder itself, not on whatever holds it.
void make_own_folder_of(const std::string& path, const WriteLimit& limit) {
    for (const auto& own : limit.own_folders) {
        if (!path_in_home_scope(path, own.string())) continue;
        std::error_code ignored;
        fs::create_directories(own, ignored);
        return;
    }
}

// A text read's options from the page: "limit" (a whole number of bytes),
// "noFollow" and "json" (PageReadOptions). The text reaches the page as one
// string, and the page's strings hold at most 2^31 - 1 characters: no limit
// past that could ever be read.
PageReadOptions read_options(const ServiceArgs& args) {
    constexpr double largest_limit = 2147483647.0;
    PageReadOptions options;
    if (auto limit = args.optional_number("limit")) {
        if (!(*limit >= 0 && *limit <= largest_limit) || std::floor(*limit) != *limit)
            args.fail("limit", "expected a whole number of bytes up to 2147483647");
        options.limit = static_cast<std::size_t>(*limit);
    }
    options.no_follow = args.flag("noFollow", false);
    options.json_text = args.flag("json", false);
    return options;
}

bool is_base64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!(g_ascii_isalnum(c) || c == '+' || c == '/' || padding)) return false;
    }
    return true;
}

std::string to_base64(const std::vector<std::uint8_t>& bytes) {
    g_autofree gchar* text = g_base64_encode(bytes.data(), bytes.size());
    return text;
}

std::string from_base64(const std::string& text) {
    gsize size = 0;
    g_autofree guchar* bytes = g_base64_decode(text.c_str(), &size);
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// Runs `work` on a worker; its answer resolves the call, a thrown text
// rejects it.
void in_worker(const ServiceCall& call, std::function<Json()> work) {
    run_in_worker([responder = call.responder, work = std::move(work)] {
        try {
            responder->resolve(work());
        } catch (const std::exception& e) {
            responder->reject(std::string(e.what()));
        }
    });
}

}  // namespace

FileScope page_file_scope(GtkApplication& app) {
    return {home_folder(), {app.app_data_dir().string(), app.app_cache_dir().string()}};
}

void register_fs_service(GtkApplication&, ServiceTable& table) {
    table.add("platform:fs.readFile", [](ServiceCall& call) {
        in_worker(call, [asked = asked_path(call)]() -> Json {
            const std::string path = scoped(asked);
            auto bytes = read_file_for_page(path);
            if (!bytes.ok()) throw std::runtime_error(bytes.error());
            return to_base64(bytes.value());
        });
    });
    table.add("platform:fs.readTextFile", [](ServiceCall& call) {
        in_worker(call, [asked = asked_path(call), options = read_options(call.args)]() -> Json {
            const std::string path = scoped(asked);
            auto bytes = read_file_for_page(path, options);
            if (!bytes.ok()) throw std::runtime_error(bytes.error());
            const auto& data = bytes.value();
            std::string text(data.begin(), data.end());
            if (!is_valid_utf8(text)) throw std::runtime_error("cannot read " + path + ": not valid UTF-8");
            return text;
        });
    });
    table.add("platform:fs.writeFile", [](ServiceCall& call) {
        const std::string data = call.args.text("data");
        if (!is_base64(data)) call.args.fail("data", "expected base64");
        in_worker(call, [asked = asked_path(call), data, limit = write_limit(call)]() -> Json {
            const std::string path = scoped(asked);
            if (auto error = replace_file_contents(path, from_base64(data), limit)) throw std::runtime_error(*error);
            return nullptr;
        });
    });
    table.add("platform:fs.writeTextFile", [](ServiceCall& call) {
        in_worker(call, [asked = asked_path(call), text = call.args.text("text"), limit = write_limit(call)]() -> Json {
            const std::string path = scoped(asked);
            if (auto error = replace_file_contents(path, valid_utf8_text(text), limit))
                throw std::runtime_error(*error);
            return nullptr;
        });
    });
    table.add("platform:fs.exists", [](ServiceCall& call) {
        in_worker(call, [asked = asked_path(call)]() -> Json {
            const std::string path = scoped(asked);
            std::error_code error;
            return fs::exists(fs::path(path), error);
        });
    });
    table.add("platform:fs.mkdir", [](ServiceCall& call) {
        in_worker(call, [asked = asked_path(call), recursive = call.args.flag("recursive", false),
                         limit = write_limit(call)]() -> Json {
            const std::string path = scoped(asked);
            if (recursive) make_own_folder_of(path, limit);
            if (auto error = make_folder(path, recursive, limit)) throw std::runtime_error(*error);
            return nullptr;
        });
    });
    table.add("platform:fs.remove", [](ServiceCall& call) {
        in_worker(call, [asked = asked_path(call), recursive = call.args.flag("recursive", false),
                         limit = write_limit(call)]() -> Json {
            const std::string path = scoped(asked);
            if (auto error = remove_path(path, recursive, limit)) throw std::runtime_error(*error);
            return nullptr;
        });
    });
    table.add("platform:fs.readDir", [](ServiceCall& call) {
        in_worker(call, [asked = asked_path(call)]() -> Json {
            const std::string path = scoped(asked);
            std::error_code error;
            fs::directory_iterator it(fs::path(path), error);
            if (error) throw std::runtime_error(fs_failure("list", path, error.value()));
            Json entries = Json::array();
            for (; it != fs::directory_iterator(); it.increment(error)) {
                const auto type = it->symlink_status(error).type();
                entries.push_back({{"name", it->path().filename().string()},
                                   {"isDirectory", type == fs::file_type::directory},
                                   {"isFile", type == fs::file_type::regular},
                                   {"isSymlink", type == fs::file_type::symlink}});
            }
            if (error) throw std::runtime_error(fs_failure("list", path, error.value()));
            return entries;
        });
    });
}

}  // namespace quibbet::platform
