// What a person who keeps the prompt hook on all day has in the store and
// types: a developer's documentation (READMEs, changelogs and manual pages
// of the tools this project installs, read from the machine at run time,
// or the paragraphs of a few thousand of its manual pages), the person's
// own notes about home and about work, some in Japanese, notes in German,
// French and Chinese, and the prompts:
// one-line instructions to an assistant, which are about none of the
// notes, natural questions, each about one note without repeating its
// wording, and two-word prompts that name alternatives. Shared by the
// hook's test and its benchmark report. Header-only.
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
  size_t note = 0;  // its position in its notes
};

// A person's notes and the prompts typed beside them.
struct Notes {
  std::vector<std::string> notes;
  std::vector<Question> questions;      // each about one note
  std::vector<std::string> instructions;  // about none
  // What the questions written in Latin letters are written in; those in
  // Japanese or Chinese are told by their letters.
  const char* language = "English";
};

// Notes about home.
inline const Notes& household() {
  static const Notes all = {{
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
      "来週の東京出張のホテルは品川で予約済み。",
      // Names whose parts are words of their own (git, lab; type, script).
      "My GitLab username is mkowalski; the access token lives in the password manager.",
      "The recipe site side project is written in TypeScript and deploys from the old laptop.",
  }, {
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
      {"東京出張のホテルはどこ？", 21},
      {"what's my gitlab username?", 22},
      {"what is the recipe site written in?", 23},
  }, {
      // One-line instructions to an assistant at work.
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
      // Sharing one letter pair of a longer word with a note (東京 of 東京駅),
      // or a part of a note's name (git of GitLab, type of TypeScript).
      "東京駅から羽田空港まで何分かかる？",
      "how do I undo my last git commit",
      "rewrite this in TypeScript",
  }};
  return all;
}

