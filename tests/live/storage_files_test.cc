// The storage tools' small rules: storage paths, content encodings and
// content types.
#include <gtest/gtest.h>

#include "live/storage_files.h"

namespace tq::live {
namespace {

// Checks normalize_storage_path in both directions: spellings it rewrites to one form, and paths
// it refuses with a single shared error. Blanks around the path go, backslashes become slashes,
// and a leading or doubled slash is dropped.
TEST(StorageFiles, Paths) {
  const std::pair<const char*, const char*> accepted[] = {
      {"  photos\\cake.jpg ", "photos/cake.jpg"},
      {"photos//cake.jpg", "photos/cake.jpg"},
      {"photos/", "photos/"},
      {"/photos/cake.jpg", "photos/cake.jpg"},
      {"a\\b\\", "a/b/"},
  };
  for (const auto& [in, out] : accepted) {
    auto got = normalize_storage_path(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, out);
  }
  // A dot segment is refused wherever it stands, not resolved: a/../b does not become b. A path
  // with nothing left after cleaning, such as "/" or blanks, is refused too.
  for (const char* refused : {"../x", "./x", "/", "", "  ", "a/../b", "a/."}) {
    auto got = normalize_storage_path(refused);
    ASSERT_FALSE(got.ok()) << refused;
    EXPECT_EQ(got.error().error_code(), "live_folder");
    EXPECT_EQ(got.error().text(), "give a storage path like photos/cake.jpg (no .. segments)");
  }
}

TEST(StorageFiles, ContentEncodings) {
  // " AAE= " decodes to the two bytes 0 and 1; the expected string is given its length because a
  // plain literal would end at the first zero byte. Text keeps its outer blanks, while base64
  // content and the encoding's name are trimmed.
  struct Case {
    const char* content;
    std::optional<std::string> encoding;
    std::optional<std::string> bytes;  // none: refused with `refusal`
    const char* refusal;
  } cases[] = {
      {" text ", std::nullopt, " text ", ""},
      {" text ", " UTF-8 ", " text ", ""},
      {" text ", "utf8", " text ", ""},
      {" AAE= ", " Base64 ", std::string("\0\1", 2), ""},
      {"AAE", "base64", std::nullopt, "content isn't valid base64"},
      {"A A=", "base64", std::nullopt, "content isn't valid base64"},
      {"x", " Latin1 ", std::nullopt, "encoding must be utf8 or base64, not latin1"},
  };
  for (const Case& c : cases) {
    auto got = decode_storage_content(c.content, c.encoding);
    if (c.bytes) {
      ASSERT_TRUE(got.ok()) << c.content;
      EXPECT_EQ(*got, *c.bytes);
    } else {
      // The refusal quotes the encoding in its cleaned form: " Latin1 " is reported as latin1.
      ASSERT_FALSE(got.ok()) << c.content;
      EXPECT_EQ(got.error().text(), c.refusal);
    }
  }
}

// Extensions match in any letter case. A name without an extension, or with one that has no entry,
// gets application/octet-stream.
TEST(StorageFiles, ContentTypes) {
  EXPECT_EQ(mime_type_for("Index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("a/b/app.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("site.webmanifest"), "application/manifest+json");
  EXPECT_EQ(mime_type_for("photo.JPEG"), "image/jpeg");
  EXPECT_EQ(mime_type_for("archive.tar.gz"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("README"), "application/octet-stream");
}

}  // namespace
}  // namespace tq::live
