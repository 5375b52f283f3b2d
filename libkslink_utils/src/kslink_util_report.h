// Precondition reports of the configuration functions: a broken precondition is reported on
// stderr in the form of a failed assertion, and the program goes on.
#pragma once

#include <cstdio>
#include <string>

namespace kslink::utils {

inline void report_failed_condition(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
}

// True the first time `key` is given in this process, false after: a report about one
// file or setting that every lookup would repeat is printed once.
bool first_report(const std::string& key);

}  // namespace kslink::utils

// Evaluates to the condition; reports `text` when it does not hold. The text is given apart
// from the code so that the report keeps its exact wording.
#define KSLINK_CFG_EXPECT(condition, text) \
  ((condition) ? true                      \
               : (::kslink::utils::report_failed_condition((text), __FILE__, __LINE__), false))
