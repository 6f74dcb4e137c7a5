# The desktop program's platform services: update downloads over HTTPS (libcurl) and their
# signature check (libsodium).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(tidora_desktop PUBLIC PkgConfig::SODIUM PkgConfig::CURL)
