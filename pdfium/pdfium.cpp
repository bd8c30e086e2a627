// The PDF library Quibbet loads at run time, built over poppler: the
// functions of fpdf_api.h with the behaviour the rasteriser relies on.
// Documents are read block by block through the caller's callback; pages
// are drawn with poppler's Splash rasteriser over what the caller's bitmap
// already holds.
//
// Like the library it stands in for, it is not safe to use one document
// from two threads at once; callers serialise.
#include "fpdf_api.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <Annot.h>
#include <Catalog.h>
#include <Error.h>
#include <ErrorCodes.h>
#include <Gfx.h>
#include <GlobalParams.h>
#include <Object.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

namespace {

// Reads the caller's document through its block callback, never more than
// one buffer at a time.
class FileAccessStream final : public BaseSeekInputStream {
public:
    FileAccessStream(FPDF_FILEACCESS* access, Goffset start, bool limited, Goffset length, Object&& dict)
        : BaseSeekInputStream(start, limited, length, std::move(dict)), access_(access) {}

    BaseStream* copy() override { return new FileAccessStream(access_, start, limited, length, dict.copy()); }

    Stream* makeSubStream(Goffset sub_start, bool sub_limited, Goffset sub_length, Object&& sub_dict) override {
        return new FileAccessStream(access_, sub_start, sub_limited, sub_length, std::move(sub_dict));
    }

private:
    Goffset currentPos() const override { return position_; }
    void setCurrentPos(Goffset offset) override { position_ = offset; }

    Goffset read(char* buffer, Goffset size) override {
        const auto file_length = static_cast<Goffset>(access_->m_FileLen);
        if (position_ < 0 || position_ >= file_length || size <= 0) return 0;
        const Goffset count = std::min(size, file_length - position_);
        if (!access_->m_GetBlock(access_->m_Param, static_cast<unsigned long>(position_),
                                 reinterpret_cast<unsigned char*>(buffer), static_cast<unsigned long>(count)))
            return 0;
        position_ += count;
        return count;
    }

