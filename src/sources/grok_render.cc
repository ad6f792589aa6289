// Rendering of a Grok backend file: one branch of responses per conversation.
#include <set>
#include <unordered_map>

#include "base/text.h"
#include "sources/export_files.h"
#include "sources/export_time.h"
#include "sources/grok_export.h"
#include "sources/member_helpers.h"

namespace tq::sources {

namespace {

namespace grok = records::kind_grok;
namespace json = records::json;

// The backend document with "conversations" told apart from absent or null.
struct Backend {
  // An element can be empty too; render_grok_backend skips such an element but fails when the
  // array itself is missing.
  std::optional<std::vector<std::optional<grok::Item>>> conversations;
};
const json::RecordDesc<Backend>& backend_record() {
  static const auto desc = json::record<Backend>("Backend", {json::optional<&Backend::conversations>("conversations")});
  return desc;
}

// Ids and parent references both pass through here, so they match despite stray spaces around
// either one. A blank text counts as absent.
std::optional<std::string> trimmed_text(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view t = base::trim_unicode_space(value.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Null, false, blank text and empty containers mean no error. Any number, even 0, counts as an
// error, as does true.
bool is_empty_error(const nlohmann::ordered_json& e) {
  if (e.is_null() || (e.is_boolean() && !e.get<bool>())) return true;
  if (e.is_string()) return base::trim_unicode_space(e.get_ref<const std::string&>()).empty();
  if (e.is_array() || e.is_object()) return e.empty();
  return false;
}

// Integers count when they are not 0 and fit a signed 64-bit value; fractional numbers do not
// count. Text must be "true" in any letter case, without spaces around it.
bool temporary_flag(const nlohmann::ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      return u != 0 && u <= static_cast<uint64_t>(INT64_MAX);
    }
    return v.get<int64_t>() != 0;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    return s.size() == 4 && base::equals_ignore_ascii_case(s, "true");
  }
  return false;
}

// `resp` points into the item being rendered and must not outlive it. `time` is 0 when the date is
// missing or unreadable, which ranks the response behind dated ones.
struct Response {
  const grok::Resp* resp = nullptr;
  std::optional<std::string> parent;
  uint64_t time = 0;
};

}  // namespace

}  // namespace tq::sources

namespace tq::records::json {
// A specialization has to be declared in a namespace enclosing its template, so tq::sources is
// closed and reopened around it. It must also come before read_json<Backend> is first used below.
template <>
struct JsonRead<sources::Backend> : RecordRead<sources::Backend, sources::backend_record> {};
}  // namespace tq::records::json

