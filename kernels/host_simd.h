// Host kernels whose loops should vectorise are compiled twice, for AVX2 and
// for the baseline, and the loader picks the version the processor runs.
#pragma once

// ifunc resolvers run before a sanitizer runtime starts, so sanitized builds use one version.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define VELMORIN_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELMORIN_SIMD_CLONES
#endif
