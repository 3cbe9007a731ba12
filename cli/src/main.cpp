// quenvor-cli entry point.
#include <cstdio>

int main() {
  std::puts("quenvor-cli: not built yet");
  return 1;
}
