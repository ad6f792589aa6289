#include "account/user_key_list.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>

#include "account/user_key_names.h"
#include "state/private_file.h"

namespace tq::account {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxWaiting = 20;
constexpr size_t kMaxProgramChars = 400;

uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0
                           : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void assign_list_id_when_due(user_keys::Index& index) {
  if (!index.list_id.empty() || index.saved.empty()) return;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t nanos =
      since.count() < 0 ? 0
                        : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  char id[48];
  std::snprintf(id, sizeof id, "%llx-%x", static_cast<unsigned long long>(nanos), static_cast<unsigned>(::getpid()));
  index.list_id = id;
}

// A change returns what it gives back, or a refusal that leaves the file
// as it was.
template <typename T>
using Change = std::function<Result<T, std::string>(user_keys::Index&)>;

// One locked read-change-write of the list.
template <typename T>
Result<T, std::string> change_user_keys(const fs::path& folder, const Change<T>& change) {
  auto made = state::create_private_folders(folder);
  if (!made.ok()) return make_err("Couldn't save the list of keys: " + made.error().message());
  TQ_ASSIGN_OR_RETURN(UserKeysLock lock, UserKeysLock::take(folder));
  TQ_ASSIGN_OR_RETURN(user_keys::Index index, load_user_keys(folder));
  TQ_ASSIGN_OR_RETURN(T given, change(index));
  assign_list_id_when_due(index);
  auto written = user_keys::save_index_file(folder, index);
  if (!written.ok()) return make_err(written.error().message);
  return given;
}

Status<std::string> change_only(const fs::path& folder, const std::function<Status<std::string>(user_keys::Index&)>& change) {
  auto done = change_user_keys<bool>(folder, [&](user_keys::Index& index) -> Result<bool, std::string> {
    auto changed = change(index);
    if (!changed.ok()) return make_err(changed.error());
    return true;
  });
  if (!done.ok()) return make_err(std::move(done).error());
  return {};
}

bool same_pair(const user_keys::Use& use, std::string_view name, std::string_view program) {
  return use.name == name && use.program == program;
}

}  // namespace

Result<UserKeysLock, std::string> UserKeysLock::take(const fs::path& folder, std::chrono::milliseconds wait_at_most) {
  const fs::path path = folder / kUserKeysLockFile;
  auto tried = platform::lock_file_until(path, std::chrono::steady_clock::now() + wait_at_most);
  if (!tried.ok()) return make_err("Couldn't lock the list of keys: " + tried.error().message);
  if (!tried.value()) return make_err(std::string("The list of keys is busy. Try again in a moment."));
  return UserKeysLock(std::move(*tried.value()));
}

Result<user_keys::Index, std::string> load_user_keys(const fs::path& folder) {
  auto loaded = user_keys::load_index_file(folder);
  if (!loaded.ok()) return make_err(std::move(loaded).error().message);
  return std::move(loaded).value();
}

user_keys::Index load_user_keys_or_empty(const fs::path& folder) {
  auto loaded = user_keys::load_index_file(folder);
  return loaded.ok() ? std::move(loaded).value() : user_keys::Index{};
}

Result<bool, std::string> request_user_key(const fs::path& folder, std::string_view name, std::string_view reason,
                                           std::string_view asked_by) {
  TQ_TRY(require_key_name(name));
  return change_user_keys<bool>(folder, [&](user_keys::Index& index) -> Result<bool, std::string> {
    const auto named = [&](const auto& entry) { return entry.name == name; };
    if (std::ranges::any_of(index.saved, named)) return true;
    if (!std::ranges::any_of(index.wanted, named) && index.wanted.size() >= kMaxWaiting) {
      return make_err(std::string(
          "Too many keys are already being waited for. The owner needs to answer those first, in the TavelQuorn menu "
          "under Keys."));
    }
    std::erase_if(index.wanted, named);
    index.wanted.push_back(user_keys::Wanted{std::string(name), clean_request_text(reason, 200), unix_now_secs(),
                                             clean_request_text(asked_by, 60)});
    return false;
  });
}

