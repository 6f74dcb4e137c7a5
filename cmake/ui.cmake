# The embedded page (ui/): built with Vite into ${TIDORA_UI_DIST} inside the build folder, so
# the source tree only gains ui/node_modules. The desktop embedder reads that folder after the
# `tidora_ui` target has run.
find_program(TIDORA_NODE node REQUIRED)
find_program(TIDORA_NPM npm REQUIRED)

set(TIDORA_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(TIDORA_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(TIDORA_UI_DEPS_STAMP ${CMAKE_BINARY_DIR}/ui-deps.stamp)

# The page's own packages, installed exactly as locked; skipped while they are current.
add_custom_command(
  OUTPUT ${TIDORA_UI_DEPS_STAMP}
  COMMAND sh -c "if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then '${TIDORA_NPM}' ci --no-audit --no-fund --loglevel=error && touch node_modules; fi"
  COMMAND ${CMAKE_COMMAND} -E touch ${TIDORA_UI_DEPS_STAMP}
  DEPENDS ${TIDORA_UI_DIR}/package.json ${TIDORA_UI_DIR}/package-lock.json
  WORKING_DIRECTORY ${TIDORA_UI_DIR}
  COMMENT "Installing the page's npm packages"
  VERBATIM)

file(GLOB_RECURSE TIDORA_UI_SOURCES CONFIGURE_DEPENDS
  ${TIDORA_UI_DIR}/src/*.ts ${TIDORA_UI_DIR}/src/*.tsx ${TIDORA_UI_DIR}/src/*.css ${TIDORA_UI_DIR}/src/*.json)
list(FILTER TIDORA_UI_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$|/testing/")

add_custom_command(
  OUTPUT ${TIDORA_UI_DIST}/index.html
  COMMAND ${CMAKE_COMMAND} -E env TIDORA_UI_OUT_DIR=${TIDORA_UI_DIST}
          ${TIDORA_NODE} node_modules/vite/bin/vite.js build --logLevel warn
  DEPENDS ${TIDORA_UI_DEPS_STAMP} ${TIDORA_UI_SOURCES}
          ${TIDORA_UI_DIR}/index.html ${TIDORA_UI_DIR}/vite.config.ts ${TIDORA_UI_DIR}/tsconfig.json
  WORKING_DIRECTORY ${TIDORA_UI_DIR}
  COMMENT "Building the embedded page"
  VERBATIM)

# The error codes and text keys the C++ sources send, for the page's dictionary check.
file(GLOB_RECURSE TIDORA_CXX_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cpp)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/error-codes.txt ${CMAKE_BINARY_DIR}/text-keys.txt
  COMMAND ${TIDORA_NODE} ${CMAKE_SOURCE_DIR}/tools/core_vocabulary.mjs ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/core_vocabulary.mjs ${TIDORA_CXX_SOURCES}
  COMMENT "Listing the error codes and text keys the core sends to the page"
  VERBATIM)

add_custom_target(tidora_ui ALL DEPENDS ${TIDORA_UI_DIST}/index.html
  ${CMAKE_BINARY_DIR}/error-codes.txt ${CMAKE_BINARY_DIR}/text-keys.txt)

add_test(NAME ui_typecheck COMMAND ${TIDORA_TEST_LAUNCHER} ${TIDORA_NODE} node_modules/typescript/bin/tsc --noEmit -p .
  WORKING_DIRECTORY ${TIDORA_UI_DIR})
add_test(NAME ui_unit COMMAND ${TIDORA_TEST_LAUNCHER} ${TIDORA_NODE} node_modules/vitest/vitest.mjs run
  WORKING_DIRECTORY ${TIDORA_UI_DIR})
add_test(NAME ui_e2e COMMAND ${TIDORA_TEST_LAUNCHER} ${TIDORA_NODE} e2e/run.mjs
  WORKING_DIRECTORY ${TIDORA_UI_DIR})
set_tests_properties(ui_typecheck ui_unit ui_e2e PROPERTIES
  ENVIRONMENT "TIDORA_SOURCE_DIR=${CMAKE_SOURCE_DIR};TIDORA_BINARY_DIR=${CMAKE_BINARY_DIR};TIDORA_UI_DIST=${TIDORA_UI_DIST};NO_COLOR=1"
  TIMEOUT 300)
# The browser harness drives every page at two window sizes; on a loaded
# two-core machine that alone can pass five minutes.
set_tests_properties(ui_e2e PROPERTIES TIMEOUT 900)
