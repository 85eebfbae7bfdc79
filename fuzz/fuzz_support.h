#pragma once
// Shared by the fuzz targets: a failed property aborts with a message, so
// libFuzzer keeps the input as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// A target's entry: libFuzzer's in a fuzz build; a named function when the
// ordinary test suite compiles the target to replay seeds and past findings.
#ifdef QM_FUZZ_REPLAY
#define QM_FUZZ_ENTRY(name) int qm_fuzz_replay_##name(const std::uint8_t* data, std::size_t size)
#else
#define QM_FUZZ_ENTRY(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif

namespace qm_fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz property failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void require(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace qm_fuzz
