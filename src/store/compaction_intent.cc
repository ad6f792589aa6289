/*
 * Turns a compaction intent into JSON text and back, and keeps one such file per output segment id
 * in a store folder. Writing serializes the record, then opens, fills and syncs the file and
 * finally flushes the folder, in that order. Reading loads the whole file and hands it to the
 * decoder, which drives a forward-only cursor over the bytes. The cursor's methods share one
 * position: each moves past what it accepts, and the first syntax error ends the decoding with a
 * message that carries a byte offset.
 */
#include "store/compaction_intent.h"

#include <algorithm>
#include <optional>

#include "store/file_names.h"
#include "store/segment_file.h"

namespace tq::store {

namespace {

// Bounds the recursion of skip_value, so that deeply nested input ends in an error and not in an
// exhausted stack. An unknown key's own value is at depth 0; depth 128 is still read and 129 is
// refused.
constexpr int kMaxJsonDepth = 128;

Err<Error> json_error(const std::string& what, size_t at) {
  return make_err(Error{what + " at byte " + std::to_string(at)});
}

// A strict reader for the little JSON this record needs: exact unsigned
// integers, strings (for keys) and skipping of any other value.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : s_(text) {}

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Does not skip whitespace itself: call skip_ws first when trailing blanks are allowed.
  bool at_end() const { return i_ >= s_.size(); }
  size_t pos() const { return i_; }

  // Skips whitespace even when it returns false, so a failed attempt leaves the position on the
  // next token, which is the offset expect then reports.
  bool consume(char c) {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  Status<Error> expect(char c) {
    if (!consume(c)) return json_error(std::string("expected '") + c + "'", i_);
    return {};
  }

  Result<std::string, Error> string() {
    skip_ws();
    if (i_ >= s_.size() || s_[i_] != '"') return json_error("expected a string", i_);
    ++i_;
    std::string out;
    while (i_ < s_.size()) {
      // The cast matters where char is signed: a byte from 0x80 up would be negative there and be
      // refused below as a control character.
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) return json_error("control character in a string", i_);
      if (c == '\\') {
        TQ_TRY(escape(out));
        continue;
      }
      // The whole sequence is checked and copied at once, so the loop never lands on a
      // continuation byte and mistakes it for the start of a character.
      size_t len = utf8_sequence_length(i_);
      if (len == 0) return json_error("invalid UTF-8 in a string", i_);
      out.append(s_.substr(i_, len));
      i_ += len;
    }
    return json_error("unterminated string", i_);
  }

  // Accepts plain decimal digits only: "0" and "12" pass, while "007", "-1", "12.0" and "1e3" are
  // refused. Errors point at the start of the number, not at the byte that spoiled it.
  Result<uint64_t, Error> u64() {
    skip_ws();
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') return json_error("expected an unsigned 64-bit integer", start);
    size_t digits_start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    std::string_view digits = s_.substr(digits_start, i_ - digits_start);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
      return json_error("expected an unsigned 64-bit integer", start);
    // Without this check "12.5" would be read as 12, and the error would come later and complain
    // about a missing bracket.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
      return json_error("expected an unsigned 64-bit integer", start);
    auto value = parse_u64_decimal(digits);
    if (!value) return json_error("integer out of the unsigned 64-bit range", start);
    return *value;
  }

