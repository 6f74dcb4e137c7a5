// The desktop program: everything happens in the desktop start-up.
#include "desktop/shell/gtk_desktop.h"

int main(int argc, char** argv) {
  tidora::run(argc, argv, tidora::gtk_desktop_parts());
  return 0;
}
