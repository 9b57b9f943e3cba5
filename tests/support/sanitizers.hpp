#pragma once

namespace qm::test {

// Whether this build runs under AddressSanitizer or ThreadSanitizer
// (scripts/sanitize). Both map shadow memory beside the program's own, and
// AddressSanitizer holds freed memory back in quarantine, so a process's
// resident size then says little about what the program itself holds:
// memory bounds are checked in builds without them.
constexpr bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

}  // namespace qm::test
