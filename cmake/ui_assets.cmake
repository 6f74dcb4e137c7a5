# The page's build output (ui.cmake) compressed into tidora_desktop by tools/embed_assets.
if(NOT DEFINED TIDORA_UI_DIST OR NOT TARGET tidora_ui)
  message(FATAL_ERROR "ui_assets.cmake needs the page build of ui.cmake")
endif()
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_compile_options(embed_assets PRIVATE ${TIDORA_WARNINGS})
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)

set(TIDORA_EMBEDDED_PAGE ${CMAKE_BINARY_DIR}/generated/embedded_page.cpp)
add_custom_command(
  OUTPUT ${TIDORA_EMBEDDED_PAGE}
  COMMAND embed_assets ${TIDORA_UI_DIST} ${TIDORA_EMBEDDED_PAGE}
  DEPENDS embed_assets tidora_ui ${TIDORA_UI_DIST}/index.html
  COMMENT "Embedding the page"
  VERBATIM)
target_sources(tidora_desktop PRIVATE ${TIDORA_EMBEDDED_PAGE})
target_link_libraries(tidora_desktop PUBLIC PkgConfig::BROTLI)
