/*
 * Turns link text into note numbers through hash tables filled once by the constructor; a number
 * is the note's position in notes_ and in the parallel path_keys_. A target is stripped of alias,
 * heading and ending and normalized. A bare name then goes to the stems and after them to the
 * aliases, while a target with a slash is tried relative to the source note (Markdown links), from
 * the vault root, and last as a path suffix. Where several notes fit, best_candidate ranks them
 * against the source note's folder. The path helpers at the end use no index.
 */
#include "notes/note_index.h"

#include <algorithm>

#include "base/text.h"
#include "base/unicode_case.h"
#include "fts/utf8.h"
#include "notes/text_scan.h"

namespace tq::notes {

namespace {

bool ends_with_md(std::string_view path) {
  return path.size() >= 3 && base::equals_ignore_ascii_case(path.substr(path.size() - 3), ".md");
}

std::string_view without_md(std::string_view path) { return ends_with_md(path) ? path.substr(0, path.size() - 3) : path; }

std::string_view folder_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Cuts at the last dot of the last segment, so "a/v1.2.md" gives "v1.2". A link to "v1.2" finds it
// because resolve_link_target removes only a ".md" ending.
std::string stem_key(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) last = last.substr(0, dot);
  return base::normalize_nfc(last);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on bytes and makes only the finished string valid UTF-8, since one character can span
// several escapes: "%C3%A9" is two bytes of a single letter. A "%" not followed by two hex digits
// is copied, so "100%" stays as it is.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return fts::utf8_lossy(bytes);
}

}  // namespace

std::string note_path_key(std::string_view path) { return base::normalize_nfc(without_md(path)); }

