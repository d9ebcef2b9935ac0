// A network of the test's own: programs under test that would talk to
// outside hosts (the Codex CLI) reach only loopback.
#pragma once

namespace tarv::test {

// Moves the calling thread into a new network namespace with only loopback,
// up. Threads and processes it starts afterwards share it; servers started
// before it are out of reach. Throws when the system refuses.
void enter_private_network();

}  // namespace tarv::test
