#include "page_images/display_cache.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <variant>

#include "base/file_io.hpp"
#include "base/folder_within.hpp"
#include "image/image.hpp"

namespace quibbet {
namespace {

// An entry: this header, the page's path, then the JPEG. `crc` is the
// CRC-32 of the header (with `crc` 0), the path and the JPEG: a torn,
// cut or edited entry fails it, at a few microseconds a copy.
struct EntryHeader {
    char magic[8];
    PageStamp stamp;
    std::uint64_t reduce;
    std::uint64_t page_width, page_height;  // the page upright, from its own header
    std::uint64_t copy_width, copy_height;  // the JPEG's
    std::uint64_t path_size, jpeg_size;
    std::uint64_t crc;
};
static_assert(sizeof(EntryHeader) == 8 + sizeof(PageStamp) + 8 * 8, "no padding in an entry's header");
constexpr char entry_magic[8] = {'Q', 'B', 'V', 'I', 'E', 'W', '2', '\n'};
constexpr const char* entry_extension = ".page";
constexpr std::string_view temporary_start = ".new-";

// The copies are looked at, never read by a model: a good JPEG is plenty.
constexpr int copy_quality = 90;

std::uint64_t fnv1a(const void* data, std::size_t size) {
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<const unsigned char*>(data)[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string version_of(const PageStamp& stamp) { return hex(fnv1a(&stamp, sizeof stamp)); }

std::uint64_t reduced_side(std::size_t side, unsigned reduce) { return (side + reduce - 1) / reduce; }

std::uint32_t entry_crc(EntryHeader header, std::span<const std::uint8_t> path, std::span<const std::uint8_t> jpeg) {
    header.crc = 0;
    std::uint32_t crc = libdeflate_crc32(0, &header, sizeof header);
    crc = libdeflate_crc32(crc, path.data(), path.size());
    return libdeflate_crc32(crc, jpeg.data(), jpeg.size());
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::uint64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::uint64_t>(time.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(time.tv_nsec);
}

PageStamp stamp_of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim),
            static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_dev)};
}

// Opens a page file for reading: only a regular file (never waiting on a
// FIFO), with its stamp.
ViewStatus open_page(const std::string& path, FileDescriptor& file, PageStamp& stamp) {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) return errno == EACCES ? ViewStatus::forbidden : ViewStatus::missing;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return ViewStatus::missing;
    stamp = stamp_of(info);
    return ViewStatus::ok;
}