    FPDF_FILEACCESS* access_;
    Goffset position_ = 0;
};

struct Document {
    std::unique_ptr<PDFDoc> pdf;
    std::unique_ptr<SplashOutputDev> output;  // made on the first render, kept for its font cache
    bool form_environment = false;            // widgets are drawn by FPDF_FFLDraw, not with the page
};

struct PageHandle {
    Document* document;
    int number;  // from 1
    Page* page;
};

struct Bitmap {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::unique_ptr<unsigned char[]> own;
    unsigned char* buffer = nullptr;
};

struct FormHandle {
    Document* document;
};

thread_local unsigned long last_error = FPDF_ERR_SUCCESS;

// The AES-256 security handler uses the first 127 bytes of a password's
// UTF-8 and ignores the rest (so does every reader); the older handlers use
// fewer still. Poppler hashes a longer one into a fixed buffer on the
// stack, so no more is ever handed to it.
constexpr std::size_t max_password_bytes = 127;

void ignore_poppler_message(ErrorCategory, Goffset, const char*) {}

Document* document_of(FPDF_DOCUMENT handle) { return reinterpret_cast<Document*>(handle); }
PageHandle* page_of(FPDF_PAGE handle) { return reinterpret_cast<PageHandle*>(handle); }
Bitmap* bitmap_of(FPDF_BITMAP handle) { return reinterpret_cast<Bitmap*>(handle); }

unsigned long load_error(int poppler_code) {
    switch (poppler_code) {
        case errOpenFile:
        case errFileIO:
        case errFileChangedSinceOpen:
            return FPDF_ERR_FILE;
        case errBadCatalog:
        case errDamaged:
            return FPDF_ERR_FORMAT;
        case errEncrypted:
            return FPDF_ERR_PASSWORD;
        case errPermission:
            return FPDF_ERR_SECURITY;
        case errBadPageNum:
            return FPDF_ERR_PAGE;
        default:
            return FPDF_ERR_UNKNOWN;
    }
}

// The page's crop box turned by its own rotation and `quarter_turns` more.
int total_rotation(const Page& page, int quarter_turns) {
    int degrees = (page.getRotate() + 90 * quarter_turns) % 360;
    return degrees < 0 ? degrees + 360 : degrees;
}

unsigned char* pixel_at(const Bitmap& bitmap, int x, int y) {
    return bitmap.buffer + static_cast<std::size_t>(y) * bitmap.stride + static_cast<std::size_t>(x) * 4;
}

// Whether every pixel of the area is 0xFFFFFFFF: white, opaque.
bool all_opaque_white(const Bitmap& bitmap, int left, int top, int width, int height) {
    const std::vector<unsigned char> white(static_cast<std::size_t>(width) * 4, 0xFF);
    for (int y = top; y < top + height; ++y)
        if (std::memcmp(pixel_at(bitmap, left, y), white.data(), white.size()) != 0) return false;
    return true;
}

// The rasteriser's R, G, B row and its alpha row into the caller's 4-byte
// pixels (R, G, B, A with `rgb_order`, else B, G, R, A).
void interleave_row_plain(const unsigned char* rgb, const unsigned char* alpha, unsigned char* out, int from, int n,
                          bool rgb_order) {
    const int r = rgb_order ? 0 : 2;
    const int b = rgb_order ? 2 : 0;
    for (int x = from; x < n; ++x) {
        out[x * 4 + r] = rgb[x * 3];
        out[x * 4 + 1] = rgb[x * 3 + 1];
        out[x * 4 + b] = rgb[x * 3 + 2];
        out[x * 4 + 3] = alpha[x];
    }
}

#if defined(__x86_64__)
// 16 pixels a step: 48 bytes of colour and 16 of alpha shuffled into 64.
// Returns the pixels done.
__attribute__((target("ssse3"))) int interleave_row_ssse3(const unsigned char* rgb, const unsigned char* alpha,
                                                          unsigned char* out, int n, bool rgb_order) {
    const __m128i colour = rgb_order ? _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1)
                                     : _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m128i spread[4] = {
        _mm_setr_epi8(-1, -1, -1, 0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3),
        _mm_setr_epi8(-1, -1, -1, 4, -1, -1, -1, 5, -1, -1, -1, 6, -1, -1, -1, 7),
        _mm_setr_epi8(-1, -1, -1, 8, -1, -1, -1, 9, -1, -1, -1, 10, -1, -1, -1, 11),
        _mm_setr_epi8(-1, -1, -1, 12, -1, -1, -1, 13, -1, -1, -1, 14, -1, -1, -1, 15)};
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const auto* in = reinterpret_cast<const __m128i*>(rgb + x * 3);
        const __m128i c0 = _mm_loadu_si128(in), c1 = _mm_loadu_si128(in + 1), c2 = _mm_loadu_si128(in + 2);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + x));
        // Pixels 0-3 start at byte 0, 4-7 at 12, 8-11 at 24, 12-15 at 36.
        const __m128i quads[4] = {c0, _mm_alignr_epi8(c1, c0, 12), _mm_alignr_epi8(c2, c1, 8),
                                  _mm_srli_si128(c2, 4)};
        auto* target = reinterpret_cast<__m128i*>(out + x * 4);
        for (int q = 0; q < 4; ++q)
            _mm_storeu_si128(target + q,
                             _mm_or_si128(_mm_shuffle_epi8(quads[q], colour), _mm_shuffle_epi8(a, spread[q])));
    }
    return x;
}
#endif

void interleave_row(const unsigned char* rgb, const unsigned char* alpha, unsigned char* out, int n, bool rgb_order) {
    int done = 0;
#if defined(__x86_64__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) done = interleave_row_ssse3(rgb, alpha, out, n, rgb_order);
#endif
    interleave_row_plain(rgb, alpha, out, done, n, rgb_order);
}

// Draws part of a page into a bitmap. The page, `size_x` by `size_y` pixels
// at (`start_x`, `start_y`), is drawn over the bitmap's pixels: those are
// copied into the rasteriser first and back after, so transparency and
// anti-aliasing blend with what the bitmap held.
enum class Layer { page, widgets };

