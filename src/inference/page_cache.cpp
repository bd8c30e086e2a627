#include "inference/page_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/file_io.hpp"
#include "base/os_error.hpp"
#include "image/image.hpp"
#include "image/pixel_buffer.hpp"
#include "inference/helper_thread.hpp"

namespace quibbet::inference {
namespace {

image::ImageFormat format_from_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".png") return image::ImageFormat::png;
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".jfif") return image::ImageFormat::jpeg;
    return image::ImageFormat::unknown;
}

// What becomes of each gray row as it is made: its levels counted (for
// "gray", whose stretch needs the whole page's counts) or its levels
// stretched at once (for "gray-fixed", whose stretch is known before any
// pixel), while the row is still in the cache.
struct RowLeveling {
    bool count = false;
    std::optional<LevelTable> fixed;

    // `rgb` to `gray` (n pixels), leveled.
    void make(const std::uint8_t* rgb, std::size_t n, std::uint8_t* gray, LevelHistogram& histogram) const {
        if (count) {
            gray_pixels_counted(rgb, n, gray, histogram);
        } else {
            gray_pixels(rgb, n, gray);
        }
        if (fixed) apply_levels(*fixed, gray, n);
    }
    // Gray rows as decoded, leveled in place.
    void level(std::uint8_t* gray, std::size_t n, LevelHistogram& histogram) const {
        if (count) count_levels(gray, n, histogram);
        if (fixed) apply_levels(*fixed, gray, n);
    }
};

// A one-component JPEG's rows decoded straight into the plane: the
// decoder's gray is the page's gray, leveled band by band.
class GrayPlaneRows final : public image::GrayRowSink {
public:
    explicit GrayPlaneRows(RowLeveling leveling) : leveling_(std::move(leveling)) {}

    Plane gray;
    LevelHistogram histogram{};

    void begin(std::size_t width, std::size_t height) override {
        gray.width = width;
        gray.height = height;
        image::reserve_pixel_buffer(gray.pixels, width * height);
    }
    // Each band is appended within the reserved room, so the plane is never
    // zeroed whole first.
    std::uint8_t* band(std::size_t first, std::size_t count) override {
        gray.pixels.resize((first + count) * gray.width);
        return gray.pixels.data() + first * gray.width;
    }
    void band_done(std::size_t first, std::size_t count) override {
        leveling_.level(gray.pixels.data() + first * gray.width, count * gray.width, histogram);
    }

private:
    RowLeveling leveling_;
};

// Turns each decoded band gray as it arrives (and counts its levels for
// "gray"), so the page's RGB pixels never exist whole. On a page big enough
// to pay for a thread, a helper turns band k gray while the decoder makes
// band k + 1 on the caller's thread; the bands go through a small ring of
// buffers, and the gray rows and counts are exactly those made in turn.
class GrayRows final : public image::RgbRowSink {
public:
    explicit GrayRows(RowLeveling leveling) : leveling_(std::move(leveling)) {}
    GrayRows(const GrayRows&) = delete;
    GrayRows& operator=(const GrayRows&) = delete;
    // A decode that failed part way leaves the helper to be stopped here.
    ~GrayRows() {
        try {
            stop_helper();
        } catch (...) {
            // The decoder's failure is the one reported.
        }
    }

    Plane gray;
    LevelHistogram histogram{};

    // The bands come in order from the top; each is appended to the plane
    // (whose room is reserved once) and made while its bytes are in the
    // cache, so the whole plane is never zeroed first.
    void begin(std::size_t width, std::size_t height) override {
        gray.width = width;
        gray.height = height;
        image::reserve_pixel_buffer(gray.pixels, width * height);
        // Without the helper every band is made on this thread.
        if (width * height < overlap_pixels) return;
        if (auto claim = run_on_helper([this] { turn_bands_gray(); })) helper_.emplace(std::move(*claim));
    }

