/*
 * Turns a PDF into numbered PNG files and answers their paths, or an error that tells a password
 * problem from the rest. rasterize_pdf decodes the command's arguments and hands a job to the
 * blocking pool; the job runs rasterize_document, which binds the library, opens and loads the
 * file, then renders, encodes and writes one page after another. Library handles are held by small
 * owner objects whose destructors release them in the reverse order of their making, also on the
 * early returns. One mutex covers the library's work on a document from load to close, so two jobs
 * take turns.
 */
#include "pdf_rasterize/rasterize.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>

#include <glib.h>

#include "base/atomic_write.hpp"
#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "image/image.hpp"
#include "page_images/page_files.hpp"
#include "pdf_rasterize/pdfium_binding.hpp"
#include "platform/command_args.hpp"
#include "platform/jobs.hpp"

namespace quibbet::pdf {

using platform::Json;

namespace {

// The library is not safe for use from two threads at once: one document
// at a time, from load to close.
std::mutex pdfium_calls;

// The library's load errors in words; only the password kind says "password".
std::string load_error_text(unsigned long code) {
    // The wording matters: rasterize_document passes this text through is_password_error, so a
    // text added here with "password" in it would be reported as a password failure.
    switch (code) {
        case FPDF_ERR_UNKNOWN:
            return "unknown error";
        case FPDF_ERR_FILE:
            return "file not found or could not be opened";
        case FPDF_ERR_FORMAT:
            return "file not in PDF format or corrupted";
        case FPDF_ERR_PASSWORD:
            return "password required or incorrect password";
        case FPDF_ERR_SECURITY:
            return "unsupported security scheme";
        case FPDF_ERR_PAGE:
            return "page not found or content error";
        default:
            return "unknown error (code " + std::to_string(code) + ")";
    }
}

// The open PDF, read by the library block by block. Only a regular file is
// opened, and without blocking: a FIFO would hold the job for ever.
class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& path) : opened_(open_regular_file(path)) {
        const int fd = this->fd();
        if (fd < 0) return;
        // The library wants the length up front; when the end cannot be found the file is given as
        // empty.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        access_.m_FileLen = end < 0 ? 0 : static_cast<unsigned long>(end);
        access_.m_GetBlock = &OpenFile::read_block;
        // The library hands this pointer back to read_block, so the object must stay at its
        // address while a document is loaded from it; that is why it cannot be copied.
        access_.m_Param = this;
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    bool is_open() const { return fd() >= 0; }
    // Only for a file that did not open: with a descriptor held, std::get would throw.
    std::string error_text() const { return open_failure_text(std::get<OpenFailure>(opened_)); }
    FPDF_FILEACCESS* access() { return &access_; }

private:
    int fd() const {
        const auto* file = std::get_if<FileDescriptor>(&opened_);
        return file ? file->fd : -1;
    }

    static int read_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
        // The whole block, or a failure: the library reads no short block.
        const int fd = static_cast<OpenFile*>(param)->fd();
        // The library's convention is non-zero for success. At a request for 4096 bytes of which
        // 4000 can be read, the answer is 0.
        return pread_full(fd, buffer, size, position).bytes == size ? 1 : 0;
    }

    std::variant<FileDescriptor, OpenFailure> opened_;
    FPDF_FILEACCESS access_{};
};

// The loaded document with its form-fill environment; closed in that order.
class LoadedDocument {
public:
    // Takes over `document`, which the destructor closes. The form environment is kept only for
    // the form types from FORMTYPE_ACRO_FORM to FORMTYPE_XFA_FOREGROUND; otherwise it is left at
    // once and form() is null, which makes render_page skip the form drawing.
    LoadedDocument(const PdfiumApi& api, FPDF_DOCUMENT document) : api_(api), document_(document) {
        form_info_.version = 1;
        form_ = api_.init_form_fill_environment(document_, &form_info_);
        if (form_) {
            const int type = api_.get_form_type(document_);
            if (type < FORMTYPE_ACRO_FORM || type > FORMTYPE_XFA_FOREGROUND) {
                api_.exit_form_fill_environment(form_);
                form_ = nullptr;
            }
        }
    }
    // The environment refers to the document, so it has to go first. Pages must be closed before
    // this runs; in rasterize_document each PageCloser ends with its turn of the loop.
    ~LoadedDocument() {
        if (form_) api_.exit_form_fill_environment(form_);
        api_.close_document(document_);
    }
    LoadedDocument(const LoadedDocument&) = delete;
    LoadedDocument& operator=(const LoadedDocument&) = delete;

    FPDF_DOCUMENT get() const { return document_; }
    FPDF_FORMHANDLE form() const { return form_; }

private:
    const PdfiumApi& api_;
    FPDF_DOCUMENT document_;
    FPDF_FORMFILLINFO form_info_{};  // outlives the environment that refers to it
    FPDF_FORMHANDLE form_ = nullptr;
};

