// Standard base64, padded and unpadded: every length round-trips, and texts
// that are not exactly the form asked for are refused; the lenient reading
// takes every form people and tools write, and nothing else.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/base64.h"

namespace tq::base {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 12; ++n) {
    const std::string text = encode_base64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(decode_base64(text), bytes);
    bytes.push_back(static_cast<char>(0xF0 + n));
  }
  EXPECT_EQ(encode_base64("\xfb\xff"), "+/8=");
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  EXPECT_EQ(encode_base64(every_byte).substr(0, 12), "AAECAwQFBgcI");
  EXPECT_EQ(decode_base64(encode_base64(every_byte)), every_byte);
}

TEST(Base64, RefusesAnythingButThePaddedForm) {
  for (const char* text : {"AAE", "AAE==", "A=AE", " AAE=", "AAE=\n", "AA-_", "AAF=", "====", "AA=A", "AB==",
                           "+/9=", "AA*A", "AAAA AAA"}) {
    EXPECT_FALSE(decode_base64(text).has_value()) << text;
  }
  EXPECT_EQ(decode_base64(""), "");
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, UnpaddedRoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 12; ++n) {
    std::string text = encode_base64(bytes);
    text.erase(text.find_last_not_of('=') + 1);
    EXPECT_EQ(decode_unpadded_base64_bytes(text), bytes_of(bytes)) << text;
    bytes.push_back(static_cast<char>(0xF0 + n));
  }
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  std::string text = encode_base64(every_byte);
  text.erase(text.find_last_not_of('=') + 1);
  EXPECT_EQ(decode_unpadded_base64_bytes(text), bytes_of(every_byte));
}

TEST(Base64, UnpaddedRefusesPaddingStraySymbolsAndLeftOverBits) {
  // A symbol outside the alphabet in every place of a whole group, and in
  // each short tail; a byte past 0x7f included.
  for (const char* text : {"A", "AAAAA", "AAE=", "AA==", "=AAA", "A=AA", "AA=A", "AAA=AAAA", "AB", "AAF", "+/9",
                           "AA-_", " AAA", "AAA\n", "AAAA\x80" "AAA", "AAAAA\xff", "AAAAAA\xc3", "AAAAAAA\x7f"}) {
    EXPECT_FALSE(decode_unpadded_base64_bytes(text).has_value()) << text;
  }
  EXPECT_EQ(decode_unpadded_base64_bytes(""), std::vector<uint8_t>{});
}

// Each line of `text` at most `width` long, joined by `join`.
std::string wrapped(std::string_view text, size_t width, std::string_view join) {
  std::string out;
  for (size_t at = 0; at < text.size(); at += width) out.append(text.substr(at, width)).append(join);
  return out;
}

TEST(Base64, LenientReadsEveryFormPeopleAndToolsWrite) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  for (size_t length : {0u, 1u, 2u, 3u, 57u, 58u, 59u, 256u}) {
    const std::string bytes = every_byte.substr(0, length);
    const std::string padded = encode_base64(bytes);
    std::string unpadded = padded;
    unpadded.erase(unpadded.find_last_not_of('=') + 1);
    std::string url_safe = unpadded;
    for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    const struct {
      const char* form;
      std::string text;
    } forms[] = {
        {"padded", padded},
        {"wrapped at 76 with a line feed after each line, as base64(1) and encodebytes write it",
         wrapped(padded, 76, "\n")},
        {"wrapped at 64 with CRLF, as MIME and PEM bodies are", wrapped(padded, 64, "\r\n")},
        {"with blanks around it", " \t" + padded + " \n"},
        {"without padding", unpadded},
        {"URL-safe without padding", url_safe},
        {"URL-safe wrapped", wrapped(url_safe, 76, "\n")},
        {"padding after a line break", wrapped(unpadded, 76, "\n") + padded.substr(unpadded.size())},
    };
    for (const auto& f : forms) EXPECT_EQ(decode_lenient_base64(f.text), bytes) << f.form << ": " << f.text;
  }
  // Bits past the last byte are read as a lenient decoder reads them: not at all.
  EXPECT_EQ(decode_lenient_base64("AAF="), decode_base64("AAE="));
  EXPECT_EQ(decode_lenient_base64("AB"), decode_base64("AA=="));
}

TEST(Base64, LenientRefusesWhatNoDecoderReadsAsOneText) {
  // Another character, padding before the end or more than the last group
  // lacks, a lone symbol past the last byte, a second text after the first.
  for (const std::string& text : std::vector<std::string>{"A", "AAAAA", "AA*A", "AAAA.", "data:,AAAA", "AA=A", "=AAA", "AAAA=", "AAA==",
                                   "AA===", "A===", "AA==AA==", "AA=\nAA", "AAAA\x80", std::string("AA\0A", 4)}) {
    EXPECT_FALSE(decode_lenient_base64(text).has_value()) << text;
  }
}

// Decoded one symbol at a time, the plain way, for comparison with the
// coder's wide paths.
std::optional<std::vector<uint8_t>> decoded_slowly(std::string_view text) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> bytes;
  uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const size_t sextet = alphabet.find(c);
    if (sextet == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(sextet);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  return bytes;
}

TEST(Base64, LongTextsDecodeAsSymbolBySymbolWithEveryByteInEveryPlace) {
  std::mt19937 random(7);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t groups : {4u, 5u, 8u, 9u, 12u, 33u}) {
    std::string text(groups * 4, 'A');
    for (char& c : text) c = alphabet[random() % 64];
    ASSERT_EQ(decode_unpadded_base64_bytes(text), decoded_slowly(text)) << text;
    for (size_t place = 0; place < std::min<size_t>(text.size(), 36); ++place) {
      std::string planted = text;
      for (int c = 0; c < 256; ++c) {
        planted[place] = static_cast<char>(c);
        EXPECT_EQ(decode_unpadded_base64_bytes(planted), decoded_slowly(planted)) << groups << " " << place << " " << c;
      }
    }
  }
}

}  // namespace
}  // namespace tq::base