namespace tq::sources {

// Indexes the responses by id, chooses the one that ends the branch, follows the parents back to
// the root and renders them in reverse. Gives nothing when the conversation has no id, no usable
// response or no section to show.
std::optional<RenderedConversation> render_grok_conversation(const grok::Item& item) {
  if (!item.conversation) return std::nullopt;
  const grok::Conv& conv = *item.conversation;
  const auto id = trimmed_text(conv.id);
  if (!id) return std::nullopt;
  std::vector<std::string> keys;  // in first-seen order
  std::unordered_map<std::string, Response> table;
  if (item.responses) {
    for (const auto& wrapper : *item.responses) {
      if (!wrapper || !wrapper->response) continue;
      const grok::Resp& resp = *wrapper->response;
      const auto key = trimmed_text(resp.id);
      if (!key) continue;
      Response r{&resp, trimmed_text(resp.parent_response_id), mongo_date_millis(resp.create_time).value_or(0)};
      if (table.emplace(*key, r).second) {
        keys.push_back(*key);
      } else {
        // A repeated response id keeps its last copy.
        table[*key] = r;
      }
    }
  }
  if (table.empty()) return std::nullopt;
  std::optional<std::string> start;
  // The leaf named by the export is used only when its response is present; otherwise one is
  // worked out below.
  if (const auto leaf = trimmed_text(conv.leaf_response_id); leaf && table.count(*leaf)) start = *leaf;
  if (!start) {
    // A response is no leaf if another names it as parent or if it lists a child that is present.
    // Both directions are checked because either link may be missing; a listed child that is
    // absent does not count.
    std::set<std::string> non_leaf;
    for (const auto& [key, r] : table) {
      if (r.parent) non_leaf.insert(*r.parent);
      const auto& children = r.resp->children;
      if (!children.is_array()) continue;
      for (const auto& child : children) {
        std::optional<std::string> name;
        if (child.is_string()) {
          name = child.get<std::string>();
        } else if (child.is_object()) {
          const auto it = child.find("response_id");
          if (it != child.end() && it->is_string()) name = it->get<std::string>();
        }
        if (name && table.count(*name)) {
          non_leaf.insert(key);
          break;
        }
      }
    }
    // Takes the latest response and, at equal times, the greater id: "b" wins over "a". The tie
    // rule makes the choice independent of the table's unspecified order.
    auto pick = [&](bool leaves_only) -> std::optional<std::string> {
      std::optional<std::string> best;
      for (const auto& [key, r] : table) {
        if (leaves_only && non_leaf.count(key)) continue;
        if (!best || std::make_pair(r.time, key) > std::make_pair(table.at(*best).time, *best)) best = key;
      }
      return best;
    };
    start = pick(true);
    // When each response is the parent of another, as in a loop of two, there is no leaf and the
    // latest of all is taken.
    if (!start) start = pick(false);
  }
  std::vector<const Response*> branch;
  std::set<std::string> seen;
  // Walks from leaf to root: with c under b under a, the branch is c, b, a. `seen` ends the walk
  // when parents form a loop, and a parent that is not in the table ends it as well. The pointers
  // stay valid because the table is not changed any more.
  for (std::optional<std::string> key = start; key && seen.insert(*key).second;) {
    const auto it = table.find(*key);
    if (it == table.end()) break;
    branch.push_back(&it->second);
    key = it->second.parent;
  }
  std::vector<ChatSection> sections;
  for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
    const grok::Resp& resp = *(*it)->resp;
    std::string body;
    // Message text comes first. Without it, a response with generated images and no error gets a
    // placeholder, and one with neither is left out without breaking the branch.
    if (const auto message = trimmed_text(resp.message)) {
      body = escape_headings_outside_fences(*message);
    } else if (resp.generated_image_urls.is_array() && !resp.generated_image_urls.empty() &&
               is_empty_error(resp.error)) {
      body = "[image]";
    } else {
      continue;
    }
    // A missing or unknown sender is shown as the assistant.
    bool human = false;
    if (resp.sender.is_string()) {
      const std::string_view s = base::trim_unicode_space(resp.sender.get_ref<const std::string&>());
      human = s.size() == 5 && base::equals_ignore_ascii_case(s, "human");
    }
    sections.push_back(ChatSection{human ? "User" : "Assistant", std::move(body)});
  }
  if (sections.empty()) return std::nullopt;
  RenderedConversation out;
  out.created_ms = mongo_date_millis(conv.create_time);
  out.updated_ms = mongo_date_millis(conv.modify_time);
  out.id = *id;
  // A title that is not text is passed on as an empty one.
  out.text = render_chat_document(conv.title.is_string() ? conv.title.get_ref<const std::string&>() : std::string(),
                                  out.created_ms, sections);
  out.do_not_remember = temporary_flag(conv.temporary);
  return out;
}

// A conversation that cannot be rendered is dropped and the rest still come out, so an empty
// result is a success.
Result<std::vector<RenderedConversation>, std::string> render_grok_backend(std::string_view bytes) {
  auto backend = json::read_json<Backend>(bytes);
  if (!backend.ok()) return make_err(backend.error().to_string());
  if (!backend->conversations) return make_err(std::string("no conversations array"));
  std::vector<RenderedConversation> out;
  for (const auto& item : *backend->conversations) {
    if (!item) continue;
    if (auto rendered = render_grok_conversation(*item)) out.push_back(std::move(*rendered));
  }
  return out;
}

// An empty `root` leaves out the check that the file lies below it.
Result<std::string, std::string> read_grok_backend_file(const ConversationsInput& input,
                                                        const std::filesystem::path& root) {
  return read_export_input(
      input, "the grok backend file is over the " + std::to_string(kExportCeilingBytes) + "-byte in-memory ceiling",
      root);
}

}  // namespace tq::sources