// Closes the page at the end of its scope, whichever way that scope is left.
struct PageCloser {
    const PdfiumApi& api;
    FPDF_PAGE page;
    ~PageCloser() { api.close_page(page); }
};

struct BitmapDestroyer {
    const PdfiumApi& api;
    FPDF_BITMAP bitmap;
    ~BitmapDestroyer() { api.bitmap_destroy(bitmap); }
};

// Does nothing without a channel, and lets no exception from sending reach the page loop.
void send_progress(const std::shared_ptr<platform::Channel>& progress, std::uint64_t done, std::uint64_t total) {
    if (!progress) return;
    try {
        progress->send(Json{{"done", done}, {"total", total}});
    } catch (...) {
        // A window that went away does not stop the run.
    }
}

// Renders one page into a new BGRA bitmap of exactly width × height and
// answers it encoded as PNG; the bitmap is gone when it returns.
Result<std::vector<std::uint8_t>> render_page(const PdfiumApi& api, const LoadedDocument& document, FPDF_PAGE page,
                                              int page_number, std::int32_t width, std::int32_t height) {
    const std::string size_text = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    // Multiplied in 64 bits, where even two extents of 2147483647 times 4 still fit. 16384 x 8192
    // needs exactly 536870912 bytes and passes; one more row is refused. A zero or negative extent
    // skips this test and goes on to bitmap_create, whose null answer is reported below.
    if (width > 0 && height > 0 &&
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 > page_bitmap_limit)
        return Error{"page " + std::to_string(page_number) + " is too large to render: " + size_text +
                     " would need more than 512 MiB"};

    FPDF_BITMAP bitmap = api.bitmap_create(width, height, FPDFBitmap_BGRA, nullptr, 0);
    if (!bitmap) return Error{"could not create a bitmap of " + size_text + " for page " + std::to_string(page_number)};
    // From here on each return destroys the bitmap, but only after the returned value is built, so
    // the encoder below can read the pixels in place.
    BitmapDestroyer destroyer{api, bitmap};

    // Opaque white goes in first, because a page paints only its own content and the untouched
    // pixels would otherwise not be white.
    api.bitmap_fill_rect(bitmap, 0, 0, width, height, 0xFFFFFFFF);
    constexpr int flags = FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER;
    api.render_page_bitmap(bitmap, page, 0, 0, width, height, 0, flags);
    // Form fields are drawn over the finished page, with the same rectangle and flags so that they
    // land in place and keep the same byte order.
    if (document.form()) api.ffl_draw(document.form(), bitmap, page, 0, 0, width, height, 0, flags);

    const auto* buffer = static_cast<const std::uint8_t*>(api.bitmap_buffer(bitmap));
    const int stride = api.bitmap_stride(bitmap);
    // Rows may be padded: at a width of 100 the pixels take 400 bytes, and a stride of 448 leaves
    // 48 to skip. A stride below 400 would make rows overlap and is refused.
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    if (!buffer || stride < 0 || static_cast<std::size_t>(stride) < row_bytes)
        return Error{"the PDF library gave no pixels for page " + std::to_string(page_number)};

    // With the reversed byte order the rows are already R, G, B, A: encoded
    // where they lie, the stride's extra bytes left out.
    try {
        return image::encode_png(image::RgbaRows{buffer, static_cast<std::size_t>(width),
                                                 static_cast<std::size_t>(height), static_cast<std::size_t>(stride)});
    } catch (const image::ImageError& e) {
        return Error{"could not encode page " + std::to_string(page_number) + " as PNG: " + e.what()};
    } catch (const std::bad_alloc&) {
        return Error{"could not encode page " + std::to_string(page_number) + " as PNG: out of memory"};
    }
}

}  // namespace

// The password kind carries no message, so the receiver tells the two apart by "code" alone.
Json RasterizeError::to_json() const {
    if (code == Code::password) return Json{{"code", "password"}};
    return Json{{"code", "other"}, {"message", message}};
}

bool is_password_error(std::string_view description) {
    // g_utf8_strdown needs valid UTF-8, and a system's error text need not be that, so it is
    // repaired first.
    const std::string valid = utf8_lossy(description);
    gchar* lower = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
    const bool mentions = std::string_view(lower).find("password") != std::string_view::npos;
    g_free(lower);
    return mentions;
}

