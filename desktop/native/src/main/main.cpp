/*
 * Hands the process arguments to desktop_main and returns its exit code.
 */
#include "main/desktop_main.h"

int main(int argc, char** argv) { return quenvor::desktop::desktop_main(argc, argv); }
