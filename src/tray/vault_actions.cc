/*
 * Connects, pauses and removes folders through chains of dialog callbacks, in which each step
 * captures copies of what it needs and the last one reports to `done`. Adding a vault runs from
 * the picker through the folder checks, the partition question and the template question to
 * registration, which repeats the checks. The registry is not held across a question but loaded
 * again afterwards, and its changes are made by the daemon's update calls. Removing a vault hands
 * the work to a separate program on a worker thread, whose outcome comes back as a posted event.
 */
#include "tray/vault_actions.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/atomic_file.h"
#include "base/text.h"
#include "local_state/well_known_paths.h"
#include "platform/user_folders.h"
#include "state/source_kind_names.h"
#include "tray/program_run.h"
#include "tray/source_table.h"
#include "tray/text_helpers.h"

namespace tq::tray {
namespace {

// These are file names in the data folder. With another marker name, a marker already written
// would no longer be found and the first-run offer would come again; with another partition name,
// the remembered choice would be lost.
constexpr char kFirstRunMarker[] = "first_run_folder_prompt_shown";
constexpr char kLastVaultPartition[] = "last_vault_partition";
constexpr char kFolderPickerTitle[] = "Choose a folder for TavelQuorn to remember";

// Resolves symbolic links and ".." so that two spellings of one folder compare equal.
// fs::canonical fails for a path that does not exist; the path is then compared as written, so a
// registered root that has since disappeared still takes part in the checks.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Component by component, so "/a/bc" does not lie inside "/a/b".
bool inside(const fs::path& path, const fs::path& folder) { return daemon::path_within(path, folder); }

// The folder's own name, also when the path ends in a slash: "/data/Notes/" has an empty filename,
// so the name comes from its parent path and is "Notes". The root folder has no name and gives
// empty text, for which the callers put in "vault". Invalid UTF-8 is replaced because the name
// goes into dialogs and a partition name.
std::string last_component(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  std::string name = normal.filename().string();
  if (name.empty()) name = normal.parent_path().filename().string();
  if (name == "/" ) name.clear();
  return replace_invalid_utf8(name);
}

std::string folder_name(const fs::path& folder) {
  std::string name = last_component(folder);
  return name.empty() ? "vault" : name;
}

std::string error_text(const EngineError& error) { return error.to_string(); }

// The partition chosen for the last vault, offered again by add_vault. A missing, unreadable or
// blank file all mean that there is none, so the question falls back to its two plain choices.
std::optional<std::string> remembered_partition(const fs::path& data_dir) {
  auto text = base::read_file(data_dir / kLastVaultPartition);
  if (!text.ok()) return std::nullopt;
  const std::string trimmed(base::trim_unicode_space(text.value()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Looks only at the direct children of `folder` and appends to what `list` already holds. A folder
// that can't be listed adds nothing, and a listing that fails midway keeps the names found so far.
void add_template_names(std::vector<std::string>& list, const fs::path& folder) {
  static const char* const kNames[] = {"template", "templates", "templater", "_templates"};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    // An entry whose type can't be read counts as no directory and is passed over, without ending
    // the search.
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    const std::string lower = base::ascii_lower(name);
    if (std::find(std::begin(kNames), std::end(kNames), lower) == std::end(kNames)) continue;
    // Names differing only in ASCII case are listed once, in the spelling met first: after
    // "Templates", a "templates" elsewhere in the vault adds nothing.
    const bool known = std::any_of(list.begin(), list.end(),
                                   [&](const std::string& other) { return base::equals_ignore_ascii_case(other, name); });
    if (!known) list.push_back(name);
  }
}

// Hands on the template folders to skip: none when there are none, or when
// the person keeps them.
void ask_skip_templates(const TrayContext& context, const fs::path& vault,
                        std::function<void(std::vector<std::string>)> then) {
  std::vector<std::string> names = find_template_folders(vault);
  // Without template folders no question is shown and `then` runs before this call returns;
  // otherwise it runs later, from the answer. Callers must work with both.
  if (names.empty()) return then(std::move(names));
  context.dialogs->ask(DialogLevel::kInformation, "Skip template folders?",
                       "This vault has a folder that looks like note templates: " + join_texts(names, ", ") +
                           ".\n\nSkip it so template placeholders don't show up in answers?",
                       {"Yes", "No"}, [names, then = std::move(then)](const std::string& answer) {
                         // Any answer but "Yes" means an empty skip list, not a cancelled vault:
                         // the folder is registered either way.
                         then(answer == "Yes" ? names : std::vector<std::string>());
                       });
}

// The checks a folder passes before it is registered; the refusal shown,
// and false, when one fails. Run before the questions and again after
// them, since the registry may have changed while they were open.
bool vault_folder_accepted(const TrayContext& context, const fs::path& folder) {
  Dialogs& dialogs = *context.dialogs;
  auto registry = daemon::load_connector_registry(context.data_dir, store::FileSystem::real());
  if (!registry.ok()) {
    dialogs.warn("Couldn't add vault", "Couldn't read connectors.json: " + error_text(registry.error()));
    return false;
  }
  if (auto refused = check_registry_overlap(registry.value(), folder)) {
    dialogs.warn("Can't add that folder", *refused);
    return false;
  }
  if (auto refused = check_vault_folder(folder, context.data_dir)) {
    dialogs.warn("Can't add that folder", *refused);
    return false;
  }
  return true;
}

// Writes the connector first and its settings after it, each as a separate registry update on the
// same id. Once the upsert has succeeded the vault exists, so a later failure is only logged and
// the result stays true; `done` then tells the caller that a vault was added.
bool register_vault(const TrayContext& context, const fs::path& folder, const std::optional<std::string>& partition,
                    const std::vector<std::string>& skipped) {
  Dialogs& dialogs = *context.dialogs;
  if (!vault_folder_accepted(context, folder)) return false;
  auto registry = daemon::load_connector_registry(context.data_dir, store::FileSystem::real());
  if (!registry.ok()) return false;
  // The id is taken from a registry loaded after the questions, so that an id given out while they
  // were open is seen as taken.
  const std::string id = vault_connector_id(registry.value(), folder);
  daemon::ConnectorList list;
  if (auto added = daemon::upsert_vault_connector(context.data_dir, id, folder, list); !added.ok()) {
    dialogs.warn("Couldn't add vault",
                 "Couldn't register " + folder.string() + " as " + id + ": " + error_text(added.error()));
    return false;
  }
  if (!skipped.empty()) {
    if (auto set = daemon::set_connector_exclude_folders(context.data_dir, id, skipped, list); !set.ok()) {
      log_line("couldn't record the skipped folders: " + error_text(set.error()));
    }
  }
  std::string partition_line;
  if (partition) {
    auto set = daemon::set_connector_pending_partition(context.data_dir, id, *partition, list);
    // The choice is remembered only once the registry has accepted it, so the next add_vault does
    // not offer a partition from a failed update.
    if (set.ok()) {
      record_vault_partition(context.data_dir, *partition);
    } else {
      log_line("couldn't record the partition choice: " + error_text(set.error()));
    }
    partition_line = "\nPartition: " + *partition;
  }
  dialogs.inform("Vault added", "\"" + id + "\" -> " + folder.string() + partition_line +
                                    "\n\nTavelQuorn will index it in the background; ask Claude about its contents "
                                    "once that's had a little time to run.");
  return true;
}

// The counterpart of register_vault for typed sources. No partition is asked for: the kind's
// display name is used, or an empty name when the slug has no kind entry.
bool register_source(const TrayContext& context, const std::string& slug, const fs::path& path) {
  Dialogs& dialogs = *context.dialogs;
  // Not null here, although unchecked: add_source has already turned away a slug without a menu
  // entry, and the label and note below depend on that.
  const SourceMenuEntry* row = source_menu_entry(slug);
  if (auto refused = check_vault_folder(path, context.data_dir)) {
    dialogs.warn("Can't add that location", *refused);
    return false;
  }
  auto registry = daemon::load_connector_registry(context.data_dir, store::FileSystem::real());
  if (!registry.ok()) {
    dialogs.warn("Couldn't add source", "Couldn't read connectors.json: " + error_text(registry.error()));
    return false;
  }
  const std::string id = vault_connector_id(registry.value(), path);
  const state::SourceKindNames* kind = state::source_kind_names(slug);
  const std::string partition = kind ? std::string(kind->display_name) : std::string();
  daemon::ConnectorList list;
  if (auto added = daemon::upsert_source_connector(context.data_dir, id, path, slug, partition, list); !added.ok()) {
    dialogs.warn("Couldn't add source", "Couldn't register " + path.string() + ": " + error_text(added.error()));
    return false;
  }
  // Menu labels may end in "…", which does not belong in the result message. The character takes
  // several bytes in UTF-8, so its size is measured and removed whole; taking off one byte would
  // leave broken text.
  std::string label = row->label;
  while (label.ends_with("…")) label.erase(label.size() - std::string("…").size());
  dialogs.inform("Source added", label + " -> " + path.string() + "\n\n" + row->note +
                                     "\n\nTavelQuorn will index it in the background.");
  return true;
}

// The source's location, from the picker its kind needs.
void pick_source_location(const TrayContext& context, const std::string& slug, Dialogs::Picked picked) {
  const SourceMenuEntry* row = source_menu_entry(slug);
  // The three chat exports can be a zip file or an unzipped folder, and each needs a different
  // picker, so the person is asked first. The other kinds go straight to the folder picker.
  if (slug != "chatgpt-export" && slug != "grok-export" && slug != "claude-export") {
    return context.dialogs->pick_folder(row->prompt, std::move(picked));
  }
  context.dialogs->ask(DialogLevel::kInformation, "Chat export",
                       "Is your export a zip file? Choose No if you already unzipped it.", {"Yes", "No"},
                       [context, prompt = std::string(row->prompt), picked = std::move(picked)](const std::string& zip) {
                         if (zip == "Yes") {
                           context.dialogs->pick_file(prompt, "Export", {"zip"}, picked);
                         } else {
                           context.dialogs->pick_folder(prompt, picked);
                         }
                       });
}

}  // namespace

// Gives the refusal text, or nothing when the folder may be used. The comparisons use canonical
// paths, so a symbolic link to the home folder is refused like the home folder itself.
std::optional<std::string> check_vault_folder(const fs::path& folder, const fs::path& data_dir) {
  const fs::path canonical = canonical_or_given(folder);
  // The root contains the data folder, so the last check would refuse it too; testing it first
  // gives the person the clearer reason. The home check comes early for the same reason when the
  // data folder lies in it.
  if (canonical == fs::path("/")) {
    return "TavelQuorn can't sync your whole filesystem's root folder; pick a specific folder instead.";
  }
  if (const auto home = platform::home_dir()) {
    // Only the home folder itself is refused at this point; a folder inside it goes on to the next
    // check.
    if (canonical == canonical_or_given(*home)) {
      return "TavelQuorn can't sync your entire home folder; pick a more specific folder inside it instead.";
    }
  }
  const fs::path data = canonical_or_given(data_dir);
  // Both directions matter. With data in "/d/app/store", "/d/app/store/x" lies inside it and
  // "/d/app" contains it, and indexing either would take in the store's own files.
  // "/d/app/storeroom" is neither and passes.
  if (inside(canonical, data) || inside(data, canonical)) {
    return "That folder is TavelQuorn's own data directory (or contains/is contained in it) ; syncing it would mean "
           "TavelQuorn trying to remember its own memory store. Pick a different folder.";
  }
  return std::nullopt;
}

std::optional<std::string> check_vault_exists(const fs::path& folder) {
  // With an error code the lookup does not throw on a bad path; a missing path comes back as a
  // status that fs::exists answers with false.
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (!fs::exists(status)) {
    return "There is no folder at " + folder.string() + ". Check its name, or pick it from the list; nothing was added.";
  }
  if (!fs::is_directory(status)) {
    return folder.string() + " is a file, not a folder. Pick the folder that holds it; nothing was added.";
  }
  return std::nullopt;
}

// Refuses a folder that is the same as a registered one, lies inside it or contains it. With
// "/n/work" registered, "/n/work/a" and "/n" are refused, while "/n/workshop" passes. Paused
// entries count as well, and the message names the first conflict in registry order.
std::optional<std::string> check_registry_overlap(const daemon::ConnectorList& registry, const fs::path& folder) {
  const fs::path canonical = canonical_or_given(folder);
  for (const daemon::ConnectorEntry& entry : registry) {
    // Roots are resolved anew on each check, so a root registered through a link is compared by
    // the place it points to now.
    const fs::path root = canonical_or_given(entry.root);
    if (canonical == root) return "That folder is already registered as the \"" + entry.connector_id + "\" vault.";
    if (inside(canonical, root)) {
      return "That folder is inside the \"" + entry.connector_id + "\" vault (" + entry.root +
             "), which is already registered; adding it separately would index the same files twice.";
    }
    if (inside(root, canonical)) {
      return "The \"" + entry.connector_id + "\" vault (" + entry.root +
             ") is already registered inside that folder; adding this folder too would index those files twice.";
    }
  }
  return std::nullopt;
}

// Makes an id of lower-case ASCII letters, digits and single dashes that no entry in `registry`
// has. "My Notes (2024)" becomes "my-notes-2024"; a name without any ASCII letter or digit becomes
// "vault".
std::string vault_connector_id(const daemon::ConnectorList& registry, const fs::path& folder) {
  std::string name = last_component(folder);
  if (name.empty()) name = "vault";
  std::string slug;
  // Marks that a run of other characters was passed. The dash is written only when a letter or
  // digit follows and the slug has begun, so runs shrink to one dash and none stands at either
  // end.
  bool separator = false;
  for (unsigned char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit) {
      if (separator && !slug.empty()) slug.push_back('-');
      separator = false;
      // Setting bit 0x20 turns an ASCII capital into its small letter, "A" (0x41) into "a" (0x61),
      // and leaves small letters unchanged. Digits are copied as they are.
      slug.push_back(static_cast<char>(letter ? (c | 0x20) : c));
    } else {
      separator = true;
    }
  }
  if (slug.empty()) slug = "vault";
  const auto taken = [&](const std::string& id) {
    return std::any_of(registry.begin(), registry.end(),
                       [&](const daemon::ConnectorEntry& e) { return e.connector_id == id; });
  };
  if (!taken(slug)) return slug;
  // Takes the lowest free number from 2 on: with "notes" and "notes-2" registered, the result is
  // "notes-3". The loop ends because the registry is finite.
  for (int n = 2;; ++n) {
    const std::string candidate = slug + "-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

// Searches the vault's top level and one level below it. The result holds bare names, not paths:
// "Projects/Templates" is reported as "Templates". The top level goes first, so its spelling wins
// over one found deeper.
std::vector<std::string> find_template_folders(const fs::path& vault) {
  std::vector<std::string> names;
  add_template_names(names, vault);
  std::error_code ec;
  fs::directory_iterator it(vault, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (!it->is_directory(type_ec)) continue;
      const std::string name = it->path().filename().string();
      // Hidden folders are not searched, so ".trash/templates" alone brings up no question.
      if (!name.empty() && name[0] == '.') continue;
      add_template_names(names, it->path());
    }
  }
  // Directory listings come in no fixed order; sorting keeps the names in the question steady from
  // one run to the next.
  std::sort(names.begin(), names.end());
  return names;
}

// Every way out calls `done` once: with false when the person cancels or a check refuses,
// otherwise with the result of register_vault. The callbacks hold `context` and `done` by value
// since they may run after this function has returned.
void add_vault(const TrayContext& context, ActionDone done) {
  context.dialogs->pick_folder(kFolderPickerTitle, [context, done](const std::optional<fs::path>& folder) {
    if (!folder) return done(false);
    // A typed path may name nothing: registering it would report a vault
    // that never indexes anything.
    if (auto missing = check_vault_exists(*folder)) {
      context.dialogs->warn("Can't add that folder", *missing);
      return done(false);
    }
    if (!vault_folder_accepted(context, *folder)) return done(false);
    const std::string name = folder_name(*folder);
    const std::optional<std::string> remembered = remembered_partition(context.data_dir);
    const std::string own_label = "Own partition \"" + name + "\"";
    std::vector<std::string> buttons;
    std::optional<std::string> first_choice;
    std::optional<std::string> second_choice;
    // Without a remembered partition, or when it equals the folder's name, the second button means
    // no partition and `second_choice` stays empty. Otherwise both buttons name one: for folder
    // "Work" with "Research" remembered they are Use "Research" and Own partition "Work".
    if (!remembered || *remembered == name) {
      buttons = {own_label, "Keep with everything else", "Cancel"};
      first_choice = name;
    } else {
      buttons = {"Use \"" + *remembered + "\"", own_label, "Cancel"};
      first_choice = *remembered;
      second_choice = name;
    }
    context.dialogs->ask(
        DialogLevel::kInformation, "Where should this vault go?",
        "A partition keeps a vault's notes separate from the rest of what TavelQuorn remembers, so you can search or "
        "archive them on their own.",
        buttons, [context, done, folder = *folder, buttons, first_choice, second_choice](const std::string& answer) {
          std::optional<std::string> partition;
          // Plain "Yes" and "No" are taken besides the button labels. "No" means no partition even
          // when the second button offers the vault's own. Any other answer, "Cancel" included,
          // ends here before anything is registered.
          if (answer == buttons[0] || answer == "Yes") {
            partition = first_choice;
          } else if (answer == buttons[1] || answer == "No") {
            partition = answer == "No" ? std::nullopt : second_choice;
          } else {
            return done(false);
          }
          ask_skip_templates(context, folder, [context, done, folder, partition](std::vector<std::string> skipped) {
            done(register_vault(context, folder, partition, skipped));
          });
        });
  });
}

// Refusing an unknown slug here is what lets pick_source_location and register_source use the menu
// entry without a test of their own.
void add_source(const TrayContext& context, const std::string& slug, ActionDone done) {
  if (!source_menu_entry(slug)) return done(false);
  const auto pick = [context, slug, done] {
    pick_source_location(context, slug, [context, slug, done](const std::optional<fs::path>& path) {
      // A cancelled picker gives no path, and the && then reports false without trying to
      // register.
      done(path && register_source(context, slug, *path));
    });
  };
  // Mail and contacts hold other people's data, so the picker opens only after the warning below
  // is answered with "OK"; the other kinds open it at once.
  if (slug != "mail" && slug != "contacts") return pick();
  const bool mail = slug == "mail";
  const std::string what = mail ? "other people's messages" : "other people's names, numbers and addresses";
  const std::string them = mail ? "it" : "them";
  context.dialogs->ask(
      DialogLevel::kWarning, mail ? "Add your mail?" : "Add your contacts?",
      std::string(mail ? "Mail holds " : "Contacts hold ") + what + ". TavelQuorn indexes " + them +
          " on this computer, in " + (mail ? "its" : "their") + " own partition, and keeps " + them +
          " out of cloud assistants: ChatGPT and Grok cannot read " + them +
          " through the relay.\n\nPrograms on this computer that connect to TavelQuorn, such as Claude Desktop, "
          "Cursor and the Claude Code hook, can still read " +
          them + ".\n\nChoose OK to pick the " + (mail ? "mail" : "contacts") + " folder, or Cancel to add nothing.",
      {"OK", "Cancel"}, [pick, done](const std::string& answer) {
        if (answer != "OK") return done(false);
        pick();
      });
}

// Flips the pause state instead of setting a given one: a paused vault is resumed, a running one
// paused. The state is read from the registry at this moment, so a menu that is out of date does
// not decide the direction.
bool set_vault_paused(const TrayContext& context, const std::string& connector_id) {
  auto registry = daemon::load_connector_registry(context.data_dir, store::FileSystem::real());
  if (!registry.ok()) {
    context.dialogs->warn("Couldn't update this vault", "Couldn't read connectors.json: " + error_text(registry.error()));
    return false;
  }
  const auto entry = std::find_if(registry.value().begin(), registry.value().end(),
                                  [&](const daemon::ConnectorEntry& e) { return e.connector_id == connector_id; });
  // An id that is no longer registered gives false without a dialog, unlike a registry that can't
  // be read.
  if (entry == registry.value().end()) return false;
  // Kept for the failure message, which has to name the attempted change: "resume" for a paused
  // vault, "pause" for a running one.
  const bool was_paused = entry->paused;
  daemon::ConnectorList list;
  auto set = daemon::set_connector_paused(context.data_dir, connector_id, !was_paused, list);
  if (!set.ok()) {
    context.dialogs->warn("Couldn't update this vault", std::string("Couldn't ") + (was_paused ? "resume" : "pause") +
                                                            " " + connector_id + ": " + error_text(set.error()));
    return false;
  }
  return set.value();
}

void stop_syncing_vault(const TrayContext& context, const std::string& connector_id, ActionDone done) {
  context.dialogs->ask(
      DialogLevel::kInformation, "Stop syncing this vault?",
      "TavelQuorn will stop watching \"" + connector_id +
          "\" for changes and won't index new or edited files in it anymore.\n\nEverything already remembered from "
          "it stays exactly as it is; nothing is deleted. Use \"Remove Vault and Forget Its Contents…\" instead if "
          "you want that too.",
      {"Yes", "No"}, [context, connector_id, done](const std::string& answer) {
        if (answer != "Yes") return done(false);
        // Loaded only to report an unreadable registry with its own message; the change itself is
        // made by retain_connectors_and_save, whose answer goes to `done`.
        auto registry = daemon::load_connector_registry(context.data_dir, store::FileSystem::real());
        if (!registry.ok()) {
          context.dialogs->warn("Couldn't stop syncing",
                                "Couldn't read connectors.json: " + error_text(registry.error()));
          return done(false);
        }
        daemon::ConnectorList list;
        auto removed = daemon::retain_connectors_and_save(context.data_dir, connector_id, list);
        if (!removed.ok()) {
          context.dialogs->warn("Couldn't stop syncing",
                                "Couldn't remove " + connector_id + ": " + error_text(removed.error()));
          return done(false);
        }
        done(removed.value());
      });
}

// The registry is read before the question because the text shows the vault's folder. A failure
// here is logged, not shown. Nothing in this function edits the registry; the forgetting is left
// to the program.
void remove_vault(const TrayContext& context, const std::string& connector_id, const SenderHandle& sender,
                  ActionDone started) {
  auto registry = daemon::load_connector_registry(context.data_dir, store::FileSystem::real());
  if (!registry.ok()) {
    log_line("couldn't load connectors.json: " + error_text(registry.error()));
    return started(false);
  }
  const auto entry = std::find_if(registry.value().begin(), registry.value().end(),
                                  [&](const daemon::ConnectorEntry& e) { return e.connector_id == connector_id; });
  if (entry == registry.value().end()) return started(false);
  context.dialogs->ask(
      DialogLevel::kWarning, "Remove vault and forget its contents?",
      "This permanently deletes everything TavelQuorn has remembered from \"" + connector_id + "\" (" + entry->root +
          ") from its memory. The folder itself is never touched; only what's already been indexed from it is "
          "removed.\n\nThis cannot be undone. Re-adding the folder later starts over from scratch.",
      {"Yes", "No"}, [context, connector_id, sender, started](const std::string& answer) {
        if (answer != "Yes") return started(false);
        // Looked up only after the person has agreed, and before a thread is started, so a missing
        // program ends with a message and nothing changed.
        const std::optional<fs::path> program = context.sibling("tavelquorn_folders");
        if (!program) {
          context.dialogs->warn("Couldn't remove vault",
                                "Couldn't locate TavelQuorn's own installed location; nothing was changed.");
          return started(false);
        }
        (void)context.workers->start("tray-forget", [program = *program, connector_id, store = context.data_dir,
                                                      model = daemon::model_path(), sender](std::stop_token) {
          // Works on the copies captured for the thread, since the dialog's callback may have
          // returned long before the program ends.
          run_forget_tool(program, connector_id, store, model, sender);
        });
        // Means that the run was handed to a worker, not that the contents are forgotten; that
        // result arrives later as VaultForgetDone.
        started(true);
      });
}

// Waits for the program to end, which is why remove_vault calls it from a worker thread and not
// from the loop. The person has already confirmed in the dialog, and "--yes" passes that on.
void run_forget_tool(const fs::path& program, const std::string& connector_id, const fs::path& store,
                     const std::optional<fs::path>& model_path, const SenderHandle& sender) {
  std::vector<std::pair<std::string, std::string>> env;
  if (model_path) env.emplace_back("TAVELQUORN_MODEL_PATH", model_path->string());
  const ProgramOutcome run =
      run_to_end(program, {"forget", connector_id, "--yes", "--store-dir", store.string()}, env);
  // Stays empty after a successful run. A program that could not start and one that ended with a
  // failure are told apart: the first has no output of its own, so the start error is used; the
  // second gives its last error line.
  std::optional<std::string> error;
  if (run.start_error) {
    error = "couldn't run " + program.string() + ": " + *run.start_error;
  } else if (!run.status.success()) {
    error = last_nonblank_line(run.err);
  }
  (void)sender->post(VaultForgetDone{connector_id, error});
}

// Does not write the marker itself: until record_first_run_prompt has done so or a connector is
// registered, first_run_prompt_due goes on answering true.
void prompt_first_vault(const TrayContext& context, ActionDone done) {
  context.dialogs->ask(
      DialogLevel::kInformation, "Add a folder for TavelQuorn to remember?",
      "TavelQuorn isn't syncing any folders yet. Choose a folder; notes, documents, a project; and TavelQuorn will "
      "index it in the background so Claude can recall what's in it.\n\nYou can add or remove folders any time from "
      "the TavelQuorn tray icon (Add Vault…). This is only asked once.",
      {"Yes", "No"}, [context, done](const std::string& answer) {
        if (answer != "Yes") return done(false);
        add_vault(context, done);
      });
}

// Stores whole seconds, 1700000000123 ms as "1700000000". first_run_prompt_due looks only at
// whether the file exists, so the time plays no part in that decision.
void record_first_run_prompt(const fs::path& data_dir, uint64_t now_unix_ms) {
  auto written = base::write_file_atomic(data_dir / kFirstRunMarker, std::to_string(now_unix_ms / 1000));
  if (!written.ok()) log_line("couldn't record that the first-run folder prompt was shown: " + written.error().message());
}

// A failed write is ignored: it costs only the suggestion in the next add_vault, while the
// partition itself is already in the registry.
void record_vault_partition(const fs::path& data_dir, const std::string& partition) {
  (void)base::write_file_atomic(data_dir / kLastVaultPartition, partition);
}

bool first_run_prompt_due(const fs::path& data_dir) {
  auto registry = daemon::load_connector_registry(data_dir, store::FileSystem::real());
  // A registry that can't be read is not taken for an empty one, so a read failure does not bring
  // up the first-run offer.
  if (!registry.ok() || !registry.value().empty()) return false;
  std::error_code ec;
  return !fs::exists(data_dir / kFirstRunMarker, ec);
}

}  // namespace tq::tray
