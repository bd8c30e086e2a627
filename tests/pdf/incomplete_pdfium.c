/* A library by the PDF library's file name that lacks most of its functions. */
__attribute__((visibility("default"))) void FPDF_InitLibrary(void) {}
__attribute__((visibility("default"))) int FPDF_GetPageCount(void* document) { return document ? 1 : 0; }
