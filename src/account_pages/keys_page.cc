/*
 * Turns one JSON message from the Keys page into at most one change of the user's saved keys and
 * answers with the page's full state. keys_page_op reads the message into a KeysMessage,
 * run_operation picks the change by its op, and keys_page_state then loads the list afresh, so the
 * answer shows the result of the change. The outcome travels as a Result: a text becomes
 * "message", no text leaves it null, and a failure becomes "error".
 */
#include "account_pages/keys_page.h"

#include <vector>

#include "account/user_key_hints.h"
#include "account/user_key_list.h"
#include "account/user_key_names.h"
#include "account/user_key_sending.h"
#include "account/user_keys.h"
#include "base/text.h"
#include "crypto/bytes.h"
#include "crypto/secret.h"
#include "records/json/json_wire.h"
#include "records/json/json_writer.h"
#include "state/user_keys.h"

namespace tq::account_pages {
namespace {

namespace fs = std::filesystem;
namespace json = records::json;
using records::json::JsonWriter;
namespace user_keys = state::user_keys;

// Far above the longest key a save takes, so that a too-long key is told
// so, and far below what a page has reason to send.
constexpr size_t kMaxMessageBytes = 16 << 10;

// The page's members, read by the strict rules: a message with a member of
// another type, a key given twice, text after it or past its size is no
// message, so a page bug can never reach the key list as a strange value.
struct KeysMessage {
  std::string op = "list";
  std::string name;
  std::string program;
  // Used by "save" only, with three states: true, false, or absent, which save_key passes on as
  // kKeep.
  std::optional<bool> local;
  // Read by "local" and "send". It is false when the member is absent, so a bare "send" turns
  // sending off.
  bool on = false;
  // A key's value, in wiped memory from the reader on.
  crypto::SecretString value;
};

// A text read straight from the message into wiped memory, never into a
// buffer of the reader's. The buffer is on the heap from the start, so the
// record holding it keeps no short copy inside itself when it is moved.
struct SecretTextRead {
  using value_type = crypto::SecretString;
  template <typename D>
  static json::JsonResult<crypto::SecretString> read(D& de) {
    crypto::SecretString text;
    // A short-string buffer lies inside the object and so can't hold as many characters as the
    // object has bytes; asking for that many forces a heap buffer.
    text.reserve(sizeof(crypto::SecretString));
    if (auto read = de.deserialize_str_to("a string", [&text](std::string_view piece) { text.append(piece); });
        !read.ok())
      return make_err(std::move(read).error());
    return text;
  }
};

const json::RecordDesc<KeysMessage>& keys_message_record() {
  // Built once, on first use. Members left out keep the defaults of KeysMessage, so {"op":"list"}
  // alone is a full message.
  static const auto desc = json::wire_record<KeysMessage>("KeysMessage", {
      json::defaulted<&KeysMessage::op>("op"),
      json::defaulted<&KeysMessage::name>("name"),
      json::defaulted<&KeysMessage::program>("program"),
      json::optional<&KeysMessage::local>("local"),
      json::defaulted<&KeysMessage::on>("on"),
      json::defaulted<&KeysMessage::value, SecretTextRead>("value"),
  });
  return desc;
}

// The key's name as every program spells it: no blanks around it, ASCII
// letters in upper case.
std::string canonical_key_name(std::string_view given) {
  std::string name(base::trim_unicode_space(given));
  // Changes only a to z and leaves other bytes as they are, whatever the locale: " my_key " ends
  // as "MY_KEY".
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// A message that does not read is answered like "list".
KeysMessage read_message(std::string_view text) {
  auto read = json::read_wire<KeysMessage, json::RecordRead<KeysMessage, keys_message_record>>(text, kMaxMessageBytes);
  // The whole message is dropped, not just the bad member: a "delete" with a number as its name
  // turns into a plain "list" and changes nothing.
  if (!read.ok()) return KeysMessage{};
  KeysMessage message = std::move(read).value();
  // Name and program are tidied here, once, so that the operations all work with the same
  // spelling. The value is left exactly as sent, blanks included.
  message.name = canonical_key_name(message.name);
  message.program = std::string(base::trim_unicode_space(message.program));
  return message;
}

using Outcome = Result<std::optional<std::string>, std::string>;

// Passes a failure on unchanged and otherwise wraps the text. Callers build the text before the
// result is known; on failure it is dropped.
Outcome confirm(Status<std::string> done, std::string text) {
  if (!done.ok()) return make_err(std::move(done).error());
  return std::optional<std::string>(std::move(text));
}

Outcome save_key(const fs::path& folder, const KeysMessage& read) {
  const std::string_view given = read.value;

  // The name is checked before the key store is opened, so a refused name leaves the store alone.
  auto name_check = account::require_key_name(read.name);
  if (!name_check.ok()) return make_err(std::move(name_check).error());
  const account::LocalChoice local = !read.local ? account::LocalChoice::kKeep
                                     : *read.local ? account::LocalChoice::kYes
                                                   : account::LocalChoice::kNo;
  account::UserKeys keys = account::UserKeys::open(folder);
  TQ_TRY(keys.store_value(read.name, crypto::bytes_of(given), local));

  std::string text = read.name + " is saved.";
  if (read.local.value_or(false)) text += " It stays on this computer only.";
  // Runs after the value is stored: a warning only adds to the confirmation and doesn't undo the
  // save.
  const account::KeyValueCheck checked = account::check_key_value(crypto::bytes_of(given));
  if (auto warning = account::key_prefix_warning(read.name, checked.value)) text += " " + *warning;
  return std::optional<std::string>(std::move(text));
}

// Ops are matched exactly, letter case included. Each branch makes one change and returns; "list"
// and an unknown op fall through to the end and return no text, which still gets the page its
// state.
Outcome run_operation(const fs::path& folder, const KeysMessage& read) {
  if (read.op == "save") return save_key(folder, read);
  if (read.op == "delete") {
    account::UserKeys keys = account::UserKeys::open(folder);
    return confirm(keys.remove(read.name), read.name + " is removed.");
  }
  if (read.op == "local") {
    account::UserKeys keys = account::UserKeys::open(folder);
    return confirm(keys.set_local_only(read.name, read.on),
                   read.on ? "This key is now kept on this computer only and won't be sent again. Your other "
                             "computers keep the copy they already have until you remove it there. If one of them "
                             "was lost or stolen, replace the key itself with the service that issued it."
                           : read.name + " will be sent to your other computers again.");
  }
  if (read.op == "allow") {
    return confirm(account::allow_program(folder, read.name, read.program),
                   "Allowed. That program can now be given " + read.name + ".");
  }
  if (read.op == "deny") {
    return confirm(account::disallow_program(folder, read.name, read.program),
                   "That program can't use " + read.name + ".");
  }
  if (read.op == "dismiss") {
    return confirm(account::dismiss_wanted_key(folder, read.name), "Okay, not adding " + read.name + ".");
  }
  if (read.op == "send") {
    // The error here isn't plain text like that of the other operations, so it is turned into text
    // on the spot instead of going through confirm.
    auto saved = account::save_send_keys_choice(folder, read.on);
    if (!saved.ok()) return make_err(saved.error().display());
    return std::optional<std::string>(
        read.on ? "Your keys will be sealed and sent to your other computers, except those marked This computer only."
                : "Keys will no longer be sent from this computer. Keys already sent stay where they are.");
  }
  return std::optional<std::string>();
}

void optional_text(JsonWriter& out, const char* member, const std::optional<std::string>& text) {
  out.key(member);
  if (text)
    out.string(*text);
  else
    out.null();
}

void write_uses(JsonWriter& out, const std::vector<user_keys::Use>& uses) {
  out.begin_array();
  for (const auto& use : uses) {
    out.begin_object().key("name").string(use.name).key("program").string(use.program);
    out.key("at").unsigned_integer(use.at).end_object();
  }
  out.end_array();
}

}  // namespace

// The members "message" and "error" are written each time, as null when there is nothing to say,
// so the page can read both without testing for them. A saved key goes out as its name, time and
// local mark, without its value.
std::string keys_page_state(const fs::path& account_folder, const std::optional<std::string>& message,
                            const std::optional<std::string>& error) {
  const user_keys::Index index = account::load_user_keys_or_empty(account_folder);
  JsonWriter out;
  out.begin_object().key("saved").begin_array();
  for (const auto& saved : index.saved) {
    out.begin_object().key("name").string(saved.name).key("saved_at").unsigned_integer(saved.saved_at);
    out.key("local_only").boolean(saved.local_only).end_object();
  }
  out.end_array();
  out.key("where").string(account::keystore_description());
  out.key("sending").boolean(account::send_keys_chosen(account_folder));
  out.key("wanted").begin_array();
  for (const auto& wanted : index.wanted) {
    out.begin_object().key("name").string(wanted.name).key("reason").string(wanted.reason);
    out.key("asked_at").unsigned_integer(wanted.asked_at).key("asked_by").string(wanted.asked_by).end_object();
  }
  out.end_array();
  out.key("allowed");
  write_uses(out, index.allowed);
  out.key("asks").begin_array();
  for (const auto& ask : index.asks) {
    out.begin_object().key("name").string(ask.name).key("program").string(ask.program);
    out.key("risky").boolean(account::is_interpreter_program(ask.program)).end_object();
  }
  out.end_array();
  optional_text(out, "message", message);
  optional_text(out, "error", error);
  out.end_object();
  return out.take();
}

KeysPageMessage keys_page_message(std::string_view text) { return KeysPageMessage(crypto::bytes_of(text)); }

std::string keys_page_op(const fs::path& account_folder, std::string_view message_text) {
  const KeysMessage read = read_message(message_text);
  Outcome outcome = run_operation(account_folder, read);
  if (!outcome.ok()) return keys_page_state(account_folder, std::nullopt, std::move(outcome).error());
  return keys_page_state(account_folder, std::move(outcome).value(), std::nullopt);
}

// Hands on a view of the message's own buffer, so no unwiped copy is made on the way to the
// reader. The message must stay alive for the whole call.
std::string keys_page_op(const fs::path& account_folder, const KeysPageMessage& message) {
  return keys_page_op(account_folder, crypto::text_view(message.view()));
}

}  // namespace tq::account_pages
