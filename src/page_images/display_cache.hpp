#pragma once
// Reduced copies of page images for the screen, kept in a folder of the
// per-user cache. A copy is made from the page file as it was: the entry
// holds the file's stamp (size, modification time in nanoseconds, inode
// and device) and serves only while the file still has that stamp, so a
// changed page gives a new copy. Detection and OCR never read these.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quibbet {

// One state of a page file.
struct PageStamp {
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    bool operator==(const PageStamp&) const = default;
};

enum class ViewStatus {
    ok,
    missing,     // no such file, or not a regular file
    forbidden,   // the file may not be read
    unreadable,  // not an image the codec reads
};

struct PageView {
    ViewStatus status = ViewStatus::ok;
    // The page turned upright, at its whole size.
    std::size_t width = 0;
    std::size_t height = 0;
    // Changes whenever the file's stamp does.
    std::string version;
    // reduced(): the copy as a JPEG, and whether it came from the cache
    // (or from another asker's making of it, who keeps it).
    std::vector<std::uint8_t> jpeg;
    bool from_cache = false;
    // The stamp the answer was made from.
    PageStamp stamp;
};

// The reductions offered: what the JPEG codec can scale by while decoding.
bool is_display_reduction(unsigned reduce);

class DisplayCache {
public:
    // Entries beyond this many bytes are removed, least recently used first,
    // once a run (after its first new entry).
    static constexpr std::uint64_t default_capacity = 512ull << 20;

    explicit DisplayCache(std::filesystem::path folder, std::uint64_t capacity = default_capacity);
    DisplayCache(const DisplayCache&) = delete;
    DisplayCache& operator=(const DisplayCache&) = delete;

    // The page's upright size and version, from its header alone.
    PageView info(const std::string& path);

    // The page turned upright at 1/`reduce` of its size (see
    // is_display_reduction), from the cache when an entry made from the
    // file as it is now exists, else made from the file. A copy another
    // thread is making of the file as it is now is waited for, not made
    // twice.
    PageView reduced(const std::string& path, unsigned reduce);

    // Makes and keeps the copy ahead of its request, unless it is kept
    // already: a page's size is always asked just before its copy.
    void prepare(const std::string& path, unsigned reduce);

    // Keeps a copy that reduced() made (not one it took from the cache).
    // Failures are ignored: the copy is only made again next time.
    void store(const std::string& path, unsigned reduce, const PageView& view);

    // The entry file of a page's copy.
    std::filesystem::path entry_path(const std::string& path, unsigned reduce) const;

private:
    PageView make_reduced(const std::string& path, unsigned reduce);
    void remember(const std::string& path, const PageView& view);
    void prune();

    std::filesystem::path folder_;
    std::uint64_t capacity_;
    std::mutex mutex_;  // guards what follows
    struct Known {
        PageStamp stamp;
        std::size_t width, height;
    };
    std::map<std::string, Known> known_;
    bool pruned_ = false;
    // Copies being made, by page and reduction.
    struct Making {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        PageView view;
    };
    std::map<std::pair<std::string, unsigned>, std::shared_ptr<Making>> making_;
};

}  // namespace quibbet