    std::uint8_t* band(std::size_t, std::size_t count) override {
        const std::size_t row_bytes = gray.width * 3;
        if (!helper_) {
            slots_[0].rgb.resize(count * row_bytes);
            return slots_[0].rgb.data();
        }
        if (filling_ && filling_->rows + count > slot_rows) hand_over();
        if (!filling_) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return handed_ - made_ < slot_count; });
            filling_ = &slots_[handed_ % slot_count];
            filling_->rows = 0;
        }
        const std::size_t need = (filling_->rows + count) * row_bytes;
        if (filling_->rgb.size() < need) filling_->rgb.resize(std::max(need, slot_rows * row_bytes));
        return filling_->rgb.data() + filling_->rows * row_bytes;
    }

    void band_done(std::size_t, std::size_t count) override {
        if (!helper_) {
            make_gray(slots_[0].rgb.data(), count);
            return;
        }
        filling_->rows += count;
        if (filling_->rows >= slot_rows) hand_over();
    }

    // After the last band: waits for the helper to make what it was handed.
    void finish() {
        if (filling_) hand_over();
        stop_helper();
    }

private:
    // About a megapixel: a thread costs far less than turning that many
    // pixels gray.
    static constexpr std::size_t overlap_pixels = std::size_t{1} << 20;
    // The helper is woken once for every slot of this many rows, since a
    // wake-up costs about as much as turning a few rows gray.
    static constexpr std::size_t slot_rows = 128;
    static constexpr std::size_t slot_count = 4;

    struct Slot {
        std::vector<std::uint8_t> rgb;
        std::size_t rows = 0;
    };

    void make_gray(const std::uint8_t* rgb, std::size_t rows) {
        const std::size_t at = gray.pixels.size(), n = rows * gray.width;
        gray.pixels.resize(at + n);  // within the reserved room: never throws
        leveling_.make(rgb, n, gray.pixels.data() + at, histogram);
    }

    // The helper's loop: the bands in the order they were handed over, until
    // the decoder is done (or gave up) and nothing is left.
    void turn_bands_gray() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return made_ < handed_ || done_; });
            if (made_ == handed_) return;
            const Slot& slot = slots_[made_ % slot_count];
            lock.unlock();
            make_gray(slot.rgb.data(), slot.rows);
            lock.lock();
            ++made_;
            changed_.notify_all();
        }
    }

    void hand_over() {
        {
            std::lock_guard lock(mutex_);
            ++handed_;
        }
        filling_ = nullptr;
        changed_.notify_all();
    }

    void stop_helper() {
        if (!helper_) return;
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        std::optional<HelperClaim> helper = std::move(helper_);
        helper_.reset();
        helper->wait();
    }

    RowLeveling leveling_;
    Slot slots_[slot_count];
    Slot* filling_ = nullptr;  // the slot the decoder is filling
    std::optional<HelperClaim> helper_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t handed_ = 0;  // bands the decoder has filled
    std::size_t made_ = 0;    // bands the helper has turned gray
    bool done_ = false;
};

// Turns a YCbCr JPEG gray from the decoder's raw bands: on a page big
// enough to pay for a thread, the helper makes the rows' gray (the chroma
// upsampling and colour conversion, a good part of a decode, with the gray
// weights applied at once) while the decoder makes the next bands, so the
// decoder's own thread only decodes. The rows are made a chunk at a time, in order, by whichever
// thread holds the chunk lock: the decoder never waits on a helper that the
// system has not run for a while, it makes the rows it needs itself. The
// gray rows and counts are exactly those of GrayRows.
//
// The helper keeps up with the decoder, so it would mostly wait for the
// next band: it sleeps until a batch of rows is ready, which costs the
// decoder one wake-up a batch and the helper no time spent waiting.
class GrayFromYcc final : public image::YccRowSink {
public:
    explicit GrayFromYcc(RowLeveling leveling) : leveling_(std::move(leveling)) {}
    GrayFromYcc(const GrayFromYcc&) = delete;
    GrayFromYcc& operator=(const GrayFromYcc&) = delete;
    // A decode that failed part way leaves the helper to be stopped here.
    ~GrayFromYcc() {
        try {
            stop_helper();
        } catch (...) {
            // The decoder's failure is the one reported.
        }
    }

    Plane gray;
    LevelHistogram histogram{};

    void begin(const image::YccPlanes& planes) override {
        planes_ = &planes;
        gray.width = planes.width();
        gray.height = planes.height();
        image::reserve_pixel_buffer(gray.pixels, gray.width * gray.height);
        if (gray.width * gray.height < overlap_pixels) return;
        if (auto claim = run_on_helper([this] { make_rows_on_helper(); })) helper_.emplace(std::move(*claim));
    }

    void before_band(std::size_t band) override { make_rows_until(planes_->rows_before_band(band)); }

