// Rendering of one Claude export conversation from its message branches.
#include <algorithm>
#include <limits>
#include <map>

#include "base/text.h"
#include "sources/claude_export.h"
#include "sources/export_time.h"
#include "sources/member_helpers.h"

namespace tq::sources {

namespace {

namespace claude = records::kind_claude_export;

std::optional<std::string> text_field(const nlohmann::ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// None covers both a value that is not a string and a string the parser rejects. Callers pick
// their own fallback: the conversation's dates stay unset, a message's time becomes 0.
std::optional<uint64_t> time_of(const nlohmann::ordered_json& v) {
  const auto text = text_field(v);
  if (!text) return std::nullopt;
  const auto ms = parse_export_timestamp(*text);
  if (!ms) return std::nullopt;
  return static_cast<uint64_t>(*ms);
}

// One message with its links resolved to trimmed strings. The message pointer borrows from the
// conversation being rendered, so a slot must not outlive it.
struct Slot {
  std::string key;
  const claude::Msg* message = nullptr;
  std::optional<std::string> parent;
  uint64_t time = 0;
};

// A single present content block is enough to make the content list decide, even when no block
// yields text; the plain text field is then ignored. File names are consulted only when the chosen
// source comes out empty.
std::string body_of(const claude::Msg& m) {
  std::string body;
  bool content_counts = false;
  if (m.content) {
    for (const auto& block : *m.content) content_counts = content_counts || block.has_value();
  }
  if (content_counts) {
    std::vector<std::string> texts;
    for (const auto& block : *m.content) {
      if (!block || !block->type.is_string() || block->type.get_ref<const std::string&>() != "text") continue;
      const auto t = text_field(block->text);
      if (!t) continue;
      const std::string_view trimmed = base::trim_unicode_space(*t);
      if (!trimmed.empty()) texts.emplace_back(trimmed);
    }
    for (size_t i = 0; i < texts.size(); ++i) body.append(i ? "\n\n" : "").append(texts[i]);
  } else if (const auto t = text_field(m.text)) {
    body = std::string(base::trim_unicode_space(*t));
  }
  if (!body.empty()) return escape_headings_outside_fences(body);
  std::vector<std::string> lines;
  if (m.files) {
    for (const auto& f : *m.files) {
      if (!f) continue;
      const auto name = text_field(f->file_name);
      if (!name) continue;
      const std::string_view trimmed = base::trim_unicode_space(*name);
      if (!trimmed.empty()) lines.push_back("[file: " + collapse_whitespace_cut(trimmed, 200) + "]");
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) body.append(i ? "\n" : "").append(lines[i]);
  // A file list without usable names, or an attachment, still leaves a placeholder, because the
  // renderer drops messages whose body is empty.
  if (body.empty() && ((m.files && !m.files->empty()) || (m.attachments && m.attachments->length > 0))) {
    body = "[attachment]";
  }
  return body;
}

}  // namespace

// The limit n counts decoded characters, not bytes, and the single space standing for a whitespace
// run counts too. With n = 3, "a  b c" gives "a b": one for the letter, one for the space, one for
// the next letter. Whitespace at either end of the text yields nothing.
std::string collapse_whitespace_cut(std::string_view text, size_t n) {
  std::string out;
  size_t chars = 0;
  bool pending = false;
  for (size_t pos = 0; pos < text.size() && chars < n;) {
    char32_t c = 0;
    size_t len = base::decode_utf8_at(text, pos, c);
    // An undecodable byte counts as one character; a step of 0 would keep the loop from ending.
    if (len == 0) len = 1;
    if (base::is_unicode_white_space(c)) {
      pending = !out.empty();
    } else {
      if (pending) {
        out.push_back(' ');
        ++chars;
        pending = false;
        if (chars >= n) break;
      }
      out.append(text.substr(pos, len));
      ++chars;
    }
    pos += len;
  }
  return out;
}

// None is returned only for a missing or blank uuid. A conversation without any message body still
// comes back with its id and an empty text, which the spool records separately.
std::optional<RenderedConversation> render_claude_conversation(const claude::Conv& conv) {
  const auto uuid = text_field(conv.uuid);
  if (!uuid) return std::nullopt;
  const std::string id(base::trim_unicode_space(*uuid));
  if (id.empty()) return std::nullopt;
  RenderedConversation out;
  out.id = id;
  out.created_ms = time_of(conv.created_at);
  out.updated_ms = time_of(conv.updated_at);

  std::vector<Slot> slots;
  std::map<std::string, size_t> by_key;
  if (conv.chat_messages) {
    size_t position = 0;
    for (const auto& message : *conv.chat_messages) {
      if (!message) continue;
      Slot slot;
      const auto key = text_field(message->uuid);
      const std::string_view trimmed = key ? base::trim_unicode_space(*key) : std::string_view();
      // A message without a uuid gets a NUL byte plus its position among the present messages, so
      // the third one is keyed NUL then "2". This keeps such messages from overwriting each other.
      slot.key = trimmed.empty() ? std::string(1, '\0') + std::to_string(position) : std::string(trimmed);
      ++position;
      slot.message = &*message;
      if (const auto parent = text_field(message->parent_message_uuid)) {
        const std::string_view p = base::trim_unicode_space(*parent);
        if (!p.empty()) slot.parent = std::string(p);
      }
      slot.time = time_of(message->created_at).value_or(0);
      const auto existing = by_key.find(slot.key);
      if (existing != by_key.end()) {
        // A repeated uuid replaces the earlier record in place: the last copy wins, and the
        // indexes held in by_key stay valid.
        slots[existing->second] = std::move(slot);
      } else {
        by_key.emplace(slot.key, slots.size());
        slots.push_back(std::move(slot));
      }
    }
  }
  // Only parents that exist in this conversation count. When there are none, the messages carry no
  // usable tree, and all of them are kept instead of one branch.
  std::vector<bool> is_parent(slots.size(), false);
  bool any_parent = false;
  for (const Slot& s : slots) {
    if (!s.parent) continue;
    if (const auto it = by_key.find(*s.parent); it != by_key.end()) {
      is_parent[it->second] = true;
      any_parent = true;
    }
  }
  std::vector<size_t> selected;
  if (!any_parent) {
    for (size_t i = 0; i < slots.size(); ++i) selected.push_back(i);
  } else {
    auto choose = [&](bool leaves_only) -> std::optional<size_t> {
      std::optional<size_t> best;
      for (size_t i = 0; i < slots.size(); ++i) {
        if (leaves_only && is_parent[i]) continue;
        // The latest time wins and the greater key breaks a tie, so the choice does not depend on
        // the order of the messages.
        if (!best || std::tie(slots[i].time, slots[i].key) > std::tie(slots[*best].time, slots[*best].key)) best = i;
      }
      return best;
    };
    std::optional<size_t> leaf = choose(true);
    // No leaf exists when every message is the parent of another, which takes a cycle; the latest
    // message then serves as the start.
    if (!leaf) leaf = choose(false);
    std::vector<bool> added(slots.size(), false);
    // Walks up from the leaf; kNoSlot ends the walk (a root, or a parent
    // the export does not hold).
    constexpr size_t kNoSlot = std::numeric_limits<size_t>::max();
    // The added flags end the walk on a cycle: from A to B and back to A, each is taken once.
    for (size_t at = leaf.value_or(kNoSlot); at != kNoSlot && !added[at];) {
      added[at] = true;
      selected.push_back(at);
      const Slot& s = slots[at];
      at = kNoSlot;
      if (s.parent) {
        if (const auto it = by_key.find(*s.parent); it != by_key.end()) at = it->second;
      }
    }
    std::reverse(selected.begin(), selected.end());
  }
  // Stability matters for equal times: parents stay ahead of their replies, and messages without
  // timestamps, all at 0, keep the order they had.
  std::stable_sort(selected.begin(), selected.end(), [&](size_t a, size_t b) { return slots[a].time < slots[b].time; });

  std::vector<ChatSection> sections;
  for (size_t i : selected) {
    const claude::Msg& m = *slots[i].message;
    std::string body = body_of(m);
    if (body.empty()) continue;
    bool human = false;
    if (const auto sender = text_field(m.sender)) {
      // Any other sender, or none at all, is labelled "Assistant".
      human = base::equals_ignore_ascii_case(base::trim_unicode_space(*sender), "human");
    }
    sections.push_back(ChatSection{human ? "User" : "Assistant", std::move(body)});
  }
  if (!sections.empty()) {
    const auto name = text_field(conv.name);
    out.text = render_chat_document(name.value_or(""), out.created_ms, sections);
  }
  return out;
}

}  // namespace tq::sources
