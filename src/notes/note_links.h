// The links written in a note body, in the order the link graph reads them:
// first every wiki link and embed ("[[target]]", "![[target]]"), then every
// Markdown link to a note ("[text](target)"). Fenced code, comments,
// template tags and inline code spans are removed first; links inside them
// do not count. Finding and delimiting only; which note a target means is
// NoteIndex's. Pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tq::notes {

struct NoteLink {
  std::string target;     // wiki: as written (alias and heading included); Markdown: cleaned
  bool embed = false;     // a wiki link written with a leading "!"
  bool markdown = false;  // a Markdown link
  bool operator==(const NoteLink&) const = default;
};

std::vector<NoteLink> extract_note_links(std::string_view body);

}  // namespace tq::notes