void render(Bitmap& bitmap, PageHandle& handle, int start_x, int start_y, int size_x, int size_y, int rotate,
            int flags, Layer layer) {
    if (size_x <= 0 || size_y <= 0) return;
    const int left = std::max(start_x, 0);
    const int top = std::max(start_y, 0);
    const long long right = std::min<long long>(static_cast<long long>(start_x) + size_x, bitmap.width);
    const long long bottom = std::min<long long>(static_cast<long long>(start_y) + size_y, bitmap.height);
    if (right <= left || bottom <= top) return;
    const int visible_w = static_cast<int>(right - left);
    const int visible_h = static_cast<int>(bottom - top);

    Document& document = *handle.document;
    Page& page = *handle.page;
    if (!document.output) {
        SplashColor paper = {0xff, 0xff, 0xff};
        document.output = std::make_unique<SplashOutputDev>(splashModeRGB8, 1, false, paper);
        document.output->setFontAntialias(true);
        document.output->setVectorAntialias(true);
        document.output->startDoc(document.pdf.get());
    }

    // The rasteriser's horizontal and vertical resolutions scale the crop
    // box's own width and height; a quarter turn lays its height along the
    // device's x axis and its width along y.
    const int degrees = total_rotation(page, rotate & 3);
    const bool turned = degrees == 90 || degrees == 270;
    const double crop_w = page.getCropWidth();
    const double crop_h = page.getCropHeight();
    if (!(crop_w > 0) || !(crop_h > 0)) return;
    double h_dpi = 72.0 * size_x / crop_w;
    double v_dpi = 72.0 * size_y / crop_h;
    if (turned) {
        h_dpi = 72.0 * size_x / crop_h;
        v_dpi = 72.0 * size_y / crop_w;
    }

    SplashOutputDev& output = *document.output;
    // The rasteriser's order is R, G, B: with the reversed byte order the
    // caller's pixels lie that way, else red and blue swap.
    const bool rgb_order = (flags & FPDF_REVERSE_BYTE_ORDER) != 0;
    const int slice_x = left - start_x;
    const int slice_y = top - start_y;

    // Creating the drawing state starts the output's page, which clears its
    // bitmap to the paper colour with alpha 0; the caller's pixels go in
    // right after. Opaque paper-white (a freshly filled page) only needs
    // its alpha.
    std::unique_ptr<Gfx> gfx(page.createGfx(&output, h_dpi, v_dpi, 90 * (rotate & 3), false, true, slice_x, slice_y,
                                            visible_w, visible_h, false, nullptr, nullptr));
    SplashBitmap* canvas = output.getBitmap();
    if (!canvas || canvas->getWidth() != visible_w || canvas->getHeight() != visible_h || !canvas->getAlphaPtr())
        return;
    unsigned char* data = canvas->getDataPtr();
    unsigned char* alpha = canvas->getAlphaPtr();
    const std::size_t row_size = static_cast<std::size_t>(canvas->getRowSize());
    const std::size_t pixels = static_cast<std::size_t>(visible_w) * static_cast<std::size_t>(visible_h);
    if (all_opaque_white(bitmap, left, top, visible_w, visible_h)) {
        std::memset(alpha, 0xFF, pixels);
    } else {
        const int r = rgb_order ? 0 : 2;
        const int b = rgb_order ? 2 : 0;
        for (int y = 0; y < visible_h; ++y) {
            const unsigned char* source = pixel_at(bitmap, left, top + y);
            unsigned char* target = data + y * row_size;
            unsigned char* target_alpha = alpha + static_cast<std::size_t>(y) * visible_w;
            for (int x = 0; x < visible_w; ++x, source += 4, target += 3) {
                target[0] = source[r];
                target[1] = source[1];
                target[2] = source[b];
                target_alpha[x] = source[3];
            }
        }
    }

    Annots* annotations = page.getAnnots();
    if (layer == Layer::page) {
        Object contents = page.getContents();
        if (!contents.isNull()) {
            gfx->saveState();
            gfx->display(&contents);
            gfx->restoreState();
        }
        if (flags & FPDF_ANNOT) {
            for (Annot* annotation : annotations->getAnnots()) {
                if (document.form_environment && annotation->getType() == Annot::typeWidget) continue;
                annotation->draw(gfx.get(), false);
            }
        }
    } else {
        for (Annot* annotation : annotations->getAnnots())
            if (annotation->getType() == Annot::typeWidget) annotation->draw(gfx.get(), false);
    }
    gfx.reset();  // ends the output's page

    canvas = output.getBitmap();
    data = canvas->getDataPtr();
    alpha = canvas->getAlphaPtr();
    for (int y = 0; y < visible_h; ++y)
        interleave_row(data + y * row_size, alpha + static_cast<std::size_t>(y) * visible_w,
                       pixel_at(bitmap, left, top + y), visible_w, rgb_order);
}

}  // namespace

