// HTML reduced to words: markup, comments, script and style, references and
// white space, one table of cases.
#include "sources/html_text.h"

#include <gtest/gtest.h>

namespace tq::sources {
namespace {

// Runs html_to_text over a table of inputs and wanted outputs, one call per row and no state
// between rows. Tags turn into word breaks, comments vanish without one, and script and style
// elements go with their contents. Character references are decoded once, and those that are
// unknown or out of range stay as written. Runs of white space, no-break and ideographic spaces
// included, shrink to one blank, with none at either end.
TEST(HtmlTextTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<p>Hello</p><p>World</p>", "Hello World"},
      {"1 < 2", "1 < 2"},
      {"a <b c", "a <b c"},
      {"x<", "x<"},
      {"text<!-- never closed", "text"},
      {"a<!-- c -->b", "ab"},
      {"a<script>if (x <y) {}</SCRIPT >b", "a b"},
      {"a<script>never closed <p>x</p>", "a"},
      {"a<style type=text/css>p{}</style>b", "a b"},
      {"a<img alt=\"x>y\">b", "a b"},
      {"a<a title='>'>b", "a b"},
      {"<!DOCTYPE html>Hi", "Hi"},
      {"<?xml version=\"1.0\"?>Hi", "Hi"},
      {"Tom&nbsp;&amp;&nbsp;Jerry", "Tom & Jerry"},
      {"&hellip;", "\xE2\x80\xA6"},
      {"&HELLIP; &bogus;", "&HELLIP; &bogus;"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#xD800; &#x110000;", "&#xD800; &#x110000;"},
      {"&#65;&#x+41;&#+65;", "AAA"},
      {"AT&T", "AT&T"},
      {"&amp;lt;", "&lt;"},
      {"&lt;p&gt;", "<p>"},
      {"&#;&#x;", "&#;&#x;"},
      {"&#4294967296;", "&#4294967296;"},
      {"&;", "&;"},
      {"", ""},
      {"<p><br/></p>", ""},
      {"  a \n\t b\xC2\xA0" "c\xE3\x80\x80" "d  ", "a b c d"},
      {"&ndash;&mdash;&lsquo;&rsquo;&ldquo;&rdquo;&quot;&apos;", "\xE2\x80\x93\xE2\x80\x94\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D\"'"},
      // The ";" must fall within 12 bytes of the "&".
      {"&#0000000065;", "&#0000000065;"},
      {"&#000000065;", "A"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.in), c.want) << c.in;
  // This case stands outside the table because a string built from the literal "\0" would be
  // empty; the count constructor makes one real zero byte.
  EXPECT_EQ(html_to_text("&#0;"), std::string(1, '\0'));
}

}  // namespace
}  // namespace tq::sources