// 595.5 points at scale 1.5 make 893.25, which rounds up to 894 pixels. The range is tested before
// the cast, since converting a float outside it is undefined.
std::int32_t pixel_extent(float points, float scale) {
    const float value = std::ceil(points * scale);
    if (std::isnan(value)) return 0;
    // The largest 32-bit integer has no exact float, so the test is against 2 to the power 31, the
    // first float past the range. The lower end is exact and still converts, hence the plain `<`
    // below.
    if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (value < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::variant<std::vector<std::string>, RasterizeError> rasterize_document(
    const std::vector<std::filesystem::path>& folders, const std::filesystem::path& path,
    const std::optional<std::string>& password, const std::filesystem::path& out_dir, float scale,
    const std::shared_ptr<platform::Channel>& progress) {
    auto bound = bind_pdfium(folders);
    // Straight to other(), past the password test: this text names folders, and a folder's name
    // may contain the word.
    if (!bound.ok()) return RasterizeError::other(bound.error());
    const PdfiumApi& api = *bound.value();

    // Open and load failures are described without the path, so that a
    // file's name can never pass for a password failure.
    auto refused = [](const std::string& description) {
        return is_password_error(description) ? RasterizeError::password() : RasterizeError::other(description);
    };
    // A path with a NUL inside would be cut short at that point by the system calls and could name
    // a different file.
    if (path.native().find('\0') != std::string::npos) return refused(nul_in_path_text);
    // Declared before the lock and the document so that it is destroyed after both: the library
    // may read from the file until the document is closed.
    OpenFile file(path);
    if (!file.is_open()) return refused(file.error_text());

    std::lock_guard lock(pdfium_calls);
    // Without a password the library gets null, which is not the same argument as an empty
    // password.
    FPDF_DOCUMENT handle = api.load_custom_document(file.access(), password ? password->c_str() : nullptr);
    // The error is asked for while the lock is still held, since another job's call could replace
    // it. FPDF_ERR_PASSWORD gives a text with "password" in it, and so the password kind.
    if (!handle) return refused("failed to load PDF: " + load_error_text(api.get_last_error()));
    LoadedDocument document(api, handle);

    const int page_count = api.get_page_count(document.get());
    // A negative count is shown as a total of 0; the loop below then does not run and the answer
    // is an empty list.
    const std::uint64_t total = page_count < 0 ? 0 : static_cast<std::uint64_t>(page_count);
    send_progress(progress, 0, total);

    std::vector<std::string> written;
    for (int index = 0; index < page_count; ++index) {
        FPDF_PAGE page = api.load_page(document.get(), index);
        // With five pages counted and the third not loading, the answer is two paths and the last
        // progress is 2 of 5.
        if (!page) break;  // as if the document ended here
        PageCloser closer{api, page};
        const int number = index + 1;

        const std::int32_t width = pixel_extent(api.get_page_width(page), scale);
        const std::int32_t height = pixel_extent(api.get_page_height(page), scale);
        // One page's pixels at a time: the page is written before the next
        // one is loaded.
        auto rendered = render_page(api, document, page, number, width, height);
        // From here failures go to other() directly, so that an output path or message with
        // "password" in it is not taken for a wrong password. Pages already written stay in the
        // folder.
        if (!rendered.ok()) return RasterizeError::other(rendered.error());
        const auto png = std::move(rendered).value();

        auto claimed = claim_next_page_file(out_dir, "png");
        if (!claimed.ok()) return RasterizeError::other(claimed.error());
        const auto& target = claimed.value().path;
        if (auto failure = write_atomically(target, std::span<const std::uint8_t>(png))) {
            std::error_code ignored;
            // The claimed name is given up again, so that a failed write leaves no page file
            // behind; the write's own error is what gets reported, whatever the removal does.
            std::filesystem::remove(target, ignored);
            return RasterizeError::other(*failure);
        }
        written.push_back(target.native());
        // Sent after the write, so "done" counts files that are in place.
        send_progress(progress, written.size(), total);
    }
    return written;
}

// Arguments are decoded here, before the job is made, so a bad one throws to the caller and starts
// nothing. The folders are also looked up here, and the job owns its values and does not touch
// `app` or `call`.
void rasterize_pdf(platform::Application& app, platform::BlockingPool& pool, platform::CommandCall& call) {
    CommandArgs args(call.name, call.args);
    std::string path = args.text("path");
    std::optional<std::string> password = args.text_or_null("password");
    std::string out_dir = args.text("outDir");
    const float scale = args.f32("scale");
    std::shared_ptr<platform::Channel> progress = args.channel("onProgress", call);

    auto folders = pdfium_search_dirs(app);
    spawn_blocking(
        pool, call.responder,
        [folders = std::move(folders), path = std::move(path), password = std::move(password),
         out_dir = std::move(out_dir), scale, progress = std::move(progress)]() -> JobResult {
            auto result = rasterize_document(folders, path, password, out_dir, scale, progress);
            if (auto* error = std::get_if<RasterizeError>(&result)) return JobResult::error(error->to_json());
            Json reply = Json::array();
            for (auto& page : std::get<std::vector<std::string>>(result)) reply.push_back(std::move(page));
            // The function after the job gives a bare description the same JSON shape as the job's
            // own errors, so the receiver has one form to read.
            return JobResult::ok(std::move(reply));
        },
        [](const std::string& description) { return RasterizeError::other(description).to_json(); });
}

}  // namespace quibbet::pdf
