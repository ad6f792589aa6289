/*
 * Decides whether a program may have the named keys, then collects their values and starts it.
 * run_with_keys goes through the names twice: the first pass settles every grant, and only when
 * none is waiting does the second read or ask for values. So no value is fetched for a program
 * that is still not allowed. The finished entries stay in wiped buffers, and the new process is
 * given pointers into them.
 */
#include "run_command.h"

#include <cstdio>
#include <cstring>
#include <iostream>

#include "account/user_key_hints.h"
#include "account/user_key_list.h"
#include "account/user_key_names.h"
#include "base/text.h"
#include "key_entry.h"
#include "platform/program_exec.h"
#include "program_resolve.h"

namespace tq::secret_tool {
namespace {

// "NAME=value" and a NUL, in a wiped buffer.
crypto::SecretBytes environment_entry(const std::string& name, const crypto::SecretBytes& value) {
  // For the name "AB" and a 3-byte value this is 2 + 1 + 3 + 1 = 7 bytes: "=" at index 2, the
  // value from 3, the NUL at 6.
  crypto::SecretBytes entry(name.size() + 1 + value.size() + 1);
  std::memcpy(entry.data(), name.data(), name.size());
  entry.data()[name.size()] = '=';
  if (!value.empty()) std::memcpy(entry.data() + name.size() + 1, value.data(), value.size());
  entry.data()[entry.size() - 1] = '\0';
  return entry;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

std::vector<std::string> split_key_names(const std::string& names_word) {
  std::vector<std::string> names;
  size_t start = 0;
  // The last piece sets start one past the size, which ends the loop. "A, ,B" has size 5: start
  // goes 0, 2, 4, 6, and the blank piece is dropped, leaving A and B.
  while (start <= names_word.size()) {
    size_t end = names_word.find(',', start);
    if (end == std::string::npos) end = names_word.size();
    const std::string_view piece = base::trim_unicode_space(std::string_view(names_word).substr(start, end - start));
    if (!piece.empty()) names.emplace_back(piece);
    start = end + 1;
  }
  return names;
}

std::string run_with_keys(ToolContext& context, const std::string& names_word,
                          const std::vector<std::string>& command, bool no_ask) {
  if (command.empty()) {
    return "say what to run after --, for example: tavelquorn_secret run OPENAI_API_KEY -- ./my-script.sh";
  }
  const std::string& word = command.front();
  auto resolved = resolve_program(word);
  if (!resolved.ok()) return std::move(resolved).error();
  const ResolvedProgram& program = resolved.value();
  // Chosen once for both passes: with --no-ask, even a terminal user gets no questions and missing
  // items are recorded instead.
  const bool interactive = at_terminal() && !no_ask;
  const std::vector<std::string> names = split_key_names(names_word);
  if (names.empty()) {
    return "say which key to give it, for example: tavelquorn_secret run OPENAI_API_KEY -- ./my-script.sh";
  }

  std::vector<std::string> waiting;
  for (const std::string& name : names) {
    if (auto refused = account::validate_key_name(name)) return *refused;
    if (context.keys.is_allowed(name, program.text)) continue;
    if (interactive) {
      if (!confirm_run_program(name, program.text)) return "Not allowed, so " + shown(word) + " was not run.";
      auto allowed = account::allow_program(context.folder, name, program.text);
      if (!allowed.ok()) return allowed.error();
    } else {
      // The loop goes on after recording an ask, so one run reports all the names that wait, not
      // just the first.
      auto asked = account::add_program_ask(context.folder, name, program.text);
      if (!asked.ok()) return asked.error();
      waiting.push_back(name);
    }
  }
  if (!waiting.empty()) {
    return shown(program.text) + " hasn't been allowed to use " + joined(waiting) +
           " yet, so it was not run. The owner can allow it in the TavelQuorn menu: Keys.";
  }

  std::vector<crypto::SecretBytes> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) {
    auto stored = context.keys.value(name);
    if (!stored.ok()) return std::move(stored).error();
    std::optional<crypto::SecretBytes> value = std::move(stored).value();
    // The result of the request is dropped because the command is refused either way. This returns
    // at the first missing value, so later names are not requested.
    if (!value && !interactive) {
      (void)account::request_user_key(context.folder, name, "to run " + word, account::kOnThisComputer);
      return name + " isn't saved on this computer yet. Add it from the TavelQuorn menu (Keys), or run: "
                    "tavelquorn_secret set " + name;
    }
    if (!value) {
      std::cerr << name << " isn't saved on this computer yet.\n";
      auto typed = read_key_from_terminal(name);
      if (!typed.ok()) return std::move(typed).error();
      auto saved = context.keys.store_value(name, typed->view(), account::LocalChoice::kKeep);
      if (!saved.ok()) return saved.error();
      std::cerr << name << " is saved. You won't be asked again.\n";
      if (auto hint = account::key_prefix_warning(name, typed->view())) std::cerr << *hint << "\n";
      // Moved last, since saving and the prefix hint above still read the typed key.
      value = std::move(typed).value();
    }
    entries.push_back(environment_entry(name, *value));
  }

  std::vector<const char*> added;
  added.reserve(entries.size());
  // Pointers are taken only once entries is complete, and entries must outlive the call that uses
  // them.
  for (const crypto::SecretBytes& entry : entries) added.push_back(reinterpret_cast<const char*>(entry.data()));
  // The program sees its first argument as the user typed it, while the file started is the
  // resolved path.
  std::vector<std::string> argv = command;
  std::cout.flush();
  std::cerr.flush();
  // Text still buffered would be lost when the process is replaced.
  std::fflush(nullptr);
  const platform::PlatformError failed = platform::replace_process(program.path, argv, added);
  return "couldn't run " + shown(word) + ": " + failed.message;
}

}  // namespace tq::secret_tool
