// The mail kind over mailboxes written by git format-patch and by Python's
// mailbox and email packages, with its index cache and guarded re-reads;
// and the Claude Code memory file kind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/temp_dir.h"
#include "sources/kind_readers.h"
#include "sources/mail_kind.h"
#include "sources/member_helpers.h"
#include "test_files.h"

namespace tq::sources {
namespace {

// A mailbox of five messages made by Python: multipart with an RFC 2231
// attachment name, quoted-printable, base64, an RFC 2047 subject, a Latin-1
// body, and a body line starting "From " (which mailbox quotes).
const char* kPythonMailbox = R"(
import mailbox, sys
from email.message import EmailMessage
from email.headerregistry import Address
box = mailbox.mbox(sys.argv[1])
def msg(subject, body, mid, date='Tue, 05 Mar 2024 10:00:00 +0000', charset='utf-8', cte=None):
    m = EmailMessage()
    m['Subject'] = subject; m['From'] = Address('Ann Lee', 'ann', 'example.org'); m['To'] = 'bob@example.org'
    m['Date'] = date
    if mid: m['Message-ID'] = mid
    m.set_content(body, charset=charset, cte=cte)
    return m
m1 = msg('Plain', 'Hello\nFrom the start of a line\nbye', '<one@x>')
m2 = msg('Caf\u00e9 menu', 'Qu\u00e9 tal', '<two@x>', cte='quoted-printable')
m3 = msg('Base', 'encoded body', '<three@x>', cte='base64')
m4 = msg('Latin', 'ni\u00f1o', '<four@x>', charset='iso-8859-1')
m5 = msg('With file', 'see attached', None)
m5.add_attachment(b'data', maintype='application', subtype='octet-stream', filename='r\u00e9sum\u00e9 final.pdf')
for m in (m1, m2, m3, m4, m5): box.add(m)
box.flush(); box.close()
)";

TEST(MailKindTest, MailboxFiles) {
  tq::testing::TempDir root;
  // These files exist because a name without an extension counts as a mailbox only when an ".msf"
  // index lies beside it: Inbox has one, Other does not. The ".mbox" and ".MBX" paths below are
  // never created, so their names alone decide.
  testing::write_file(root / "Inbox", "");
  testing::write_file(root / "Inbox.msf", "");
  testing::write_file(root / "Other", "");
  const std::filesystem::path r = root.path();
  EXPECT_TRUE(is_mail_file(r, r / "INBOX.mbox"));
  EXPECT_TRUE(is_mail_file(r, r / "Archive.MBX"));
  EXPECT_TRUE(is_mail_file(r, r / "mbox"));
  EXPECT_TRUE(is_mail_file(r, r / "Inbox"));
  EXPECT_FALSE(is_mail_file(r, r / "Other"));
  EXPECT_FALSE(is_mail_file(r, r / "notes.txt"));
  // A junk or trash folder rules out everything under it, at any depth, and also when the folder's
  // own name ends in ".mbox".
  for (const char* skipped : {"Trash/a.mbox", "Junk.mbox/a.mbox", "Spam/x/a.mbox", "Deleted Messages/a.mbox"}) {
    EXPECT_FALSE(is_mail_file(r, r / skipped)) << skipped;
  }
  // Only the folders below the root are looked at, so a root chosen inside Trash still gives its
  // mail.
  EXPECT_TRUE(is_mail_file(r / "Trash" / "inner", r / "Trash" / "inner" / "a.mbox"));
}

TEST(MailKindTest, PythonMailboxMembersAndTexts) {
  tq::testing::TempDir root;
  std::filesystem::create_directories(root / "Mail");
  const auto made = testing::run({"/usr/bin/python3", "-c", kPythonMailbox, (root / "Mail/INBOX.mbox").string()});
  ASSERT_EQ(made.code, 0);
  auto r = mail_read_members(root.path().string(), testing::walk_settings());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->entries.size(), 5u);
  // The id comes from the Message-ID, with the angle brackets replaced by underscores.
  EXPECT_EQ(r->entries[0].source_uri, "Mail/INBOX.mbox#mail/_one@x_");
  EXPECT_EQ(r->entries[0].member->object_type, "email");
  // 2024-03-05 10:00 UTC in milliseconds, taken from the Date header.
  EXPECT_EQ(r->entries[0].member->source_date_ms, 1709632800000u);
  std::vector<std::string> texts;
  // Every entry is read again through its locator, including the fifth, which was made without a
  // Message-ID.
  for (const auto& e : r->entries) {
    auto content = mail_read_member(e);
    ASSERT_TRUE(content.ok()) << content.error().to_string();
    texts.push_back(content->text);
  }
  // rfind with position 0 matches only at the start, so this is a prefix test: the heading and the
  // header lines must open the text in this order.
  EXPECT_EQ(texts[0].rfind("# Plain\n\nFrom: Ann Lee <ann@example.org>\nTo: bob@example.org\nDate: 2024-03-05 10:00 UTC\n", 0), 0u)
      << texts[0];
  EXPECT_NE(texts[0].find("\nFrom the start of a line\n"), std::string::npos);  // un-quoted
  EXPECT_NE(texts[1].find("# Caf\xC3\xA9 menu"), std::string::npos);
  // Whatever the transfer encoding or charset in the mailbox, the text comes out as UTF-8; the
  // Latin-1 body below is stored with other bytes than the ones expected here.
  EXPECT_NE(texts[1].find("Qu\xC3\xA9 tal"), std::string::npos);
  EXPECT_NE(texts[2].find("encoded body"), std::string::npos);
  EXPECT_NE(texts[3].find("ni\xC3\xB1o"), std::string::npos);
  EXPECT_NE(texts[4].find("Attachments: r\xC3\xA9sum\xC3\xA9 final.pdf"), std::string::npos) << texts[4];
}

