#pragma once
// The PDF library, loaded at run time from the resource folder and bound once
// per process. Until a search succeeds every call searches again, so a
// library installed while the program runs is picked up.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "fpdf_api.h"
#include "platform/application.hpp"

namespace quibbet::pdf {

// Every library function the rasteriser uses, resolved together.
struct PdfiumApi {
    decltype(&FPDF_InitLibrary) init_library;
    decltype(&FPDF_LoadCustomDocument) load_custom_document;
    decltype(&FPDF_GetLastError) get_last_error;
    decltype(&FPDF_CloseDocument) close_document;
    decltype(&FPDFDOC_InitFormFillEnvironment) init_form_fill_environment;
    decltype(&FPDF_GetFormType) get_form_type;
    decltype(&FPDFDOC_ExitFormFillEnvironment) exit_form_fill_environment;
    decltype(&FPDF_GetPageCount) get_page_count;
    decltype(&FPDF_LoadPage) load_page;
    decltype(&FPDF_ClosePage) close_page;
    decltype(&FPDF_GetPageWidthF) get_page_width;
    decltype(&FPDF_GetPageHeightF) get_page_height;
    decltype(&FPDFBitmap_CreateEx) bitmap_create;
    decltype(&FPDFBitmap_FillRect) bitmap_fill_rect;
    decltype(&FPDFBitmap_GetBuffer) bitmap_buffer;
    decltype(&FPDFBitmap_GetStride) bitmap_stride;
    decltype(&FPDFBitmap_Destroy) bitmap_destroy;
    decltype(&FPDF_RenderPageBitmap) render_page_bitmap;
    decltype(&FPDF_FFLDraw) ffl_draw;
};

// The platform's file name of the library in each search folder.
inline constexpr const char* pdfium_file_name = "libpdfium.so";

// The folders searched for the library, in order: the resource folder's
// "resources" subfolder, the resource folder itself, then the development
// tree's "resources" folder compiled into the program.
std::vector<std::filesystem::path> pdfium_search_dirs(platform::Application& app);

// The process-wide binding, or "Could not load libpdfium from any of: [...]".
Result<const PdfiumApi*> bind_pdfium(const std::vector<std::filesystem::path>& folders);

}  // namespace quibbet::pdf