extern "C" {

FPDF_EXPORT void FPDF_CALLCONV FPDF_InitLibrary(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!globalParams) globalParams = std::make_unique<GlobalParams>();
        setErrorCallback(ignore_poppler_message);
    });
}

FPDF_EXPORT FPDF_DOCUMENT FPDF_CALLCONV FPDF_LoadCustomDocument(FPDF_FILEACCESS* pFileAccess,
                                                               FPDF_BYTESTRING password) {
    if (!pFileAccess || !pFileAccess->m_GetBlock) {
        last_error = FPDF_ERR_FILE;
        return nullptr;
    }
    try {
        std::optional<GooString> secret;
        if (password) secret.emplace(password, std::min(std::strlen(password), max_password_bytes));
        auto* stream = new FileAccessStream(pFileAccess, 0, false, static_cast<Goffset>(pFileAccess->m_FileLen),
                                            Object(objNull));
        // The one password opens the document as its owner or as a user.
        auto pdf = std::make_unique<PDFDoc>(stream, secret, secret);
        if (!pdf->isOk()) {
            last_error = load_error(pdf->getErrorCode());
            return nullptr;
        }
        auto document = std::make_unique<Document>();
        document->pdf = std::move(pdf);
        last_error = FPDF_ERR_SUCCESS;
        return reinterpret_cast<FPDF_DOCUMENT>(document.release());
    } catch (const std::bad_alloc&) {
        last_error = FPDF_ERR_UNKNOWN;
        return nullptr;
    }
}

FPDF_EXPORT unsigned long FPDF_CALLCONV FPDF_GetLastError(void) { return last_error; }

FPDF_EXPORT void FPDF_CALLCONV FPDF_CloseDocument(FPDF_DOCUMENT document) { delete document_of(document); }

FPDF_EXPORT FPDF_FORMHANDLE FPDF_CALLCONV FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document,
                                                                          FPDF_FORMFILLINFO* formInfo) {
    if (!document || !formInfo || formInfo->version < 1 || formInfo->version > 2) return nullptr;
    document_of(document)->form_environment = true;
    return reinterpret_cast<FPDF_FORMHANDLE>(new FormHandle{document_of(document)});
}

FPDF_EXPORT int FPDF_CALLCONV FPDF_GetFormType(FPDF_DOCUMENT document) {
    if (!document) return FORMTYPE_NONE;
    switch (document_of(document)->pdf->getCatalog()->getFormType()) {
        case Catalog::AcroForm:
            return FORMTYPE_ACRO_FORM;
        case Catalog::XfaForm:
            return FORMTYPE_XFA_FULL;
        default:
            return FORMTYPE_NONE;
    }
}

FPDF_EXPORT void FPDF_CALLCONV FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE hHandle) {
    auto* form = reinterpret_cast<FormHandle*>(hHandle);
    if (!form) return;
    form->document->form_environment = false;
    delete form;
}

FPDF_EXPORT int FPDF_CALLCONV FPDF_GetPageCount(FPDF_DOCUMENT document) {
    return document ? document_of(document)->pdf->getNumPages() : 0;
}

FPDF_EXPORT FPDF_PAGE FPDF_CALLCONV FPDF_LoadPage(FPDF_DOCUMENT document, int page_index) {
    if (!document || page_index < 0) return nullptr;
    Document* owner = document_of(document);
    if (page_index >= owner->pdf->getNumPages()) return nullptr;
    Page* page = owner->pdf->getPage(page_index + 1);
    if (!page) return nullptr;
    return reinterpret_cast<FPDF_PAGE>(new PageHandle{owner, page_index + 1, page});
}

FPDF_EXPORT void FPDF_CALLCONV FPDF_ClosePage(FPDF_PAGE page) { delete page_of(page); }

FPDF_EXPORT float FPDF_CALLCONV FPDF_GetPageWidthF(FPDF_PAGE handle) {
    if (!handle) return 0.0f;
    const Page& page = *page_of(handle)->page;
    const int degrees = total_rotation(page, 0);
    return static_cast<float>(degrees == 90 || degrees == 270 ? page.getCropHeight() : page.getCropWidth());
}

