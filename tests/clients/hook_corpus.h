// What a person who keeps the prompt hook on all day has in the store and
// types: a developer's documentation (READMEs, changelogs and manual pages
// of the tools this project installs, read from the machine at run time),
// the person's own notes, some in Japanese, and the prompts: one-line
// instructions to an assistant, which are about none of the notes, and
// natural questions, each about one note without repeating its wording.
// Shared by the hook's test and its benchmark report. Header-only.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/run_program.h"

namespace tq::testing::hook_corpus {

namespace fs = std::filesystem;

struct Question {
  std::string prompt;
  size_t note = 0;  // its position in notes()
};

inline const std::vector<std::string>& notes() {
  static const std::vector<std::string> all = {
      "Dentist: Dr. Okafor, Tuesday 2 April at 16:15, bring the referral letter.",
      "WireGuard tunnel to the office: wg0.conf lives in ~/vpn, the private key only in the password manager.",
      "Passport number ends in 4471; it expires in March 2029 and sits in the blue folder in the desk.",
      "Landlord is Mrs. Haddad; the rent of 1150 euros goes out on the first of each month by standing order.",
      "The boiler service is due in October; the engineer needs the cellar key.",
      "Maya's allergy: peanuts and sesame. Her EpiPen is in the red pouch of her school bag.",
      "Car insurance with Lindqvist Mutual, policy HX-20931, renews on 12 June.",
      "Grandma's lasagne: brown the mince with fennel seeds, layer with bechamel, bake 45 minutes at 180.",
      "Bike lock combination is 3-9-1-7.",
      "The team's retrospective is every second Thursday at 10 in room Aurora.",
      "Sourdough starter: feed it 50 g flour and 50 g water each morning; over weekends it sleeps in the fridge.",
      "Jonas prefers green tea without sugar.",
      "The printer on the second floor is a Brother HL-L2350 and takes TN-2420 toner.",
      "Tax papers for 2025: receipts are scanned into the Steuer folder on the NAS, deadline 31 July.",
      "確定申告の書類は書斎の青いファイルボックスに入れた。",
      "歯医者の予約は四月二日の午後四時。",
      "姉の誕生日は五月四日です。",
      "ボイラーの点検は十月で、技術者には地下室の鍵が必要です。",
      "実家のWi-Fiのパスワードは冷蔵庫の横に貼ってある。",
      "パスポートは机の引き出しの中、有効期限は2029年3月。",
      "猫のワクチン接種は毎年六月、動物病院はさくら通り。",
  };
  return all;
}

inline const std::vector<Question>& questions() {
  static const std::vector<Question> all = {
      {"when is my dentist appointment", 0},
      {"dentist appointment", 0},
      {"where did I put my wireguard config", 1},
      {"when does my passport run out?", 2},
      {"how much rent do I pay the landlord?", 3},
      {"is the boiler due for a check soon?", 4},
      {"what is Maya allergic to?", 5},
      {"what's my car insurance policy number", 6},
      {"how long does grandma's lasagne go in the oven?", 7},
      {"I forgot the combination for my bike", 8},
      {"which room is the retrospective in?", 9},
      {"how do I look after the sourdough starter?", 10},
      {"what does Jonas like to drink?", 11},
      {"which toner cartridge should I order for the printer upstairs?", 12},
      {"where did I scan the tax receipts?", 13},
      {"remind me, which floor is that Brother printer on again?", 12},
      {"what did grandma put in the lasagne besides the mince?", 7},
      {"is it on Thursday that we have the retrospective, and where?", 9},
      {"when's the car insurance up for renewal?", 6},
      // Chatty, as people write when they think aloud.
      {"hey, before I forget again, could you tell me when exactly the dentist wanted to see me next?", 0},
      {"I'm about to order supplies for the office, which toner does the printer on the second floor take again?",
       12},
      {"my daughter's school trip is next week and the form asks about allergies, what was it that Maya can't eat?",
       5},
      {"we're going up to the cabin this weekend, how should the sourdough starter be fed while we're gone?", 10},
      {"確定申告の書類ってどこにしまったっけ？", 14},
      {"歯医者っていつだっけ？", 15},
      {"姉の誕生日を教えて", 16},
      {"ボイラーの点検はいつ？", 17},
      {"実家のパスワードはどこに書いてある？", 18},
      {"パスポートの期限はいつまでだっけ？", 19},
      {"猫の予防接種はいつ？", 20},
      {"猫のワクチンって何月だっけ？", 20},
      {"確定申告の締め切りっていつ？", 14},
  };
  return all;
}

// One-line instructions to an assistant at work: about no note.
inline const std::vector<std::string>& instructions() {
  static const std::vector<std::string> all = {
      "try again",
      "undo that",
      "update the changelog",
      "make this faster",
      "fix the tests",
      "run it",
      "continue",
      "yes, do it",
      "looks good, commit",
      "revert the last change",
      "add a test for this",
      "rename the variable",
      "explain this error",
      "why did that fail?",
      "go ahead",
      "keep going",
      "stop",
      "no, the other one",
      "use tabs, not spaces",
      "push it",
      "delete the file",
      "write the README",
      "show me the diff",
      "make it shorter",
      "split this function",
      "add logging",
      "check the build",
      "clean up the imports",
      "rebase onto main",
      "bump the version",
      "format the code",
      "squash these commits",
      "open a pull request",
      "run the linter again",
      "そのテストを消して",
      "コミットして",
      "もう一度やって",
      "それを元に戻して",
      "続けて",
      "テストを直して",
      "もっと速くして",
      "ありがとう",
  };
  return all;
}

// A file's text; gzip-compressed files read through gzip, which every
// Debian system has.
inline std::string text_of(const fs::path& file) {
  if (file.extension() == ".gz") {
    const ProgramRun run = run_program("/bin/gzip", {"-dc", file.string()}, 16u << 20);
    return run.success ? run.out : std::string();
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A manual page's source as the words a reader sees: requests dropped,
// their arguments kept, font and character escapes taken out.
inline std::string man_page_text(const std::string& source) {
  std::istringstream lines(source);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(".") || line.starts_with("'")) {
      const size_t space = line.find(' ');
      const std::string request = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
      if (request == "\\\"" || space == std::string::npos || request == "TH" || request == "ds" ||
          request == "de" || request == "if" || request == "ie" || request == "el" || request == "nr") {
        out += "\n";  // a paragraph request or one that prints nothing
        continue;
      }
      line = line.substr(space + 1);
      if (request == "SH" || request == "SS") {
        out += "\n" + line + "\n\n";
        continue;
      }
    }
    std::string plain;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '\\' || i + 1 >= line.size()) {
        if (line[i] != '"') plain += line[i];
        continue;
      }
      const char next = line[++i];
      if (next == 'f' || next == 's') {
        ++i;
        if (i < line.size() && line[i] == '(') i += 2;
        else if (i < line.size() && line[i] == '[') i = line.find(']', i);
        if (i == std::string::npos) break;
      } else if (next == '(') {
        i += 2;
        plain += ' ';
      } else if (next == '-' || next == 'e') {
        plain += next == '-' ? '-' : '\\';
      } else if (next == '*') {
        if (i + 1 < line.size() && line[i + 1] == '(') i += 3;
        else ++i;
      }
    }
    out += plain + "\n";
  }
  return out;
}