// A developer's notes about work: commands, rules, the libraries chosen and
// why, colleagues (one of them named like a test framework), some written
// in Japanese around the Latin names of tools; and the instructions of a
// working day, many of them sharing a word with some note.
inline const Notes& developer() {
  static const Notes all = {{
      "Run the unit tests with `make test`; the integration tests need `docker compose up -d postgres` first, then "
      "`make itest`.",
      "Review rule: any change under billing/ needs a second approval from someone on the payments team before it "
      "can be merged.",
      "We picked httpx over requests for the new API client: async support, HTTP/2, and timeouts that have to be set "
      "explicitly.",
      "Polars is several times faster than pandas on the nightly export, so new data jobs use Polars; pandas stays in "
      "the old notebooks.",
      "Jasmine from the platform team runs the Kubernetes clusters; ask her before touching the ingress config.",
      "Frontend tests are on Jest with React Testing Library; we dropped Karma last spring.",
      "Staging database is postgres on staging-db-2; the read-only user is report_ro and its password is in "
      "1Password.",
      "Releases: tag vX.Y.Z on main, CI builds the wheels, then publish to PyPI with twine from the release laptop.",
      "Checkout service dashboards live in Datadog under Payments / Checkout; alerts page whoever is on call through "
      "PagerDuty.",
      "Feature flags are in LaunchDarkly; a flag has to be removed within two sprints of reaching 100%.",
      "The CSV importer chokes on files saved with a byte order mark; strip the BOM before parsing.",
      "Lint with ruff and format with black, line length 100; the pre-commit hook runs both.",
      "Servers run Python 3.11; no 3.12-only syntax until the base image is bumped.",
      "The nightly ETL is the Airflow DAG export_orders, scheduled for 02:00 UTC.",
      "The dashboard app keeps its state in Zustand; we decided against Redux in the architecture review.",
      "Onboarding designs are in Figma, file Growth / Onboarding v3.",
      "1:1 with Tomasz every Wednesday at 11; he likes the agenda in the shared doc beforehand.",
      "Code freeze over the holidays: nothing ships to production from 20 December to 3 January.",
      "Warehouse tables are Parquet files on S3, partitioned by day under s3://acme-dw/.",
      "Bastion: ssh -J bastion.internal; keys are rotated every 90 days.",
      "Commit messages follow Conventional Commits (feat:, fix:, chore:) with the ticket number at the end.",
      "On-call handover is Monday at 10:00; write up open incidents in the #oncall channel first.",
      "Mobile builds go through Fastlane; the signing certificates expire in September.",
      "Swimming lessons for Maya are on Saturdays at 9 at the Phoenix leisure centre.",
      "Error tracking is Sentry; the API's DSN is in the env vault under SENTRY_DSN.",
      "Local dev: copy .env.example to .env, then `make dev` starts the API on port 8000.",
      "認証にはAuth0ではなくKeycloakを使う。レルムはinternal。",
      "分析用のデータはParquetで保存し、集計はPolarsで行う。",
      "フロントエンドの状態管理はZustandに決めた。",
      "新しい画面のデザインはFigmaの「Onboarding v3」にある。",
      // Names whose parts are words of their own (git, lab; type, script).
      "Our GitLab group is acme-platform; new repositories go under acme-platform/services.",
      "The admin console is written in TypeScript with strict mode on; build it with pnpm.",
  }, {
      {"how do I run the integration tests?", 0},
      {"who needs to approve a billing change?", 1},
      {"which http client did we choose?", 2},
      {"is polars really faster than pandas?", 3},
      {"who should I ask about the kubernetes ingress?", 4},
      {"what do we use to test the frontend?", 5},
      {"what's the password for the staging database?", 6},
      {"how do we publish a release?", 7},
      {"where are the checkout dashboards?", 8},
      {"how long can a feature flag stay around after rollout?", 9},
      {"the csv import keeps failing on some files, what was the trick?", 10},
      {"what line length does black use here?", 11},
      {"which python version is on the servers?", 12},
      {"when does the export_orders dag run?", 13},
      {"are we using redux or zustand in the dashboard?", 14},
      {"where's the figma file for onboarding?", 15},
      {"when is my 1:1 with tomasz?", 16},
      {"when does the holiday code freeze start?", 17},
      {"what format is the warehouse data in?", 18},
      {"how do I get onto the bastion?", 19},
      {"what's our convention for commit messages?", 20},
      {"when is the on-call handover?", 21},
      {"when do the mobile signing certificates expire?", 22},
      {"when are Maya's swimming lessons?", 23},
      {"where is the sentry dsn kept?", 24},
      {"how do I start the api locally?", 25},
      {"Keycloakのレルムは何？", 26},
      {"分析データの保存形式は？", 27},
      {"状態管理のライブラリは何にした？", 28},
      {"Figmaのデザインはどこ？", 29},
      {"which gitlab group do our repositories live in?", 30},
      {"is the admin console typescript?", 31},
  }, {
      "update the changelog",
      "write a commit message for these changes",
      "write docs for this module",
      "make this faster",
      "fix the failing test",
      "run the tests again",
      "add type hints to this function",
      "pick a better name for this variable",
      "check the data before loading it",
      "review my changes",
      "clean up the error handling",
      "add a retry around the request",
      "write a unit test for the parser",
      "profile this query",
      "why is the build red?",
      "bump the dependency versions",
      "regenerate the lock file",
      "turn this into a dataclass",
      "add logging to the export job",
      "remove the dead code",
      "split the component into smaller ones",
      "write the migration for the new column",
      "handle the empty case",
      "make the timeout configurable",
      "resolve the merge conflict",
      "squash my commits",
      "open a draft PR",
      "deploy it to staging",
      "roll back the last deploy",
      "what does this stack trace mean?",
      // Sharing a part of a note's name (git of GitLab, type of TypeScript).
      "how do I undo my last git commit",
      "rewrite this in TypeScript",
  }};
  return all;
}

