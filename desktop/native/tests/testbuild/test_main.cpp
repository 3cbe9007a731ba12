#include "app/desktop_main.h"
#include "testbuild/test_hooks.h"

int main(int argc, char** argv) {
  return quenvor::desktop::desktop_main(argc, argv, quenvor::desktop::test_build_extensions());
}
