// Console lines written through the log, captured in memory: this test
// program provides the two host console functions itself.
#pragma once

#include <string>

namespace korv_test {

// Everything printed since the last clear.
std::string& console_text();

}  // namespace korv_test
