// Linked into every test executable of the sanitized build (VARN_SANITIZE):
// the sanitizer runtimes ask these functions for their defaults, so the
// tests run the same under CTest and by hand.

extern "C" const char* __lsan_default_options() {
    return "suppressions=" VARN_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1";
}

// LeakSanitizer's record of the dynamic TLS blocks of libraries that the
// OpenCL runtime loads and unloads goes stale, and its leak check at exit
// then crashes reading it; the leak check does not need that record.
extern "C" const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
