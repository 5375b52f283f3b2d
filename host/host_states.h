// The link states the host receives, as qivmain prints them on standard output:
//   host state N NAME (parameter P)
#pragma once

#include <string>

namespace host {

// The state's name ("PHONE_ATTACHED"), "UNKNOWN" for a number outside the table.
const char* host_state_name(int state);
std::string host_state_line(int state, int parameter);
// Prints one line on standard output, whole, and flushes it (from any thread).
void print_line(const std::string& line);

}  // namespace host
