# Test drivers of the desktop start-up and command table (not shipped).

# Runs the start-up with a shell that must never be reached.
add_executable(tidora-run-check ${CMAKE_SOURCE_DIR}/tests/desktop/desktop_run_check.cpp)
target_compile_options(tidora-run-check PRIVATE ${TIDORA_WARNINGS})
target_link_libraries(tidora-run-check PRIVATE tidora_desktop)

# Drives the command table with JSON lines (end-to-end tests only).
add_executable(tidora-ipc ${CMAKE_SOURCE_DIR}/tools/tidora_ipc.cpp)
target_compile_options(tidora-ipc PRIVATE ${TIDORA_WARNINGS})
target_link_libraries(tidora-ipc PRIVATE tidora_desktop)
