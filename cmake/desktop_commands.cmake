# Test drivers of the desktop start-up and command table (not shipped).

# Runs the start-up with a shell that must never be reached.
add_executable(tidora-run-check ${CMAKE_SOURCE_DIR}/tests/desktop/desktop_run_check.cpp)
target_compile_options(tidora-run-check PRIVATE ${TIDORA_WARNINGS})
target_link_libraries(tidora-run-check PRIVATE tidora_desktop)
