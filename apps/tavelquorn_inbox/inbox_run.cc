/*
 * Lists, approves or rejects the pending memories of one store, through its daemon when one
 * answers and on the store itself otherwise. Both routes give the same result types, so the code
 * after them is the same for either. Bulk mode is built from the two runners: it takes one
 * listing, then hands each key back as text to the single decision, which tries the daemon again
 * for that item.
 */
#include "inbox_run.h"

#include <iostream>

#include "base/object_key.h"
#include "base/text.h"
#include "inbox_store.h"

namespace tq::inbox {
namespace {

constexpr size_t kShownCharacters = 120;
constexpr uint64_t kBulkLimit = 100000;

// The first 120 Unicode scalar values of the text, and "…" when there were
// more.
std::string shown_text(const std::string& text) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are not counted and the cut
    // lands on a first byte. With 121 two-byte characters the count reaches 120 at byte 240 and
    // the 240 bytes before it are kept; exactly 120 characters come back whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == kShownCharacters) return text.substr(0, i) + "\u2026";
    ++characters;
  }
  return text;
}

}  // namespace

Result<PendingItems, std::string> inbox_list_runner(const fs::path& store_dir, uint64_t limit,
                                                    const std::optional<fs::path>& model_path) {
  // Tests whether there is an answer, not whether it is a success: an error from the daemon is
  // returned here too.
  if (auto answered = inbox_list_with_deadline(store_dir, limit, review_session_config(true))) {
    return std::move(*answered);
  }
  return list_on_store(store_dir, model_path, limit);
}

Result<bool, std::string> inbox_decide_runner(const fs::path& store_dir, const std::string& id,
                                              const std::optional<fs::path>& model_path, bool reject) {
  // Parsed before either route is tried, so a malformed id fails without a connection. The daemon
  // gets the text, the direct route the parsed key.
  auto key = ObjectKey::parse_checked(id);
  if (!key.ok()) {
    return make_err(base::debug_quoted(id) + " is not a valid id: " + std::string(ulid_parse_error_text(key.error())));
  }
  if (auto answered = rpc_with_deadline(store_dir, id, reject, review_session_config(false))) {
    return std::move(*answered);
  }
  return decide_on_store(store_dir, model_path, key.value(), id, reject);
}

std::string list_text(const PendingItems& items, const fs::path& store_dir) {
  if (items.empty()) return "No pending (unreviewed) memories in " + store_dir.string() + ".\n";
  std::string out = std::to_string(items.size()) + " pending memor" + (items.size() == 1 ? "y" : "ies") + " in " +
                    store_dir.string() + " (newest first):\n";
  for (const catalogue::PendingItemOut& item : items) {
    out += "  " + item.key + "  (" + item.created_at + ")";
    if (!item.tags.empty()) {
      out += "  tags: ";
      for (size_t i = 0; i < item.tags.size(); ++i) out += (i ? ", " : "") + base::displayable_text(item.tags[i]);
    }
    // Cut first, so the 120 counts characters of the stored text, not of its displayable form.
    out += "\n      " + base::displayable_text(shown_text(item.text)) + "\n";
  }
  return out;
}

Result<int, std::string> inbox_bulk_decide(const fs::path& store_dir, const DecideTarget& target,
                                           const std::optional<fs::path>& model_path, bool reject) {
  const std::string verb = reject ? "reject" : "approve";
  const std::string done = reject ? "rejected" : "approved";
  if (!target.all) {
    TQ_ASSIGN_OR_RETURN(bool found, inbox_decide_runner(store_dir, target.id, model_path, reject));
    if (!found) {
      return make_err(target.id + " wasn't found (never existed, already forgotten, or already handled); nothing to " +
                      verb);
    }
    std::cout << done << " " << target.id << "." << std::endl;
    return 0;
  }
  // A snapshot: memories that become pending after this are left for another run.
  TQ_ASSIGN_OR_RETURN(PendingItems items, inbox_list_runner(store_dir, kBulkLimit, model_path));
  if (items.empty()) {
    std::cout << "No pending (unreviewed) memories in " << store_dir.string() << "; nothing to " << verb << "."
              << std::endl;
    return 0;
  }
  size_t decided = 0;
  for (const catalogue::PendingItemOut& item : items) {
    auto found = inbox_decide_runner(store_dir, item.key, model_path, reject);
    if (!found.ok()) {
      std::cerr << "FAILED to " << verb << " " << item.key << ": " << base::displayable_text(found.error()) << std::endl;
    } else if (found.value()) {
      ++decided;
      std::cout << done << " " << item.key << "." << std::endl;
    } else {
      std::cout << item.key << " wasn't found anymore; skipped." << std::endl;
    }
  }
  std::cout << done << " " << decided << " of " << items.size() << " pending item(s)." << std::endl;
  // A skipped item counts as undecided: with 5 listed, 1 gone and 4 approved, the last line says 4
  // of 5 and the exit code is 1.
  return decided == items.size() ? 0 : 1;
}

}  // namespace tq::inbox
