# cmake -DDIST=<folder> -DOUT_S=<file.S> -DOUT_CPP=<file.cpp> -DCOMPRESSOR=<compress_asset>
#       -DOUT_DIR=<folder> -P embed_assets.cmake
# Each file is stored brotli-compressed (OUT_DIR/<n>.br) with its size.
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})
list(SORT files)
set(s "    .section .rodata\n")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  get_filename_component(ext ${rel} LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(mime "application/octet-stream")
  if(ext STREQUAL ".html")
    set(mime "text/html")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(mime "text/javascript")
  elseif(ext STREQUAL ".css")
    set(mime "text/css")
  elseif(ext STREQUAL ".json")
    set(mime "application/json")
  elseif(ext STREQUAL ".svg")
    set(mime "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(mime "image/png")
  elseif(ext STREQUAL ".jpg" OR ext STREQUAL ".jpeg")
    set(mime "image/jpeg")
  elseif(ext STREQUAL ".otf")
    set(mime "font/otf")
  elseif(ext STREQUAL ".woff2")
    set(mime "font/woff2")
  elseif(ext STREQUAL ".ttf")
    set(mime "font/ttf")
  endif()
  file(SIZE ${DIST}/${rel} size)
  execute_process(COMMAND ${COMPRESSOR} ${DIST}/${rel} ${OUT_DIR}/${i}.br RESULT_VARIABLE failed OUTPUT_VARIABLE digest)
  # Scripts carry their digest; other files none.
  if(NOT (ext STREQUAL ".js" OR ext STREQUAL ".mjs"))
    set(digest "")
  endif()
  if(failed)
    message(FATAL_ERROR "cannot compress ${rel}")
  endif()
  string(APPEND s "    .balign 16\nquibbet_asset_${i}:\n    .incbin \"${OUT_DIR}/${i}.br\"\nquibbet_asset_${i}_end:\n    .byte 0\n")
  string(APPEND s "    .globl quibbet_asset_${i}\n    .globl quibbet_asset_${i}_end\n")
  string(APPEND table "extern \"C\" const unsigned char quibbet_asset_${i}[], quibbet_asset_${i}_end[];\n")
  list(APPEND entries "    {\"/${rel}\", \"${mime}\", quibbet_asset_${i}, quibbet_asset_${i}_end, ${size}u, \"${digest}\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND s "    .section .note.GNU-stack,\"\",@progbits\n")
string(JOIN "" entry_text ${entries})
file(WRITE ${OUT_S} "${s}")
file(WRITE ${OUT_CPP} "// Generated from the built web interface; do not edit.
#include \"platform/embedded_assets.hpp\"
${table}
namespace quibbet::platform {
namespace {
struct Row { const char* path; const char* mime; const unsigned char* begin; const unsigned char* end; std::size_t size; const char* digest; };
const Row rows[] = {
${entry_text}};
}  // namespace

std::vector<EmbeddedAsset> embedded_assets() {
    std::vector<EmbeddedAsset> out;
    out.reserve(std::size(rows));
    for (const Row& row : rows)
        out.push_back({row.path, row.mime, std::span<const unsigned char>(row.begin, row.end), row.size, row.digest});
    return out;
}
}  // namespace quibbet::platform
")
