// The daemon's entry: `-V` / `--version` is its only argument; everything
// else comes from TAVELQUORN_ environment settings.
#include <cstdio>
#include <cstring>

#include "base/version.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("tavelquorn_daemon %s\n", tq::kProductVersion);
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "[tavelquorn-daemon] unknown argument '%s': the daemon takes only -V or --version and is configured by TAVELQUORN_ environment variables.\n", argv[1]);
    return 2;
  }
  std::fprintf(stderr, "[tavelquorn-daemon] tavelquorn_daemon %s cannot serve yet: the store and the MCP endpoint are not built into this version.\n", tq::kProductVersion);
  return 1;
}
