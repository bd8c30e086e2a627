# Builds the web interface with Vite and embeds every file of web/dist into
# the executable: one assembly file pulls the bytes in with .incbin, one C++
# file lists them by URL path.
set(QUIBBET_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(QUIBBET_HELP_DIR ${CMAKE_SOURCE_DIR}/help)
set(QUIBBET_ASSETS_S ${CMAKE_BINARY_DIR}/generated/web_assets.S)
set(QUIBBET_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/web_assets_table.cpp)
set(QUIBBET_ASSETS_BR ${CMAKE_BINARY_DIR}/generated/web_assets_br)

# The build tool that stores each file brotli-compressed.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(GLIB_FOR_TOOLS REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)
add_executable(compress_asset ${CMAKE_SOURCE_DIR}/tools/compress_asset.cpp)
target_link_libraries(compress_asset PRIVATE PkgConfig::BROTLIENC PkgConfig::GLIB_FOR_TOOLS)

if(QUIBBET_BUILD_WEB)
  file(GLOB_RECURSE QUIBBET_WEB_SOURCES CONFIGURE_DEPENDS
    ${QUIBBET_WEB_DIR}/src/*
    ${QUIBBET_WEB_DIR}/public/*
    ${QUIBBET_HELP_DIR}/*)
  list(APPEND QUIBBET_WEB_SOURCES
    ${QUIBBET_WEB_DIR}/index.html
    ${QUIBBET_WEB_DIR}/package.json
    ${QUIBBET_WEB_DIR}/package-lock.json
    ${QUIBBET_WEB_DIR}/vite.config.ts)
  # The Node every script uses (scripts/node-path.sh): the one scripts/setup.sh
  # fetched into .cache/node, else the machine's own, when it is one that
  # every npm package accepts. It comes first on PATH for npm too.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/scripts/node-path.sh ${CMAKE_SOURCE_DIR}/scripts/node.lock)
  execute_process(
    COMMAND bash -c [[
      source scripts/node-path.sh
      if node_accepted; then command -v node; node --version; exit; fi
      echo "needs Node $NODE_ACCEPTED, not $(node --version 2>/dev/null || echo none) ($(command -v node || echo 'no node on PATH'))" >&2
      exit 1
    ]]
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE QUIBBET_NODE OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE QUIBBET_NODE_REFUSED ERROR_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE QUIBBET_NODE_FAILED)
  if(QUIBBET_NODE_FAILED)
    message(FATAL_ERROR "The web interface ${QUIBBET_NODE_REFUSED}: run scripts/setup.sh, which fetches one into .cache/node.")
  endif()
  string(REPLACE "\n" ";" QUIBBET_NODE "${QUIBBET_NODE}")
  list(GET QUIBBET_NODE 1 QUIBBET_NODE_VERSION)
  list(GET QUIBBET_NODE 0 QUIBBET_NODE)
  message(STATUS "Web interface built with Node ${QUIBBET_NODE_VERSION} (${QUIBBET_NODE})")
  get_filename_component(QUIBBET_NODE_DIR ${QUIBBET_NODE} DIRECTORY)
  find_program(NPM npm REQUIRED)
  add_custom_command(
    OUTPUT ${QUIBBET_ASSETS_S} ${QUIBBET_ASSETS_CPP}
    COMMAND ${CMAKE_COMMAND} -E env --modify PATH=path_list_prepend:${QUIBBET_NODE_DIR}
            ${NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -DDIST=${QUIBBET_WEB_DIR}/dist
            -DOUT_S=${QUIBBET_ASSETS_S} -DOUT_CPP=${QUIBBET_ASSETS_CPP}
            -DCOMPRESSOR=$<TARGET_FILE:compress_asset> -DOUT_DIR=${QUIBBET_ASSETS_BR}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
    WORKING_DIRECTORY ${QUIBBET_WEB_DIR}
    DEPENDS ${QUIBBET_WEB_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake compress_asset
    COMMENT "Building and embedding the web interface"
    VERBATIM)
else()
  # Back-end work without Node: embed a one-line page instead.
  set(QUIBBET_STUB_DIST ${CMAKE_BINARY_DIR}/stub-dist)
  file(WRITE ${QUIBBET_STUB_DIST}/index.html
    "<!doctype html><title>Quibbet</title><p>Web interface not built.</p>\n")
  add_custom_command(
    OUTPUT ${QUIBBET_ASSETS_S} ${QUIBBET_ASSETS_CPP}
    COMMAND ${CMAKE_COMMAND} -DDIST=${QUIBBET_STUB_DIST}
            -DOUT_S=${QUIBBET_ASSETS_S} -DOUT_CPP=${QUIBBET_ASSETS_CPP}
            -DCOMPRESSOR=$<TARGET_FILE:compress_asset> -DOUT_DIR=${QUIBBET_ASSETS_BR}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake compress_asset
    VERBATIM)
endif()

add_library(quibbet_web_assets STATIC ${QUIBBET_ASSETS_S} ${QUIBBET_ASSETS_CPP})
target_include_directories(quibbet_web_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
