#include "inference/page_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "atomic_write.hpp"
#include "image/image.hpp"

namespace quibbet::inference {
namespace {

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole file, or the errno of the failed read.
std::variant<std::vector<std::uint8_t>, int> read_all(int fd) {
    std::vector<std::uint8_t> bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return bytes;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
}

image::ImageFormat format_from_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".png") return image::ImageFormat::png;
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".jfif") return image::ImageFormat::jpeg;
    return image::ImageFormat::unknown;
}

}  // namespace

std::variant<PageImage, std::string> load_page_image(const std::filesystem::path& canonical_path,
                                                     std::uint32_t contrast, PreprocessVariant variant) {
    const std::string shown = canonical_path.string();
    FileDescriptor file{::open(canonical_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return "not a file: " + shown + " (" + os_error_text(errno) + ")";
    auto read = read_all(file.fd);
    if (auto* error = std::get_if<int>(&read)) return "unreadable: " + shown + " (" + os_error_text(*error) + ")";
    const auto& bytes = std::get<std::vector<std::uint8_t>>(read);

    auto cannot_decode = [&](const std::string& why) { return "cannot decode image: " + shown + " (" + why + ")"; };
    auto format = image::sniff_format(bytes);
    if (format == image::ImageFormat::unknown) {
        // Another format's signature decides as much as ours do: a GIF named
        // .png is a GIF, and only bytes that no signature matches fall back
        // on the file name.
        const std::string_view other = image::other_format_name(bytes);
        if (!other.empty()) return cannot_decode("the image format " + std::string(other) + " is not supported");
        format = format_from_extension(canonical_path);
    }
    if (format == image::ImageFormat::unknown) return cannot_decode("the image format could not be determined");
    int orientation = 1;
    image::RgbImage decoded;
    try {
        image::read_size(bytes, format);
    } catch (const image::ImageError& e) {
        return cannot_decode(e.what());
    }
    try {
        orientation = image::read_orientation(bytes, format);
    } catch (const image::ImageError& e) {
        return "cannot read orientation: " + shown + " (" + e.what() + ")";
    }
    try {
        decoded = image::decode_rgb(bytes, format);
    } catch (const image::ImageError& e) {
        return cannot_decode(e.what());
    }
    if (orientation != 1) decoded = image::apply_orientation(decoded, orientation);
    if (decoded.width == 0 || decoded.height == 0) return "empty image: " + shown;
    return apply_preprocess(std::move(decoded), contrast, variant);
}

std::variant<std::shared_ptr<const PageImage>, std::string> page_cache_lookup(PageCache& cache, std::string_view path_text,
                                                                              std::uint32_t contrast,
                                                                              PreprocessVariant variant) {
    std::filesystem::path path{std::string(path_text)};
    if (path_text.starts_with("~/")) {
        if (const char* home = std::getenv("HOME")) path = std::filesystem::path(home) / std::string(path_text.substr(2));
    }
    const std::string shown = path.string();
    // A NUL ends the path early for the system: such a text names no file.
    if (shown.find('\0') != std::string::npos) return "not a file: " + shown;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "not a file: " + shown;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return "unreadable: " + shown + " (" + os_error_text(errno) + ")";
    const std::filesystem::path canonical(resolved);
    if (::stat(resolved, &info) != 0) return "unreadable: " + shown + " (" + os_error_text(errno) + ")";
    unsigned __int128 modified = 0;
    if (info.st_mtim.tv_sec >= 0) {
        modified = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1000000000u +
                   static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
    }

    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (it->modified_ns == modified && it->canonical_path == canonical && it->contrast == contrast &&
            it->variant == variant) {
            PageCacheEntry hit = std::move(*it);
            cache.entries.erase(it);
            cache.entries.push_back(std::move(hit));
            return cache.entries.back().page;
        }
    }
    auto loaded = load_page_image(canonical, contrast, variant);
    if (auto* error = std::get_if<std::string>(&loaded)) return std::move(*error);
    auto page = std::make_shared<const PageImage>(std::move(std::get<PageImage>(loaded)));
    cache.entries.push_back({canonical, modified, contrast, variant, page});
    while (cache.entries.size() > cache.capacity) cache.entries.erase(cache.entries.begin());
    return page;
}

}  // namespace quibbet::inference
