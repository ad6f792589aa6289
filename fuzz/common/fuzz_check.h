// What a fuzz target reports as a finding besides a crash or a sanitizer
// report: a property of the reader that the input broke. The message names
// the property; the program aborts so that libFuzzer keeps the input and the
// replay test fails.
#pragma once

#include <cstdio>
#include <cstdlib>

#define TQ_FUZZ_CHECK(condition, what)                                                       \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "fuzz finding at %s:%d: %s (%s)\n", __FILE__, __LINE__, (what), \
                   #condition);                                                              \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)