    void bands_done(std::size_t decoded) override {
        ready_.store(planes_->rows_ready(decoded));
        if (!helper_) {
            make_rows_until(ready_.load());
            return;
        }
        // The flag is set under the lock before the helper checks the
        // count and sleeps: either it sees the new count or this the flag.
        if (helper_sleeping_.load() && batch_ready()) {
            { std::lock_guard lock(sleep_mutex_); }
            woken_.notify_all();
        }
    }

    // The rows left, beside the helper; then the helper's end.
    void end() override {
        make_rows_until(ready_.load());
        stop_helper();
    }

private:
    static constexpr std::size_t overlap_pixels = std::size_t{1} << 20;
    // Rows made at a time.
    static constexpr std::size_t chunk_rows = 16;
    // Rows the helper waits for before it wakes: a few bands.
    static constexpr std::size_t batch_rows = 128;

    bool batch_ready() const {
        const std::size_t made = made_.load(), ready = ready_.load();
        return (ready > made && ready >= std::min(gray.height, made + batch_rows)) || done_.load();
    }

    // The next chunk of ready rows; false when none is ready.
    bool make_chunk() {
        std::lock_guard lock(chunk_mutex_);
        const std::size_t first = made_.load(), last = std::min(ready_.load(), first + chunk_rows);
        if (first >= last) return false;
        const std::size_t at = gray.pixels.size(), n = (last - first) * gray.width;
        gray.pixels.resize(at + n);  // within the reserved room: never throws
        planes_->gray_rows(first, last - first, gray.pixels.data() + at);
        leveling_.level(gray.pixels.data() + at, n, histogram);
        made_.store(last);
        return true;
    }

    // `rows` at most the rows ready.
    void make_rows_until(std::size_t rows) {
        while (made_.load() < rows) make_chunk();
    }

    // The helper's loop: a batch at a time as the rows come, until the
    // decoder is done (or gave up) and nothing is left.
    void make_rows_on_helper() {
        for (;;) {
            if (!batch_ready()) {
                std::unique_lock lock(sleep_mutex_);
                helper_sleeping_ = true;
                woken_.wait(lock, [&] { return batch_ready(); });
                helper_sleeping_ = false;
            }
            bool made = false;
            while (make_chunk()) made = true;
            if (!made && done_.load()) return;
        }
    }

    void stop_helper() {
        if (!helper_) return;
        {
            std::lock_guard lock(sleep_mutex_);
            done_ = true;
        }
        woken_.notify_all();
        std::optional<HelperClaim> helper = std::move(helper_);
        helper_.reset();
        helper->wait_unless_unstarted();  // never begun: the decoder made every row
    }

    RowLeveling leveling_;
    const image::YccPlanes* planes_ = nullptr;
    std::optional<HelperClaim> helper_;
    std::mutex chunk_mutex_;
    std::atomic<std::size_t> ready_{0};  // rows the decoded bands allow
    std::atomic<std::size_t> made_{0};   // rows made gray
    std::mutex sleep_mutex_;
    std::condition_variable woken_;
    std::atomic<bool> helper_sleeping_{false};
    std::atomic<bool> done_{false};  // no more bands will come
};

}  // namespace