// The paragraphs of a text of a dozen words or more, blanks made single,
// each cut to `longest` bytes.
inline std::vector<std::string> paragraphs_of(const std::string& text, size_t longest = std::string::npos) {
  std::vector<std::string> paragraphs;
  std::istringstream lines(text);
  std::string paragraph;
  size_t words = 0;
  const auto close = [&] {
    if (words >= 12) paragraphs.push_back(paragraph.substr(0, longest));
    paragraph.clear();
    words = 0;
  };
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    size_t on_line = 0;
    for (std::string word; in >> word; ++on_line) paragraph += (paragraph.empty() ? "" : " ") + word;
    words += on_line;
    if (on_line == 0) close();
  }
  close();
  return paragraphs;
}

// About `most` paragraphs of the documentation of tools the project's setup
// installs (git, curl, sqlite3, openssl, ssh, gnupg, zstd, ccache, cmake,
// ninja): at most 30 from each file, in a fixed order; fewer on a machine
// without some of them.
inline std::vector<std::string> documentation_paragraphs(size_t most) {
  const fs::path doc = "/usr/share/doc";
  const fs::path man = "/usr/share/man/man1";
  const std::vector<fs::path> files = {
      doc / "git/README.md",        doc / "ccache/README.md",      doc / "gnupg/README.gz",
      doc / "gnupg/FAQ",            doc / "git/changelog.Debian.gz", doc / "curl/changelog.Debian.gz",
      doc / "cmake/changelog.Debian.gz", doc / "openssl/NEWS.md.gz", doc / "ccache/NEWS.Debian.gz",
      man / "git-commit.1.gz",      man / "git-rebase.1.gz",       man / "git-log.1.gz",
      man / "git-stash.1.gz",       man / "git-bisect.1.gz",       man / "curl.1.gz",
      man / "sqlite3.1.gz",         man / "ssh.1.gz",              man / "ssh-keygen.1.gz",
      man / "gpg.1.gz",             man / "zstd.1.gz",             man / "ccache.1.gz",
      man / "cmake.1.gz",           man / "ninja.1.gz",            man / "openssl-req.1ssl.gz",
  };
  std::vector<std::string> paragraphs;
  for (const fs::path& file : files) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    std::string text = text_of(file);
    if (file.parent_path() == man) text = man_page_text(text);
    // Cut to a memory's usual length.
    std::vector<std::string> found = paragraphs_of(text, 1200);
    if (found.size() > 30) found.resize(30);
    for (std::string& p : found) {
      if (paragraphs.size() == most) return paragraphs;
      paragraphs.push_back(std::move(p));
    }
  }
  return paragraphs;
}

}  // namespace tq::testing::hook_corpus
