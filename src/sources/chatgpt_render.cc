// Rendering of ChatGPT conversations (the active branch of each message tree).
#include <cmath>
#include <set>

#include "base/text.h"
#include "sources/chatgpt_export.h"
#include "sources/export_files.h"
#include "sources/member_helpers.h"

namespace tq::sources {

namespace {

namespace gpt = records::kind_chatgpt;

std::optional<uint64_t> seconds_to_ms(const nlohmann::ordered_json& value) {
  if (!value.is_number()) return std::nullopt;
  const double x = value.get<double>();
  if (!std::isfinite(x) || x <= 0 || x >= 1e12) return std::nullopt;
  return static_cast<uint64_t>(x * 1000);
}

// Accepts a boolean, an integer or the word "true" in any letter case. Null, fractional numbers,
// arrays and objects all count as not set.
bool do_not_remember_flag(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) {
    // Unsigned values are tested in their own type, because reading one above INT64_MAX as int64_t
    // would change its value.
    if (value.is_number_unsigned()) {
      const uint64_t u = value.get<uint64_t>();
      return u != 0 && u <= static_cast<uint64_t>(INT64_MAX);
    }
    return value.get<int64_t>() != 0;
  }
  if (value.is_string()) return base::equals_ignore_ascii_case(value.get_ref<const std::string&>(), "true");
  return false;
}

// The node where the active branch ends.
std::optional<std::string> start_node(const gpt::Conv& conv) {
  // The caller must have checked that the mapping is present; it is dereferenced here without a
  // test.
  const auto& mapping = *conv.mapping;
  if (conv.current_node && !mapping.empty() && mapping.count(*conv.current_node)) return *conv.current_node;
  // Without a usable current node the branch end has to be found: a node that no other node names
  // as its parent is a leaf.
  std::set<std::string> parents;
  for (const auto& [key, node] : mapping) {
    if (node.parent) parents.insert(*node.parent);
  }
  std::optional<std::string> best;
  size_t best_depth = 0;
  size_t considered = 0;
  for (const auto& [key, node] : mapping) {  // keys in byte order
    if (parents.count(key)) continue;
    // Only the first 64 leaves are measured, which bounds the climbing in a very wide tree.
    if (++considered > 64) break;
    std::set<std::string> seen;
    std::string current = key;
    // Climbs from the leaf towards the root, counting distinct ids. The set also ends the climb
    // when parent links form a cycle.
    while (seen.insert(current).second) {
      const auto it = mapping.find(current);
      if (it == mapping.end() || !it->second.parent) break;
      current = *it->second.parent;
    }
    // The deepest leaf wins, and on a tie the later key: leaves "a" and "b", both at depth 3, give
    // "b". An empty mapping, or one where every node is some node's parent, leaves no result.
    if (!best || seen.size() >= best_depth) {
      best = key;
      best_depth = seen.size();
    }
  }
  return best;
}

}  // namespace