NoteIndex::NoteIndex(std::vector<NoteEntry> files) {
  for (NoteEntry& entry : files) {
    if (ends_with_md(entry.relative_path)) notes_.push_back(std::move(entry));
  }
  path_keys_.reserve(notes_.size());
  for (uint32_t i = 0; i < notes_.size(); ++i) {
    const std::string& path = notes_[i].relative_path;
    by_exact_[path] = i;
    path_keys_.push_back(note_path_key(path));
    by_path_[path_keys_.back()] = i;
    // All notes with this stem are kept, because the choice among them depends on the linking note
    // and can only be made at lookup.
    by_stem_[stem_key(path)].push_back(i);
    for (const std::string& alias : notes_[i].aliases) {
      std::string key = base::normalize_nfc(base::trim_unicode_space(alias));
      if (key.empty()) continue;
      std::vector<uint32_t>& list = by_alias_[key];
      // Numbers arrive in ascending order, so a repeat of this note can only stand at the back. An
      // alias given twice in one note therefore lists it once.
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  }
}

std::optional<uint32_t> NoteIndex::by_key(const std::string& key) const {
  const auto it = by_path_.find(key);
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> NoteIndex::resolve_note_path(std::string_view relative_path) const {
  if (const auto it = by_exact_.find(std::string(relative_path)); it != by_exact_.end()) return it->second;
  return by_key(note_path_key(relative_path));
}

// The candidates must not be empty; each caller checks that. Notes in the source's own folder come
// first, then those with fewer slashes: from "work/a.md", "work/Plan.md" beats "Plan.md" although
// it lies deeper.
uint32_t NoteIndex::best_candidate(std::string_view source_path, std::vector<uint32_t> candidates) const {
  if (candidates.size() == 1) return candidates.front();
  const std::string_view source_folder = folder_of(source_path);
  struct Ranked {
    uint32_t number;
    bool other_folder;
    size_t slashes;
    std::string lowered;
  };
  std::vector<Ranked> ranked;
  for (uint32_t n : candidates) {
    const std::string& path = notes_[n].relative_path;
    ranked.push_back({n, folder_of(path) != source_folder, static_cast<size_t>(std::count(path.begin(), path.end(), '/')),
                      base::full_lowercase(path)});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
    if (a.other_folder != b.other_folder) return !a.other_folder;
    if (a.slashes != b.slashes) return a.slashes < b.slashes;
    // The lowercased path decides before the raw one, which separates only notes that differ in
    // letter case. Distinct paths never tie, so the winner does not depend on the order of the
    // entries.
    if (a.lowered != b.lowered) return a.lowered < b.lowered;
    return notes_[a.number].relative_path < notes_[b.number].relative_path;
  });
  return ranked.front().number;
}

std::optional<uint32_t> NoteIndex::resolve_link_target(std::string_view source_path, std::string_view raw_target,
                                                       bool markdown_link) const {
  std::string_view target = base::trim_unicode_space(raw_target);
  if (!markdown_link) {
    // Inside a table the bar is written "\|", so cutting "Plan\|p" at the bar leaves "Plan\" and
    // the backslash has to go too.
    if (const size_t bar = target.find('|'); bar != std::string_view::npos) target = target.substr(0, bar);
    while (!target.empty() && target.back() == '\\') target.remove_suffix(1);
  }
  // The heading is cut before any percent decoding, so an encoded "%23" stays part of the name.
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  target = base::trim_unicode_space(target);
  // A heading alone, as in "[[#Risks]]", points into the note that holds the link.
  if (target.empty()) return resolve_note_path(source_path);

  std::string name(target);
  if (markdown_link) {
    // Trimmed again because "%20" at an end becomes a blank only now. The trimmed view points into
    // a temporary, so it is copied within this statement.
    name = std::string(base::trim_unicode_space(percent_decode(target)));
    while (name.starts_with("./")) name.erase(0, 2);
  }
  const std::string key = base::normalize_nfc(without_md(name));

  // A file name wins over another note's alias. Bare Markdown targets end here too, so they can
  // reach a note in another folder, with the source's folder preferred.
  if (key.find('/') == std::string::npos) {
    const auto stem = by_stem_.find(key);
    if (stem != by_stem_.end()) return best_candidate(source_path, stem->second);
    const auto alias = by_alias_.find(key);
    if (alias != by_alias_.end()) return best_candidate(source_path, alias->second);
    return std::nullopt;
  }

  // The target is walked from the source's folder: "../areas/B" in "projects/Alpha.md" drops
  // "projects" and gives "areas/B". A ".." at the vault root has nothing to remove and is ignored.
  if (markdown_link) {
    std::vector<std::string> segments;
    const size_t slash = source_path.rfind('/');
    if (slash != std::string_view::npos && slash != 0) {
      for (std::string_view part : base::split_on(source_path.substr(0, slash), '/')) segments.emplace_back(part);
    }
    for (std::string_view part : base::split_on(key, '/')) {
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!segments.empty()) segments.pop_back();
        continue;
      }
      segments.emplace_back(part);
    }
    std::string joined;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i) joined.push_back('/');
      joined.append(segments[i]);
    }
    // The folders taken from source_path were not normalized yet, unlike the key, so the joined
    // path is normalized as a whole.
    if (std::optional<uint32_t> hit = by_key(base::normalize_nfc(joined))) return hit;
  }

  std::string_view trimmed = key;
  while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
  if (std::optional<uint32_t> hit = by_key(std::string(trimmed))) return hit;

  // The slash in front makes a match begin at a folder border: "a/b" fits "x/a/b" but not "xa/b".
  // This scan reads every path key, so it comes after the hash lookups have missed.
  const std::string suffix = "/" + key;
  std::vector<uint32_t> candidates;
  for (uint32_t i = 0; i < path_keys_.size(); ++i) {
    if (path_keys_[i].ends_with(suffix)) candidates.push_back(i);
  }
  if (candidates.empty()) return std::nullopt;
  return best_candidate(source_path, std::move(candidates));
}

NoteIndex build_note_index(std::vector<NoteEntry> files) { return NoteIndex(std::move(files)); }

// Segments are counted, not compared: "/v/a/b.md" with "a/b.md" loses two components and gives
// "/v", whatever their names are.
std::optional<std::filesystem::path> strip_relative_suffix(const std::filesystem::path& absolute,
                                                           std::string_view relative) {
  // A trailing separator leaves an empty file name, which would use up one of the removals, so it
  // is dropped first.
  std::filesystem::path p = absolute;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  const size_t segments = relative.empty() ? 1 : base::split_on(relative, '/').size();
  for (size_t i = 0; i < segments; ++i) {
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
  return p;
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Plain char may be signed, and a negative value would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string obsidian_open_url(std::string_view vault, std::string_view note_path) {
  std::string path(note_path);
  // Backslashes become slashes before encoding, so "a\b.md" is written "a%2Fb".
  std::replace(path.begin(), path.end(), '\\', '/');
  return "obsidian://open?vault=" + percent_encode_component(vault) + "&file=" + percent_encode_component(without_md(path));
}

}  // namespace tq::notes
