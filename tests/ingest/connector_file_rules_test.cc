// The Markdown note test of the vault's scan and link passes.
#include "ingest/connector_file_rules.h"

#include <gtest/gtest.h>

namespace tq::ingest {
namespace {

TEST(ConnectorFileRulesTest, MarkdownNotes) {
  for (const char* yes : {"Notes/Plan.MD", "x.mD", ".md", "a/b/c.md"}) EXPECT_TRUE(is_markdown_note(yes)) << yes;
  for (const char* no : {"md", "readme.markdown", "a.md.bak", "a.md ", "", "a.mdx"})
    EXPECT_FALSE(is_markdown_note(no)) << no;
}

}  // namespace
}  // namespace tq::ingest