// Up to `size` bytes from `offset`: fewer where the file ends or a read fails.
std::vector<std::uint8_t> read_bytes(int fd, std::size_t size, std::uint64_t offset) {
    std::vector<std::uint8_t> bytes(size);
    bytes.resize(pread_full(fd, bytes.data(), size, offset).bytes);
    return bytes;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, p, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Whether the bytes begin as an entry of this cache does, of this format
// or an earlier one ("QBVIEW", its version, a line break).
bool has_entry_magic(const char (&magic)[8]) {
    return std::memcmp(magic, entry_magic, 6) == 0 && magic[6] >= '1' && magic[6] <= '9' && magic[7] == '\n';
}

// Whether `name` in the folder is a regular file that carries an entry's
// header: a file of this cache, which it may remove or replace. Nothing
// else there is ever removed, whatever its name. `info` gets its status.
bool is_own_file(int folder, const char* name, struct stat& info) {
    FileDescriptor file(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    char magic[8];
    if (::pread(file.fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) || !has_entry_magic(magic))
        return false;
    // Still the file read, not one put in its place since.
    struct stat now {};
    return ::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == info.st_ino &&
           now.st_dev == info.st_dev;
}

// Reads a page file for a decode, until `stop` (when given) says the copy
// is no longer wanted, and notes as it happens what of the reading could
// make the decode fail: the stop, a read that failed, or the file found
// shorter than it was looked at. Noted then, not judged afterwards: a
// request that comes once the reading stopped does not make the stop a
// failure of the file.
class PageBytes final : public image::ImageBytes {
public:
    PageBytes(int fd, const PageStamp& stamp, std::function<bool()> stop = {})
        : file_(fd, stamp.size), fd_(fd), stamp_(stamp), stop_(std::move(stop)) {}
    std::uint64_t size() const override { return file_.size(); }
    std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t count) override {
        if (stop_ && stop_()) {
            stopped_ = true;
            throw image::ImageError("the copy is no longer wanted");
        }
        std::size_t got = 0;
        try {
            got = file_.read(offset, out, count);
        } catch (const image::ImageError&) {
            unread_ = true;
            throw;
        }
        // Fewer bytes than asked before the end the file had: it is shorter now.
        if (got < count && offset + got < file_.size()) unread_ = true;
        return got;
    }

    // Why a decode that read through this failed: the stop, the reading
    // (also a file changed since it was looked at), else the bytes.
    ViewStatus failure() const {
        if (stopped_) return ViewStatus::dropped;
        struct stat info {};
        if (unread_ || ::fstat(fd_, &info) != 0 || stamp_of(info) != stamp_) return ViewStatus::read_failed;
        return ViewStatus::unreadable;
    }

private:
    image::FileBytes file_;
    int fd_;
    PageStamp stamp_;
    std::function<bool()> stop_;
    bool stopped_ = false;
    bool unread_ = false;
};

std::string new_temporary_prefix() {
    std::random_device random;
    const std::uint64_t run = static_cast<std::uint64_t>(random()) << 32 | random();
    return std::string(temporary_start) + hex(run) + "-";
}

struct OpenEntry {
    FileDescriptor file;
    EntryHeader header;
};

// The entry `name` in the folder, open, when its header says it is the
// copy of `path` at `reduce` made from the page as `view` found it; its
// path and picture are not read yet. Only a regular file is read: never a
// FIFO, never through a link.
std::optional<OpenEntry> open_entry(int folder, const std::string& name, const std::string& path, unsigned reduce,
                                    const PageView& view) {
    FileDescriptor entry(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (entry.fd < 0 || ::fstat(entry.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    EntryHeader header{};
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size < sizeof header + path.size() ||
        ::pread(entry.fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return std::nullopt;
    const std::uint64_t width = reduced_side(view.width, reduce), height = reduced_side(view.height, reduce);
    if (std::memcmp(header.magic, entry_magic, sizeof entry_magic) != 0 || header.stamp != view.stamp ||
        header.reduce != reduce || header.page_width != view.width || header.page_height != view.height ||
        header.copy_width != width || header.copy_height != height || header.path_size != path.size() ||
        header.jpeg_size != size - sizeof header - path.size())
        return std::nullopt;
    // No copy of ours is larger than its pixels would be stored plainly: an
    // entry that says otherwise is not read at all.
    if (header.jpeg_size > 4 * width * height + 65536) return std::nullopt;
    return OpenEntry{std::move(entry), header};
}

std::string entry_name(const std::string& path, unsigned reduce) {
    return hex(fnv1a(path.data(), path.size())) + "-" + std::to_string(reduce) + entry_extension;
}

}  // namespace

bool is_display_reduction(unsigned reduce) { return image::is_reduction(reduce); }

DisplayCache::DisplayCache(std::filesystem::path folder, std::uint64_t capacity)
    : folder_path_(std::move(folder)), capacity_(capacity), temporary_prefix_(new_temporary_prefix()) {}

std::filesystem::path DisplayCache::entry_path(const std::string& path, unsigned reduce) const {
    return folder_path_ / entry_name(path, reduce);
}

std::shared_ptr<const FileDescriptor> DisplayCache::folder() {
    std::lock_guard lock(mutex_);
    if (folder_) return folder_;
    std::error_code error;
    std::filesystem::create_directories(folder_path_.parent_path(), error);
    // Copies of the user's pages: for the user's eyes only.
    if (::mkdir(folder_path_.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
    // The folder itself, never what a link in its place points at.
    FileDescriptor opened(::open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.fd < 0) return nullptr;
    folder_ = std::make_shared<const FileDescriptor>(std::move(opened));
    return folder_;
}

void DisplayCache::forget_folder(const std::shared_ptr<const FileDescriptor>& stale) {
    std::lock_guard lock(mutex_);
    if (folder_ == stale) folder_.reset();
}

ViewStatus DisplayCache::page_header(const std::string& path, int fd, const PageStamp& stamp, Header& header) {
    {
        std::lock_guard lock(mutex_);
        auto it = known_.find(path);
        if (it != known_.end() && it->second.stamp == stamp) {
            header = it->second.header;
            return ViewStatus::ok;
        }
    }
    // Only the headers are read, however large the file.
    PageBytes bytes(fd, stamp);
    try {
        const auto upright = image::read_upright_size(bytes, image::sniff_format(bytes));
        header = Header{upright.width, upright.height, upright.orientation};
    } catch (const image::ImageError&) {
        return bytes.failure();
    }
    std::lock_guard lock(mutex_);
    // Only the pages of the volumes in use are asked for; a long run that
    // went through many simply starts over.
    if (known_.size() >= 8192) known_.clear();
    known_[path] = Known{stamp, header};
    return ViewStatus::ok;
}

PageView DisplayCache::look(const std::string& path, FileDescriptor& file) {
    PageView view;
    view.status = open_page(path, file, view.stamp);
    if (view.status != ViewStatus::ok) return view;
    view.version = version_of(view.stamp);
    // The page's size always comes from the page itself, never from an entry.
    Header header;
    view.status = page_header(path, file.fd, view.stamp, header);
    if (view.status != ViewStatus::ok) return view;
    view.width = header.width;
    view.height = header.height;
    view.orientation = header.orientation;
    return view;
}

PageView DisplayCache::info(const std::string& path) {
    FileDescriptor file(-1);
    return look(path, file);
}

PageView DisplayCache::reduced(const std::string& path, unsigned reduce) {
    FileDescriptor file(-1);
    PageView view = look(path, file);
    if (view.status != ViewStatus::ok) return view;
    // The page itself, unless it must be turned: that takes a copy.
    if (reduce == 1 && view.orientation == 1) {
        view.file = std::make_shared<const FileDescriptor>(std::move(file));
        return view;
    }
    if (!is_display_reduction(reduce)) {
        view.status = ViewStatus::unreadable;
        return view;
    }
    if (read_kept(path, reduce, view)) return view;
    return make(reduce, view, file.fd);
}

bool DisplayCache::keeps(const std::string& path, unsigned reduce, const PageView& looked) {
    const auto dir = folder();
    return dir && is_display_reduction(reduce) && open_entry(dir->fd, entry_name(path, reduce), path, reduce, looked);
}

PageView DisplayCache::make(unsigned reduce, const PageView& looked, int fd, const std::function<bool()>& stop) {
    PageView view = looked;
    view.jpeg.clear();
    view.file.reset();
    view.from_cache = false;
    if (!is_display_reduction(reduce)) {
        view.status = ViewStatus::unreadable;
        return view;
    }
    // Read as decoding asks, never whole: a file of any size costs no more
    // than its decode, which the decoding memory limit bounds.
    PageBytes bytes(fd, view.stamp, stop);
    try {
        const auto format = image::sniff_format(bytes);
        view.jpeg = image::reduced_upright_jpeg(bytes, format, reduce, copy_quality, view.orientation);
    } catch (const image::ImageError&) {
        view.status = bytes.failure();
        view.jpeg.clear();
    }
    return view;
}

bool DisplayCache::read_kept(const std::string& path, unsigned reduce, PageView& view) {
    const auto dir = folder();
    if (!dir) return false;
    auto entry = open_entry(dir->fd, entry_name(path, reduce), path, reduce, view);
    if (!entry) return false;
    const EntryHeader& header = entry->header;
    const int fd = entry->file.fd;
    const auto stored_path = read_bytes(fd, path.size(), sizeof header);
    auto jpeg = read_bytes(fd, header.jpeg_size, sizeof header + path.size());
    if (jpeg.size() != header.jpeg_size || header.crc != entry_crc(header, stored_path, jpeg) ||
        !std::equal(stored_path.begin(), stored_path.end(), path.begin(), path.end()))
        return false;
    // The picture itself: a JPEG of the copy's size.
    try {
        if (image::sniff_format(jpeg) != image::ImageFormat::jpeg) return false;
        const auto shown = image::read_size(jpeg, image::ImageFormat::jpeg);
        if (shown.width != header.copy_width || shown.height != header.copy_height) return false;
    } catch (const image::ImageError&) {
        return false;
    }
    ::futimens(fd, nullptr);  // recently used: pruned last
    view.jpeg = std::move(jpeg);
    view.from_cache = true;
    return true;
}

void DisplayCache::store(const std::string& path, unsigned reduce, const PageView& view) {
    if (view.status != ViewStatus::ok || view.from_cache || view.jpeg.empty() || !is_display_reduction(reduce)) return;
    auto dir = folder();
    if (!dir) return;
    tidy();

    static std::atomic<std::uint64_t> counter{0};
    const std::string temporary = temporary_prefix_ + std::to_string(counter.fetch_add(1));
    EntryHeader header{};
    std::memcpy(header.magic, entry_magic, sizeof entry_magic);
    header.stamp = view.stamp;
    header.reduce = reduce;
    header.page_width = view.width;
    header.page_height = view.height;
    header.copy_width = reduced_side(view.width, reduce);
    header.copy_height = reduced_side(view.height, reduce);
    header.path_size = path.size();
    header.jpeg_size = view.jpeg.size();
    header.crc = entry_crc(header, bytes_of(path), view.jpeg);
    bool written = false;
    {
        constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        FileDescriptor out(::openat(dir->fd, temporary.c_str(), flags, 0600));
        if (out.fd < 0 && errno == ENOENT) {
            // The folder was taken away meanwhile: made and opened anew.
            forget_folder(dir);
            dir = folder();
            if (!dir) return;
            out = FileDescriptor(::openat(dir->fd, temporary.c_str(), flags, 0600));
        }
        if (out.fd < 0) return;
        // No flush to disk: a copy lost in a crash is only made again, and a
        // torn one fails the checks above.
        written = write_all(out.fd, &header, sizeof header) && write_all(out.fd, path.data(), path.size()) &&
                  write_all(out.fd, view.jpeg.data(), view.jpeg.size());
    }
    const std::string target = entry_name(path, reduce);
    // Only an entry of ours is replaced; anything else at its place (a
    // file, a link, a folder of someone else's) stays, and the copy is not
    // kept.
    struct stat replaced {};
    bool replaces = false;
    if (written) {
        if (::fstatat(dir->fd, target.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) != 0) {
            written = errno == ENOENT &&
                      ::renameat2(dir->fd, temporary.c_str(), dir->fd, target.c_str(), RENAME_NOREPLACE) == 0;
        } else {
            replaces = is_own_file(dir->fd, target.c_str(), replaced);
            written = replaces && ::renameat(dir->fd, temporary.c_str(), dir->fd, target.c_str()) == 0;
        }
    }
    if (!written) {
        ::unlinkat(dir->fd, temporary.c_str(), 0);
        return;
    }
    bool over;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t bytes = sizeof header + path.size() + view.jpeg.size();
        total_ += bytes;
        kept_while_sweeping_ += bytes;
        if (replaces) total_ -= std::min<std::uint64_t>(total_, static_cast<std::uint64_t>(replaced.st_size));
        over = total_ > capacity_;
    }
    if (over) prune();
}

void DisplayCache::tidy() {
    std::call_once(tidied_, [this] {
        if (!folder()) return;
        const std::uint64_t total = sweep(capacity_);
        std::lock_guard lock(mutex_);
        total_ = total;
    });
}

void DisplayCache::prune() {
    // One pruning at a time; a copy kept meanwhile is counted by the next.
    std::unique_lock pruning(prune_mutex_, std::try_to_lock);
    if (!pruning.owns_lock()) return;
    {
        std::lock_guard lock(mutex_);
        kept_while_sweeping_ = 0;
    }
    const std::uint64_t left = sweep(capacity_);
    std::lock_guard lock(mutex_);
    total_ = left + kept_while_sweeping_;
}

std::uint64_t DisplayCache::sweep(std::uint64_t keep) {
    struct Entry {
        std::uint64_t used;
        std::uint64_t size;
        std::string name;
    };
    const auto dir = folder();
    if (!dir) return 0;
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    auto names = names_in(dir->fd);
    if (std::holds_alternative<int>(names)) return 0;
    for (const std::string& name : std::get<std::vector<std::string>>(names)) {
        const bool temporary = name.starts_with(temporary_start);
        if (!temporary && !name.ends_with(entry_extension)) continue;
        // Only the cache's own files count and may go.
        struct stat info {};
        if (!is_own_file(dir->fd, name.c_str(), info)) continue;
        if (temporary) {
            // Another run's: that run ended while writing it (or, running
            // beside this one, only loses that copy).
            if (!name.starts_with(temporary_prefix_) && ::unlinkat(dir->fd, name.c_str(), 0) == 0) continue;
        } else {
            entries.push_back({nanoseconds(info.st_mtim), static_cast<std::uint64_t>(info.st_size), name});
        }
        total += static_cast<std::uint64_t>(info.st_size);
    }
    if (total <= keep) return total;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
    for (const auto& entry : entries) {
        if (total <= keep / 4 * 3) break;
        struct stat info {};
        if (is_own_file(dir->fd, entry.name.c_str(), info) && ::unlinkat(dir->fd, entry.name.c_str(), 0) == 0)
            total -= entry.size;
    }
    return total;
}

}  // namespace quibbet
