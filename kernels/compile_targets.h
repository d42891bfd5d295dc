// How kernel code is compiled for each target: functions usable from host
// and device code, forced inlining, and the host's instruction-set clones.
#pragma once

#if defined(__CUDACC__)
#define VELMORIN_HD __host__ __device__
#define VELMORIN_ALWAYS_INLINE __forceinline__
#else
#define VELMORIN_HD
// Inlined into the caller's instruction-set clone, so its loops vectorise.
#define VELMORIN_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

// ifunc resolvers run before a sanitizer runtime starts, so sanitized builds use one version.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define VELMORIN_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELMORIN_SIMD_CLONES
#endif
