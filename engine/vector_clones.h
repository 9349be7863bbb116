// HUSHMARK_VECTOR_CLONES marks a loop-heavy engine function for further builds of its body, for
// AVX-512 (512-bit registers) and for AVX2, one of which is chosen once when the library loads,
// by the CPU it runs on (GCC function multi-versioning through an ELF indirect function). The
// default clone is plain x86-64 (SSE2), so the library still runs on any x86-64 CPU; the build
// never targets the build machine.
//
// Both clones compute the same operations in the same order, element by element: vector
// registers only hold several independent elements at once, and with multiply-add contraction
// off (-ffp-contract=off; the engine calls no fma) every result is bit for bit the same on
// every path.
//
// Where GCC cannot dispatch at load time (32-bit Windows has no indirect functions; clang, used
// for the fuzzing builds and one of the two sanitizer builds, has no such clones), the mark is
// empty and the default build is the only one: SSE2 vectors on the Windows DLL. The GCC
// sanitizer build keeps the clones, so the sanitizers watch the paths the CPU really runs. The
// ThreadSanitizer build has none either: the indirect functions' resolvers run before that
// sanitizer's run time is set up, and the program would crash as it loads; threads meet in the
// run loop and the worker pool, not in these loops.
#pragma once

// HUSHMARK_LOAD_TIME_DISPATCH is 1 where that choice at load time is available, for code that
// writes its own versions per target (__attribute__((target("...")))) instead of clones.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_THREAD__)
#define HUSHMARK_LOAD_TIME_DISPATCH 1
#define HUSHMARK_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define HUSHMARK_LOAD_TIME_DISPATCH 0
#define HUSHMARK_VECTOR_CLONES
#endif
