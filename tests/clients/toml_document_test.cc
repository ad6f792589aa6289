// Codex's config.toml with non-ASCII characters, which toml++ 3.3.0 cannot
// always tell apart from whitespace (a sanitizer build stopped inside the
// parser on them, in a new shape each time): outside strings and comments
// such a text is not TOML and is refused by the reader, the writer and the
// remover alike; in strings and comments they read, are written beside and
// removed from, and the person's text stays byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "client_config/codex_config.h"
#include "client_config/entry_removal.h"
#include "client_config/toml_document.h"
#include "client_home.h"

namespace tq::client_config::testing {
namespace {

TEST(TomlDocument, RefusesNonAsciiOutsideStringsAndComments) {
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"é alone", "\xc3\xa9"},
      {"a Cyrillic key", "model = \"o3\"\n\xd0\xb6 = 1\n"},
      {"CJK punctuation after a value", "model = \"o3\" \xe3\x80\x82\n"},
      {"the emoji variation selector", "\xef\xb8\x8f\n"},
      {"é after a number", "a = 1\xc3\xa9\n"},
      {"é in a table's name", "[mcp_servers.\xc3\xa9]\ncommand = \"x\"\n"},
      {"the first character of each block without an answer", "\xc2\xa1"},
      {"the last of the first block", "\xd2\x99"},
      {"the first of the second", "\xe2\xb1\x9e"},
      {"Hiragana in the second", "\xe3\x81\x97"},
      {"the first of the third", "\xef\xac\xa6"},
      {"the last of the third", "\xef\xbb\xbe"},
      {"é escaped in a multi-line string", "a = \"\"\"x\\\xc3\xa9\"\"\"\n"},
      {"é after a backslash and spaces", "a = \"\"\"x\\  \xc3\xa9\"\"\"\n"},
      {"é after a string closed by five quotes", "a = \"\"\"x\"\"\"\"\" \xc3\xa9\n"},
      {"é after a literal string", "a = 'x' \xc3\xa9\n"},
      {"é after an escaped quote and the string's end", "a = \"\\\"\" \xc3\xa9\n"},
      {"a character the parser refuses itself", "\xe6\x97\xa5 = 1\n"},
      // A quote glued to a bare value is part of it for the parser, which
      // asks about every character up to the value's end.
      {"é after a quote glued to a number", "a = 1\"\xc3\xa9\n"},
      {"é after a quote glued to a sign", "a = -\"\xc3\xa9\n"},
      {"é in quotes glued to a number", "a = 1\"x\xc3\xa9\"\n"},
      {"é after a quote glued to a date", "a = 1979-05-27\"\xc3\xa9\n"},
      {"é after a quote glued to an array's value", "a = [1\"\xc3\xa9]\n"},
      {"é after a quote glued to an inline table's value", "a = {b = 1\"\xc3\xa9}\n"},
      {"é in apostrophes glued to a number", "a = 1'\xc3\xa9'\n"},
      {"é in triple quotes glued to a number", "a = 1\"\"\"\xc3\xa9\"\"\"\n"},
      {"é after a quote glued to '=' in a value", "a= 1=\"\xc3\xa9\n"},
      {"é after a quote glued to a date and time", "a = 1979-05-27 07:32:00\"\xc3\xa9\"\n"},
      {"é after a quote glued to a value on an array's next line", "a = [\n  1,\n  2\"\xc3\xa9\",\n]\n"},
      {"a quote glued to a broken date and time in an inline table's array",
       "a = {b = [1979-05-2a 57\"x\xc3\xa9\"]}"},
      {"a non-breaking space after a backslash", "a = \"\"\"x\\\xc2\xa0\"\"\"\n"},
      {"an ideographic space after a backslash in a one-line string", "a = \"x\\\xe3\x80\x80\"\n"},
      {"a non-breaking space after a backslash and a blank", "a = \"x\\ \xc2\xa0\"\n"},
      {"a non-breaking space between a key and its '='", "a\xc2\xa0= 1\n"},
      {"a non-breaking space before a value", "a =\xc2\xa0" "1\n"},
      {"an ideographic space indenting a key", "\xe3\x80\x80" "a = 1\n"},
      {"a character past the Basic Multilingual Plane as a key", "\xf0\x9f\x98\x80 = 1\n"},
      {"a byte order mark after the first character", "a = 1\n\xef\xbb\xbf"},
      // The characters a literal string may not hold are refused in the
      // basic string it is read as too.
      {"a control character in a literal string", "a = 'x\x01\xc3\xa9'\n"},
      {"a one-line literal string cut by its line's end", "a = '\xc3\xa9\nb = 1\n"},
      {"a one-line basic string cut by a backslash and its line's end", "a = \"\xc3\xa9\\\n\xc3\xa9\"\n"},
      {"a multi-line literal string never closed", "a = '''\xc3\xa9\n"},
  };
  ClientHome home;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Not TOML to a reader of TOML 1.0 either.
    write_text(home.root() / "refused.toml", row.text);
    EXPECT_FALSE(oracle("toml", "", home.root() / "refused.toml").parsed_ok);
    EXPECT_FALSE(parse_toml_document(row.text));
    EXPECT_FALSE(read_codex_entry(row.text));
    const CodexEdit edit = plan_codex_edit(row.text, home.program());
    EXPECT_EQ(edit.outcome, UpsertOutcome::kUnreadableExistingConfig);
    EXPECT_FALSE(edit.new_text);
    EXPECT_EQ(plan_codex_removal(row.text).outcome, EntryRemoval::kUnreadable);
  }
}