  // The value is dropped but its syntax is still checked, strings included. Repeated keys inside a
  // skipped object are not noticed.
  Status<Error> skip_value(int depth = 0) {
    if (depth > kMaxJsonDepth) return json_error("nesting too deep", i_);
    skip_ws();
    if (i_ >= s_.size()) return json_error("expected a value", i_);
    char c = s_[i_];
    if (c == '"') {
      TQ_TRY(string());
      return {};
    }
    if (c == '{') {
      ++i_;
      // The empty object is handled first because the loop demands a member on each pass. That
      // also refuses a trailing comma: after the comma in {"a":1,} a string is expected and '}' is
      // found.
      if (consume('}')) return {};
      do {
        TQ_TRY(string());
        TQ_TRY(expect(':'));
        TQ_TRY(skip_value(depth + 1));
      } while (consume(','));
      return expect('}');
    }
    if (c == '[') {
      ++i_;
      if (consume(']')) return {};
      do {
        TQ_TRY(skip_value(depth + 1));
      } while (consume(','));
      return expect(']');
    }
    // Matches only the start of the remaining text: "nullx" is taken as null here, and the caller
    // then fails on the "x" when it looks for a comma or a closing bracket.
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return {};
      }
    }
    return skip_number();
  }

 private:
  Status<Error> skip_number() {
    size_t start = i_;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (!digit()) return json_error("expected a value", start);
    // A leading zero ends the integer part, so "012" stops after the 0 and the leftover "12" fails
    // in the caller.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit()) return json_error("malformed number", start);
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return json_error("malformed number", start);
      while (digit()) ++i_;
    }
    return {};
  }

  // Reads four hex digits, high one first, and leaves the position just after them: "00e9" builds
  // up 0, 0, 0xE, 0xE9.
  Result<uint32_t, Error> hex4() {
    if (i_ + 4 > s_.size()) return json_error("truncated \\u escape", i_);
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
      else return json_error("bad \\u escape", i_ - 1);
    }
    return v;
  }

  // Entered with the position on the backslash; on success it ends just after the whole escape,
  // including both halves of a surrogate pair.
  Status<Error> escape(std::string& out) {
    ++i_;  // the backslash
    if (i_ >= s_.size()) return json_error("truncated escape", i_);
    char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: return json_error("bad escape", i_ - 1);
    }
    TQ_ASSIGN_OR_RETURN(uint32_t cp, hex4());
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The substr cannot throw: hex4 leaves the position at the end of the text at most, and
      // there it yields an empty view that compares unequal.
      if (s_.substr(i_, 2) != "\\u") return json_error("lone surrogate", i_);
      i_ += 2;
      TQ_ASSIGN_OR_RETURN(uint32_t low, hex4());
      if (low < 0xDC00 || low > 0xDFFF) return json_error("lone surrogate", i_);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return json_error("lone surrogate", i_);
    }
    append_utf8(out, cp);
    return {};
  }

  // Expects a code point that is no surrogate and at most 0x10FFFF, which escape ensures. For
  // example, 0xE9 becomes the two bytes 0xC3 0xA9.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the well-formed UTF-8 sequence at i, or 0.
  size_t utf8_sequence_length(size_t i) const {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s_[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return 0;
    // Must come before the loop, which reads the continuation bytes without a bounds check.
    if (i + len > s_.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length, so overlong forms are
    // refused: 0xC0 0xAF decodes to 0x2F, below the 0x80 that two bytes require.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
  }

  // A view, not a copy: the text must outlive the cursor.
  std::string_view s_;
  // Never exceeds s_.size(), which the substr calls rely on.
  size_t i_ = 0;
};

}  // namespace

// Numbers are the only variable content, so nothing needs escaping. An empty input list gives [],
// which deserialize accepts.
std::string CompactionIntent::serialize() const {
  std::string out = "{\"output_segment_id\":" + std::to_string(output_segment_id) + ",\"input_segment_ids\":[";
  for (size_t i = 0; i < input_segment_ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(input_segment_ids[i]);
  }
  out += "]}";
  return out;
}

