/*
 * Checks how an mbox file is split into messages and how a message becomes Markdown text. The scan
 * comes first and gives offsets, lengths, keys and dates; the text function then works on the
 * bytes cut out by offset and length. One mailbox is written by Python, so the reader is held
 * against another implementation, and another is put together by hand so that offsets can be
 * counted. The remaining tests cover quoted replies, the cap on body size and address formatting.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "base/atomic_file.h"
#include "common/temp_dir.h"
#include "ingest_fixture.h"
#include "sources/mail_addresses.h"
#include "sources/mail_message_text.h"
#include "sources/mbox_index.h"

namespace tq::sources {
namespace {

namespace fs = std::filesystem;

// Writes an mbox with Python's own mailbox and email packages.
fs::path python_mbox(const tq::testing::TempDir& dir) {
  const fs::path script = dir / "make.py";
  // Three messages: a full one with a reply and an attachment, one with only HTML and a date at
  // the Unix epoch, and one that reuses the first Message-ID and holds nothing but a quote.
  ingest::testing::write_file(script, R"(import sys, mailbox
from email.message import EmailMessage
box = mailbox.mbox(sys.argv[1])
m = EmailMessage()
m["Subject"] = "Quarterly plan and a rather long subject that folds over two lines when written out"
m["From"] = '"Ann Example" <ann@example.com>'
m["To"] = "bob@example.com, Carl <carl@example.com>"
m["Cc"] = "Team: dee@example.com, eve@example.com;"
m["Date"] = "Thu, 07 Mar 2024 09:05:59 +0000"
m["Message-ID"] = "<plan-1@example.com>"
m.set_content("Hello team,\n# not a heading\nFrom the desk\n\nOn Tue, 5 Mar 2024, Bob wrote:\n> old text\n")
m.add_attachment(b"%PDF-1.4", maintype="application", subtype="pdf", filename="plan.pdf")
box.add(m)
h = EmailMessage()
h["Subject"] = "html only"
h["Date"] = "Thu, 01 Jan 1970 00:00:00 +0000"
h.set_content("<html><body><p>Rich <b>text</b></p><script>bad()</script></body></html>", subtype="html")
box.add(h)
d = EmailMessage()
d["Message-ID"] = "<plan-1@example.com>"
d.set_content("> only a quote\n")
box.add(d)
box.flush()
)");
  const fs::path mbox = dir / "inbox.mbox";
  // The paths go to the shell unquoted, so the temporary folder's path must hold no spaces or
  // shell characters.
  const std::string command = "/usr/bin/python3 " + script.string() + " " + mbox.string();
  // An ASSERT cannot be used in a function that returns a value. If the script fails, the path is
  // still returned and the caller's checks on the scan fail too.
  EXPECT_EQ(std::system(command.c_str()), 0);
  return mbox;
}

TEST(MailTextTest, MessagesFromAPythonWrittenMailbox) {
  tq::testing::TempDir dir("tq-mail");
  const fs::path mbox = python_mbox(dir);
  auto entries = scan_mbox_messages(mbox, 0);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].offset, 0u);
  // The angle brackets become underscores, and the rest of the Message-ID is kept.
  EXPECT_EQ((*entries)[0].key, "_plan-1@example.com_");
  EXPECT_TRUE((*entries)[0].has_date);
  EXPECT_EQ((*entries)[0].date_unix_ms, 1709802359000);
  // The date header is there, but time 0 counts as no date.
  EXPECT_FALSE((*entries)[1].has_date);
  // A repeated Message-ID gets a hyphen and 16 more characters, which keeps the keys of one
  // mailbox distinct.
  EXPECT_TRUE((*entries)[2].key.starts_with("_plan-1@example.com_-"));
  EXPECT_EQ((*entries)[2].key.size(), (*entries)[0].key.size() + 1 + 16);

  auto bytes = base::read_file(mbox);
  ASSERT_TRUE(bytes.ok());
  const auto message = [&](size_t i) {
    return std::string_view(*bytes).substr((*entries)[i].offset, (*entries)[i].length);
  };
  // The messages cover the file from end to end, separator lines included, with no gap or overlap.
  EXPECT_EQ((*entries)[0].length + (*entries)[1].length + (*entries)[2].length, bytes->size());

  const std::optional<std::string> plan = mail_message_text(message(0));
  ASSERT_TRUE(plan.has_value());
  // The folded subject is joined again, the group name Team is dropped and the seconds are cut
  // off. A body line starting with # is escaped so that it does not become a heading. Python's
  // mailbox stores "From the desk" with a > in front, which must come off again, and the reply
  // from "On Tue" onwards is removed.
  EXPECT_EQ(*plan,
            "# Quarterly plan and a rather long subject that folds over two lines when written out\n\n"
            "From: Ann Example <ann@example.com>\n"
            "To: bob@example.com, Carl <carl@example.com>\n"
            "Cc: dee@example.com, eve@example.com\n"
            "Date: 2024-03-07 09:05 UTC\n"
            "\nHello team,\n\\# not a heading\nFrom the desk\n"
            "\nAttachments: plan.pdf\n");

  const std::optional<std::string> html = mail_message_text(message(1));
  ASSERT_TRUE(html.has_value());
  EXPECT_TRUE(html->starts_with("# html only\n\n\n")) << *html;
  EXPECT_NE(html->find("Rich"), std::string::npos);
  EXPECT_EQ(html->find("bad()"), std::string::npos);
  EXPECT_EQ(html->find("Date:"), std::string::npos);

  // The body is only a quote. Stripping it would leave nothing, so it is kept.
  EXPECT_EQ(*mail_message_text(message(2)), "# (no subject)\n\n\n> only a quote\n");
}

TEST(MailTextTest, SeparatorsStartOffsetsAndLongHeaders) {
  tq::testing::TempDir dir("tq-mail");
  // A From line opens a message only after an empty line; "From here on" and "From inside" both
  // follow text.
  std::string box =
      "preamble text\n\n"
      "From alice Mon Jan  1 10:00:00 2024\n"
      "Subject: one\n\nbody\nFrom here on\n"
      "From inside Mon Jan  1 10:00:00 2024\n"  // follows a text line: ordinary text
      "\n"
      "From bob Tue Jan  2 11:00:00 2024\n"
      "Subject: two\n";
  // With 70000 bytes this header alone passes the 65536-byte mark, so the Message-ID after it lies
  // beyond what is kept.
  box += "X-Long: " + std::string(70000, 'a') + "\n";
  box += "Message-ID: <late@x>\n\nbody two\n";
  ingest::testing::write_file(dir / "box", box);
  auto all = scan_mbox_messages(dir / "box", 0);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // "preamble text" is 13 bytes and two line feeds follow, so the first message starts at 15.
  EXPECT_EQ((*all)[0].offset, 15u);
  // The Message-ID came after the 64 KiB mark and was not kept.
  EXPECT_EQ((*all)[1].key.size(), 16u);
  // A scan can start at a known message. Offsets still count from the start of the file, not from
  // the point where the scan began.
  auto later = scan_mbox_messages(dir / "box", (*all)[1].offset);
  ASSERT_TRUE(later.ok());
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].offset, (*all)[1].offset);
  ingest::testing::write_file(dir / "empty", "");
  // An empty mailbox is a valid result without messages; a file that does not exist is an error.
  EXPECT_TRUE(scan_mbox_messages(dir / "empty", 0)->empty());
  EXPECT_FALSE(scan_mbox_messages(dir / "missing", 0).ok());
  // Without a Message-ID the key is the same on every scan.
  EXPECT_EQ(mail_message_key("Subject: s\nFrom: a@b.c\n").key, mail_message_key("Subject: s\nFrom: a@b.c\n").key);
}

TEST(MailTextTest, QuotedRepliesAndBodyCap) {
  // The cut also takes the line feed before it. In the next case the quote opens the text, so
  // nothing is cut.
  EXPECT_EQ(strip_quoted_reply("one\ntwo\nOn Tue, 5 Mar 2024, Bob wrote:\nold"), "one\ntwo");
  EXPECT_EQ(strip_quoted_reply("> quoted\nmore"), "> quoted\nmore");
  EXPECT_EQ(strip_quoted_reply("keep\n  > indented quote"), "keep");
  std::string big = "Subject: big\n\n" + std::string(3000000, 'x') + "\n";
  const std::optional<std::string> text = mail_message_text(big);
  ASSERT_TRUE(text.has_value());
  // The title part "# big" with three line feeds is 8 bytes, then come the capped body and one
  // closing line feed.
  EXPECT_EQ(text->size(), std::string("# big\n\n\n").size() + kMailBodyMaxBytes + 1);
}

TEST(MailAddressTextsTest, NameAndAddressPerItem) {
  // An empty name counts like an absent one. Without a name the address stands alone, with a name
  // the brackets appear even around an empty address, and an item with neither is dropped: six
  // items give four texts.
  const std::vector<MailAddressItem> items = {
      {std::string(), std::string("a@x")},  {std::string("Ann"), std::string()}, {std::string(), std::nullopt},
      {std::nullopt, std::nullopt},         {std::string("Bo"), std::string("b@x")}, {std::nullopt, std::string("c@x")},
  };
  EXPECT_EQ(mail_address_texts(items), (std::vector<std::string>{"a@x", "Ann <>", "Bo <b@x>", "c@x"}));
}

}  // namespace
}  // namespace tq::sources