Status<std::string> record_saved_key(const fs::path& folder, std::string_view name, LocalChoice local) {
  TQ_TRY(require_key_name(name));
  return change_only(folder, [&](user_keys::Index& index) -> Status<std::string> {
    const auto named = [&](const auto& entry) { return entry.name == name; };
    bool local_only = local == LocalChoice::kYes;
    if (local == LocalChoice::kKeep) {
      auto earlier = std::ranges::find_if(index.saved, named);
      local_only = earlier != index.saved.end() && earlier->local_only;
    }
    std::erase_if(index.saved, named);
    index.saved.push_back(user_keys::Saved{std::string(name), unix_now_secs(), local_only});
    std::ranges::stable_sort(index.saved, {}, &user_keys::Saved::name);
    std::erase_if(index.wanted, named);
    return {};
  });
}

Status<std::string> remove_saved_key(const fs::path& folder, std::string_view name) {
  return change_only(folder, [&](user_keys::Index& index) -> Status<std::string> {
    const auto named = [&](const auto& entry) { return entry.name == name; };
    std::erase_if(index.saved, named);
    std::erase_if(index.wanted, named);
    std::erase_if(index.allowed, named);
    std::erase_if(index.asks, named);
    return {};
  });
}

Status<std::string> set_saved_local_only(const fs::path& folder, std::string_view name, bool local) {
  return change_only(folder, [&](user_keys::Index& index) -> Status<std::string> {
    for (auto& saved : index.saved) {
      if (saved.name == name) saved.local_only = local;
    }
    return {};
  });
}

Status<std::string> ensure_user_keys_list_id(const fs::path& folder) {
  return change_only(folder, [](user_keys::Index&) -> Status<std::string> { return {}; });
}

Status<std::string> allow_program(const fs::path& folder, std::string_view name, std::string_view program) {
  TQ_TRY(require_key_name(name));
  return change_only(folder, [&](user_keys::Index& index) -> Status<std::string> {
    const auto pair = [&](const user_keys::Use& use) { return same_pair(use, name, program); };
    std::erase_if(index.asks, pair);
    if (!std::ranges::any_of(index.allowed, pair)) {
      index.allowed.push_back(user_keys::Use{std::string(name), std::string(program), unix_now_secs()});
    }
    return {};
  });
}

Status<std::string> disallow_program(const fs::path& folder, std::string_view name, std::string_view program) {
  TQ_TRY(require_key_name(name));
  return change_only(folder, [&](user_keys::Index& index) -> Status<std::string> {
    const auto pair = [&](const user_keys::Use& use) { return same_pair(use, name, program); };
    std::erase_if(index.allowed, pair);
    std::erase_if(index.asks, pair);
    return {};
  });
}

Status<std::string> dismiss_wanted_key(const fs::path& folder, std::string_view name) {
  TQ_TRY(require_key_name(name));
  return change_only(folder, [&](user_keys::Index& index) -> Status<std::string> {
    std::erase_if(index.wanted, [&](const user_keys::Wanted& wanted) { return wanted.name == name; });
    return {};
  });
}

Status<std::string> add_program_ask(const fs::path& folder, std::string_view name, std::string_view program) {
  TQ_TRY(require_key_name(name));
  return change_only(folder, [&](user_keys::Index& index) -> Status<std::string> {
    std::string shown = clean_request_text(program, kMaxProgramChars);
    const auto pair = [&](const user_keys::Use& use) { return same_pair(use, name, shown); };
    if (std::ranges::any_of(index.asks, pair)) return {};
    if (index.asks.size() >= kMaxWaiting) {
      return make_err(
          std::string("Too many programs are already waiting for the owner's answer, in the TavelQuorn menu under Keys."));
    }
    index.asks.push_back(user_keys::Use{std::string(name), std::move(shown), unix_now_secs()});
    return {};
  });
}

}  // namespace tq::account
