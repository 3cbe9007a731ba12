/*
 * Assembles the contents the detection core flags from separate literals at run time, so no single
 * literal holds them whole.
 */
#include "testkit/sample_files.h"

namespace quenvor::testkit {

std::string antivirus_test_file() {
  std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  s += "EICAR";
  s += "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return s;
}

std::string test_marker() { return std::string("QUENVOR") + "_TEST_" + "SIGNATURE" + "_v1"; }

}  // namespace quenvor::testkit
