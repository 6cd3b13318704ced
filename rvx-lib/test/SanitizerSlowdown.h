#pragma once

// Code built with AddressSanitizer or ThreadSanitizer runs several times slower, the more so with
// many such tests at once. Time bounds that only a gross fault should break are stretched by this
// factor there; elsewhere it is 1.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RVX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RVX_SANITIZED 1
#endif
#endif

#ifdef RVX_SANITIZED
constexpr int sanitizerSlowdown = 4;
#else
constexpr int sanitizerSlowdown = 1;
#endif
