// Pictures and contact lists handed to the site service: the batch's
// checks in their order, the multipart form as the service receives it,
// one retry after a refused token, and the contact list's limits.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "studio_app/photo_upload.h"
#include "studio_app/site_service.h"
#include "site_stand_in.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::studio_app {
namespace {

using testing::SiteStandIn;
using testing::StudioTest;

// One picture the way the page sends it, with its bytes in base64.
Json picture(const std::string& name, const std::string& type, const std::string& bytes) {
  return Json{{"name", name}, {"type", type}, {"data", base::encode_base64(bytes)}};
}

TEST(PhotoBatch, ChecksStopAtTheFirstBadPicture) {
  Json eleven = Json::array();
  // The pictures are empty objects on purpose: the count must be checked before any of them is
  // looked at, or the error would be about a type.
  for (int i = 0; i < 11; ++i) eleven.push_back(Json::object());
  // Types must match exactly, so "image/jpg" and "IMAGE/PNG" both fail, and a picture without a
  // name leaves the message starting with a blank. The base64 is read strictly: "YWJj ZA" has a
  // blank in it, and "YWJjZA" lacks the "==" that would make it "abcd".
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "No pictures were sent."},
      {Json(json_literal(R"json({"files":"x"})json")), "No pictures were sent."},
      {Json{{"files", eleven}}, "Up to ten pictures at a time."},
      {Json{{"files", {picture("a.jpg", "image/jpg", "x")}}}, "a.jpg is not a JPG, PNG, WebP, GIF or AVIF picture."},
      {Json{{"files", {picture("b.png", "IMAGE/PNG", "x")}}}, "b.png is not a JPG, PNG, WebP, GIF or AVIF picture."},
      {Json{{"files", {Json(json_literal(R"json({"type":"image/png","data":3})json")), Json(json_literal(R"json({"type":"image/bmp"})json"))}}},
       " is not a JPG, PNG, WebP, GIF or AVIF picture."},
      {Json{{"files", {Json(json_literal(R"json({"name":"c.png","type":"image/png","data":"YWJj ZA"})json"))}}}, "c.png could not be read."},
      {Json{{"files", {Json(json_literal(R"json({"name":"d.png","type":"image/png","data":"YWJjZA"})json"))}}}, "d.png could not be read."},
      {Json{{"files", {picture("e.gif", "image/gif", std::string(kMaxPhotoBytes + 1, 'e'))}}}, "e.gif is over 10 MB."},
  };
  for (const auto& [args, text] : cases) {
    auto batch = upload_photos(args);
    // The arguments are cut to 200 characters because one row holds more than 10 MB of picture
    // data.
    ASSERT_FALSE(batch.ok()) << args.dump().substr(0, 200);
    EXPECT_EQ(batch.error(), text);
  }
  // Exactly the limit is still allowed, and it applies to the decoded bytes, not to the base64
  // text, which is about a third longer.
  auto fine = upload_photos(Json{{"files", {picture("f.webp", "image/webp", std::string(kMaxPhotoBytes, 'f'))}}});
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->front().data.size(), kMaxPhotoBytes);
  // An empty list passes here, while a missing one is an error. The command itself refuses an
  // empty list later on.
  EXPECT_TRUE(upload_photos(Json{{"files", Json::array()}})->empty());
}

TEST(PhotoBatch, TheFormCarriesCleanNamesAndEveryPictureWhole) {
  // Quotes, slashes, backslashes and control characters are taken out of file names, as a quote
  // would end the filename field early. The second name consists of nothing else, so it becomes
  // "picture". Its data contains a line break, which must come through untouched.
  const std::vector<PhotoUpload> batch = {{"my \"best\"/cake\\.png\x01", "image/png", "PNG"},
                                          {"\"/\\\x7f", "image/avif", "AV\r\nIF"}};
  const std::string boundary = photo_boundary();
  // Twelve fixed characters, checked on the next line, and sixteen more.
  ASSERT_EQ(boundary.size(), 28u);
  EXPECT_EQ(boundary.substr(0, 12), "----tqstudio");
  // A fixed boundary is passed in place of the generated one, so the whole body can be compared.
  EXPECT_EQ(photo_upload_body("B", batch),
            "--B\r\nContent-Disposition: form-data; name=\"photos\"; filename=\"my bestcake.png\"\r\n"
            "Content-Type: image/png\r\n\r\nPNG\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"photos\"; filename=\"picture\"\r\n"
            "Content-Type: image/avif\r\n\r\nAV\r\nIF\r\n--B--\r\n");
}

