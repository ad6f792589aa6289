#include "reasoning_tier.h"

#include <cstdio>
#include <thread>
#include <variant>

#include "admin_session.h"
#include "output.h"
#include "base/text.h"
#include "platform/store_naming.h"
#include "records/reasoning_records.h"
#include "store/store_lock.h"

namespace tq::admin {
Result<std::string, std::string> set_reasoning_tier(const fs::path& store, const std::string& tier) {
  const fs::path path = store / records::kReasoningSettingsFile;
  const auto failed = [&path](const std::string& why) { return "couldn't update " + path.string() + ": " + why; };
  auto settings = records::read_reasoning_settings(store);
  if (!settings.ok()) return make_err(failed(settings.error().message));
  std::string previous = settings.value().reasoning_tier;
  settings.value().reasoning_tier = tier;
  auto saved = records::write_reasoning_settings(store, settings.value());
  if (!saved.ok()) return make_err(failed(saved.error().message));
  return previous;
}

Status<std::string> set_tier_command(const fs::path& store, const std::string& tier, bool wait) {
  auto previous = set_reasoning_tier(store, tier);
  if (!previous.ok()) return make_err(std::move(previous).error());
  print_line("reasoning_tier: " + base::debug_quoted(previous.value()) + " -> " + base::debug_quoted(tier) + " (" +
             (store / records::kReasoningSettingsFile).string() + ")");
  if (!store::is_store_locked(store, store::FileSystem::real())) {
    print_line("  no daemon is running; the next daemon to start uses it.");
    return {};
  }
  if (!wait) {
    print_line("  the running daemon applies it on its next reasoning tick (within ~30s); pass --wait to confirm.");
    return {};
  }
  auto canonical = platform::canonical_path(store);
  if (!canonical.ok()) return make_err("couldn't canonicalize " + store.string() + ": " + canonical.error().message);
  const auto deadline = std::chrono::steady_clock::now() + kSetTierWaitLimit;
  std::string last_seen;
  for (;;) {
    const DaemonProbe probe = fetch_diagnostics(canonical.value());
    if (std::holds_alternative<ProbeNotRunning>(probe)) {
      last_seen = "the daemon isn't answering on its socket";
    } else if (const auto* unreachable = std::get_if<ProbeUnreachable>(&probe)) {
      last_seen = unreachable->message;
    } else {
      const Json& d = std::get<ProbeRunning>(probe).diagnostics;
      const std::string selected = json_text_at(d, {"reasoning_tier", "selected"});
      const std::string source = json_text_at(d, {"reasoning_tier", "source"});
      const bool applied = tier == "auto" ? source == "auto" : (selected == tier && source == "override");
      if (applied) {
        print_line("  applied: the daemon reports reasoning tier " + selected + " (" + source + "), prompt format " +
                   json_text_at(d, {"reasoning_tier", "prompt_format"}));
        return {};
      }
      last_seen = selected + " (" + source + ")";
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return make_err("the settings file was written, but the daemon hadn't applied it within " +
                      std::to_string(kSetTierWaitLimit.count()) + "s; last seen: " + last_seen);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

}  // namespace tq::admin
