# The desktop shell on GTK 3 and WebKitGTK 4.1 (src/desktop/shell), and the program Tidora.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(AYATANA REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

tidora_library(tidora_shell DIRS src/desktop/shell
  LINK tidora_desktop PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::AYATANA
       PkgConfig::LIBNOTIFY PkgConfig::GIO)

# The desktop program. tidora-cli links none of this: without arguments it hands its process
# to this program, found beside it.
add_executable(Tidora ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
target_compile_options(Tidora PRIVATE ${TIDORA_WARNINGS})
target_link_libraries(Tidora PRIVATE tidora_shell)

# The smoke test's driver: the desktop program with a control line.
if(TARGET desktop_driver)
  target_link_libraries(desktop_driver PRIVATE tidora_shell)
endif()