// A person in Berlin writing in German: home, family and a developer's
// on-call week; two notes share everyday words with the questions about
// others (ich habe; steht).
inline const Notes& german() {
  static const Notes all = {{
      "Rufbereitschaft: Ich bin jede dritte Woche dran, die nächste beginnt am Montag, den 12. Mai. Übergabe im "
      "Kanal #bereitschaft.",
      "Ich habe den Kellerschlüssel bei Frau Becker im zweiten Stock gelassen.",
      "Zahnarzt Dr. Yilmaz: Kontrolltermin am Donnerstag, 3. April um 8:30 Uhr.",
      "Die Steuererklärung für 2025 muss bis zum 31. Juli beim Finanzamt Pankow sein.",
      "Das WLAN-Passwort für Gäste steht auf der Rückseite des Routers im Flur.",
      "Müllabfuhr: Biotonne jeden Dienstag, Altpapier alle zwei Wochen am Freitag.",
      "Unser GitLab läuft auf gitlab.intern; neue Projekte bitte in der Gruppe plattform anlegen.",
      "Die Heizung wird am 14. Oktober vom Installateur gewartet; er braucht den Schlüssel zum Heizungskeller.",
      "Oma Hilde hat am 9. März Geburtstag und wünscht sich Bücher von Fontane.",
      "Deployments auf Produktion nur dienstags und donnerstags vor 15 Uhr, nie freitags.",
      "Die Kita schließt im August für drei Wochen, vom 4. bis zum 22.",
      "Mein Fahrrad steht in der Werkstatt in der Schönhauser Allee, abholbereit ab Samstag.",
  }, {
      {"Wann habe ich die nächste Rufbereitschaft?", 0},
      {"Wo habe ich den Kellerschlüssel gelassen?", 1},
      {"Wann ist mein Kontrolltermin beim Zahnarzt?", 2},
      {"Bis wann muss die Steuererklärung beim Finanzamt sein?", 3},
      {"Wo finde ich das WLAN-Passwort für Gäste?", 4},
      {"An welchem Tag wird die Biotonne abgeholt?", 5},
      {"In welcher GitLab-Gruppe lege ich neue Projekte an?", 6},
      {"Wann kommt der Installateur für die Heizung?", 7},
      {"Was wünscht sich Oma Hilde zum Geburtstag?", 8},
      {"An welchen Tagen dürfen wir auf Produktion deployen?", 9},
      {"Wie lange ist die Kita im August zu?", 10},
      {"Wo steht mein Fahrrad gerade?", 11},
  }, {
      "Ich habe Hunger, was soll ich heute kochen?",
      "Wie wird das Wetter morgen in Hamburg?",
      "Wie lange kocht man ein weiches Ei?",
      "Erklär mir den Unterschied zwischen TCP und UDP.",
      "Übersetze diesen Absatz ins Englische.",
      "Was ist die Hauptstadt von Australien?",
      "Schreib mir ein Gedicht über den Herbst.",
      "Mach weiter.",
  }, "German"};
  return all;
}

// A team's notes in Lyon, in French: on-call, releases, meetings and a
// weekday each; a prompt about none shares je and lance with one of them.
inline const Notes& french() {
  static const Notes all = {{
      "Astreinte : cette semaine c'est Julien, la semaine prochaine Camille ; le planning est sur le wiki de "
      "l'équipe.",
      "Mise en production le mardi après 14 h ; je lance le pipeline depuis GitLab, jamais le vendredi.",
      "Réunion d'équipe tous les lundis à 9 h 30 dans la salle Confluence, au troisième étage.",
      "Le certificat TLS de l'API expire le 3 novembre ; Karim s'occupe du renouvellement.",
      "Déménagement des bureaux à Villeurbanne prévu pour septembre ; les cartons arrivent fin août.",
      "Notes de frais : envoyer les justificatifs à la compta avant le 5 du mois.",
      "La base de recette est recette-db-1 ; l'utilisateur en lecture seule s'appelle lecture_ro.",
      "Le mot de passe du wifi invités est affiché à l'accueil.",
      "Sophie part en congé maternité le 15 mars ; Thomas reprend ses revues de code.",
      "Les sauvegardes tournent chaque nuit à 2 h et sont conservées trente jours.",
      "Le déjeuner d'équipe du jeudi est réservé chez Paul, rue Mercière, à 12 h 30.",
  }, {
      {"Qui est d'astreinte cette semaine ?", 0},
      {"Quel jour fait-on la mise en production ?", 1},
      {"Dans quelle salle a lieu la réunion du lundi ?", 2},
      {"Quand expire le certificat TLS ?", 3},
      {"Quand est-ce qu'on déménage à Villeurbanne ?", 4},
      {"À qui j'envoie mes notes de frais ?", 5},
      {"C'est quoi l'utilisateur en lecture seule de la base de recette ?", 6},
      {"C'est quoi le mot de passe du wifi ?", 7},
      {"Qui reprend les revues de code de Sophie ?", 8},
      {"Combien de temps les sauvegardes sont conservées ?", 9},
      {"Où est le déjeuner d'équipe jeudi ?", 10},
  }, {
      "Je lance les tests unitaires, tu peux regarder les erreurs ?",
      "Quel temps fera-t-il à Lyon ce week-end ?",
      "Écris un poème sur la mer.",
      "Explique-moi la différence entre une liste et un tuple en Python.",
      "Traduis ce paragraphe en anglais.",
      "Quelle est la capitale de l'Australie ?",
      "Continue.",
  }, "French"};
  return all;
}