Result<PageImage> load_page_image(const std::filesystem::path& canonical_path,
                                                     std::uint32_t contrast, PreprocessVariant variant) {
    const std::string shown = canonical_path.string();
    auto opened = open_regular_file(canonical_path);
    if (auto* failure = std::get_if<OpenFailure>(&opened))
        return Error{"not a file: " + shown + " (" + open_failure_text(*failure) + ")"};
    auto read = read_all(std::get<FileDescriptor>(opened).fd);
    if (auto* error = std::get_if<int>(&read)) return Error{"unreadable: " + shown + " (" + os_error_text(*error) + ")"};
    const auto& bytes = std::get<std::vector<std::uint8_t>>(read);

    auto cannot_decode = [&](const std::string& why) { return "cannot decode image: " + shown + " (" + why + ")"; };
    auto format = image::sniff_format(bytes);
    if (format == image::ImageFormat::unknown) {
        // Another format's signature decides as much as ours do: a GIF named
        // .png is a GIF, and only bytes that no signature matches fall back
        // on the file name.
        const std::string_view other = image::other_format_name(bytes);
        if (!other.empty()) return Error{cannot_decode("the image format " + std::string(other) + " is not supported")};
        format = format_from_extension(canonical_path);
    }
    if (format == image::ImageFormat::unknown) return Error{cannot_decode("the image format could not be determined")};
    int orientation = 1;
    try {
        image::read_size(bytes, format);
    } catch (const image::ImageError& e) {
        return Error{cannot_decode(e.what())};
    }
    try {
        orientation = image::read_orientation(bytes, format);
    } catch (const image::ImageError& e) {
        return Error{"cannot read orientation: " + shown + " (" + e.what() + ")"};
    }
    if (variant == PreprocessVariant::none) {
        image::RgbImage decoded;
        try {
            decoded = image::decode_rgb(bytes, format);
        } catch (const image::ImageError& e) {
            return Error{cannot_decode(e.what())};
        }
        if (orientation != 1) decoded = image::apply_orientation(decoded, orientation);
        if (decoded.width == 0 || decoded.height == 0) return Error{"empty image: " + shown};
        return apply_preprocess(std::move(decoded), contrast, variant);
    }
    // Gray is a per-pixel function of RGB, and the level histogram does not
    // depend on where a pixel is, so the gray plane is turned upright in
    // place of the RGB image: the same bytes for a third of the work.
    RowLeveling leveling;
    leveling.count = variant == PreprocessVariant::gray;
    if (variant == PreprocessVariant::gray_fixed) leveling.fixed = fixed_level_table(contrast);
    Plane gray;
    LevelHistogram histogram{};
    try {
        // A gray JPEG decodes straight to the plane; a YCbCr JPEG is turned
        // RGB and gray away from its decoding; any other image is decoded to
        // RGB bands and turned gray as they come.
        bool done = false;
        if (format == image::ImageFormat::jpeg) {
            GrayPlaneRows plane(leveling);
            done = image::decode_gray_rows(bytes, plane);
            if (done) {
                gray = std::move(plane.gray);
                histogram = plane.histogram;
            }
        }
        if (!done && format == image::ImageFormat::jpeg) {
            GrayFromYcc rows(leveling);
            done = image::decode_ycc_rows(bytes, rows);
            if (done) {
                gray = std::move(rows.gray);
                histogram = rows.histogram;
            }
        }
        if (!done) {
            GrayRows rows(leveling);
            image::decode_rgb_rows(bytes, format, rows);
            rows.finish();
            gray = std::move(rows.gray);
            histogram = rows.histogram;
        }
    } catch (const image::ImageError& e) {
        return Error{cannot_decode(e.what())};
    }
    if (gray.width == 0 || gray.height == 0) return Error{"empty image: " + shown};
    if (orientation == 1) return gray_page(std::move(gray), histogram, contrast, variant, true);
    Plane upright;
    upright.width = orientation >= 5 ? gray.height : gray.width;
    upright.height = orientation >= 5 ? gray.width : gray.height;
    upright.pixels.resize(gray.pixels.size());
    image::orient_pixels(gray.pixels.data(), gray.width, gray.height, 1, orientation, upright.pixels.data());
    return gray_page(std::move(upright), histogram, contrast, variant, true);
}

Result<std::shared_ptr<const PageImage>> page_cache_lookup(PageCache& cache, std::string_view path_text,
                                                                              std::uint32_t contrast,
                                                                              PreprocessVariant variant) {
    std::filesystem::path path{std::string(path_text)};
    if (path_text.starts_with("~/")) {
        if (const char* home = std::getenv("HOME")) path = std::filesystem::path(home) / std::string(path_text.substr(2));
    }
    const std::string shown = path.string();
    // A NUL ends the path early for the system: such a text names no file.
    if (shown.find('\0') != std::string::npos) return Error{"not a file: " + shown};
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return Error{"not a file: " + shown};
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return Error{"unreadable: " + shown + " (" + os_error_text(errno) + ")"};
    const std::filesystem::path canonical(resolved);
    if (::stat(resolved, &info) != 0) return Error{"unreadable: " + shown + " (" + os_error_text(errno) + ")"};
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
    if (!loaded.ok()) return Error{loaded.error()};
    auto page = std::make_shared<const PageImage>(std::move(loaded.value()));
    cache.entries.push_back({canonical, modified, contrast, variant, page});
    while (cache.entries.size() > cache.capacity) cache.entries.erase(cache.entries.begin());
    return page;
}

}  // namespace quibbet::inference
