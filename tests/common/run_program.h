// Runs a real program to its end (the sqlite3 shell, openssl, python3) and
// hands back its exit status and what it wrote on standard output and
// standard error, each read up to a cap so a runaway child cannot fill the
// test's memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/read_capped.h"

namespace tq::testing {

struct ProgramRun {
  bool started = false;
  bool success = false;
  int exit_code = -1;  // -1 unless the program exited by itself
  std::string out;
  std::string err;
};

// `env`: the child's whole environment ("NAME=value"); none: this process's.
// `stdin_file`: what the child reads on standard input; none: nothing.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              std::size_t cap = 64u << 20,
                              std::optional<std::vector<std::string>> env = std::nullopt,
                              std::optional<std::filesystem::path> stdin_file = std::nullopt) {
  platform::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = args;
  spawn.env = std::move(env);
  spawn.stdin_redirect =
      stdin_file ? platform::StdioRedirect::to_file(*stdin_file) : platform::StdioRedirect::null();
  spawn.stdout_redirect = platform::StdioRedirect::pipe();
  spawn.stderr_redirect = platform::StdioRedirect::pipe();
  ProgramRun run;
  auto child = platform::spawn_process(spawn);
  if (!child.ok()) {
    run.err = child.error().message;
    return run;
  }
  run.started = true;
  std::string err;
  std::thread err_reader([&] {
    auto read = platform::read_capped(child->stderr_pipe(), cap);
    if (read.ok()) err = std::move(read->data);
  });
  auto out = platform::read_capped(child->stdout_pipe(), cap);
  err_reader.join();
  if (out.ok()) run.out = std::move(out->data);
  run.err = std::move(err);
  auto status = child->wait();
  run.success = status.ok() && status->success();
  if (status.ok() && status->kind == platform::ExitStatus::Kind::kExited) run.exit_code = status->code;
  return run;
}

}  // namespace tq::testing
