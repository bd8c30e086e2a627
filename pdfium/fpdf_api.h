/* The C interface of the PDF library that Quibbet binds at run time: the
 * handful of functions the page rasteriser uses, with the types, values and
 * calling shapes the real library gives them. The stand-in library in this
 * folder implements exactly this set. */
#ifndef QUIBBET_FPDF_API_H
#define QUIBBET_FPDF_API_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define FPDF_CALLCONV __stdcall
#else
#define FPDF_CALLCONV
#endif

#if defined(_WIN32)
#define FPDF_EXPORT __declspec(dllexport)
#else
#define FPDF_EXPORT __attribute__((visibility("default")))
#endif

typedef struct fpdf_document_t__* FPDF_DOCUMENT;
typedef struct fpdf_page_t__* FPDF_PAGE;
typedef struct fpdf_bitmap_t__* FPDF_BITMAP;
typedef struct fpdf_form_handle_t__* FPDF_FORMHANDLE;
typedef int FPDF_BOOL;
typedef unsigned long FPDF_DWORD;
typedef const char* FPDF_BYTESTRING;

/* Why the last document load failed. */
#define FPDF_ERR_SUCCESS 0
#define FPDF_ERR_UNKNOWN 1
#define FPDF_ERR_FILE 2
#define FPDF_ERR_FORMAT 3
#define FPDF_ERR_PASSWORD 4 /* encrypted, and the password is missing or wrong */
#define FPDF_ERR_SECURITY 5
#define FPDF_ERR_PAGE 6

/* Document form types. */
#define FORMTYPE_NONE 0
#define FORMTYPE_ACRO_FORM 1
#define FORMTYPE_XFA_FULL 2
#define FORMTYPE_XFA_FOREGROUND 3

/* Bitmap pixel formats. */
#define FPDFBitmap_BGRA 4

/* Rendering flags. */
#define FPDF_ANNOT 0x01
#define FPDF_REVERSE_BYTE_ORDER 0x10

/* A document read block by block through the caller's callback. The record
 * (and what m_Param points at) must outlive the document. */
typedef struct {
    unsigned long m_FileLen;
    /* Copies `size` bytes from `position` into `pBuf`; non-zero on success. */
    int (*m_GetBlock)(void* param, unsigned long position, unsigned char* pBuf, unsigned long size);
    void* m_Param;
} FPDF_FILEACCESS;

/* The host side of a form-fill environment. A host that only draws fields
 * sets `version` to 1 and leaves every callback slot empty (zeroed). */
typedef struct {
    int version;
    void* callbacks[40];
} FPDF_FORMFILLINFO;

FPDF_EXPORT void FPDF_CALLCONV FPDF_InitLibrary(void);
FPDF_EXPORT FPDF_DOCUMENT FPDF_CALLCONV FPDF_LoadCustomDocument(FPDF_FILEACCESS* pFileAccess,
                                                               FPDF_BYTESTRING password);
FPDF_EXPORT unsigned long FPDF_CALLCONV FPDF_GetLastError(void);
FPDF_EXPORT void FPDF_CALLCONV FPDF_CloseDocument(FPDF_DOCUMENT document);

FPDF_EXPORT FPDF_FORMHANDLE FPDF_CALLCONV FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document,
                                                                          FPDF_FORMFILLINFO* formInfo);
FPDF_EXPORT int FPDF_CALLCONV FPDF_GetFormType(FPDF_DOCUMENT document);
FPDF_EXPORT void FPDF_CALLCONV FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE hHandle);

FPDF_EXPORT int FPDF_CALLCONV FPDF_GetPageCount(FPDF_DOCUMENT document);
FPDF_EXPORT FPDF_PAGE FPDF_CALLCONV FPDF_LoadPage(FPDF_DOCUMENT document, int page_index);
FPDF_EXPORT void FPDF_CALLCONV FPDF_ClosePage(FPDF_PAGE page);
FPDF_EXPORT float FPDF_CALLCONV FPDF_GetPageWidthF(FPDF_PAGE page);
FPDF_EXPORT float FPDF_CALLCONV FPDF_GetPageHeightF(FPDF_PAGE page);

FPDF_EXPORT FPDF_BITMAP FPDF_CALLCONV FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan,
                                                         int stride);
FPDF_EXPORT FPDF_BOOL FPDF_CALLCONV FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width,
                                                       int height, FPDF_DWORD color);
FPDF_EXPORT void* FPDF_CALLCONV FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap);
FPDF_EXPORT int FPDF_CALLCONV FPDFBitmap_GetStride(FPDF_BITMAP bitmap);
FPDF_EXPORT void FPDF_CALLCONV FPDFBitmap_Destroy(FPDF_BITMAP bitmap);

FPDF_EXPORT void FPDF_CALLCONV FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                                                    int size_x, int size_y, int rotate, int flags);
FPDF_EXPORT void FPDF_CALLCONV FPDF_FFLDraw(FPDF_FORMHANDLE hHandle, FPDF_BITMAP bitmap, FPDF_PAGE page,
                                           int start_x, int start_y, int size_x, int size_y, int rotate,
                                           int flags);

#ifdef __cplusplus
}
#endif

#endif
