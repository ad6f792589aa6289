// The settings the project's scripts take from their environment, as this
// test run holds them: every TQ_ and CCACHE_ variable, that is the cache
// folder and what scripts/env.sh derives from it (the demo embedder, the
// llama.cpp build, the compiler cache). A test that starts a script
// (scripts/install, scripts/run) hands them on with the environment it
// gives the script, which otherwise looks in the machine's default cache:
// there it finds whatever another run's setup left, or nothing, and the
// test's outcome would depend on which machine it ran on.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/run_program.h"

extern char** environ;

namespace tq::testing {

inline std::map<std::string, std::string> script_settings() {
  std::map<std::string, std::string> settings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = text.substr(0, equals);
    if (name.starts_with("TQ_") || name.starts_with("CCACHE_")) settings[name] = text.substr(equals + 1);
  }
  return settings;
}

// scripts/install --built of this build's programs, as the person runs it
// from the environment `env` ("NAME=value" each), with the run's own
// settings handed on.
inline ProgramRun install_this_build(std::vector<std::string> env) {
  for (const auto& [name, value] : script_settings()) env.push_back(name + "=" + value);
  return run_program("/bin/bash", {std::string(TQ_SOURCE_DIR) + "/scripts/install", "--built", std::string(TQ_BIN_DIR)},
                     1 << 20, env);
}

}  // namespace tq::testing
