/*
 * Sorts the lines of a text, in one pass, into a paragraph buffer and a table buffer, which are
 * flushed into the list of pieces at headings, blank lines and the end. A heading is held back as
 * pending and handed to those flushes; if it is still pending when the next heading or the end
 * comes, it becomes a piece of its own. Each line exists twice, raw to decide what it is and in
 * display form to be stored. Small paragraphs are merged last, once the pieces are complete.
 */
#include "ingest/markdown_chunker.h"

#include <optional>
#include <string>

#include "base/text.h"
#include "notes/text_scan.h"
#include "sources/chunk_flush.h"

namespace tq::ingest {

namespace {

constexpr size_t kSmallParagraphWords = 39;

// The leading run of backticks and tildes of a trimmed fence line.
std::string_view fence_run(std::string_view trimmed) {
  size_t n = 0;
  while (n < trimmed.size() && (trimmed[n] == '`' || trimmed[n] == '~')) ++n;
  return trimmed.substr(0, n);
}

// Space is trimmed first, so a fence counts at any indentation, and text after the run, as in
// "```cpp", makes no difference.
bool is_fence_line(std::string_view line) {
  const std::string_view t = base::trim_unicode_space(line);
  return t.size() >= 3 && (t.starts_with("```") || t.starts_with("~~~"));
}

// Whether a fence line's run closes the open fence's run.
bool run_closes(std::string_view run, std::string_view open) {
  // A fence opened with four backticks is not closed by three, nor by tildes, so a code sample can
  // itself show a shorter fence.
  return !run.empty() && !open.empty() && run.front() == open.front() && run.size() >= open.size();
}

struct Heading {
  size_t level;
  std::string text;
};

// A closing run of "#" is dropped only after a space or tab: "Title ##" gives "Title", while "C#"
// keeps its mark. A rest made of marks alone gives an empty text.
std::optional<Heading> parse_heading(std::string_view line) {
  const std::optional<notes::HeadingMarks> marks = notes::heading_marks(line);
  if (!marks) return std::nullopt;
  std::string_view text = marks->rest;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.back() == '#') {
    size_t run_start = text.size();
    while (run_start > 0 && text[run_start - 1] == '#') --run_start;
    const std::string_view before = text.substr(0, run_start);
    if (notes::is_blank(before)) {
      text = {};
    } else if (before.back() == ' ' || before.back() == '\t') {
      text = before;
    }
  }
  return Heading{marks->level, std::string(base::trim_unicode_space(text))};
}

// Returns stop_after + 1 as soon as the limit is passed, so a long text is not read to its end.
size_t word_count(std::string_view text, size_t stop_after) {
  size_t words = 0;
  bool in_word = false;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c;
    size_t len = base::decode_utf8_at(text, pos, c);
    // A byte that does not decode counts as one non-space character, which keeps the loop moving.
    if (len == 0) len = 1, c = 0xFFFD;
    const bool space = base::is_unicode_white_space(c);
    if (!space && !in_word && ++words > stop_after) return words;
    in_word = !space;
    pos += len;
  }
  return words;
}

// Good for one run: the heading stack and the pieces are not cleared at the start, so each text
// needs a new object.
class MarkdownCutter {
 public:
  explicit MarkdownCutter(bool markdown) : markdown_(markdown) {}

