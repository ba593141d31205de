# Builds the web front-end (ui/) with Vite into the build folder and compresses its files
# into a generated source of the library target `fakton_ui_assets`.
find_program(FAKTON_NPM npm REQUIRED)

set(FAKTON_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(FAKTON_UI_OUT ${CMAKE_BINARY_DIR}/ui_dist)
set(FAKTON_UI_STAMP ${CMAKE_BINARY_DIR}/ui_dist.stamp)
file(GLOB_RECURSE FAKTON_UI_SOURCES CONFIGURE_DEPENDS ${FAKTON_UI_DIR}/src/*)
list(FILTER FAKTON_UI_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")

add_custom_command(
  OUTPUT ${FAKTON_UI_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env FAKTON_UI_OUT_DIR=${FAKTON_UI_OUT} ${FAKTON_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${FAKTON_UI_STAMP}
  WORKING_DIRECTORY ${FAKTON_UI_DIR}
  DEPENDS ${FAKTON_UI_SOURCES} ${FAKTON_UI_DIR}/index.html ${FAKTON_UI_DIR}/package.json
          ${FAKTON_UI_DIR}/package-lock.json ${FAKTON_UI_DIR}/vite.config.ts ${FAKTON_UI_DIR}/tsconfig.json
  COMMENT "Building the web front-end"
  VERBATIM)

add_executable(fakton_embed_files ${PROJECT_SOURCE_DIR}/desktop/tools/embed_files.cpp)
target_link_libraries(fakton_embed_files PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(FAKTON_UI_ASSETS_DIR ${CMAKE_BINARY_DIR}/ui_assets)
file(MAKE_DIRECTORY ${FAKTON_UI_ASSETS_DIR})
file(WRITE ${FAKTON_UI_ASSETS_DIR}/ui_assets.hpp.in
  "#pragma once\n// The front-end's files, compressed into the program.\n#include <span>\n#include <string_view>\n"
  "#include \"app_shell/embedded_files.hpp\"\n"
  "namespace fakton::ui_assets {\nstd::span<const app_shell::EmbeddedFile> embedded_files();\n"
  "// The page policy's source expression for the document's inline start script.\n"
  "std::string_view start_script_hash();\n}\n")
configure_file(${FAKTON_UI_ASSETS_DIR}/ui_assets.hpp.in ${FAKTON_UI_ASSETS_DIR}/ui_assets.hpp COPYONLY)

add_custom_command(
  OUTPUT ${FAKTON_UI_ASSETS_DIR}/ui_assets.cpp
  COMMAND fakton_embed_files ${FAKTON_UI_ASSETS_DIR}/ui_assets.cpp ${FAKTON_UI_OUT}
  DEPENDS fakton_embed_files ${FAKTON_UI_STAMP}
  COMMENT "Embedding the web front-end"
  VERBATIM)

add_library(fakton_ui_assets STATIC ${FAKTON_UI_ASSETS_DIR}/ui_assets.cpp)
target_include_directories(fakton_ui_assets PUBLIC ${FAKTON_UI_ASSETS_DIR})
target_link_libraries(fakton_ui_assets PUBLIC fakton_core)