std::optional<RenderedConversation> render_chatgpt_conversation(const gpt::Conv& conv) {
  // The second id is used only when conversation_id is absent. An id that is blank after trimming
  // drops the conversation.
  const std::optional<std::string>& raw_id = conv.conversation_id ? conv.conversation_id : conv.id;
  if (!raw_id) return std::nullopt;
  const std::string id(base::trim_unicode_space(*raw_id));
  if (id.empty()) return std::nullopt;
  const std::optional<uint64_t> created_ms = seconds_to_ms(conv.create_time);
  if (!conv.mapping) return std::nullopt;
  const auto start = start_node(conv);
  if (!start) return std::nullopt;

  // Holds pointers into conv.mapping, so they are valid only while conv lives unchanged.
  std::vector<const gpt::Node*> path;
  std::set<std::string> on_path;
  for (std::optional<std::string> key = *start; key;) {
    const auto it = conv.mapping->find(*key);
    // A parent missing from the mapping, or one already visited, ends the branch; the nodes
    // gathered so far are still rendered.
    if (it == conv.mapping->end() || !on_path.insert(*key).second) break;
    path.push_back(&it->second);
    key = it->second.parent;
  }

  std::vector<ChatSection> sections;
  // The path was gathered from the branch end up to the root, so it is walked backwards to put the
  // oldest message first.
  for (auto node = path.rbegin(); node != path.rend(); ++node) {
    if (!(*node)->message) continue;
    const gpt::Msg& msg = *(*node)->message;
    if (!msg.author || !msg.author->role || !msg.content || !msg.content->content_type) continue;
    const std::string& role = *msg.author->role;
    const std::string& type = *msg.content->content_type;
    // Messages of other roles or content types give no section, but their nodes still link the
    // branch together.
    if ((role != "user" && role != "assistant") || (type != "text" && type != "multimodal_text")) continue;
    std::vector<std::string> pieces;
    if (msg.content->parts) {
      for (const auto& part : *msg.content->parts) {
        if (part.is_string()) {
          const std::string_view t = base::trim_unicode_space(part.get_ref<const std::string&>());
          if (!t.empty()) pieces.emplace_back(t);
        } else if (type == "multimodal_text" && part.is_object()) {
          const auto kind = part.find("content_type");
          if (kind == part.end() || !kind->is_string()) continue;
          if (*kind == "image_asset_pointer") {
            // The placeholder keeps a message that holds nothing but an image from being dropped
            // as empty.
            pieces.emplace_back("[image]");
          } else if (*kind == "audio_transcription") {
            const auto text = part.find("text");
            if (text != part.end() && text->is_string()) {
              const std::string_view t = base::trim_unicode_space(text->get_ref<const std::string&>());
              if (!t.empty()) pieces.emplace_back(t);
            }
          }
        }
      }
    }
    if (pieces.empty()) continue;
    std::string body;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) body.append("\n\n");
      body.append(pieces[i]);
    }
    sections.push_back(ChatSection{role == "user" ? "User" : "Assistant", escape_headings_outside_fences(body)});
  }
  if (sections.empty()) return std::nullopt;

  RenderedConversation out;
  out.created_ms = created_ms;
  out.updated_ms = seconds_to_ms(conv.update_time);
  out.id = id;
  out.text = render_chat_document(conv.title.is_string() ? conv.title.get_ref<const std::string&>() : std::string(),
                                  created_ms, sections);
  out.do_not_remember = do_not_remember_flag(conv.is_do_not_remember);
  return out;
}

// Text that cannot be read fails as a whole, while a conversation that renders to nothing is
// passed over without an error.
Result<std::vector<RenderedConversation>, std::string> parse_chatgpt_export(std::string_view bytes) {
  auto convs = gpt::read_conversations(bytes);
  if (!convs.ok()) return make_err(convs.error().to_string());
  std::vector<RenderedConversation> out;
  for (const gpt::Conv& conv : *convs) {
    if (auto rendered = render_chatgpt_conversation(conv)) out.push_back(std::move(*rendered));
  }
  return out;
}

Result<std::string, std::string> read_chatgpt_conversations_file(const ConversationsInput& input,
                                                                 const std::filesystem::path& root) {
  return read_export_input(
      input, "a conversations file is over the " + std::to_string(kExportCeilingBytes) + "-byte in-memory ceiling",
      root);
}

// The comparison is case-sensitive: plain file names reach it lower-cased, archive entry names as
// stored. "export/conversations-003.json" matches, "conversations-a.json" does not.
bool is_conversations_file_name(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "conversations.json") return true;
  constexpr std::string_view kPrefix = "conversations-";
  constexpr std::string_view kSuffix = ".json";
  // Requiring more than prefix and suffix together (14 + 5 characters) demands at least one digit,
  // so "conversations-.json" is refused. It also keeps the two substr lengths below from wrapping
  // around.
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  for (char c : name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace tq::sources