  std::vector<ChunkPiece> run(std::string_view text) {
    // The line views point into this string, so it must outlive them.
    const std::string normalized = models::normalize_lone_cr(text);
    const std::vector<std::string_view> lines = notes::split_lines(normalized);
    const std::vector<std::string> display = display_lines(lines);
    std::optional<std::string> open_fence;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      // Tested first, even inside an open fence, or the closing line would be taken for code. A
      // fence line that does not close the open one is kept as content.
      if (is_fence_line(line)) {
        paragraph_.push_back(display[i]);
        const std::string_view run = fence_run(base::trim_unicode_space(line));
        if (!open_fence) {
          open_fence = std::string(run);
        } else if (run_closes(run, *open_fence)) {
          open_fence.reset();
        }
        continue;
      }
      if (open_fence) {
        paragraph_.push_back(display[i]);
        continue;
      }
      // Reached only outside fences, so a "# comment" line in a code sample opens no heading.
      if (markdown_) {
        if (std::optional<Heading> heading = parse_heading(line)) {
          open_heading(std::move(*heading));
          continue;
        }
      }
      const std::string_view trimmed = base::trim_unicode_space(line);
      if (trimmed.size() >= 2 && trimmed.front() == '|' && trimmed.back() == '|') {
        flush_paragraph();
        table_.push_back(display[i]);
        continue;
      }
      if (!table_.empty()) flush_table();
      if (base::trim_leading_unicode_space(line).empty()) {
        flush_paragraph();
      } else {
        paragraph_.push_back(display[i]);
      }
    }
    flush_paragraph();
    flush_table();
    // Comes after both flushes, so the last heading gets its own piece only if neither of them
    // used it up.
    flush_pending_heading();
    return merge_small_paragraphs();
  }

 private:
  // Gives one entry per line, so the index matches the raw lines. An escaped "\# x" loses its
  // backslash here but is still judged raw, and so is no heading. Fences are tracked as in run(),
  // because inside code the backslash must stay.
  std::vector<std::string> display_lines(const std::vector<std::string_view>& lines) const {
    std::vector<std::string> out;
    out.reserve(lines.size());
    std::optional<std::string> open;
    for (std::string_view line : lines) {
      if (!markdown_) {
        out.emplace_back(line);
        continue;
      }
      if (is_fence_line(line)) {
        const std::string_view run = fence_run(base::trim_unicode_space(line));
        if (!open) {
          open = std::string(run);
        } else if (run_closes(run, *open)) {
          open.reset();
        }
        out.emplace_back(line);
        continue;
      }
      const std::string_view rest = base::trim_leading_unicode_space(line);
      if (!open && rest.starts_with("\\#")) {
        std::string shown(line.substr(0, line.size() - rest.size()));
        shown.append(rest.substr(1));
        out.push_back(std::move(shown));
        continue;
      }
      out.emplace_back(line);
    }
    return out;
  }

  std::vector<std::string> heading_path() const {
    std::vector<std::string> path;
    path.reserve(stack_.size());
    for (const Heading& h : stack_) path.push_back(h.text);
    return path;
  }

  // The flushes come before the stack changes, so earlier text keeps its old path. With A at level
  // 1 and B at level 2 open, a new level 2 heading C replaces B and the path becomes A, C.
  void open_heading(Heading heading) {
    flush_paragraph();
    flush_table();
    flush_pending_heading();
    while (!stack_.empty() && stack_.back().level >= heading.level) stack_.pop_back();
    // Only the label in the path is cut; the pending heading keeps its full text, which is why it
    // is moved after this copy.
    stack_.push_back({heading.level, std::string(notes::cut_at_char_boundary(heading.text, kHeadingLabelMaxBytes))});
    pending_heading_ = std::move(heading.text);
  }

  // An empty heading gives no piece, though its empty label stays in the path of what follows.
  void flush_pending_heading() {
    if (pending_heading_ && !pending_heading_->empty()) {
      const std::vector<std::string> path = heading_path();
      for (std::string& piece : models::split_text_pieces(*pending_heading_)) {
        if (!notes::is_blank(piece)) pieces_.push_back({std::move(piece), path, PieceKind::Heading});
      }
    }
    pending_heading_.reset();
  }

  void flush_paragraph() {
    if (!paragraph_.empty()) sources::flush_prose_lines(pieces_, paragraph_, heading_path(), pending_heading_);
  }

  void flush_table() {
    if (!table_.empty()) sources::flush_table_rows(pieces_, table_, heading_path(), pending_heading_);
  }

  // Only the later piece has to be small: a 100-word paragraph takes in a following one of 39
  // words, but not one of 40. A table or heading piece in between prevents the merge, since only
  // the last merged piece is looked at.
  std::vector<ChunkPiece> merge_small_paragraphs() {
    std::vector<ChunkPiece> merged;
    merged.reserve(pieces_.size());
    for (ChunkPiece& piece : pieces_) {
      if (piece.kind == PieceKind::Text && !merged.empty() && word_count(piece.text, kSmallParagraphWords) <= kSmallParagraphWords) {
        ChunkPiece& last = merged.back();
        if (last.kind == PieceKind::Text && last.heading_path == piece.heading_path &&
            last.text.size() + 2 + piece.text.size() <= models::kPieceLimitBytes) {
          last.text.append("\n\n").append(piece.text);
          continue;
        }
      }
      merged.push_back(std::move(piece));
    }
    return merged;
  }

  bool markdown_;
  // Levels rise strictly from the first entry to the last.
  std::vector<Heading> stack_;
  std::optional<std::string> pending_heading_;
  std::vector<std::string> paragraph_;
  std::vector<std::string> table_;
  std::vector<ChunkPiece> pieces_;
};

}  // namespace

std::vector<ChunkPiece> chunk_markdown(std::string_view text, bool markdown) { return MarkdownCutter(markdown).run(text); }

}  // namespace tq::ingest
