// A library by the PDF library's file name that hands every call on to the
// stand-in library and records the calls that make and draw pages, with
// their arguments, for a test to read back (`recorded_pdfium_calls`, which
// also empties the record) beside notes of its own (`recorded_pdfium_note`).
#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "fpdf_api.h"

namespace {

std::mutex log_mutex;
std::vector<std::string> log;

// Entries keep the order in which threads took the lock. The mutex is not recursive, so this must
// not be called with it already held.
void record(std::string entry) {
    std::lock_guard lock(log_mutex);
    log.push_back(std::move(entry));
}

// The stand-in's function of the same name.
template <typename F>
F real(const char* name) {
    // Each function type F has its own static handle, opened on first use and never closed.
    // Opening the same library again yields the same loaded copy, so all forwarders share one
    // state. RTLD_LOCAL keeps its identical names out of the global scope, and looking up through
    // the handle finds its function instead of the one here.
    static void* library = dlopen(QUIBBET_REAL_PDFIUM, RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
}
// Takes the pointer type from the header's declaration and the symbol from the same word, so the
// two cannot drift apart.
#define REAL(name) real<decltype(&name)>(#name)

// No zero padding: 255 gives "0xff" and 0 gives "0x0".
std::string hex(unsigned long value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// Position first, then size: 5, 10, 200, 100 gives "5,10 200x100".
std::string area(int x, int y, int w, int h) {
    return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h);
}

}  // namespace

extern "C" {

FPDF_EXPORT void recorded_pdfium_note(const char* entry) { record(entry); }

FPDF_EXPORT void recorded_pdfium_calls(std::vector<std::string>* calls) {
    // One lock spans the copy and the clear, so an entry added by another thread lands in this
    // batch or the next, never lost or in both.
    std::lock_guard lock(log_mutex);
    *calls = log;
    log.clear();
}

FPDF_EXPORT void FPDF_CALLCONV FPDF_InitLibrary(void) { REAL(FPDF_InitLibrary)(); }

FPDF_EXPORT FPDF_DOCUMENT FPDF_CALLCONV FPDF_LoadCustomDocument(FPDF_FILEACCESS* access, FPDF_BYTESTRING password) {
    return REAL(FPDF_LoadCustomDocument)(access, password);
}

FPDF_EXPORT unsigned long FPDF_CALLCONV FPDF_GetLastError(void) { return REAL(FPDF_GetLastError)(); }

FPDF_EXPORT void FPDF_CALLCONV FPDF_CloseDocument(FPDF_DOCUMENT document) {
    record("close document");
    REAL(FPDF_CloseDocument)(document);
}

FPDF_EXPORT FPDF_FORMHANDLE FPDF_CALLCONV FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document,
                                                                          FPDF_FORMFILLINFO* info) {
    return REAL(FPDFDOC_InitFormFillEnvironment)(document, info);
}

FPDF_EXPORT int FPDF_CALLCONV FPDF_GetFormType(FPDF_DOCUMENT document) { return REAL(FPDF_GetFormType)(document); }

FPDF_EXPORT void FPDF_CALLCONV FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE form) {
    REAL(FPDFDOC_ExitFormFillEnvironment)(form);
}

FPDF_EXPORT int FPDF_CALLCONV FPDF_GetPageCount(FPDF_DOCUMENT document) { return REAL(FPDF_GetPageCount)(document); }

FPDF_EXPORT FPDF_PAGE FPDF_CALLCONV FPDF_LoadPage(FPDF_DOCUMENT document, int index) {
    // Written before the call is passed on, so a load that fails leaves its entry too.
    record("load page " + std::to_string(index));
    return REAL(FPDF_LoadPage)(document, index);
}

FPDF_EXPORT void FPDF_CALLCONV FPDF_ClosePage(FPDF_PAGE page) {
    record("close page");
    REAL(FPDF_ClosePage)(page);
}

FPDF_EXPORT float FPDF_CALLCONV FPDF_GetPageWidthF(FPDF_PAGE page) { return REAL(FPDF_GetPageWidthF)(page); }

FPDF_EXPORT float FPDF_CALLCONV FPDF_GetPageHeightF(FPDF_PAGE page) { return REAL(FPDF_GetPageHeightF)(page); }

FPDF_EXPORT FPDF_BITMAP FPDF_CALLCONV FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan,
                                                         int stride) {
    // A null first_scan selects the second wording. The stride is passed on but not recorded.
    record("create bitmap " + std::to_string(width) + "x" + std::to_string(height) + " format " +
           std::to_string(format) + (first_scan ? " over the caller's buffer" : " with a buffer of its own"));
    return REAL(FPDFBitmap_CreateEx)(width, height, format, first_scan, stride);
}

FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height,
                                                       FPDF_DWORD color) {
    record("fill " + area(left, top, width, height) + " with " + hex(color));
    return REAL(FPDFBitmap_FillRect)(bitmap, left, top, width, height, color);
}

FPDF_EXPORT void* FPDF_CALLCONV FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) { return REAL(FPDFBitmap_GetBuffer)(bitmap); }

FPDF_EXPORT int FPDF_CALLCONV FPDFBitmap_GetStride(FPDF_BITMAP bitmap) { return REAL(FPDFBitmap_GetStride)(bitmap); }

FPDF_EXPORT void FPDF_CALLCONV FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
    record("destroy bitmap");
    REAL(FPDFBitmap_Destroy)(bitmap);
}

FPDF_EXPORT void FPDF_CALLCONV FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                                                    int size_x, int size_y, int rotate, int flags) {
    // The cast widens a negative flags value with its sign, so -1 shows as all f digits across an
    // unsigned long.
    record("render " + area(start_x, start_y, size_x, size_y) + " rotation " + std::to_string(rotate) + " flags " +
           hex(static_cast<unsigned long>(flags)));
    REAL(FPDF_RenderPageBitmap)(bitmap, page, start_x, start_y, size_x, size_y, rotate, flags);
}

FPDF_EXPORT void FPDF_CALLCONV FPDF_FFLDraw(FPDF_FORMHANDLE form, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x,
                                           int start_y, int size_x, int size_y, int rotate, int flags) {
    // Only the opening words differ from a page render's entry, so the log shows which of the two
    // came first.
    record("draw form fields " + area(start_x, start_y, size_x, size_y) + " rotation " + std::to_string(rotate) +
           " flags " + hex(static_cast<unsigned long>(flags)));
    REAL(FPDF_FFLDraw)(form, bitmap, page, start_x, start_y, size_x, size_y, rotate, flags);
}

}  // extern "C"
