/*
 * Cuts Rust or Bash source into pieces along the top-level nodes of a tree-sitter parse.
 * code_outline_chunks visits the root's named children in source order and hands Outliner the
 * recognised items and the text between them. Both kinds of piece go onto one shared vector, so
 * the output keeps the order of the source. Outliner holds only a view of the text, which must
 * outlive it, and take empties it, so that call comes last.
 */
#include "ingest/code_outline.h"

#include <tree_sitter/api.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/text.h"
#include "notes/text_scan.h"

extern "C" const TSLanguage* tree_sitter_rust(void);
extern "C" const TSLanguage* tree_sitter_bash(void);

namespace tq::ingest {

namespace {

struct ItemKind {
  std::string_view node_kind;
  std::string_view label_word;
};

// Node kinds missing from this table are not items; their text stays in the gap between items.
constexpr std::array<ItemKind, 8> kRustItems = {{
    {"mod_item", "mod"},
    {"impl_item", "impl"},
    {"enum_item", "enum"},
    {"type_item", "type"},
    {"trait_item", "trait"},
    {"union_item", "union"},
    {"struct_item", "struct"},
    {"function_item", "fn"},
}};
constexpr std::array<ItemKind, 1> kBashItems = {{{"function_definition", "function"}}};

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

std::optional<std::string_view> label_word_of(std::string_view node_kind, CodeGrammar grammar) {
  if (grammar == CodeGrammar::Rust) {
    for (const ItemKind& item : kRustItems)
      if (item.node_kind == node_kind) return item.label_word;
  } else {
    for (const ItemKind& item : kBashItems)
      if (item.node_kind == node_kind) return item.label_word;
  }
  return std::nullopt;
}

class Outliner {
 public:
  Outliner(std::string_view text, std::string file_name) : text_(text), file_name_(std::move(file_name)) {}

  // Returns a view into text_, with the end clamped to its size; a node that is empty or starts
  // past the end gives an empty view.
  std::string_view node_text(TSNode node) const {
    const uint32_t start = ts_node_start_byte(node);
    const uint32_t end = ts_node_end_byte(node);
    if (start >= text_.size() || end <= start) return {};
    return text_.substr(start, std::min<size_t>(end, text_.size()) - start);
  }

  // tree-sitter answers an absent field with a null node, which becomes nullopt here, so callers
  // never ask a null node for its text.
  std::optional<TSNode> field(TSNode node, std::string_view name) const {
    const TSNode child = ts_node_child_by_field_name(node, name.data(), static_cast<uint32_t>(name.size()));
    if (ts_node_is_null(child)) return std::nullopt;
    return child;
  }

  // A function_item named main with the word "fn" gives "fn main"; a node without a name field
  // gives the word alone.
  std::string label(TSNode node, std::string_view word) const {
    if (std::optional<TSNode> name = field(node, "name")) return std::string(word) + " " + std::string(node_text(*name));
    return std::string(word);
  }

  // Takes the half-open byte range from..to. Adjacent items give an empty range, and trimming
  // makes blank lines between items vanish instead of becoming pieces.
  void gap(size_t from, size_t to) {
    if (from >= to) return;
    const std::string_view t = base::trim_unicode_space(text_.substr(from, to - from));
    if (t.empty()) return;
    for (std::string& piece : models::split_text_pieces(t)) {
      if (!notes::is_blank(piece)) pieces_.push_back({std::move(piece), {}, PieceKind::Text});
    }
  }

