// Whether the process runs on a sanitizer's allocator instead of the C
// library's. The sanitizers keep freed memory by rules of their own, so the
// tests that measure how the C library's heap gives memory back skip there.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZQ_TEST_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZQ_TEST_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef ZQ_TEST_SANITIZER_ALLOCATOR
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
