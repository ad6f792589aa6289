#include "adversarial_texts.h"

#include <string_view>

namespace tq::bench {

namespace {

std::string repeated(std::string_view unit, size_t bytes) {
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text.append(unit);
  return text;
}

// Records from `record(i)` after `head` until the text is `bytes` long.
template <typename Record>
std::string records(std::string head, size_t bytes, Record record) {
  std::string text = std::move(head);
  text.reserve(bytes + 256);
  for (size_t i = 0; text.size() < bytes; ++i) text.append(record(i));
  return text;
}

}  // namespace

std::vector<AdversarialText> generate_adversarial_texts(size_t bytes) {
  return {
      // The first line of a PuTTY key file, with no private part after it.
      {"PuTTY headers", repeated("PuTTY-User-Key-File-3: ssh-ed25519\n", bytes)},
      // A BEGIN label every 35 bytes, each in a line an armor header's
      // reading passes over.
      {"BEGIN labels", repeated("A: -----BEGIN RSA PRIVATE KEY-----\n", bytes)},
      // Objects that open with a key type and never close.
      {"{\"kty\" runs", repeated("{\"kty\":\"EC\",", bytes)},
      // A token form's prefix run together into one stand-in ("xoxb-xoxb-"),
      // where every start matches to the same end.
      {"xoxb- runs", repeated("xoxb-", bytes)},
      // Password lists, judged by every cell of their columns: a large list
      // kept by hand under a header no list of words names, cut whole; rows
      // without a header whose secret-shaped cells are each looked for in a
      // long link beside them; Markdown tables of 64 columns, each judged.
      {"large list", records("Huduma;Barua pepe;Nenosiri\n", bytes, [](size_t i) {
         const std::string n = std::to_string(i);
         return "Site " + n + ";bob" + n + "@mail.example;Sommer" + n + "!x\n";
       })},
      {"links and ids", records("", bytes, [](size_t i) {
         const std::string n = std::to_string(i % 1000);
         const std::string id = "Qm2xV7pL" + n + "r4Tz";
         return "https://video.example/" + std::string(200, 'a') + "/watch?v=" + n + "&t=" + n + "," + id + ",ann," + id +
                "1," + id + "2," + id + "3," + id + "4\n";
       })},
      {"wide tables", records("", bytes, [](size_t i) {
         std::string table;
         for (int row = 0; row < 3; ++row) {
           for (int c = 0; c < 64; ++c) table += row == 0 ? "| h" : row == 1 ? "|--" : "| x7#K" + std::to_string((i + c) % 97);
           table += "|\n";
         }
         return table + "\n";
       })},
      // Key bodies that are nothing but marks between pieces of two
      // characters, as many as a body is read for, after a key's opening
      // and an escape that has the body read a second time as RTF.
      {"marked bodies", repeated("-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\\par\n" +
                                     repeated("Qk\xE2\x80\xA6", 4096 * 5) + "\n-----END RSA PRIVATE KEY-----\n",
                                 bytes)},
      // Key bodies whose every other line is a note in prose, each read
      // past to the END line that follows.
      {"noted bodies", repeated("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUA\n" +
                                    repeated("# rest omitted here\nQk\n", 4096) + "-----END OPENSSH PRIVATE KEY-----\n",
                                bytes)},
      // A registry login's "auth" over and over where a tool's credentials
      // file keeps it, each one decoded, none holding a secret.
      {"registry auth runs", "{\"auths\":{\"r\":{" + repeated("\"auth\":\"Ym9iOnBhc3N3b3Jk\",", bytes)},
      // Token entries of a token cache opened one in another, never closed.
      {"token cache entries", "[" + repeated("{\"_clientId\":\"c\",\"accessToken\":\"t\",\"x\":[", bytes)},
  };
}

}  // namespace tq::bench
