/*
 * Checks how a link found in a note is matched to another note, and the path and text helpers
 * around that. An index is built from paths with their aliases, and each indexed note is known by
 * its number. A link target is looked up relative to the note that holds it, and the third
 * argument tells Markdown links from wiki links, as only the former are percent-decoded. The last
 * test covers the step before: finding the links in a note's body.
 */
#include "notes/note_index.h"

#include <gtest/gtest.h>

#include "notes/note_links.h"
#include "notes/vault_paths.h"

namespace tq::notes {
namespace {

NoteIndex index_of(std::vector<NoteEntry> entries) { return build_note_index(std::move(entries)); }

// Gives the path instead of the number, so a failed check names the note that was picked.
std::string resolved(const NoteIndex& index, std::string_view source, std::string_view target, bool markdown) {
  const std::optional<uint32_t> n = index.resolve_link_target(source, target, markdown);
  return n ? index.path(*n) : std::string("(none)");
}

TEST(NoteIndexTest, CandidateOrderPrefersTheSameFolderThenShallowThenName) {
  // Six entries, but only the four .md files are indexed; the image and the canvas are not.
  const NoteIndex index = index_of({{"projects/Alpha.md", {}}, {"archive/Alpha.md", {}}, {"projects/Plan.md", {}},
                                    {"Home.md", {}}, {"img/photo.PNG", {}}, {"Board.canvas", {}}});
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(resolved(index, "projects/Plan.md", "alpha", false), "projects/Alpha.md");
  // Both candidates lie one folder deep and neither shares Home.md's folder, so the name decides:
  // archive comes before projects.
  EXPECT_EQ(resolved(index, "Home.md", "alpha", false), "archive/Alpha.md");
  for (std::string_view form : {"Alpha#Risks|the risks", "Alpha\\|x", "ALPHA.MD"})
    EXPECT_EQ(resolved(index, "Home.md", form, false), "archive/Alpha.md") << form;
  // A target with only a heading points into the note that holds the link.
  EXPECT_EQ(resolved(index, "Home.md", "#Risks", false), "Home.md");
  EXPECT_EQ(resolved(index, "Home.md", "missing", false), "(none)");
}

TEST(NoteIndexTest, PathsAndMarkdownLinks) {
  const NoteIndex index = index_of({{"Alpha Plan.md", {}}, {"Alpha.md", {}}, {"projects/archive/Alpha.md", {}},
                                    {"archive/Alpha.md", {}}, {"x/archive/Deep.md", {}}, {"AI.md", {"AI Plan"}}});
  // The same text resolves as a Markdown link but not as a wiki link, where %20 is taken
  // literally.
  EXPECT_EQ(resolved(index, "Home.md", "Alpha%20Plan.md", true), "Alpha Plan.md");
  EXPECT_EQ(resolved(index, "Home.md", "Alpha%20Plan.md", false), "(none)");
  EXPECT_EQ(resolved(index, "Home.md", "./Alpha.md", true), "Alpha.md");
  EXPECT_EQ(resolved(index, "Home.md", "././Alpha.md", true), "Alpha.md");
  // From projects/sub one step up is projects, which gives projects/archive/Alpha.md. In the next
  // line the source already lies at the root, so the step up has no effect.
  EXPECT_EQ(resolved(index, "projects/sub/Plan.md", "../archive/Alpha.md", true), "projects/archive/Alpha.md");
  EXPECT_EQ(resolved(index, "Root.md", "../archive/Alpha.md", true), "archive/Alpha.md");
  // The full path wins over projects/archive/Alpha.md, which merely ends the same way. Deep,
  // below, has no such full path and is found by the end of its path.
  EXPECT_EQ(resolved(index, "Home.md", "archive/Alpha", false), "archive/Alpha.md");
  EXPECT_EQ(resolved(index, "Home.md", "archive/Deep", false), "x/archive/Deep.md");
  EXPECT_EQ(resolved(index, "Home.md", "ai plan", false), "AI.md");
}

TEST(NoteIndexTest, CaseTwinsKeepTheirOwnNumbers) {
  // Both paths have the same key once case is ignored, so the exact spelling has to be tried first
  // to tell them apart.
  const NoteIndex index = index_of({{"Plan.md", {}}, {"plan.md", {}}});
  EXPECT_EQ(index.resolve_note_path("Plan.md"), 0u);
  EXPECT_EQ(index.resolve_note_path("plan.md"), 1u);
  EXPECT_EQ(index.resolve_note_path("PLAN.md"), 1u);  // by key: the later one
}

TEST(VaultPathHelpersTest, SuffixesAndUrls) {
  EXPECT_EQ(strip_relative_suffix("/v/root/a/b.md", "a/b.md"), std::filesystem::path("/v/root"));
  // The suffix has more parts than the path, so there is no root to give.
  EXPECT_EQ(strip_relative_suffix("/a", "x/y/z"), std::nullopt);
  // The backslash is turned into a slash before encoding, and the .md ending is dropped.
  EXPECT_EQ(obsidian_open_url("My Vault", "Projects\\Q1 plan.md"), "obsidian://open?vault=My%20Vault&file=Projects%2FQ1%20plan");
  EXPECT_EQ(percent_encode_component("é-._~"), "%C3%A9-._~");
}

TEST(VaultPathHelpersTest, TopNamesFiltersAndBlockReferences) {
  std::set<std::string> names;
  // Only the first folder or file name of a path is kept, trimmed of slashes and spaces and in
  // lower case, so the three forms of docs become one entry.
  collect_top_level_names({"docs/", "/Notes", "DOCS", "  spaced  ", "tail\\", "docs/2024/a.md"}, names);
  EXPECT_EQ(names, (std::set<std::string>{"docs", "notes", "spaced", "tail"}));
  // An entry enclosed in slashes with text between is a pattern and is skipped, as are the number
  // and the entries with nothing left. The others come out in lower case with one slash at the
  // end.
  EXPECT_EQ(ignore_filter_entries(nlohmann::json::parse(R"(["/^tmp.*/", "//", "\\Templates\\", "  Drafts/ ", 3, ""])")),
            (std::vector<std::string>{"templates/", "drafts/"}));
  // Slashes go only at the ends, so "a//b" keeps its inner pair. The e with a combining accent is
  // composed, which makes both spellings of café the same bytes; duplicates are kept.
  EXPECT_EQ(normalize_ignore_patterns({"  \\Templates\\Daily\\  ", "///", "", "/Caf\xC3\xA9/", "Cafe\xCC\x81", "a//b/"}),
            (std::vector<std::string>{"templates/daily", "caf\xC3\xA9", "caf\xC3\xA9", "a//b"}));
  // A reference counts only at the end of a line, after a space and with something behind the ^.
  // That takes "^2" off the price as well.
  EXPECT_EQ(lines_without_block_references("See the results ^abc-12\nPrice ^2\na ^b c\nbare ^\nx^abc\n"),
            (std::vector<std::string>{"See the results", "Price", "a ^b c", "bare ^", "x^abc"}));
}

TEST(NoteLinksTest, WikiThenMarkdownOutsideCode) {
  const std::string body =
      "[a](Alpha.md) then [[Beta|b]] and ![[Gamma]]\n"
      "```\n[[InFence]]\n```\n"
      "%% [[InComment]]\nstill\n%%\n"
      "`[[InCode]]` [[Open\n[[x]] [[a\n]] [[\n"
      "![img](pic.png) [site](https://x.y/a.md) [mail](mailto:a@b.c) [frag](#top)\n"
      "[t](<Some Note.md> \"title\") [d](folder/Note) [p](Plan%20B.md#part) [other](file.pdf)\n"
      "[[a[b]]] [[]]\n";
  // Wiki links come first, then Markdown links, so Beta precedes Alpha.md although it stands later
  // in the text. Code, comments and links broken across lines give nothing; nor do images, web and
  // mail addresses, bare fragments and the PDF. The empty [[]] is listed with an empty target, and
  // %20 stays encoded, as decoding is left to the index.
  const std::vector<NoteLink> links = extract_note_links(body);
  const std::vector<NoteLink> want = {
      {"Beta|b", false, false}, {"Gamma", true, false}, {"x", false, false}, {"", false, false},
      {"Alpha.md", false, true}, {"Some Note.md", false, true}, {"folder/Note", false, true},
      {"Plan%20B.md#part", false, true},
  };
  EXPECT_EQ(links, want);
  EXPECT_EQ(extract_note_links("[a](Alpha.md) [b](Beta.md"), (std::vector<NoteLink>{{"Alpha.md", false, true}}));
}

}  // namespace
}  // namespace tq::notes
