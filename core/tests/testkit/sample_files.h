// Contents that the detection core flags, for tests and benchmarks: assembled at run time so
// that no source file carries them whole.
//
// Thread safety: pure functions. Errors: none.
#pragma once

#include <string>

namespace quenvor::testkit {

// The 68-byte antivirus test file.
std::string antivirus_test_file();
// Our own harmless test marker.
std::string test_marker();

}  // namespace quenvor::testkit
