// A stand-in for the hardened git runner, linked into the targets that reach
// git: it replaces the runner's two entry points (the core is a shared
// library whose calls to them can be interposed) and answers every run with
// the reply the target set, handed over in the chunk sizes it chose.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarv::fuzz {

struct GitScript {
  std::vector<std::string> replies;  // one per run; the last one repeats
  std::vector<std::size_t> chunks;   // sizes of the pieces, cycled; empty: one piece
  std::vector<std::vector<std::string>> runs;  // the arguments of every run so far
};

GitScript& git_script();

}  // namespace tarv::fuzz