// Keys may come in either order. The two flags, not the field values, record what was seen, since
// 0 and an empty list are valid values; {} parses but fails on the missing output id.
Result<CompactionIntent, Error> CompactionIntent::deserialize(std::string_view bytes) {
  JsonCursor c(bytes);
  CompactionIntent intent;
  bool have_output = false;
  bool have_inputs = false;
  TQ_TRY(c.expect('{'));
  if (!c.consume('}')) {
    do {
      // Taken before whitespace is skipped, so a duplicate key that follows a comma is reported at
      // the byte just after that comma.
      size_t key_at = c.pos();
      TQ_ASSIGN_OR_RETURN(std::string key, c.string());
      TQ_TRY(c.expect(':'));
      if (key == "output_segment_id") {
        if (have_output) return json_error("duplicate key \"output_segment_id\"", key_at);
        TQ_ASSIGN_OR_RETURN(intent.output_segment_id, c.u64());
        have_output = true;
      } else if (key == "input_segment_ids") {
        if (have_inputs) return json_error("duplicate key \"input_segment_ids\"", key_at);
        TQ_TRY(c.expect('['));
        if (!c.consume(']')) {
          do {
            // Ids are kept in the order given; repeated ids are not refused here.
            TQ_ASSIGN_OR_RETURN(uint64_t id, c.u64());
            intent.input_segment_ids.push_back(id);
          } while (c.consume(','));
          TQ_TRY(c.expect(']'));
        }
        have_inputs = true;
      } else {
        TQ_TRY(c.skip_value());
      }
    } while (c.consume(','));
    TQ_TRY(c.expect('}'));
  }
  c.skip_ws();
  if (!c.at_end()) return json_error("trailing characters after the JSON value", c.pos());
  if (!have_output) return make_err(Error{"missing field `output_segment_id`"});
  if (!have_inputs) return make_err(Error{"missing field `input_segment_ids`"});
  return intent;
}

// Writing, removing and reading all name the file through this function, so they agree on one file
// per output id.
fs::path compaction_intent_path(const fs::path& dir, uint64_t output_segment_id) {
  return dir / numbered_file_name(output_segment_id, kIntentSuffix);
}

// A failure returns at once and can leave an empty or partial file behind; plan_compaction removes
// the intent when this fails.
EngineStatus write_compaction_intent(const fs::path& dir, uint64_t output_segment_id,
                                     const std::vector<uint64_t>& input_segment_ids, FileSystem& fsys) {
  auto io = [](const IoError& e) { return make_err(EngineError::io(e)); };
  if (auto st = fsys.create_dirs(dir); !st.ok()) return io(st.error());
  std::string json = CompactionIntent{output_segment_id, input_segment_ids}.serialize();
  auto file = fsys.open_writable(compaction_intent_path(dir, output_segment_id), OpenMode::kCreateOrTruncate);
  if (!file.ok()) return io(file.error());
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(json.data()), json.size());
  if (auto st = write_all_at(**file, 0, bytes); !st.ok()) return io(st.error());
  // The caller creates the output segment only after this function succeeds, so the intent's bytes
  // must be flushed before it returns.
  if (auto st = (*file)->sync(); !st.ok()) return io(st.error());
  // Syncing a file need not make its name in the folder durable, so the folder is flushed as well.
  fsync_dir(dir, fsys);
  return {};
}

void remove_compaction_intent(const fs::path& dir, uint64_t output_segment_id, FileSystem& fsys) {
  (void)fsys.remove_file(compaction_intent_path(dir, output_segment_id));
}

EngineResult<std::vector<uint64_t>> list_compaction_intent_ids(const fs::path& dir, FileSystem& fsys) {
  auto ids = list_numbered_files(dir, kIntentSuffix, fsys);
  if (!ids.ok()) return make_err(EngineError::io(ids.error()));
  return std::move(ids).value();
}

bool has_compaction_intent(const fs::path& dir, FileSystem& fsys) {
  auto names = fsys.list_dir(dir);
  if (!names.ok()) return true;
  // Goes by file names alone: an intent whose content is cut short or cannot be decoded counts
  // too.
  return std::any_of(names->begin(), names->end(),
                     [](const std::string& n) { return parse_numbered_file_name(n, kIntentSuffix).has_value(); });
}

Result<CompactionIntent, Error> read_compaction_intent(const fs::path& dir, uint64_t output_segment_id, FileSystem& fsys) {
  auto file = fsys.open_readable(compaction_intent_path(dir, output_segment_id));
  if (!file.ok()) return make_err(Error{file.error().text()});
  auto len = (*file)->length();
  if (!len.ok()) return make_err(Error{len.error().text()});
  std::string text(static_cast<size_t>(*len), '\0');
  if (auto st = read_exact_at(**file, 0, reinterpret_cast<uint8_t*>(text.data()), text.size()); !st.ok())
    return make_err(Error{st.error().text()});
  // A file cut short by a crash cannot pass for an intent: without the closing brace decoding
  // fails, and an empty file fails on the opening one.
  return CompactionIntent::deserialize(text);
}

}  // namespace tq::store
