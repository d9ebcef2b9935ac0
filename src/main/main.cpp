// The executable's entry. The command line arrives with its own issue; until
// then only the version is answered.
#include <cstdio>
#include <cstring>

#include "util/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "version") == 0) {
      std::printf("%s\n", tarv::kVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "Usage: tarv --version\n");
  return 2;
}
