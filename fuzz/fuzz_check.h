// The one check of the fuzz targets: a property that does not hold is a
// fault, reported on standard error and ended with abort(), which libFuzzer
// and the replay driver both catch and show as a crash of that input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)