TEST(MailKindTest, GitFormatPatchMailbox) {
  if (!testing::have_program("git")) GTEST_SKIP() << "git is not installed";
  tq::testing::TempDir repo;
  // Author and committer are fixed because git refuses to commit without an identity, and HOME
  // points nowhere so that the user's own git settings cannot change the output.
  const std::map<std::string, std::string> env = {{"GIT_AUTHOR_NAME", "Ann"}, {"GIT_AUTHOR_EMAIL", "a@x"},
                                                  {"GIT_COMMITTER_NAME", "Ann"}, {"GIT_COMMITTER_EMAIL", "a@x"},
                                                  {"GIT_AUTHOR_DATE", "1700000000 +0000"}, {"HOME", "/nonexistent"}};
  testing::run({"git", "-C", repo.path().string(), "init", "-q"}, "", env);
  for (int i = 0; i < 3; ++i) {
    testing::write_file(repo / ("f" + std::to_string(i)), "line\n");
    testing::run({"git", "-C", repo.path().string(), "add", "."}, "", env);
    testing::run({"git", "-C", repo.path().string(), "commit", "-q", "-m", "Patch " + std::to_string(i)}, "", env);
  }
  // With --root the first commit gets a patch as well, which makes three, and --stdout joins them
  // into one mailbox.
  const auto patches = testing::run({"git", "-C", repo.path().string(), "format-patch", "--stdout", "--root"}, "", env);
  tq::testing::TempDir root;
  testing::write_file(root / "patches.mbox", patches.out);
  auto r = mail_read_members(root.path().string(), testing::walk_settings());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->entries.size(), 3u);
  // Patches count from 1 and the commit messages from 0, so the third entry is "Patch 2".
  EXPECT_NE(mail_read_member(r->entries[2])->text.find("[PATCH 3/3] Patch 2"), std::string::npos);
}

