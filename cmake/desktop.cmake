# Build-time settings of the desktop program and its test drivers.

# The update manifest and the key its packages are signed with. The default address lies under
# the reserved ".invalid" domain: a build that was not given a real one fails its update check
# plainly and contacts no one. The key is the Base64 of the minisign public-key file.
set(TIDORA_UPDATER_ENDPOINT "https://updates.tidora.invalid/Tidora/updates/latest.json"
  CACHE STRING "HTTPS address of the update manifest")
set(TIDORA_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTcwOTFDNDdFMjI4RjRCMQpSV1N4OUNqaVJ4d0pWekRibkcvdGJpeVpyQWlDaWR6UlJiUTF0SUxVS0hoUCtwYWdxNGlBa1dRRQo="
  CACHE STRING "Base64 of the minisign public key that update packages are checked against")
if(NOT TIDORA_UPDATER_ENDPOINT MATCHES "^https://[^/]+/Tidora/updates/latest\\.json$")
  message(FATAL_ERROR "TIDORA_UPDATER_ENDPOINT must be an https:// address ending in /Tidora/updates/latest.json")
endif()
if(NOT TIDORA_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "TIDORA_UPDATER_PUBKEY must be Base64 text")
endif()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/desktop/app_config.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "TIDORA_UPDATER_ENDPOINT=\"${TIDORA_UPDATER_ENDPOINT}\""
  "TIDORA_UPDATER_PUBKEY=\"${TIDORA_UPDATER_PUBKEY}\"")

# Runs the self-check entry as the desktop program will, for the end-to-end test.
add_executable(tidora-probe-sandbox ${CMAKE_SOURCE_DIR}/tests/desktop/probe_sandbox.cpp)
target_compile_options(tidora-probe-sandbox PRIVATE ${TIDORA_WARNINGS})
target_link_libraries(tidora-probe-sandbox PRIVATE tidora_desktop)
