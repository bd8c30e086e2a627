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

// Turns each decoded band gray as it arrives (and counts its levels for
// "gray"), so the page's RGB pixels never exist whole.
class GrayRows final : public image::RgbRowSink {
public:
    explicit GrayRows(bool count) : count_(count) {}
    Plane gray;
    LevelHistogram histogram{};

    // The bands come in order from the top; each is appended to the plane
    // (whose room is reserved once) and made in place while its bytes are
    // in the cache, so the whole plane is never zeroed first.
    void begin(std::size_t width, std::size_t height) override {
        gray.width = width;
        gray.height = height;
        gray.pixels.reserve(width * height);
    }
    std::uint8_t* band(std::size_t, std::size_t count) override {
        rgb_band_.resize(count * gray.width * 3);
        return rgb_band_.data();
    }
    void band_done(std::size_t, std::size_t count) override {
        const std::size_t at = gray.pixels.size(), n = count * gray.width;
        gray.pixels.resize(at + n);
        if (count_) {
            gray_pixels_counted(rgb_band_.data(), n, gray.pixels.data() + at, histogram);
        } else {
            gray_pixels(rgb_band_.data(), n, gray.pixels.data() + at);
        }
    }

private:
    bool count_;
    std::vector<std::uint8_t> rgb_band_;
};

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
    if (variant == PreprocessVariant::none) {
        image::RgbImage decoded;
        try {
            decoded = image::decode_rgb(bytes, format);
        } catch (const image::ImageError& e) {
            return cannot_decode(e.what());
        }
        if (orientation != 1) decoded = image::apply_orientation(decoded, orientation);
        if (decoded.width == 0 || decoded.height == 0) return "empty image: " + shown;
        return apply_preprocess(std::move(decoded), contrast, variant);
    }
    // Gray is a per-pixel function of RGB, and the level histogram does not
    // depend on where a pixel is, so the gray plane is turned upright in
    // place of the RGB image: the same bytes for a third of the work.
    GrayRows rows(variant == PreprocessVariant::gray);
    try {
        image::decode_rgb_rows(bytes, format, rows);
    } catch (const image::ImageError& e) {
        return cannot_decode(e.what());
    }
    if (rows.gray.width == 0 || rows.gray.height == 0) return "empty image: " + shown;
    if (orientation == 1) return gray_page(std::move(rows.gray), rows.histogram, contrast, variant);
    Plane upright;
    upright.width = orientation >= 5 ? rows.gray.height : rows.gray.width;
    upright.height = orientation >= 5 ? rows.gray.width : rows.gray.height;
    upright.pixels.resize(rows.gray.pixels.size());
    image::orient_pixels(rows.gray.pixels.data(), rows.gray.width, rows.gray.height, 1, orientation,
                         upright.pixels.data());
    return gray_page(std::move(upright), rows.histogram, contrast, variant);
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