TEST(TomlDocument, ReadsSuchCharactersInStringsAndComments) {
  const struct {
    const char* name;
    std::string text;
    std::string value;  // of `a`
  } rows[] = {
      {"a basic string and a comment",
       "a = \"\xc3\xa9 \xd0\xb6 \xe3\x80\x82 \xef\xb8\x8f\" # \xc3\xa9 \xd0\xb6 \xe3\x80\x82 \xef\xb8\x8f\n",
       "\xc3\xa9 \xd0\xb6 \xe3\x80\x82 \xef\xb8\x8f"},
      {"a literal string", "a = '\xc3\xa9'\n", "\xc3\xa9"},
      {"a quoted key and a table", "[\"\xc3\xa9\"]\n'\xd0\xb6' = 1\n[t]\na = \"x\"\n", ""},
      {"a multi-line basic string", "a = \"\"\"\n\xc3\xa9\n\xd0\xb6\"\"\"\n", "\xc3\xa9\n\xd0\xb6"},
      {"a multi-line literal string", "a = '''\n\xc3\xa9\\\n  \xc3\xa9'''\n", "\xc3\xa9\\\n  \xc3\xa9"},
      {"a line-ending backslash before an answered character", "a = \"\"\"x\\\n  \xe6\x97\xa5\"\"\"\n",
       "x\xe6\x97\xa5"},
      {"é first after a line-ending backslash", "a = \"\"\"x\\\n  \xc3\xa9toile\"\"\"\n", "x\xc3\xa9toile"},
      {"é first after a line-ending backslash and blank lines", "a = \"\"\"x\\\r\n\r\n\t\xc3\xa9\"\"\"\n", "x\xc3\xa9"},
      // Only space and tab are white space to TOML: a line-ending backslash
      // trims up to a non-breaking or an ideographic space and keeps it.
      {"a non-breaking space and é after a line-ending backslash", "a=\"\"\"\\\n\xc2\xa0\xc3\xa9\"\"\"\n",
       "\xc2\xa0\xc3\xa9"},
      {"Japanese indented with an ideographic space after a line-ending backslash",
       "a = \"\"\"\\\n  \xe3\x80\x80\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\xa1\xe3\x83\xa2\\\n"
       "  \xe3\x80\x80\xe3\x81\xa7\xe3\x81\x99\"\"\"\n",
       "\xe3\x80\x80\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\xa1\xe3\x83\xa2\xe3\x80\x80\xe3\x81\xa7\xe3\x81\x99"},
      {"an ideographic space in a one-line string and a comment", "a = \"\xe3\x80\x80x\" #\xe3\x80\x80\n",
       "\xe3\x80\x80x"},
      {"escapes written out beside the characters they stand for", "a = \"\\u00e9\xc3\xa9\\U0001F600\xf0\x9f\x98\x80\"\n",
       "\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
      {"backslashes and quotes in literal strings",
       "a = 'C:\\\xc3\xa9\\\"x\"'\nb = '''\n\\\xc3\xa9 \"\"\" \\\n'''\n", "C:\\\xc3\xa9\\\"x\""},
      {"a literal string closed by five apostrophes", "a = '''\xc3\xa9'''''\n", "\xc3\xa9''"},
      {"an escaped quote before é", "a = \"\"\"\\\"\xc3\xa9\"\"\"\n", "\"\xc3\xa9"},
      {"quotes inside and at the end", "a = \"\"\"\"\xc3\xa9\"\"\"\"\" # \xc3\xa9\n", "\"\xc3\xa9\"\""},
      {"literal quotes inside and at the end", "a = '''it''s \xc3\xa9''''\n", "it''s \xc3\xa9'"},
      {"quotes in a comment", "a = 'x' # ''' \"\"\" \xc3\xa9\nb = 1\n", "x"},
      {"an escaped quote in a one-line string", "a = \"\\\"\\\\\" # \xc3\xa9\n", "\"\\"},
      {"strings opening an array's and an inline table's values", "a = [\"\xc3\xa9\",'\xd0\xb6']\nb = {c=\"\xc3\xa9\"}\n",
       ""},
      {"quoted keys after a dot", "[t.\"\xc3\xa9\"]\nx.'\xd0\xb6' = 1\n", ""},
      {"a quoted key after the byte order mark", "\xef\xbb\xbf\"\xc3\xa9\" = 1\n", ""},
      {"strings on an array's lines and after a date and time", "d = 1979-05-27 07:32:00 # \xc3\xa9\n"
       "a = [\n  1,\n  \"\xc3\xa9\", # \xd0\xb6\n  [2, '\xd0\xb6'],\n]\nb = {c = {}, d = \"\xc3\xa9\"}\n", ""},
  };
  ClientHome home;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Another server beside the entry, so that its removal leaves a table.
    const std::string text = row.text + "[mcp_servers.fetch]\ncommand = \"uvx\"\n";
    const std::optional<toml::table> document = parse_toml_document(text);
    ASSERT_TRUE(document);
    if (!row.value.empty()) {
      EXPECT_EQ(document->get_as<std::string>("a") ? document->get_as<std::string>("a")->get() : "<none>", row.value);
      // As a reader of TOML 1.0 reads it.
      write_text(home.root() / "read.toml", text);
      const OracleView read = oracle("toml", "", home.root() / "read.toml");
      ASSERT_TRUE(read.parsed_ok) << read.error;
      EXPECT_EQ(read.parsed.value("a", std::string("<none>")), row.value);
    }
    const CodexEdit added = plan_codex_edit(text, home.program());
    ASSERT_EQ(added.outcome, UpsertOutcome::kRegistered);
    ASSERT_TRUE(added.new_text);
    const auto entry = read_codex_entry(*added.new_text);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(std::holds_alternative<CodexEntry>(*entry));
    EXPECT_EQ(std::get<CodexEntry>(*entry).command, home.program().string());
    const RemovalEdit removed = plan_codex_removal(*added.new_text);
    ASSERT_EQ(removed.outcome, EntryRemoval::kRemoved);
    EXPECT_EQ(*removed.new_text, text);
  }
}

