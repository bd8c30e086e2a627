#pragma once
// Which window holds which document, so one file is open in one window only.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/application.hpp"
#include "platform/command.hpp"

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
// journals. Every running instance holds a shared presence lock on one file
// in the app-data folder for its whole life; the claim is won only when that
// lock can be upgraded to an exclusive one, that is when no other instance
// is alive, so no instance ever sweeps another's live journals. The locks
// are open-file-description locks: a refused upgrade keeps the shared lock,
// and the kernel drops them when the process dies, however it dies.
class RecoveryScanClaim {
public:
    RecoveryScanClaim() = default;
    ~RecoveryScanClaim();
    RecoveryScanClaim(const RecoveryScanClaim&) = delete;
    RecoveryScanClaim& operator=(const RecoveryScanClaim&) = delete;

    // Takes the shared presence lock; called at start-up before any window.
    // Waits while another instance holds the lock exclusively (only for the
    // moment of its claim). False when the lock file cannot be opened.
    bool hold_presence(const std::filesystem::path& app_data_dir);

    // True exactly once per process, and only while no other process holds
    // the presence lock in `app_data_dir`. Takes the presence lock first when
    // it is not held yet.
    bool claim(const std::filesystem::path& app_data_dir);

private:
    std::mutex mutex_;  // guards lock_fd_ between the start-up and the claim
    std::atomic<bool> claimed_{false};
    int lock_fd_ = -1;
};

// The document commands. Each reads its arguments (throwing ArgumentError)
// and answers the call.
// "document_register": `path` (text or null) becomes the calling window's
// document; answers null.
void document_register(DocumentRegistry& registry, platform::CommandCall& call);
// "document_focus": answers the holder's word for `path` and brings another
// holding window to the front.
void document_focus(platform::Application& app, DocumentRegistry& registry, platform::CommandCall& call);
// "document_holder": answers the holder's word for `path`.
void document_holder(platform::Application& app, DocumentRegistry& registry, platform::CommandCall& call);
// "claim_recovery_scan": answers whether this window won the claim.
void claim_recovery_scan(platform::Application& app, RecoveryScanClaim& claim, platform::CommandCall& call);

}  // namespace quibbet
