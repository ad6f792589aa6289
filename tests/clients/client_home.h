// A user's home folder for the configuration tests: a fresh folder with an
// installation of this system in it ("<root>/install/tavelquorn/
// tavelquorn_stdio", a real file), the `ClientPaths` built for them, and the
// oracle that reads a written file back with Python's own json or tomllib
// and diffs it against what was there before.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client_config/client_paths.h"
#include "common/file_contents.h"
#include "common/run_program.h"
#include "common/temp_dir.h"

namespace tq::client_config::testing {

namespace fs = std::filesystem;
using tq::testing::file_text;

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ClientHome {
 public:
  ClientHome() {
    fs::create_directories(home());
    write_text(program(), "#!/bin/sh\n");
    ::chmod(program().c_str(), 0755);
  }

  fs::path root() const { return root_.path(); }
  fs::path home() const { return root_ / "home"; }
  fs::path program() const { return root_ / "install" / "tavelquorn" / "tavelquorn_stdio"; }
  // An installation that was removed: what stale entries point at.
  fs::path gone_program() const { return root_ / "old" / "tavelquorn" / "tavelquorn_stdio"; }

  ClientEnv env() const {
    ClientEnv e;
    e.home = home();
    return e;
  }
  ClientPaths paths(const ClientEnv& e) const { return *ClientPaths::discover(program(), e); }
  ClientPaths paths() const { return paths(env()); }

 private:
  tq::testing::TempDir root_{"tq-clients"};
};

struct OracleView {
  bool parsed_ok = false;
  nlohmann::json parsed;
  std::vector<std::string> removed;
  std::vector<std::string> added;
  // Line -> how many more of it there are after the write.
  std::map<std::string, int> net;
  std::string error;
};

// The net change of a write that took out `removed` and put in `added`.
inline std::map<std::string, int> net_change(const std::vector<std::string>& removed,
                                             const std::vector<std::string>& added) {
  std::map<std::string, int> net;
  for (const std::string& line : added) ++net[line];
  for (const std::string& line : removed) --net[line];
  std::erase_if(net, [](const auto& entry) { return entry.second == 0; });
  return net;
}

// `before`: the file's text before the write ("" for none).
inline OracleView oracle(const std::string& kind, const std::string& before, const fs::path& after) {
  tq::testing::TempDir scratch("tq-oracle");
  const fs::path before_file = scratch / "before";
  write_text(before_file, before);
  auto run = tq::testing::run_program(
      "/usr/bin/python3", {std::string(TQ_CLIENTS_TEST_DIR) + "/config_oracle.py", kind, before_file, after});
  OracleView view;
  if (!run.success) {
    view.error = run.err;
    return view;
  }
  const nlohmann::json out = nlohmann::json::parse(run.out);
  view.parsed_ok = out.contains("parsed");
  if (view.parsed_ok) view.parsed = out["parsed"];
  if (out.contains("error")) view.error = out["error"];
  view.removed = out["removed"].get<std::vector<std::string>>();
  view.added = out["added"].get<std::vector<std::string>>();
  view.net = out["net"].get<std::map<std::string, int>>();
  return view;
}

}  // namespace tq::client_config::testing
