/*
 * Keeps a map from window label to document path, answers which window holds a path, and settles
 * which process may scan for recovery. Paths are made canonical both when stored and when asked
 * about, then compared by component. Questions go through find_document_holder, which pairs the
 * registry's answer with a check that the window still exists. The recovery claim is separate: a
 * shared file lock shows that a process is running, and a brief exclusive one proves it is alone.
 */
#include "document_registry/document_registry.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <cerrno>
#include <unistd.h>
#include <vector>

#include "platform/command_args.hpp"

namespace quibbet {
namespace {

// "./a//b/./c" gives ".", "a", "b", "c", and "/a/" gives "/", "a". The views point into `path`, so
// they must not outlive its text.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    // A leading "." (relative to the current folder) counts; "." components
    // after the first one do not.
    if (path.starts_with('/'))
        parts.push_back("/");
    else if (path == "." || path.starts_with("./"))
        parts.push_back(".");
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

}  // namespace

std::string canonical_or_given(std::string_view path) {
    std::string given(path);
    // realpath allocates its result with malloc, hence free as the deleter. It returns null for a
    // path that does not exist, and the given text is then kept.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(given.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : given;
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

void DocumentRegistry::register_path(std::string_view label, const std::optional<std::string>& path) {
    std::lock_guard lock(mutex_);
    if (!path) {
        entries_.erase(std::string(label));
        return;
    }
    entries_[std::string(label)] = canonical_or_given(*path);
}

void DocumentRegistry::remove_document(std::string_view label) {
    std::lock_guard lock(mutex_);
    entries_.erase(std::string(label));
}

DocumentHolder DocumentRegistry::lookup(std::string_view asker, std::string_view canonical) const {
    std::lock_guard lock(mutex_);
    DocumentHolder answer;
    auto own = entries_.find(std::string(asker));
    // The asker's own entry is tried first: two windows may hold one path, and the loop below
    // answers Other for whichever entry it meets.
    if (own != entries_.end() && same_path(own->second, canonical)) {
        answer.kind = DocumentHolder::Kind::Self;
        return answer;
    }
    for (const auto& [label, held] : entries_) {
        if (same_path(held, canonical)) {
            answer.kind = DocumentHolder::Kind::Other;
            answer.label = label;
            break;
        }
    }
    return answer;
}

std::unordered_map<std::string, std::string> DocumentRegistry::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

DocumentHolder find_document_holder(platform::Application& app, std::string_view asker,
                                    DocumentRegistry& registry, std::string_view path) {
    const std::string canonical = canonical_or_given(path);
    DocumentHolder answer = registry.lookup(asker, canonical);
    // lookup has released the mutex, so the application is asked without it held. An entry whose
    // window is gone is dropped and the answer becomes None.
    if (answer.kind == DocumentHolder::Kind::Other && !app.window_exists(answer.label)) {
        registry.remove_document(answer.label);
        answer = {};
    }
    return answer;
}

bool focus_document_holder(platform::Application& app, DocumentRegistry& registry, std::string_view path) {
    DocumentHolder holder = find_document_holder(app, "", registry, path);
    if (holder.kind != DocumentHolder::Kind::Other) return false;
    app.focus_window(holder.label);
    return true;
}

RecoveryScanClaim::~RecoveryScanClaim() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

// One open-file-description lock over the whole file; `wait` blocks.
bool set_lock(int fd, short type, bool wait) {
    // Zeroed because open-file-description locks require l_pid to be 0. An l_len of 0 reaches to
    // the end of the file, however long it grows.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int rc;
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

bool RecoveryScanClaim::hold_presence(const std::filesystem::path& app_data_dir) {
    std::lock_guard guard(mutex_);
    if (lock_fd_ >= 0) return true;
    std::error_code ignored;
    std::filesystem::create_directories(app_data_dir, ignored);
    const std::string lock_path = (app_data_dir / "recovery-scan.lock").string();
    // Opened for reading and writing, since a shared lock needs the first and an exclusive lock
    // the second. O_CLOEXEC keeps an executed program from inheriting the descriptor and with it
    // the lock.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (!set_lock(fd, F_RDLCK, true)) {
        ::close(fd);
        return false;
    }
    // Stored only once the lock is held, so a non-negative lock_fd_ means the presence lock was
    // obtained.
    lock_fd_ = fd;
    return true;
}

bool RecoveryScanClaim::claim(const std::filesystem::path& app_data_dir) {
    if (claimed_.exchange(true)) return false;
    // The flag is now set for good; the presence lock decides whether this
    // process is the only one alive.
    if (!hold_presence(app_data_dir)) return false;
    // Locked only after hold_presence has returned, because that takes the same non-recursive
    // mutex.
    std::lock_guard guard(mutex_);
    // Does not wait: two instances that both hold the shared lock would otherwise block each
    // other.
    if (!set_lock(lock_fd_, F_WRLCK, false)) return false;  // the shared lock stays
    // Back to shared at once: an instance starting now must be able to show
    // its presence, and this one's scan has what it needs.
    set_lock(lock_fd_, F_RDLCK, false);
    return true;
}

void document_register(DocumentRegistry& registry, platform::CommandCall& call) {
    const CommandArgs args(call.name, call.args);
    registry.register_path(call.window, args.text_or_null("path"));
    call.responder->resolve(nullptr);
}

void document_focus(platform::Application& app, DocumentRegistry& registry, platform::CommandCall& call) {
    const CommandArgs args(call.name, call.args);
    const std::string path = args.text("path");
    DocumentHolder holder = find_document_holder(app, call.window, registry, path);
    // Self focuses nothing, as the asking window already holds the document.
    if (holder.kind == DocumentHolder::Kind::Other) app.focus_window(holder.label);
    call.responder->resolve(std::string(holder.word()));
}

void document_holder(platform::Application& app, DocumentRegistry& registry, platform::CommandCall& call) {
    const CommandArgs args(call.name, call.args);
    const std::string path = args.text("path");
    DocumentHolder holder = find_document_holder(app, call.window, registry, path);
    call.responder->resolve(std::string(holder.word()));
}

void claim_recovery_scan(platform::Application& app, RecoveryScanClaim& claim, platform::CommandCall& call) {
    call.responder->resolve(claim.claim(app.app_data_dir()));
}

}  // namespace quibbet
