// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A failed property is a finding like a sanitizer report: print what broke and abort, so that
// libFuzzer saves the input as a crash file.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);      \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