TEST(MailKindTest, IndexCacheGrowthRewritesAndGuardedReReads) {
  tq::testing::TempDir root;
  const auto box = root / "a.mbox";
  // Messages whose numbers have the same count of digits are equally long; the swap further down
  // depends on that.
  auto message = [](int i) {
    return "From sender@x Mon Jan  1 10:00:00 2024\nMessage-ID: <m" + std::to_string(i) + "@x>\nSubject: S" +
           std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n\n";
  };
  std::string text;
  for (int i = 0; i < 120; ++i) text += message(i);
  testing::write_file(box, text);
  auto first = mail_read_members(root.path().string(), testing::walk_settings());
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->entries.size(), 120u);
  // Appended messages: the older members keep their ids and locators.
  testing::write_file(box, text + message(120) + message(0));
  auto grown = mail_read_members(root.path().string(), testing::walk_settings());
  ASSERT_TRUE(grown.ok());
  ASSERT_EQ(grown->entries.size(), 122u);
  // Entry 119, the last of the first listing and the point where reading goes on after growth, is
  // left out of the comparison.
  for (size_t i = 0; i < 119; ++i) EXPECT_EQ(grown->entries[i], first->entries[i]) << i;
  EXPECT_EQ(grown->entries[121].member->member_id.rfind("_m0@x_-", 0), 0u);  // a repeated id made unique
  EXPECT_NE(mail_read_member(grown->entries[120])->text.find("# S120"), std::string::npos);
  // Rewritten in place with other messages at the old offsets: the re-read
  // of an old member refuses instead of giving another message's text.
  std::string swapped = message(1) + message(0);
  for (int i = 2; i < 120; ++i) swapped += message(i);
  testing::write_file(box, swapped + message(120) + message(0));
  EXPECT_EQ(mail_read_member(grown->entries[0]).error().message(), "the mailbox changed while it was being read");
  // Shorter now: the range runs past the end.
  testing::write_file(box, message(0));
  // One message is left, so the range of the sixth lies wholly past the end of the file.
  EXPECT_EQ(mail_read_member(grown->entries[5]).error().message(), "the mailbox changed while it was being read");
  // The file holds message 0 at its old place again, so this entry would be readable; the refusal
  // comes from the locator alone.
  SourceEntry bad = grown->entries[0];
  bad.member->locator = "12";
  EXPECT_EQ(mail_read_member(bad).error().message(), "bad member locator");
}

// The index cache answers an unchanged mailbox (same size and time) without
// reading it, and a grown one from its last message on: a message rewritten
// in place under the same size and time keeps the id the cache holds.
TEST(MailKindTest, IndexCacheHits) {
  tq::testing::TempDir root;
  const auto box = root / "a.mbox";
  // Single-letter ids keep all messages equally long, so one id can be exchanged without changing
  // the file size.
  auto message = [](char id) {
    return std::string("From sender@x Mon Jan  1 10:00:00 2024\nMessage-ID: <") + id +
           "@x>\nSubject: S\n\nbody\n\n";
  };
  std::string text;
  for (char id : std::string("abcdefgh")) text += message(id);
  testing::write_file(box, text);
  auto first = mail_read_members(root.path().string(), testing::walk_settings());
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->entries.size(), 8u);
  // The time is saved before the rewrite and put back after it. Otherwise the write would give the
  // file a new time and the cache would not take it for unchanged.
  const auto modified = std::filesystem::last_write_time(box);

  std::string rewritten = text;
  // Five bytes replace five, so the size stays the same.
  rewritten.replace(rewritten.find("<c@x>"), 5, "<z@x>");
  testing::write_file(box, rewritten);
  std::filesystem::last_write_time(box, modified);
  auto unchanged = mail_read_members(root.path().string(), testing::walk_settings());
  ASSERT_TRUE(unchanged.ok());
  // The file now says "z", but the listing still shows "c", which proves that the answer came from
  // the cache and not from the file.
  EXPECT_EQ(unchanged->entries, first->entries);

  // The size grows this time, so the cache can serve only the older messages and the new one has
  // to be read.
  testing::write_file(box, rewritten + message('i'));
  auto grown = mail_read_members(root.path().string(), testing::walk_settings());
  ASSERT_TRUE(grown.ok());
  ASSERT_EQ(grown->entries.size(), 9u);
  EXPECT_EQ(grown->entries[2].member->member_id, "_c@x_");  // read from the last cached message on
  // The appended message must be found at its place after the eight cached ones.
  EXPECT_EQ(grown->entries[8].member->member_id, "_i@x_");
}

