// quenvor-service entry point.
#include <cstdio>

int main() {
  std::puts("quenvor-service: not built yet");
  return 1;
}
