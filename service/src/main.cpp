// quenvor-service: the worker (default), the supervisor (--supervise) and the stop mode (--stop).
#include <string>
#include <vector>

#include "modes/service_main.h"

int main(int argc, char** argv) {
  return quenvor::service_main(std::vector<std::string>(argv, argv + argc));
}
