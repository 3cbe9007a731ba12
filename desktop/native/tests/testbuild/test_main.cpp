/*
 * Starts the normal desktop program with the test hooks' extensions, read from the environment.
 */
#include "main/desktop_main.h"
#include "testbuild/test_hooks.h"

int main(int argc, char** argv) {
  const quenvor::desktop::ShellExtensions extensions = quenvor::desktop::test_build_extensions();
  return quenvor::desktop::desktop_main(argc, argv, &extensions);
}
