#include "page_images/display_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "image/image.hpp"

namespace quibbet {
namespace {

// An entry: this header, the page's path, then the JPEG.
struct EntryHeader {
    char magic[8];
    PageStamp stamp;
    std::uint64_t width, height, path_size, jpeg_size;
};
constexpr char entry_magic[8] = {'Q', 'B', 'V', 'I', 'E', 'W', '1', '\n'};
constexpr const char* entry_extension = ".page";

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

// A file descriptor closed on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens a page file for reading: only a regular file (never waiting on a
// FIFO), with its stamp.
ViewStatus open_page(const std::string& path, Fd& file, PageStamp& stamp) {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) return errno == EACCES ? ViewStatus::forbidden : ViewStatus::missing;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return ViewStatus::missing;
    stamp = {static_cast<std::uint64_t>(info.st_size),
             static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000ull +
                 static_cast<std::uint64_t>(info.st_mtim.tv_nsec),
             static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_dev)};
    return ViewStatus::ok;
}

// Up to `size` bytes from `offset`; fewer only at the end of the file.
std::vector<std::uint8_t> read_bytes(int fd, std::size_t size, off_t offset = 0) {
    std::vector<std::uint8_t> bytes(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, bytes.data() + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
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

}  // namespace

bool is_display_reduction(unsigned reduce) { return reduce == 2 || reduce == 4 || reduce == 8; }

DisplayCache::DisplayCache(std::filesystem::path folder, std::uint64_t capacity)
    : folder_(std::move(folder)), capacity_(capacity) {}

std::filesystem::path DisplayCache::entry_path(const std::string& path, unsigned reduce) const {
    return folder_ / (hex(fnv1a(path.data(), path.size())) + "-" + std::to_string(reduce) + entry_extension);
}

void DisplayCache::remember(const std::string& path, const PageView& view) {
    std::lock_guard lock(mutex_);
    // Only the pages of the volumes in use are asked for; a long run that
    // went through many simply starts over.
    if (known_.size() >= 8192) known_.clear();
    known_[path] = Known{view.stamp, view.width, view.height};
}

PageView DisplayCache::info(const std::string& path) {
    PageView view;
    Fd file(-1);
    view.status = open_page(path, file, view.stamp);
    if (view.status != ViewStatus::ok) return view;
    view.version = version_of(view.stamp);
    {
        std::lock_guard lock(mutex_);
        auto it = known_.find(path);
        if (it != known_.end() && it->second.stamp == view.stamp) {
            view.width = it->second.width;
            view.height = it->second.height;
            return view;
        }
    }
    // Only the headers are read, however large the file.
    image::FileBytes bytes(file.fd, view.stamp.size);
    try {
        const auto size = image::upright_size(bytes, image::sniff_format(bytes));
        view.width = size.width;
        view.height = size.height;
    } catch (const image::ImageError&) {
        view.status = ViewStatus::unreadable;
        return view;
    }
    remember(path, view);
    return view;
}

PageView DisplayCache::reduced(const std::string& path, unsigned reduce) {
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
        Fd file(-1);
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
    const PageView view = reduced(path, reduce);
    store(path, reduce, view);
}

PageView DisplayCache::make_reduced(const std::string& path, unsigned reduce) {
    PageView view;
    if (!is_display_reduction(reduce)) {
        view.status = ViewStatus::unreadable;
        return view;
    }
    Fd file(-1);
    view.status = open_page(path, file, view.stamp);
    if (view.status != ViewStatus::ok) return view;
    view.version = version_of(view.stamp);

    Fd entry(::open(entry_path(path, reduce).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    EntryHeader header{};
    struct stat entry_info {};
    if (entry.fd >= 0 && ::fstat(entry.fd, &entry_info) == 0 && S_ISREG(entry_info.st_mode) &&
        ::pread(entry.fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
        std::memcmp(header.magic, entry_magic, sizeof entry_magic) == 0 && header.stamp == view.stamp &&
        header.path_size == path.size() &&
        static_cast<std::uint64_t>(entry_info.st_size) == sizeof header + header.path_size + header.jpeg_size) {
        const auto stored_path = read_bytes(entry.fd, path.size(), sizeof header);
        if (std::equal(stored_path.begin(), stored_path.end(), path.begin(), path.end())) {
            view.jpeg = read_bytes(entry.fd, header.jpeg_size, static_cast<off_t>(sizeof header + path.size()));
            if (view.jpeg.size() == header.jpeg_size) {
                ::futimens(entry.fd, nullptr);  // recently used: pruned last
                view.width = header.width;
                view.height = header.height;
                view.from_cache = true;
                remember(path, view);
                return view;
            }
            view.jpeg.clear();
        }
    }

    // Read as decoding asks, never whole: a file of any size costs no more
    // than its decode, which the decoding memory limit bounds.
    image::FileBytes bytes(file.fd, view.stamp.size);
    try {
        const auto format = image::sniff_format(bytes);
        const auto size = image::upright_size(bytes, format);
        view.jpeg = image::reduced_upright_jpeg(bytes, format, reduce, copy_quality);
        view.width = size.width;
        view.height = size.height;
    } catch (const image::ImageError&) {
        view.status = ViewStatus::unreadable;
        view.jpeg.clear();
        return view;
    }
    remember(path, view);
    return view;
}

void DisplayCache::store(const std::string& path, unsigned reduce, const PageView& view) {
    if (view.status != ViewStatus::ok || view.from_cache || view.jpeg.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(folder_.parent_path(), error);
    // Copies of the user's pages: for the user's eyes only.
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return;

    static std::atomic<std::uint64_t> counter{0};
    const auto temporary =
        folder_ / (".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    EntryHeader header{};
    std::memcpy(header.magic, entry_magic, sizeof entry_magic);
    header.stamp = view.stamp;
    header.width = view.width;
    header.height = view.height;
    header.path_size = path.size();
    header.jpeg_size = view.jpeg.size();
    bool written = false;
    {
        Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.fd < 0) return;
        // No flush to disk: a copy lost in a crash is only made again, and a
        // torn one fails the length check above.
        written = write_all(out.fd, &header, sizeof header) && write_all(out.fd, path.data(), path.size()) &&
                  write_all(out.fd, view.jpeg.data(), view.jpeg.size());
    }
    if (!written || ::rename(temporary.c_str(), entry_path(path, reduce).c_str()) != 0) {
        ::unlink(temporary.c_str());
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (pruned_) return;
        pruned_ = true;
    }
    prune();
}

void DisplayCache::prune() {
    struct Entry {
        std::filesystem::file_time_type used;
        std::uint64_t size;
        std::filesystem::path path;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder_, error)) {
        if (item.path().extension() != entry_extension || !item.is_regular_file(error)) continue;
        const auto size = item.file_size(error);
        const auto used = item.last_write_time(error);
        if (error) continue;
        entries.push_back({used, size, item.path()});
        total += size;
    }
    if (total <= capacity_) return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
    for (const auto& entry : entries) {
        if (total <= capacity_ / 4 * 3) break;
        if (std::filesystem::remove(entry.path, error)) total -= entry.size;
    }
}

}  // namespace quibbet
