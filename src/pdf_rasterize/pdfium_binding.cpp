/*
 * Finds the PDF library in a list of folders, loads it with dlopen and answers a table of its
 * functions that the whole process shares. pdfium_search_dirs gives the folders and bind_pdfium
 * tries them in order, accepting a library only once resolve_all has filled the complete table.
 * The accepted table is published in `binding`, which later calls read without taking the lock.
 */
#include "pdf_rasterize/pdfium_binding.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "base/utf8.hpp"

namespace quibbet::pdf {

namespace {

// Null until a search succeeds, then set once under binding_lock and not changed again.
std::atomic<const PdfiumApi*> binding{nullptr};
std::mutex binding_lock;

// Looks `name` up and stores it with the type of the table's own field; a missing symbol leaves
// the slot null and answers false.
template <typename Function>
bool resolve(void* library, const char* name, Function& slot) {
    void* symbol = dlsym(library, name);
    slot = reinterpret_cast<Function>(symbol);
    return symbol != nullptr;
}

// Every function or none: a library that lacks one counts as not found.
bool resolve_all(void* library, PdfiumApi& api) {
    // The chain stops at the first missing name, so after false the table is only partly filled
    // and must be dropped.
    return resolve(library, "FPDF_InitLibrary", api.init_library) &&
           resolve(library, "FPDF_LoadCustomDocument", api.load_custom_document) &&
           resolve(library, "FPDF_GetLastError", api.get_last_error) &&
           resolve(library, "FPDF_CloseDocument", api.close_document) &&
           resolve(library, "FPDFDOC_InitFormFillEnvironment", api.init_form_fill_environment) &&
           resolve(library, "FPDF_GetFormType", api.get_form_type) &&
           resolve(library, "FPDFDOC_ExitFormFillEnvironment", api.exit_form_fill_environment) &&
           resolve(library, "FPDF_GetPageCount", api.get_page_count) &&
           resolve(library, "FPDF_LoadPage", api.load_page) &&
           resolve(library, "FPDF_ClosePage", api.close_page) &&
           resolve(library, "FPDF_GetPageWidthF", api.get_page_width) &&
           resolve(library, "FPDF_GetPageHeightF", api.get_page_height) &&
           resolve(library, "FPDFBitmap_CreateEx", api.bitmap_create) &&
           resolve(library, "FPDFBitmap_FillRect", api.bitmap_fill_rect) &&
           resolve(library, "FPDFBitmap_GetBuffer", api.bitmap_buffer) &&
           resolve(library, "FPDFBitmap_GetStride", api.bitmap_stride) &&
           resolve(library, "FPDFBitmap_Destroy", api.bitmap_destroy) &&
           resolve(library, "FPDF_RenderPageBitmap", api.render_page_bitmap) &&
           resolve(library, "FPDF_FFLDraw", api.ffl_draw);
}

}  // namespace

std::vector<std::filesystem::path> pdfium_search_dirs(platform::Application& app) {
    std::vector<std::filesystem::path> folders;
    if (auto resources = app.resource_dir()) {
        folders.push_back(*resources / "resources");
        folders.push_back(*resources);
    }
    folders.push_back(std::filesystem::path(QUIBBET_DEVELOPMENT_DIR) / "resources");
    return folders;
}

Result<const PdfiumApi*> bind_pdfium(const std::vector<std::filesystem::path>& folders) {
    if (const PdfiumApi* bound = binding.load(std::memory_order_acquire)) return bound;
    std::lock_guard lock(binding_lock);
    // Another thread may have bound the library while this one waited for the lock; without this
    // second look it would be initialised twice.
    if (const PdfiumApi* bound = binding.load(std::memory_order_acquire)) return bound;

    for (const auto& folder : folders) {
        const auto file = folder / pdfium_file_name;
        // RTLD_NOW makes unresolved references fail here rather than in a later call. A file that
        // is absent or does not load moves the search on.
        void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) continue;
        PdfiumApi api{};
        if (!resolve_all(library, api)) {
            dlclose(library);
            continue;
        }
        api.init_library();
        // Bound for the life of the process; the library is never unloaded.
        const PdfiumApi* bound = new PdfiumApi(api);
        // The release pairs with the acquire loads above: a thread that sees the pointer also sees
        // the filled table and the initialised library.
        binding.store(bound, std::memory_order_release);
        return bound;
    }

    std::string text = "Could not load libpdfium from any of: [";
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (i) text += ", ";
        text += quibbet::quoted(folders[i].string());
    }
    text += "]";
    return Error{utf8_lossy(text)};
}

}  // namespace quibbet::pdf
