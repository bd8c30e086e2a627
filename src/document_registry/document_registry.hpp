#pragma once
// Which window holds which document, so one file is open in one window only.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/application.hpp"

namespace quibbet {

struct DocumentHolder {
    enum class Kind { Self, Other, None };


    Kind kind = Kind::None;
    std::string label;  // the holder, for Other only; never sent to the page

    std::string_view word() const {
        switch (kind) {
            case Kind::Self: return "self";
            case Kind::Other: return "other";
            case Kind::None: break;
        }
        return "none";
    }
};

class DocumentRegistry {
public:
    // Stores the canonical form of `path` as the window's entry; null removes it.
    void register_path(std::string_view label, const std::optional<std::string>& path);
    void remove_document(std::string_view label);

    // Self when the asker's own entry holds `canonical`, else Other with the
    // first other entry that does, else None. Window liveness is not checked.
    DocumentHolder lookup(std::string_view asker, std::string_view canonical) const;

    // A copy of the entries, for tests and diagnostics.
    std::unordered_map<std::string, std::string> entries() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string> entries_;
};

// The canonical (absolute, link-resolved) path, or the path unchanged when
// it cannot be made canonical.
std::string canonical_or_given(std::string_view path);

// Component-wise equality: repeated separators and "." components other
// than a leading one do not matter, letter case does.
bool same_path(std::string_view a, std::string_view b);

DocumentHolder find_document_holder(platform::Application& app, std::string_view asker,
                                    DocumentRegistry& registry, std::string_view path);

// Asks as no window; brings another holder to the front. True when one did.
bool focus_document_holder(platform::Application& app, DocumentRegistry& registry, std::string_view path);

// The once-per-process claim that lets one window scan for recovery
// journals. Besides the flag, the claim takes a lock file in the app-data
// folder for the life of the process, so that a second running instance
// cannot sweep the first one's live journals.
class RecoveryScanClaim {
public:
    RecoveryScanClaim() = default;
    ~RecoveryScanClaim();
    RecoveryScanClaim(const RecoveryScanClaim&) = delete;
    RecoveryScanClaim& operator=(const RecoveryScanClaim&) = delete;

    // True exactly once per process, and only while no other process holds
    // the lock file in `app_data_dir`.
    bool claim(const std::filesystem::path& app_data_dir);

private:
    std::atomic<bool> claimed_{false};
    int lock_fd_ = -1;
};

}  // namespace quibbet
