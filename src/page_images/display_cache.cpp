#include "page_images/display_cache.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>
#include <span>

#include "base/file_io.hpp"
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

// Opens a page file for reading: only a regular file (never waiting on a
// FIFO), with its stamp.
ViewStatus open_page(const std::string& path, FileDescriptor& file, PageStamp& stamp) {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) return errno == EACCES ? ViewStatus::forbidden : ViewStatus::missing;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return ViewStatus::missing;
    stamp = {static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim),
             static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_dev)};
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

// Takes away what is not a regular file at an entry's place (a FIFO, a
// link, a socket, an empty folder), so that the copy made next takes it.
void remove_foreign(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return;
    if (S_ISDIR(info.st_mode))
        ::rmdir(path.c_str());
    else
        ::unlink(path.c_str());
}

std::string new_temporary_prefix() {
    std::random_device random;
    const std::uint64_t run = static_cast<std::uint64_t>(random()) << 32 | random();
    return std::string(temporary_start) + hex(run) + "-";
}

struct OpenEntry {
    FileDescriptor file;
    EntryHeader header;
};

// The entry at `where`, open, when its header says it is the copy of `path`
// at `reduce` made from the page as `view` found it; its path and picture
// are not read yet. What is there but is no regular file is removed.
std::optional<OpenEntry> open_entry(const std::filesystem::path& where, const std::string& path, unsigned reduce,
                                    const PageView& view) {
    // Never waits on a FIFO nor follows a link: only a regular file is read.
    FileDescriptor entry(::open(where.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (entry.fd < 0 || ::fstat(entry.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (entry.fd >= 0 || errno != ENOENT) remove_foreign(where);
        return std::nullopt;
    }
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

}  // namespace

bool is_display_reduction(unsigned reduce) { return image::is_reduction(reduce); }

DisplayCache::DisplayCache(std::filesystem::path folder, std::uint64_t capacity)
    : folder_(std::move(folder)), capacity_(capacity), temporary_prefix_(new_temporary_prefix()) {}

std::filesystem::path DisplayCache::entry_path(const std::string& path, unsigned reduce) const {
    return folder_ / (hex(fnv1a(path.data(), path.size())) + "-" + std::to_string(reduce) + entry_extension);
}

std::optional<DisplayCache::Header> DisplayCache::page_header(const std::string& path, int fd,
                                                               const PageStamp& stamp) {
    {
        std::lock_guard lock(mutex_);
        auto it = known_.find(path);
        if (it != known_.end() && it->second.stamp == stamp) return it->second.header;
    }
    // Only the headers are read, however large the file.
    std::optional<Header> header;
    image::FileBytes bytes(fd, stamp.size);
    try {
        const auto upright = image::read_upright_size(bytes, image::sniff_format(bytes));
        header = Header{upright.width, upright.height, upright.orientation};
    } catch (const image::ImageError&) {
        return std::nullopt;
    }
    if (header) {
        std::lock_guard lock(mutex_);
        // Only the pages of the volumes in use are asked for; a long run that
        // went through many simply starts over.
        if (known_.size() >= 8192) known_.clear();
        known_[path] = Known{stamp, *header};
    }
    return header;
}

std::optional<DisplayCache::Header> DisplayCache::look_at(const std::string& path, FileDescriptor& file, PageView& view) {
    view.status = open_page(path, file, view.stamp);
    if (view.status != ViewStatus::ok) return std::nullopt;
    view.version = version_of(view.stamp);
    // The page's size always comes from the page itself, never from an entry.
    const auto header = page_header(path, file.fd, view.stamp);
    if (!header) {
        view.status = ViewStatus::unreadable;
        return std::nullopt;
    }
    view.width = header->width;
    view.height = header->height;
    view.orientation = header->orientation;
    return header;
}

PageView DisplayCache::info(const std::string& path) {
    PageView view;
    FileDescriptor file(-1);
    look_at(path, file, view);
    return view;
}

PageView DisplayCache::reduced(const std::string& path, unsigned reduce) {
    if (reduce == 1) {
        // The page itself, unless it must be turned: that takes a copy.
        PageView view;
        FileDescriptor file(-1);
        const auto header = look_at(path, file, view);
        if (!header) return view;
        if (header->orientation == 1) {
            view.file = std::make_shared<const FileDescriptor>(std::move(file));
            return view;
        }
    }
    std::shared_ptr<Making> making;
    bool mine = false;
    {
        std::lock_guard lock(mutex_);
        auto& slot = making_[{path, reduce}];
        if (!slot) {
            slot = std::make_shared<Making>();
            mine = true;
        }
        making = slot;
    }
    if (!mine) {
        std::unique_lock lock(making->mutex);
        making->done_changed.wait(lock, [&] { return making->done; });
        PageView view = making->view;
        lock.unlock();
        // Only a copy of the file as it is now: one changed since gives its own.
        FileDescriptor file(-1);
        PageStamp stamp;
        if (view.status == ViewStatus::ok && open_page(path, file, stamp) == ViewStatus::ok && stamp == view.stamp) {
            view.from_cache = true;  // the maker keeps it
            return view;
        }
        return make_reduced(path, reduce);
    }
    PageView view;
    std::exception_ptr failure;
    try {
        view = make_reduced(path, reduce);
    } catch (...) {
        // Not an answer to hand on: those waiting make their own.
        failure = std::current_exception();
        view.status = ViewStatus::unreadable;
    }
    {
        std::lock_guard lock(mutex_);
        making_.erase({path, reduce});
    }
    {
        std::lock_guard lock(making->mutex);
        making->view = view;
        making->done = true;
    }
    making->done_changed.notify_all();
    if (failure) std::rethrow_exception(failure);
    return view;
}

void DisplayCache::prepare(const std::string& path, unsigned reduce) {
    PageView view;
    {
        FileDescriptor file(-1);
        look_at(path, file, view);
    }
    prepare(path, reduce, view);
}

void DisplayCache::prepare(const std::string& path, unsigned reduce, const PageView& looked) {
    if (looked.status != ViewStatus::ok) return;
    // At 1 an upright page is served as the file itself: no copy to make.
    if (reduce == 1 && looked.orientation == 1) return;
    // A copy kept already is left to its request, which reads it and checks
    // it whole.
    if (is_display_reduction(reduce) && open_entry(entry_path(path, reduce), path, reduce, looked)) return;
    store(path, reduce, reduced(path, reduce));
}

PageView DisplayCache::make_reduced(const std::string& path, unsigned reduce) {
    PageView view;
    if (!is_display_reduction(reduce)) {
        view.status = ViewStatus::unreadable;
        return view;
    }
    FileDescriptor file(-1);
    const auto header = look_at(path, file, view);
    if (!header) return view;
    if (read_entry(path, reduce, view)) return view;

    // Read as decoding asks, never whole: a file of any size costs no more
    // than its decode, which the decoding memory limit bounds.
    image::FileBytes bytes(file.fd, view.stamp.size);
    try {
        const auto format = image::sniff_format(bytes);
        view.jpeg = image::reduced_upright_jpeg(bytes, format, reduce, copy_quality, header->orientation);
    } catch (const image::ImageError&) {
        view.status = ViewStatus::unreadable;
        view.jpeg.clear();
    }
    return view;
}

bool DisplayCache::read_entry(const std::string& path, unsigned reduce, PageView& view) {
    auto entry = open_entry(entry_path(path, reduce), path, reduce, view);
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
    if (view.status != ViewStatus::ok || view.from_cache || view.jpeg.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(folder_.parent_path(), error);
    // Copies of the user's pages: for the user's eyes only.
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return;
    tidy();

    static std::atomic<std::uint64_t> counter{0};
    const auto temporary = folder_ / (temporary_prefix_ + std::to_string(counter.fetch_add(1)));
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
        FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.fd < 0) return;
        // No flush to disk: a copy lost in a crash is only made again, and a
        // torn one fails the checks above.
        written = write_all(out.fd, &header, sizeof header) && write_all(out.fd, path.data(), path.size()) &&
                  write_all(out.fd, view.jpeg.data(), view.jpeg.size());
    }
    const auto target = entry_path(path, reduce);
    struct stat replaced {};
    const bool replaces = ::lstat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    if (written) {
        // Whatever else is there is replaced; an empty folder is taken away first.
        written = ::rename(temporary.c_str(), target.c_str()) == 0;
        if (!written && errno == EISDIR) {
            remove_foreign(target);
            written = ::rename(temporary.c_str(), target.c_str()) == 0;
        }
    }
    if (!written) {
        ::unlink(temporary.c_str());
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
        std::filesystem::path path;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder_, error)) {
        const std::string name = item.path().filename().string();
        struct stat info {};
        if (::lstat(item.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (name.starts_with(temporary_start)) {
            // Another run's: that run ended while writing it (or, running
            // beside this one, only loses that copy).
            if (!name.starts_with(temporary_prefix_) && ::unlink(item.path().c_str()) == 0) continue;
            total += static_cast<std::uint64_t>(info.st_size);
        } else if (item.path().extension() == entry_extension) {
            entries.push_back({nanoseconds(info.st_mtim), static_cast<std::uint64_t>(info.st_size), item.path()});
            total += static_cast<std::uint64_t>(info.st_size);
        }
    }
    if (total <= keep) return total;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
    for (const auto& entry : entries) {
        if (total <= keep / 4 * 3) break;
        if (::unlink(entry.path.c_str()) == 0) total -= entry.size;
    }
    return total;
}

}  // namespace quibbet
