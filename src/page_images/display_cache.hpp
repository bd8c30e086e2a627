#pragma once
// Reduced copies of page images for the screen, kept in a folder of the
// per-user cache. A copy is made from the page file as it was: the entry
// holds the file's stamp (size, modification and change times in
// nanoseconds, inode and device) and serves only while the file still has
// that stamp, so a changed page gives a new copy. An entry is checked
// before it is served (its header, a checksum of the whole entry, and its
// picture's size against the page's own header); one that fails is made
// anew. The folder is opened once, never through a link, and used only
// through that handle; it removes and replaces only files that carry an
// entry's header (temporary files too), whatever else lies there, so a
// folder that holds anything of the user's loses nothing.
// Detection and OCR never read these.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.hpp"

namespace quibbet {

// One state of a page file.
struct PageStamp {
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    std::uint64_t ctime_ns = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    bool operator==(const PageStamp&) const = default;
};

enum class ViewStatus {
    ok,
    missing,     // no such file, or not a regular file
    forbidden,   // the file may not be read
    unreadable,  // not an image the codec reads
    dropped,     // the making stopped: nobody wanted the copy any more
    // The file could not be read through: a read failed (EIO, ESTALE), or
    // the file changed while it was read. Not the file's content: the next
    // asker tries again.
    read_failed,
};

struct PageView {
    ViewStatus status = ViewStatus::ok;
    // The page turned upright, at its whole size, as the page file's own
    // header gives it.
    std::size_t width = 0;
    std::size_t height = 0;
    // The EXIF orientation that turns it upright (1: it is upright).
    int orientation = 1;
    // Changes whenever the file's stamp does.
    std::string version;
    // reduced(): the copy as a JPEG, and whether it came from the cache
    // (or from another asker's making of it, who keeps it).
    std::vector<std::uint8_t> jpeg;
    bool from_cache = false;
    // reduced() at 1 of a page that needs no turning: the page file itself,
    // open for reading, of stamp.size bytes (no JPEG then).
    std::shared_ptr<const FileDescriptor> file;
    // The stamp the answer was made from.
    PageStamp stamp;
};

// The reductions offered: the page itself upright (1), and what the JPEG
// codec can scale by while decoding.
bool is_display_reduction(unsigned reduce);

class DisplayCache {
public:
    // Entries beyond this many bytes are removed, least recently used
    // first, whenever a new entry takes the folder over it.
    static constexpr std::uint64_t default_capacity = 512ull << 20;

    explicit DisplayCache(std::filesystem::path folder, std::uint64_t capacity = default_capacity);
    DisplayCache(const DisplayCache&) = delete;
    DisplayCache& operator=(const DisplayCache&) = delete;

    // The page's upright size and version, from its header alone.
    PageView info(const std::string& path);

    // The page turned upright at 1/`reduce` of its size (see
    // is_display_reduction), from the cache when an entry made from the
    // file as it is now exists, else made from the file. At 1, a page that
    // needs no turning is the file itself (`file`).
    PageView reduced(const std::string& path, unsigned reduce);

    // The steps of reduced(), for a caller that shares copies between
    // askers. look() opens the page into `file` and reads its header: the
    // view's status, stamp, version, upright size and orientation.
    PageView look(const std::string& path, FileDescriptor& file);
    // The copy kept for the page as `view` (looked at) found it, read and
    // checked whole, into `view`; false when there is none.
    bool read_kept(const std::string& path, unsigned reduce, PageView& view);
    // Whether an entry for the page as `looked` found it is there, judged
    // by its header alone (its request reads it and checks it whole).
    bool keeps(const std::string& path, unsigned reduce, const PageView& looked);
    // Makes the copy from the open page `fd` as `looked` found it. `stop`
    // is asked as the file is read: once it answers true, the making ends
    // and the view says dropped, whatever `stop` answers afterwards. Only
    // bytes the codec refuses, read whole from the file as it was looked
    // at, make it unreadable.
    PageView make(unsigned reduce, const PageView& looked, int fd, const std::function<bool()>& stop = {});

    // Keeps a copy that reduced() made (not one it took from the cache).
    // Failures are ignored: the copy is only made again next time.
    void store(const std::string& path, unsigned reduce, const PageView& view);

    // Once, before the first copy is kept (store() sees to it): removes the
    // temporary files that runs ended while writing left in the folder,
    // counts what the folder holds, temporary files included, and prunes
    // it when that is over the cap.
    void tidy();

    // The entry file of a page's copy.
    std::filesystem::path entry_path(const std::string& path, unsigned reduce) const;

private:
    // What the page file's own header gives.
    struct Header {
        std::size_t width = 0, height = 0;  // upright
        int orientation = 1;
    };
    // ok with `header`, else why there is none (unreadable or read_failed).
    ViewStatus page_header(const std::string& path, int fd, const PageStamp& stamp, Header& header);
    // The folder, opened (and made) on first use; null when it cannot be,
    // a link among others: then nothing is kept nor read.
    std::shared_ptr<const FileDescriptor> folder();
    // Lets go of `stale` (a folder removed meanwhile) so that the next use
    // opens it anew.
    void forget_folder(const std::shared_ptr<const FileDescriptor>& stale);
    void prune();
    // Counts the folder's entries and temporary files, removing other
    // runs' temporary files and, beyond `keep` bytes, the entries least
    // recently used; answers the bytes left.
    std::uint64_t sweep(std::uint64_t keep);

    std::filesystem::path folder_path_;
    std::uint64_t capacity_;
    // This run's temporary files start with it; other runs' are stale.
    std::string temporary_prefix_;
    std::once_flag tidied_;
    std::mutex prune_mutex_;  // one pruning at a time
    std::mutex mutex_;        // guards what follows
    std::shared_ptr<const FileDescriptor> folder_;
    std::uint64_t total_ = 0;  // the bytes the folder holds, as last counted and kept since
    std::uint64_t kept_while_sweeping_ = 0;
    struct Known {
        PageStamp stamp;
        Header header;
    };
    std::map<std::string, Known> known_;
};

}  // namespace quibbet