class Uploads : public StudioTest {
 protected:
  SiteStandIn live;
};

TEST_F(Uploads, ARefusedTokenIsReplacedOnceAndTheServicesWordsAreShown) {
  live.plan({{"tokens", {"tok-2"}}, {"routes", {{"POST /v1/photos", {{"body", {{"saved", {"photos/a.png"}}, {"skipped", Json::array()}}}}}}}});
  const Json files = {picture("a.png", "image/png", "png bytes")};
  const Json done = command("photos.upload", {{"files", files}});
  ASSERT_EQ(done["ok"], true) << done;
  EXPECT_EQ(done["data"]["saved"], Json({"photos/a.png"}));
  const auto sent = live.requests_to("POST", "/v1/photos");
  // The refused request and a single retry. The retry must carry the new token and the whole form
  // again.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["auth"], "Bearer tok-2");
  EXPECT_NE(sent[1]["body"].get<std::string>().find("filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\npng bytes\r\n"),
            std::string::npos);
  // The service's own message is shown when its answer has one. A failure without a readable
  // message gets a general text, and a success that is not JSON counts as an answer not
  // understood.
  live.plan(json_literal(R"json({"routes":{"POST /v1/photos":{"status":413,"body":{"error":{"message":"Those are too big."}}}}})json"));
  EXPECT_EQ(command("photos.upload", {{"files", files}})["error"], "Those are too big.");
  live.plan(json_literal(R"json({"routes":{"POST /v1/photos":{"status":500,"text":"oops"}}})json"));
  EXPECT_EQ(command("photos.upload", {{"files", files}})["error"], "The pictures did not upload. Try again.");
  live.plan(json_literal(R"json({"routes":{"POST /v1/photos":{"status":200,"text":"oops"}}})json"));
  EXPECT_EQ(command("photos.upload", {{"files", files}})["error"], "The service gave an answer this app did not understand.");
  EXPECT_EQ(command("photos.upload", {{"files", Json::array()}})["error"], "No pictures were sent.");
}

TEST_F(Uploads, AContactListGoesToTheSitesMailingListUpToOneMebibyte) {
  live.plan(json_literal(R"json({"routes":{"POST /v1/projects/menu/mail/import":{"body":{"added":2,"skipped":0}}}})json"));
  // Exactly the limit, which must go through whole. One more character, further down, is refused.
  const std::string csv(kMaxContactsBytes, 'c');
  ASSERT_EQ(command("contacts.import", {{"slug", "menu"}, {"csv", csv}, {"attested", "yes"}})["data"]["added"], 2);
  const Json body = Json::parse(live.requests_to("POST", "/v1/projects/menu/mail/import")[0]["body"].get<std::string>());
  EXPECT_EQ(body["csv"].get<std::string>().size(), kMaxContactsBytes);
  // The string "yes" is not the value true, so the consent goes out as false: it must not be read
  // out of anything but a real boolean.
  EXPECT_EQ(body["attested"], false);
  EXPECT_EQ(command("contacts.import", {{"slug", "menu"}, {"csv", csv + "c"}})["error"],
            "That file is too big. Contact lists are up to 1 MB.");
  EXPECT_EQ(command("contacts.import", json_literal(R"json({"slug":""})json"))["error"], "Choose which site's list to add them to.");
}

TEST_F(Uploads, WithLiveOffBothCommandsSayWhy) {
  tq::testing::ScopedEnv off{"TAVELQUORN_LIVE_URL", std::string("ftp://nowhere")};
  // The empty slug would bring its own error if Live were on, so this shows that Live is checked
  // first.
  EXPECT_EQ(command("contacts.import", json_literal(R"json({"slug":""})json"))["error"], kLiveOff);
  EXPECT_EQ(command("photos.upload", {{"files", Json::array()}})["error"], kLiveOff);
  // A missing list is refused before Live is looked at, while the empty list above gets as far as
  // that check.
  EXPECT_EQ(command("photos.upload", Json::object())["error"], "No pictures were sent.");
}

}  // namespace
}  // namespace tq::studio_app
