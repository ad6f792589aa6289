// A generated folder of code and configuration files that hold no secret, as
// a project tree holds them: application code that handles passwords and
// tokens, service and CI configuration that names secrets kept elsewhere,
// build files and documentation. Deterministic for a given seed. Header of
// the secret scan benchmark only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tq::bench {

struct GeneratedFile {
  std::string name;
  std::string text;
};

std::vector<GeneratedFile> generate_source_tree(size_t files, uint32_t seed);

}  // namespace tq::bench