// A person in Shanghai writing in Chinese: papers, family, the team's
// meeting and a trip to Tokyo; a prompt about none shares one letter pair
// of a long clause (团队) with a note.
inline const Notes& chinese() {
  static const Notes all = {{
      "我的护照放在书房的抽屉里，二零三一年六月到期。",
      "团队周会每周三上午十点在三楼的会议室。",
      "下个月去东京出差，酒店订在新宿，三月十二日入住。",
      "妈妈的生日是农历八月十五，每年都回杭州过。",
      "家里的无线网密码贴在冰箱旁边。",
      "牙医预约在星期四下午三点，记得带医保卡。",
      "房租每月五号从工商银行自动转账，房东姓王。",
      "服务器的备份每天凌晨两点运行，保留三十天。",
      "小猫的疫苗每年九月打，宠物医院在淮海路。",
      "车险在平安保险，保单号PA2031877，十一月续保。",
  }, {
      {"护照什么时候到期？", 0},
      {"团队周会在哪个会议室？", 1},
      {"东京出差住哪个酒店？", 2},
      {"妈妈的生日是什么时候？", 3},
      {"家里无线网的密码在哪里？", 4},
      {"牙医预约是哪天？", 5},
      {"房租是哪家银行转账的？", 6},
      {"服务器备份保留多久？", 7},
      {"小猫的疫苗什么时候打？", 8},
      {"车险什么时候续保？", 9},
  }, {
      "团队建设活动一般去哪里比较好？",
      "上海明天会下雨吗？",
      "帮我写一首关于秋天的诗。",
      "解释一下快速排序的原理。",
      "把这段话翻译成英文。",
      "继续。",
  }, "Chinese"};
  return all;
}

// Two-word prompts that name alternatives, each sharing a name with some
// note of one store or the other: they ask about the alternatives in
// general, not about the note.
inline const std::vector<std::string>& alternatives() {
  static const std::vector<std::string> all = {
      "phoenix or rails?",  "jasmine or jest?",  "sentry or datadog?", "vue or react?",
      "tabs or spaces?",    "mocha or jasmine?", "keycloak or okta?",  "python or go?",
      "figma or sketch?",   "jasmine vs karma",  "tea or coffee?",     "lasagne or risotto?",
      "JestとJasmine、どっち？",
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

// About `most` paragraphs of the machine's manual pages of section 1, the
// first two of each page in the order of their names, as a large store
// holds a developer's documentation: fewer on a machine with fewer pages.
inline std::vector<std::string> manual_paragraphs(size_t most) {
  const fs::path man = "/usr/share/man/man1";
  std::vector<fs::path> pages;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(man, ec)) {
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) pages.push_back(entry.path());
  }
  std::sort(pages.begin(), pages.end());
  std::vector<std::string> paragraphs;
  for (const fs::path& page : pages) {
    std::vector<std::string> found = paragraphs_of(man_page_text(text_of(page)), 1200);
    if (found.size() > 2) found.resize(2);
    for (std::string& p : found) {
      if (paragraphs.size() == most) return paragraphs;
      paragraphs.push_back(std::move(p));
    }
  }
  return paragraphs;
}

}  // namespace tq::testing::hook_corpus