// A root written with a trailing separator skips the junk and trash
// folders just below it like any other root.
TEST(MailKindTest, TrailingSeparatorRoot) {
  tq::testing::TempDir root;
  const std::string mail = "From a@x Mon Jan  1 10:00:00 2024\nMessage-ID: <m@x>\nSubject: x\n\nbody\n";
  testing::write_file(root / "Trash" / "old.mbox", mail);
  testing::write_file(root / "Junk" / "spam.mbox", mail);
  testing::write_file(root / "Inbox.mbox", mail);
  // The separator is added to the string, so the path keeps it. Such a path has an empty last
  // component, which must not shift the comparison of the folders below the root.
  const std::filesystem::path slashed = root.path().string() + "/";
  EXPECT_FALSE(is_mail_file(slashed, root / "Trash" / "old.mbox"));
  EXPECT_FALSE(is_mail_file(root.path().string() + "//", root / "Junk" / "spam.mbox"));
  EXPECT_TRUE(is_mail_file(slashed, root / "Inbox.mbox"));
  // The same rule has to hold in a real walk: of the three mailboxes only the Inbox may be listed.
  auto r = mail_read_members(slashed.string(), testing::walk_settings());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->entries.size(), 1u);
  // The slash of the root must not show up in the relative address either.
  EXPECT_EQ(r->entries[0].source_uri, "Inbox.mbox#mail/_m@x_");
}

// A message without Message-ID is keyed by its Date, From and Subject; a
// key header line longer than the lines the index keeps must give the same
// key when the message is read again, or the message could never be read.
TEST(MailKindTest, HugeKeyHeaderLineReReads) {
  struct Case {
    const char* header;
    size_t length;
  };
  // "Subject: " is 9 bytes long, so the second case makes a line of exactly 131072 bytes, the edge
  // between a kept and an overlong line. The other two lie well beyond it.
  for (const Case& c : {Case{"Subject: ", 140000}, Case{"Subject: ", 131072 - 9}, Case{"From: ", 200000}}) {
    tq::testing::TempDir root;
    std::string value(c.length, 'w');
    // The filler goes into a parenthesised comment, so the line stays a valid From header however
    // long it gets.
    if (std::string(c.header) == "From: ") value = "Ann <ann@x> (" + value + ")";
    const std::string box = "From a@x Mon Jan  1 10:00:00 2024\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n" +
                            std::string(c.header) + value + "\nTo: b@x\n\nbody one\n\n" +
                            "From a@x Mon Jan  1 11:00:00 2024\nSubject: two\n\nbody two\n";
    testing::write_file(root / "a.mbox", box);
    auto r = mail_read_members(root.path().string(), testing::walk_settings());
    ASSERT_TRUE(r.ok());
    // The overlong line must not hide the second separator, or the two messages would be listed as
    // one.
    ASSERT_EQ(r->entries.size(), 2u) << c.header << c.length;
    // The second message has no Message-ID either, and no Date or From header, so its key must
    // also come out the same when some of its parts are absent.
    for (const SourceEntry& entry : r->entries) {
      auto content = mail_read_member(entry);
      ASSERT_TRUE(content.ok()) << c.header << c.length << ": " << content.error().to_string();
    }
    EXPECT_NE(mail_read_member(r->entries[0])->text.find("body one"), std::string::npos);
  }
}

