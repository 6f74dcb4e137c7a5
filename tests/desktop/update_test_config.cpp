// The desktop program's configuration as the updater's end-to-end test builds it: the manifest
// address and the time bounds come from the build (cmake/update_test_build.cmake), the key from
// the one the build made for the test's signer.
#include "update_test_key.h"
#include "desktop/app_config.cpp"
