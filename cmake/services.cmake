# The desktop program's platform services: update downloads over HTTPS (libcurl) and their
# signature check (libsodium).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(tidora_desktop PUBLIC PkgConfig::SODIUM ${CMAKE_DL_LIBS})
# libcurl is loaded when an update check or download runs, not linked: its TLS stack would be
# mapped and relocated at every start. Only its header is used here.
target_include_directories(tidora_desktop PRIVATE ${CURL_INCLUDE_DIRS})

# Drives the menu-bar indicator on a virtual display, for its end-to-end test.
add_executable(tidora-tray-check ${CMAKE_SOURCE_DIR}/tests/desktop/tray_check.cpp)
target_compile_options(tidora-tray-check PRIVATE ${TIDORA_WARNINGS})
target_link_libraries(tidora-tray-check PRIVATE tidora_shell)
target_include_directories(tidora-tray-check PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# A system tray that docks the icon's stand-in, for the desktop tests that close the window.
add_executable(tidora-system-tray ${CMAKE_SOURCE_DIR}/tests/desktop/system_tray.cpp)
target_compile_options(tidora-system-tray PRIVATE ${TIDORA_WARNINGS})
target_link_libraries(tidora-system-tray PRIVATE tidora_shell PkgConfig::X11)
target_include_directories(tidora-system-tray PRIVATE ${CMAKE_SOURCE_DIR}/tests)