TEST(MailKindTest, ContainerCap) {
  tq::testing::TempDir root;
  // Any mailbox with a message in it is longer than the 10 bytes allowed below, so this one is
  // refused whole.
  testing::write_file(root / "big.mbox", "From a@x Mon Jan  1 10:00:00 2024\nSubject: x\n\nbody\n");
  ::setenv("TAVELQUORN_CONTAINER_MAX_BYTES", "10", 1);
  auto r = mail_read_members(root.path().string(), testing::walk_settings());
  ::unsetenv("TAVELQUORN_CONTAINER_MAX_BYTES");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->unread_containers.size(), 1u);
  EXPECT_NE(r->unread_containers[0].reason.find("bytes, over the container cap"), std::string::npos);
  // A refused container adds nothing to the byte count.
  EXPECT_EQ(r->container_bytes, 0u);
}

TEST(ClaudeCodeKindTest, ProjectFilesAndMemoryFolders) {
  tq::testing::TempDir project;
  // The tag "Work" in the front matter and "#work" in the body yield a single "tag:work" further
  // down.
  testing::write_file(project / "CLAUDE.md", "---\ntype: \"Feedback Note\"\ntags: [Work]\n---\nUse #work tags\n");
  testing::write_file(project / ".claude/CLAUDE.md", "---\nTYPE: 'x/y'\n---\nbody\n");
  testing::write_file(project / ".claude/rules/a.md", "# rule\n");
  // Under .claude only CLAUDE.md and the rules folder count, so a note in another folder is left
  // out. Among the rules, "~$" and dot files are skipped, and the extension may be in upper case.
  testing::write_file(project / ".claude/notes/b.md", "not taken\n");
  testing::write_file(project / ".claude/rules/~$draft.md", "x");
  testing::write_file(project / ".claude/rules/.hidden.md", "x");
  testing::write_file(project / ".claude/rules/x.MD", "x");
  auto r = claude_code_read_members(project.path().string(), testing::walk_settings());
  ASSERT_TRUE(r.ok());
  std::vector<std::string> uris;
  for (const auto& e : r->entries) uris.push_back(e.source_uri);
  // The order is by bytes: "." sorts before "C", which puts the project's own CLAUDE.md last, at
  // index 3.
  EXPECT_EQ(uris, (std::vector<std::string>{".claude/CLAUDE.md", ".claude/rules/a.md", ".claude/rules/x.MD", "CLAUDE.md"}));
  const auto& claude_md = r->entries[3];
  EXPECT_TRUE(claude_md.member->own_file);
  EXPECT_TRUE(claude_md.member->markdown_note);
  auto content = claude_code_read_member(claude_md);
  ASSERT_TRUE(content.ok());
  // The type is lower-cased and its blank becomes an underscore: "Feedback Note" gives
  // "feedback_note".
  EXPECT_EQ(content->tags, (std::vector<std::string>{"tag:work", "objtype:feedback_note"}));
  // The raw text still holds the front matter, byte for byte as in the file.
  EXPECT_EQ(content->raw, testing::file_text(project / "CLAUDE.md"));
  // The key is found in any case, single quotes are removed like double ones, and the slash in
  // "x/y" becomes an underscore.
  EXPECT_EQ(claude_code_read_member(r->entries[0])->tags, (std::vector<std::string>{"objtype:x_y"}));

  tq::testing::TempDir parent;
  // A root that is itself named "memory" gives its Markdown files directly. The name is compared
  // with case, so "Memory" gives none. The two folders differ only in case, so the counts hold
  // only on a file system that keeps them apart.
  testing::write_file(parent / "memory/one.md", "one");
  testing::write_file(parent / "Memory/two.md", "two");
  EXPECT_EQ(claude_code_read_members((parent / "memory").string(), testing::walk_settings())->entries.size(), 1u);
  EXPECT_EQ(claude_code_read_members((parent / "Memory").string(), testing::walk_settings())->entries.size(), 0u);
  // A missing root is an error, not an empty listing, so a caller can tell it from a folder
  // without notes.
  EXPECT_FALSE(claude_code_read_members((parent / "missing").string(), testing::walk_settings()).ok());
}

}  // namespace
}  // namespace tq::sources
