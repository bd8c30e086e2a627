#pragma once
// Which desktop services each window may call, and the scopes of their
// arguments. Fixed when the program is built; nothing here changes at run
// time. Pure functions over texts, so tests call them with plain data;
// path_in_scope alone looks at the disk, for the real place of a path.
//
// Two permission sets exist:
//   "document-windows"  windows "main", "quibbet-*", "bible-*": the shared
//                       core, dialogs, file system, HTTP, and making,
//                       focusing, retitling, closing and destroying windows
//   "settings-window"   window "settings": the shared core only (paths, the
//                       window queries, the app theme)
// A new service is granted to no window until it is listed in permissions.cpp.
// A label pattern matches the whole label, "*" standing for any run of
// characters. A window no pattern matches ("help") may call no service;
// the program's own commands are not services and are not checked here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet::platform {

// True when `pattern` matches all of `label`; "*" matches any run.
bool label_matches(std::string_view pattern, std::string_view label);

// The name of the permission set whose patterns match `label`, if any.
std::optional<std::string_view> permission_set_of(std::string_view label);

// True when the window labelled `label` may call the service `operation`
// ("platform:fs.readFile" and the like).
bool operation_allowed(std::string_view label, std::string_view operation);

// The refusal of an operation outside the window's set.
std::string operation_refusal(std::string_view operation, std::string_view label);

// The file-system scope: the home folder and everything below it. `path`
// is made absolute against the working folder and normalised without
// touching the disk (symbolic links are not resolved here), then compared
// with `home` component by component. Answers the normalised path to
// operate on, or nothing when it is outside (or holds a NUL byte, or is
// empty). A write, a new folder and a removal are judged again where they
// finally land, every link on the way followed (fs_write.hpp): a path below
// home that leads out of it is refused there with the same text.
std::optional<std::string> path_in_home_scope(std::string_view path, std::string_view home);

// The page's file-system scope: the home folder and the program's own data
// and cache folders, each however a path spells it.
struct FileScope {
    std::string home;                      // as HOME names it
    std::vector<std::string> own_folders;  // as the program names them
};

// The path to operate on when `path` lies in the scope, else nothing:
//  - written below home or below one of the program's own folders (as
//    path_in_home_scope decides, links as written): that normalised path;
//  - otherwise, when its real place (links resolved as far as the path
//    exists, the rest as written) lies below the real place of home or of
//    one of the program's own folders: that real path. Home reached by its
//    real path (home, or /home, a link to another disk) is home.
// A path whose real place lies elsewhere stays outside. Unlike
// path_in_home_scope this touches the disk, but only for a path not
// written below those folders.
std::optional<std::string> path_in_scope(std::string_view path, const FileScope& scope);

// The real place of the absolute, normalised `path`: its longest part that
// exists with every link resolved, then the rest as written. Nothing when
// not even "/" resolves or the path is longer than the system takes.
std::optional<std::string> real_place(const std::string& path);

// The refusal of a path outside the file-system scope.
std::string path_refusal(std::string_view path);

// The origin of the app's own pages, as a request names it.
inline constexpr std::string_view app_page_origin = "quibbet://localhost";

// Whether the page-image scheme answers a request: only for the app's own
// pages. The page shown by the view that asks must be on the app's origin,
// and a request that names its origin (a fetch does) must name that one;
// a page of any other origin (the help window may show one on 127.0.0.1)
// is refused as a path outside the home folder is.
bool page_image_request_allowed(std::string_view page_url, std::optional<std::string_view> origin);

// The HTTP scope: plain http to 127.0.0.1 or localhost, port 8807 exactly,
// any path; decided on the URL as a URL parser reads it (so user
// information or an odd port cannot pass as the host).
bool url_in_http_scope(std::string_view url);

// The refusal of a URL outside the HTTP scope.
std::string url_refusal(std::string_view url);

}  // namespace quibbet::platform
