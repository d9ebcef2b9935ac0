// A stand-in for a newer release of the program (and of the Codex package's
// executable): tests pack it into release archives. Named "codex" it answers
// `--version` like the Codex CLI; under any other name like Tarv. `run` acts
// as a runtime: runtime.lock, worker-status.json and ready.json in TARV_HOME,
// drained.json on SIGUSR1, undrained.json on SIGUSR2, an end on SIGTERM. A
// file "stub-fail-start" in the home makes `run` fail at once.
#pragma once

namespace tarv::test {

inline constexpr const char* kStubTarvVersion = "0.4.0";
inline constexpr const char* kStubCodexVersion = "1.2.3";
inline constexpr const char* kStubReleasePath = TARV_STUB_RELEASE;

}  // namespace tarv::test