  // The path is taken by value because its labels are shortened in place. The header line goes
  // into the body once, before the split, while each piece kept gets the whole path.
  void item(TSNode node, std::vector<std::string> path) {
    const std::string_view t = base::trim_unicode_space(node_text(node));
    if (t.empty()) return;
    for (std::string& label_text : path) label_text = std::string(notes::cut_at_char_boundary(label_text, kHeadingLabelMaxBytes));
    // tree-sitter rows count from 0, so an item on rows 4 to 9 of lib.rs is headed "//
    // lib.rs:5-10".
    std::string body = "// " + file_name_ + ":" + std::to_string(ts_node_start_point(node).row + 1) + "-" +
                       std::to_string(ts_node_end_point(node).row + 1) + "\n";
    body.append(t);
    for (std::string& piece : models::split_text_pieces(body)) {
      if (!notes::is_blank(piece)) pieces_.push_back({std::move(piece), path, PieceKind::Text});
    }
  }

  void impl_item(TSNode node) {
    const std::optional<TSNode> type = field(node, "type");
    // "_" stands in when the parse has no type, so the label keeps its shape.
    const std::string type_text = type ? std::string(node_text(*type)) : std::string("_");
    std::string impl_label = "impl ";
    if (std::optional<TSNode> trait = field(node, "trait")) {
      impl_label.append(node_text(*trait)).append(" for ").append(type_text);
    } else {
      impl_label.append(type_text);
    }
    std::vector<TSNode> methods;
    if (std::optional<TSNode> body = field(node, "body")) {
      const uint32_t n = ts_node_named_child_count(*body);
      for (uint32_t i = 0; i < n; ++i) {
        const TSNode child = ts_node_named_child(*body, i);
        if (std::string_view(ts_node_type(child)) == "function_item") methods.push_back(child);
      }
    }
    // A block with no function directly in its body becomes one piece under the impl label alone.
    if (methods.empty()) {
      item(node, {impl_label});
      return;
    }
    for (TSNode method : methods) item(method, {impl_label, label(method, "fn")});
  }

  std::vector<ChunkPiece> take() { return std::move(pieces_); }

 private:
  std::string_view text_;
  std::string file_name_;
  std::vector<ChunkPiece> pieces_;
};

// A path ending in a separator has an empty file name; that and invalid UTF-8 give the
// placeholder, since the name is written into piece text.
std::string shown_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) return "(unknown file)";
  return name;
}

}  // namespace

std::vector<ChunkPiece> code_outline_chunks(const std::filesystem::path& path, std::string_view text,
                                            CodeGrammar grammar) {
  // This limit also keeps the size well inside the uint32_t that the parse call takes.
  if (text.size() > kCodeOutlineMaxBytes) return models::code_line_groups(text);
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  const TSLanguage* language = grammar == CodeGrammar::Rust ? tree_sitter_rust() : tree_sitter_bash();
  if (!parser || !ts_parser_set_language(parser.get(), language)) return models::code_line_groups(text);
  // The nodes used below borrow from this tree, so it must live until the loop is done.
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size())));
  if (!tree) return models::code_line_groups(text);
  const TSNode root = ts_tree_root_node(tree.get());
  const uint32_t count = ts_node_named_child_count(root);
  if (count == 0) return models::code_line_groups(text);

  Outliner outliner(text, shown_file_name(path));
  // End of the last item handled. Items at bytes 10-40 and 42-90 of a 100-byte text leave the gaps
  // 0-10, 40-42 and 90-100.
  size_t pos = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_named_child(root, i);
    const std::string_view kind = ts_node_type(child);
    const std::optional<std::string_view> word = label_word_of(kind, grammar);
    // pos stays where it is, so this node's text joins the next gap.
    if (!word) continue;
    const size_t start = ts_node_start_byte(child);
    outliner.gap(pos, start);
    if (kind == "impl_item") {
      outliner.impl_item(child);
    } else {
      outliner.item(child, {outliner.label(child, *word)});
    }
    // The maximum keeps pos from moving backwards, which would emit text twice.
    pos = std::max<size_t>(pos, ts_node_end_byte(child));
  }
  outliner.gap(pos, text.size());
  std::vector<ChunkPiece> pieces = outliner.take();
  if (pieces.empty()) return models::code_line_groups(text);
  return pieces;
}

}  // namespace tq::ingest
