#ifndef TINTMILL_TESTS_FUZZ_FUZZ_CHECK_H_
#define TINTMILL_TESTS_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

// A broken expectation is a crash for libFuzzer: it keeps the input and the
// stack, and the message says which expectation it was.
#define FUZZ_CHECK(condition, message)                                        \
  do {                                                                        \
    if (!(condition)) {                                                       \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #condition, \
                   message);                                                  \
      std::abort();                                                           \
    }                                                                         \
  } while (false)

#endif  // TINTMILL_TESTS_FUZZ_FUZZ_CHECK_H_
