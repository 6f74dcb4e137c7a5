# The desktop program as the updater's end-to-end test (tests/e2e/update_attacks.sh) runs it: the
# smoke test's driver with its control line, named Tidora (an update replaces only the program of
# that name), whose manifest lies on the test's private loopback, whose key is one this build
# makes for the test's signer, and whose time bounds are ten times shorter. The product is
# built without any of it.
set(TIDORA_UPDATE_TEST_DIR ${CMAKE_BINARY_DIR}/update-test)
add_custom_command(
  OUTPUT ${TIDORA_UPDATE_TEST_DIR}/update_test_key.h ${TIDORA_UPDATE_TEST_DIR}/update-test.key
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TIDORA_UPDATE_TEST_DIR}
  COMMAND update_signer new-key ${TIDORA_UPDATE_TEST_DIR}/update-test.key ${TIDORA_UPDATE_TEST_DIR}/update_test_key.h
  DEPENDS update_signer
  COMMENT "Making the update test's signing key"
  VERBATIM)
target_link_libraries(update_signer PRIVATE PkgConfig::SODIUM)
target_include_directories(update_signer PRIVATE ${CMAKE_SOURCE_DIR}/tests)

add_executable(tidora_update_test_program
  ${CMAKE_SOURCE_DIR}/tests/programs/desktop_driver.cpp
  ${CMAKE_SOURCE_DIR}/tests/desktop/update_test_config.cpp
  ${TIDORA_UPDATE_TEST_DIR}/update_test_key.h)
set_target_properties(tidora_update_test_program PROPERTIES
  OUTPUT_NAME Tidora RUNTIME_OUTPUT_DIRECTORY ${TIDORA_UPDATE_TEST_DIR})
target_compile_options(tidora_update_test_program PRIVATE ${TIDORA_WARNINGS})
target_compile_definitions(tidora_update_test_program PRIVATE
  "TIDORA_UPDATER_ENDPOINT=\"https://127.0.0.1:47443/Tidora/updates/latest.json\""
  TIDORA_UPDATER_TEST_TIME_DIVISOR=10)
target_include_directories(tidora_update_test_program PRIVATE ${CMAKE_SOURCE_DIR}/tests ${TIDORA_UPDATE_TEST_DIR})
target_link_libraries(tidora_update_test_program PRIVATE tidora_shell tidora_cli_lib)
# Three page reloads and five slow servers, one after another, on a busy machine.
set_tests_properties(e2e_update_attacks PROPERTIES TIMEOUT 1200)
