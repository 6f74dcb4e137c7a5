# The desktop shell on GTK 3 and WebKitGTK 4.1 (src/desktop/shell), and the program Tidora.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# WebKitGTK's pkg-config file asks for --export-dynamic, which lets GtkBuilder find signal
# handlers by name in the program; we build no interface from GtkBuilder files. It would put all
# two thousand of the program's symbols in its dynamic table: about 0.3 MiB more of the program
# mapped in memory, and a larger table for every symbol lookup to search first.
get_target_property(_webkit_link_options PkgConfig::WEBKITGTK INTERFACE_LINK_OPTIONS)
if(_webkit_link_options)
  list(REMOVE_ITEM _webkit_link_options "-Wl,--export-dynamic")
  set_target_properties(PkgConfig::WEBKITGTK PROPERTIES INTERFACE_LINK_OPTIONS "${_webkit_link_options}")
endif()
pkg_check_modules(AYATANA REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
# The tests act as an X system tray themselves.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

tidora_library(tidora_shell DIRS src/desktop/shell
  LINK tidora_desktop PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::AYATANA
       PkgConfig::LIBNOTIFY PkgConfig::GIO
  TEST_LINK PkgConfig::X11)

# The desktop program. tidora-cli links none of this: without arguments it hands its process
# to this program, found beside it.
add_executable(Tidora ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
target_compile_options(Tidora PRIVATE ${TIDORA_WARNINGS})
target_link_libraries(Tidora PRIVATE tidora_shell)

# The smoke test's driver: the desktop program with a control line.
if(TARGET desktop_driver)
  target_link_libraries(desktop_driver PRIVATE tidora_shell)
  target_include_directories(desktop_driver PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