// Setup mends a stale entry by rewriting its command's string where the
// person's text has it, whatever the characters before it.
TEST(TomlDocument, RepairsAStaleEntryInPlaceBesideNonAsciiText) {
  const struct {
    const char* name;
    std::string before;  // "<gone>" stands for the stale command
    std::string after;   // "<program>" for the program's string
  } rows[] = {
      {"after a comment and strings with é", "# caf\xc3\xa9\nm = '\xc3\xa9'\n[mcp_servers.tavelquorn]\ncommand = '<gone>' # \xc3\xa9\n",
       "# caf\xc3\xa9\nm = '\xc3\xa9'\n[mcp_servers.tavelquorn]\ncommand = <program> # \xc3\xa9\n"},
      {"a stale command with é in it", "[mcp_servers.tavelquorn]\ncommand = \"/caf\xc3\xa9<gone>\" # x\n",
       "[mcp_servers.tavelquorn]\ncommand = <program> # x\n"},
      {"after a byte order mark on the entry's line", "\xef\xbb\xbfmcp_servers.tavelquorn.command = '<gone>'\n",
       "\xef\xbb\xbfmcp_servers.tavelquorn.command = <program>\n"},
  };
  ClientHome home;
  const auto with = [](std::string text, std::string_view marker, const std::string& value) {
    text.replace(text.find(marker), marker.size(), value);
    return text;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = with(row.before, "<gone>", home.gone_program().string());
    const CodexEdit edit = plan_codex_edit(before, home.program());
    ASSERT_EQ(edit.outcome, UpsertOutcome::kRepaired);
    ASSERT_TRUE(edit.new_text);
    EXPECT_EQ(*edit.new_text, with(row.after, "<program>", "\"" + home.program().string() + "\""));
  }
}

}  // namespace
}  // namespace tq::client_config::testing