FPDF_EXPORT float FPDF_CALLCONV FPDF_GetPageHeightF(FPDF_PAGE handle) {
    if (!handle) return 0.0f;
    const Page& page = *page_of(handle)->page;
    const int degrees = total_rotation(page, 0);
    return static_cast<float>(degrees == 90 || degrees == 270 ? page.getCropWidth() : page.getCropHeight());
}

FPDF_EXPORT FPDF_BITMAP FPDF_CALLCONV FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan,
                                                         int stride) {
    if (width <= 0 || height <= 0 || format != FPDFBitmap_BGRA) return nullptr;
    if (width > std::numeric_limits<int>::max() / 4) return nullptr;
    const int min_stride = width * 4;
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->width = width;
    bitmap->height = height;
    if (first_scan) {
        if (stride < min_stride) return nullptr;
        bitmap->stride = stride;
        bitmap->buffer = static_cast<unsigned char*>(first_scan);
    } else {
        bitmap->stride = min_stride;
        const auto bytes = static_cast<unsigned long long>(min_stride) * static_cast<unsigned long long>(height);
        if (bytes > std::numeric_limits<std::size_t>::max()) return nullptr;
        bitmap->own.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(bytes)]);
        if (!bitmap->own) return nullptr;
        bitmap->buffer = bitmap->own.get();
    }
    return reinterpret_cast<FPDF_BITMAP>(bitmap.release());
}

FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFBitmap_FillRect(FPDF_BITMAP handle, int left, int top, int width,
                                                       int height, FPDF_DWORD color) {
    Bitmap* bitmap = bitmap_of(handle);
    if (!bitmap || width <= 0 || height <= 0) return 0;
    const long long x0 = std::max(left, 0);
    const long long y0 = std::max(top, 0);
    const long long x1 = std::min<long long>(static_cast<long long>(left) + width, bitmap->width);
    const long long y1 = std::min<long long>(static_cast<long long>(top) + height, bitmap->height);
    // 0xAARRGGBB, stored B, G, R, A.
    const unsigned char pixel[4] = {static_cast<unsigned char>(color), static_cast<unsigned char>(color >> 8),
                                    static_cast<unsigned char>(color >> 16), static_cast<unsigned char>(color >> 24)};
    const bool one_byte = pixel[0] == pixel[1] && pixel[1] == pixel[2] && pixel[2] == pixel[3];
    for (long long y = y0; y < y1; ++y) {
        unsigned char* p = bitmap->buffer + y * bitmap->stride + x0 * 4;
        if (one_byte) {
            std::memset(p, pixel[0], static_cast<std::size_t>((x1 - x0) * 4));
            continue;
        }
        for (long long x = x0; x < x1; ++x, p += 4) std::memcpy(p, pixel, 4);
    }
    return 1;
}

FPDF_EXPORT void* FPDF_CALLCONV FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) {
    return bitmap ? bitmap_of(bitmap)->buffer : nullptr;
}

FPDF_EXPORT int FPDF_CALLCONV FPDFBitmap_GetStride(FPDF_BITMAP bitmap) { return bitmap ? bitmap_of(bitmap)->stride : 0; }

FPDF_EXPORT void FPDF_CALLCONV FPDFBitmap_Destroy(FPDF_BITMAP bitmap) { delete bitmap_of(bitmap); }

FPDF_EXPORT void FPDF_CALLCONV FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                                                    int size_x, int size_y, int rotate, int flags) {
    if (!bitmap || !page) return;
    try {
        render(*bitmap_of(bitmap), *page_of(page), start_x, start_y, size_x, size_y, rotate, flags, Layer::page);
    } catch (const std::bad_alloc&) {
    }
}

FPDF_EXPORT void FPDF_CALLCONV FPDF_FFLDraw(FPDF_FORMHANDLE hHandle, FPDF_BITMAP bitmap, FPDF_PAGE page,
                                           int start_x, int start_y, int size_x, int size_y, int rotate,
                                           int flags) {
    if (!hHandle || !bitmap || !page) return;
    try {
        render(*bitmap_of(bitmap), *page_of(page), start_x, start_y, size_x, size_y, rotate, flags, Layer::widgets);
    } catch (const std::bad_alloc&) {
    }
}

}  // extern "C"
