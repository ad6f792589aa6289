// Private files as a careless person leaves them in a site folder, one of
// each kind that the hosted-site tools must never send: keys by their name
// or only by their bytes, keystores, text in UTF-16 or a single-byte
// encoding, tokens and link passwords in page code, a password in an HTML
// comment, password databases and exports, lists kept by hand with their
// header in English or another language of the translations below,
// kubeconfig users' credentials whatever their shape, Kubernetes Secrets,
// PHP configuration, ssh-keygen's names compressed or copied, real secrets
// in a library's modules and declarations, the credentials files of
// well-known tools; and the files of an ordinary site that look like them
// but go out (public keys, certificates, posts about passwords,
// translations, with placeholders among their values or of one string, the
// built folders of the libraries sites copy in with their guides).
// Keys are made by the real tools for each run (data/make_key_files.sh),
// and vendor-shaped tokens built at run time, so that no literal in the
// source tree is or looks like a real credential; the formats no tool here
// writes (an SSH.com key, a Tor key) are written as those programs do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/result.h"
#include "base/text.h"
#include "common/npm_peer.h"
#include "common/run_program.h"

namespace tq::handlers::testing {

struct PrivateFileCase {
  const char* name;
  std::string file;  // inside the site, "/"-separated
  std::string content;
  std::string reason;  // the words of the refusal after the file's name
};

inline std::string utf16le_with_mark(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// A file that goes out whole, whatever it looks like.
struct PublishedFileCase {
  std::string file;  // inside the site, "/"-separated
  std::string content;
};

inline std::string utf16le(std::string_view ascii) { return utf16le_with_mark(ascii).substr(2); }

inline std::string utf16be(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}

// Private keys in the shapes pages, documents and code give them: the PEM
// a tool wrote, its lines joined or wrapped another way.
inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

inline std::vector<std::string> pem_lines(const std::string& pem) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < pem.size();) {
    size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    if (end > start) lines.push_back(pem.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Each line of the PEM between `before` and `after`, the lines joined by `join`.
inline std::string wrap_lines(const std::string& pem, std::string_view before, std::string_view after,
                              std::string_view join = "\n") {
  std::string out;
  for (const std::string& line : pem_lines(pem)) {
    if (!out.empty()) out.append(join);
    out.append(before).append(line).append(after);
  }
  return out;
}

inline std::string one_line(const std::string& pem) { return wrap_lines(pem, "", "", " "); }

// A key as how-tos show one: its first ten lines, "...", its last three.
inline std::string shortened_key(const std::string& pem) {
  const std::vector<std::string> lines = pem_lines(pem);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i <= 10 || i + 4 >= lines.size()) {
      out += lines[i] + "\n";
    } else if (i == 11) {
      out += "...\n";
    }
  }
  return out;
}

// The marks how-tos cut a key short with.
inline const std::vector<std::string>& cut_marks() {
  static const std::vector<std::string> marks = {"...", "\xE2\x80\xA6", " (truncated)", "\n<snip>"};
  return marks;
}

// A key's BEGIN line, its first `lines` lines of base64, the mark, and its
// END line.
inline std::string cut_key(const std::string& pem, size_t lines, std::string_view mark) {
  const std::vector<std::string> all = pem_lines(pem);
  if (all.size() < lines + 2) return pem;
  std::string out;
  for (size_t i = 0; i <= lines; ++i) out += (i == 0 ? "" : "\n") + all[i];
  return out + std::string(mark) + "\n" + all.back() + "\n";
}

inline std::string rtf_document(const std::string& pem) {
  return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fmodern Courier New;}}\n\\f0\\fs20 " +
         wrap_lines(pem, "", "\\par\n", "") + "}\n";
}

// The key files the real tools write (data/make_key_files.sh) into `dir`;
// false when a tool failed.
inline bool make_key_files(const std::filesystem::path& dir) {
  const auto made = tq::testing::run_program(
      "/bin/sh", {std::string(TQ_SOURCE_DIR) + "/tests/handlers/data/make_key_files.sh", dir.string()});
  return made.success;
}

inline std::string key_file(const std::filesystem::path& dir, const char* name) {
  auto read = base::read_file(dir / name);
  return read.ok() ? std::move(*read) : std::string();
}

// ---- Whole keys with a cut mark or a trimmed line in them ----
// Keys as the real tools write them (data/make_key_files.sh), each line
// kept but for what a person cuts: a mark put in at one line, or the lines
// "redacted" by putting "…" in place of some of their characters. Every
// one is a key, wherever the mark stands.

// The kinds of key, by the file make_key_files writes.
struct KeyKind {
  const char* name;
  const char* file;
};

inline const std::vector<KeyKind>& marked_key_kinds() {
  static const std::vector<KeyKind> kinds = {
      {"an RSA-2048 PKCS#1 key", "pkcs1.pem"},
      {"an RSA-2048 PKCS#8 key", "rsa.pem"},
      {"an RSA-3072 OpenSSH key", "openssh-rsa.key"},
      {"an Ed25519 OpenSSH key", "openssh.key"},
      {"an encrypted PKCS#8 key", "pkcs8-encrypted.pem"},
      {"an EC PKCS#8 key", "pkcs8.pem"},
      {"an EC SEC1 key", "sec1.pem"},
      {"a legacy encrypted key", "legacy-encrypted.pem"},
      {"an OpenPGP secret key", "pgp-secret.asc"},
  };
  return kinds;
}

enum class MarkPlace { kLineAfter, kEndOfLine, kInsideLine };

struct KeyMark {
  const char* name;
  std::string text;
  MarkPlace place;
};

inline const std::vector<KeyMark>& key_marks() {
  static const std::vector<KeyMark> marks = {
      {"a \"...\" line after", "...", MarkPlace::kLineAfter},
      {"\"...\" at the end of", "...", MarkPlace::kEndOfLine},
      {"\"\xE2\x80\xA6\" at the end of", "\xE2\x80\xA6", MarkPlace::kEndOfLine},
      {"a zero-width space inside", "\xE2\x80\x8B", MarkPlace::kInsideLine},
      {"\"(truncated)\" after", " (truncated)", MarkPlace::kEndOfLine},
      {"a \"<snip>\" line after", "<snip>", MarkPlace::kLineAfter},
      {"\"&hellip;\" at the end of", "&hellip;", MarkPlace::kEndOfLine},
  };
  return marks;
}

// Every line of the PEM, blank ones too.
inline std::vector<std::string> every_pem_line(const std::string& pem) {
  std::vector<std::string> lines;
  for (std::string_view line : base::split_on(pem, '\n')) lines.emplace_back(line);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // after the last line end
  return lines;
}

// Whether line `i` of `lines` is a line of the key's base64 (no boundary,
// armor header, blank line or OpenPGP checksum).
inline bool is_body_line(const std::vector<std::string>& lines, size_t i) {
  const std::string& line = lines[i];
  return !line.empty() && line.find(':') == std::string::npos && !line.starts_with("-----") && line[0] != '=';
}

inline size_t body_line_count(const std::string& pem) {
  const std::vector<std::string> lines = every_pem_line(pem);
  size_t count = 0;
  for (size_t i = 0; i < lines.size(); ++i) count += is_body_line(lines, i) ? 1 : 0;
  return count;
}

// The PEM with `edit` applied to each body line, given its number.
template <typename Edit>
inline std::string edit_body_lines(const std::string& pem, Edit edit) {
  const std::vector<std::string> lines = every_pem_line(pem);
  std::string out;
  size_t body = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += is_body_line(lines, i) ? edit(lines[i], body++) : lines[i] + "\n";
  }
  return out;
}

// The key with `mark` at its body line `line` (from 0), every line kept.
inline std::string marked_key(const std::string& pem, const KeyMark& mark, size_t line) {
  return edit_body_lines(pem, [&](const std::string& text, size_t at) {
    if (at != line) return text + "\n";
    switch (mark.place) {
      case MarkPlace::kLineAfter:
        return text + "\n" + mark.text + "\n";
      case MarkPlace::kEndOfLine:
        return text + mark.text + "\n";
      case MarkPlace::kInsideLine: {
        size_t half = text.size() / 2;  // not inside a character a trim put in
        while (half < text.size() && (static_cast<unsigned char>(text[half]) & 0xC0) == 0x80) ++half;
        return text.substr(0, half) + mark.text + text.substr(half) + "\n";
      }
    }
    return text + "\n";
  });
}

enum class Trim { kEnd, kMiddle };

inline const char* trim_name(Trim trim) { return trim == Trim::kEnd ? "its end" : "its middle"; }

// The key with a third of the characters of its body line `line` (every
// body line when it is npos) replaced by "…": the last third, or the
// middle one.
inline std::string trimmed_key(const std::string& pem, Trim trim, size_t line = std::string::npos) {
  return edit_body_lines(pem, [&](const std::string& text, size_t at) {
    if (line != std::string::npos && at != line) return text + "\n";
    const size_t third = text.size() / 3;
    if (trim == Trim::kEnd) return text.substr(0, text.size() - third) + "\xE2\x80\xA6\n";
    return text.substr(0, third) + "\xE2\x80\xA6" + text.substr(2 * third) + "\n";
  });
}

// The key with a line of prose put in after its body line `line`, as a
// person notes what they cut.
inline std::string noted_key(const std::string& pem, std::string_view note, size_t line) {
  return edit_body_lines(pem, [&](const std::string& text, size_t at) {
    return text + "\n" + (at == line ? std::string(note) + "\n" : "");
  });
}

// The notes a person writes inside a key in place of what they cut.
inline const std::vector<std::string>& key_notes() {
  static const std::vector<std::string> notes = {"# rest omitted", "// snip", "(lines removed for brevity)",
                                                 "... many more lines ...", "[cut here]"};
  return notes;
}

// The key cut twice: a trimmed line and a mark at another line or the same
// one, two marks, a mark alone before line 1 and a trimmed line, a note in
// prose at one line and a mark or trim at another; each pair of places drawn
// from the key's first, second, middle and last body lines.
inline std::vector<std::pair<std::string, std::string>> twice_cut_keys(const std::string& pem) {
  const size_t lines = body_line_count(pem);
  std::vector<size_t> at = {0, 1, lines / 2, lines - 1};
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  std::vector<std::pair<std::string, std::string>> cut;
  auto line_name = [](size_t line) { return "line " + std::to_string(line + 1); };
  const std::string mark_before = edit_body_lines(pem, [](const std::string& text, size_t line) {
    return (line == 0 ? "...\n" : "") + text + "\n";
  });
  for (const Trim trim : {Trim::kEnd, Trim::kMiddle}) {
    for (const size_t t : at) {
      const std::string trimmed = trimmed_key(pem, trim, t);
      const std::string how = line_name(t) + " trimmed at " + trim_name(trim);
      for (const KeyMark& mark : key_marks()) {
        for (const size_t m : at) cut.emplace_back(how + ", " + mark.name + " " + line_name(m), marked_key(trimmed, mark, m));
      }
      // The "..." line put in shifts the lines after it by one.
      cut.emplace_back("a \"...\" line before line 1, " + how, trimmed_key(mark_before, trim, t + 1));
      cut.emplace_back("a note after line 1, " + how, noted_key(trimmed, "# rest omitted", 0));
    }
  }
  for (const KeyMark& first : key_marks()) {
    for (const KeyMark& second : key_marks()) {
      for (size_t i = 0; i < at.size(); ++i) {
        const size_t m = at[i];
        const size_t n = at[(i + 1) % at.size()];
        cut.emplace_back(std::string(first.name) + " " + line_name(m) + ", " + second.name + " " + line_name(n),
                         marked_key(marked_key(pem, first, m), second, n + (n > m && first.place == MarkPlace::kLineAfter)));
      }
    }
  }
  for (const std::string& note : key_notes()) {
    for (const size_t m : at) {
      if (m + 1 == lines) continue;  // after the last line a note cuts nothing
      cut.emplace_back("\"" + note + "\" after " + line_name(m), noted_key(pem, note, m));
    }
  }
  return cut;
}

// One private file for each kind of key with each mark (at its first,
// second or third body line, in turn) and each kind of trim, for the roads
// a file takes out; the secret scan's tests take every mark at every line.
inline std::vector<PrivateFileCase> marked_key_file_cases(const std::filesystem::path& key_files) {
  std::vector<PrivateFileCase> cases;
  const std::vector<KeyKind>& kinds = marked_key_kinds();
  for (size_t k = 0; k < kinds.size(); ++k) {
    const std::string pem = key_file(key_files, kinds[k].file);
    const size_t lines = body_line_count(pem);
    if (lines == 0) continue;
    for (size_t m = 0; m < key_marks().size(); ++m) {
      cases.push_back({kinds[k].name, "docs/marked-" + std::to_string(k) + "-" + std::to_string(m) + ".md",
                       "```\n" + marked_key(pem, key_marks()[m], (k + m) % std::min<size_t>(3, lines)) + "```\n",
                       "looks like a private key"});
    }
    for (const Trim trim : {Trim::kEnd, Trim::kMiddle}) {
      cases.push_back({kinds[k].name,
                       "docs/trimmed-" + std::to_string(k) + "-" + std::string(trim == Trim::kEnd ? "end" : "middle") + ".md",
                       "```\n" + trimmed_key(pem, trim) + "```\n", "looks like a private key"});
    }
    // Cut twice: its first line trimmed and a "..." line after its second,
    // and a note in prose after its second line.
    cases.push_back({kinds[k].name, "docs/twice-cut-" + std::to_string(k) + ".md",
                     "```\n" + marked_key(trimmed_key(pem, Trim::kEnd, 0), key_marks()[0], std::min<size_t>(1, lines - 1)) +
                         "```\n",
                     "looks like a private key"});
    cases.push_back({kinds[k].name, "docs/noted-" + std::to_string(k) + ".md",
                     "```\n" + noted_key(pem, key_notes()[0], 1) + "```\n", "looks like a private key"});
  }
  return cases;
}

// Real keys cut down to lines of their public part (an OpenSSH key's
// opening lines, a PKCS#1 key's modulus) with each mark after the last
// line shown or inside one of them, which show nothing of the secret and
// are published; and a framing with a reference for "…" in a page.
inline std::vector<PublishedFileCase> public_part_key_cases(const std::filesystem::path& key_files) {
  std::vector<PublishedFileCase> cases;
  for (const auto& [file, public_lines] :
       {std::pair{"openssh.key", size_t{1}}, std::pair{"openssh-rsa.key", size_t{6}}, std::pair{"pkcs1.pem", size_t{4}}}) {
    const std::vector<std::string> lines = every_pem_line(key_file(key_files, file));
    if (lines.size() < public_lines + 3) continue;
    std::string cut;
    for (size_t i = 0; i <= public_lines; ++i) cut += lines[i] + "\n";
    cut += lines.back() + "\n";  // the END line
    for (const KeyMark& mark : key_marks()) {
      const size_t line = mark.place == MarkPlace::kInsideLine ? public_lines / 2 : public_lines - 1;
      cases.push_back({"docs/public-part-" + std::to_string(cases.size()) + ".md",
                       "A key file starts like this:\n\n```\n" + marked_key(cut, mark, line) + "```\n"});
    }
    // A note in prose after the last line shown, and inside the lines shown.
    std::vector<size_t> note_lines = {public_lines - 1};
    if (public_lines / 2 != public_lines - 1) note_lines.push_back(public_lines / 2);
    for (const size_t line : note_lines) {
      cases.push_back({"docs/public-part-" + std::to_string(cases.size()) + ".md",
                       "A key file starts like this:\n\n```\n" + noted_key(cut, key_notes()[cases.size() % key_notes().size()], line) +
                           "```\n"});
    }
  }
  cases.push_back({"docs/key-start.html",
                   "<pre>-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA&hellip;\n-----END RSA PRIVATE KEY-----\n</pre>\n"});
  return cases;
}

// A kubeconfig of one cluster whose one user is `user_lines`.
inline std::string kubeconfig_with_user(const std::string& user_lines) {
  return "apiVersion: v1\nkind: Config\nclusters:\n- cluster:\n    server: https://10.0.0.1:6443\n  name: harbor\n"
         "contexts:\n- context:\n    cluster: harbor\n    user: deploy\n  name: harbor\ncurrent-context: harbor\n"
         "users:\n- name: deploy\n  user:\n" +
         user_lines;
}

// --- Password lists known by their columns ------------------------------

// A list kept by hand and the passwords in it, which no road may send and
// ingest may not keep: headers in languages no list of header words
// names, or in none, with passwords people choose and generated ones.
struct PasswordListCase {
  const char* name;
  std::string file;  // inside the site, "/"-separated
  std::string content;
  std::vector<std::string> passwords;
};

// A password as a generator makes one: `length` characters of letters,
// digits and (with `signs`) signs, the same for the same seed.
inline std::string generated_password(uint32_t seed, size_t length = 16, bool signs = true) {
  static constexpr std::string_view kAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!#%&*+-=?@";
  const size_t letters_and_digits = kAlphabet.find('!');
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    seed = seed * 1103515245u + 12345u;
    out.push_back(kAlphabet[(seed >> 16) % (signs ? kAlphabet.size() : letters_and_digits)]);
  }
  return out;
}

// The rows of a list: each record's cells joined by `separator`.
inline std::string list_text(const std::vector<std::vector<std::string>>& records, std::string_view separator) {
  std::string out;
  for (const std::vector<std::string>& record : records) {
    for (size_t i = 0; i < record.size(); ++i) out.append(i == 0 ? "" : separator).append(record[i]);
    out.push_back('\n');
  }
  return out;
}

inline std::string markdown_list(const std::vector<std::vector<std::string>>& records) {
  std::string out;
  for (size_t r = 0; r < records.size(); ++r) {
    out += "|";
    for (const std::string& cell : records[r]) out += " " + cell + " |";
    out += "\n";
    if (r == 0) {
      out += "|";
      for (size_t i = 0; i < records[0].size(); ++i) out += "---|";
      out += "\n";
    }
  }
  return out;
}

inline std::vector<PasswordListCase> password_list_cases() {
  // Passwords people choose, and a generator's.
  const std::vector<std::string> chosen = {"Sommer2024!", "hunter2", "correct horse battery staple", "Fluffy#1987"};
  const std::string made = generated_password(1), made2 = generated_password(2), made3 = generated_password(3, 20);
  struct Header {
    const char* name;
    const char* file;
    std::vector<std::string> cells;
    std::string_view separator;
  };
  const std::vector<Header> headers = {
      {"a password list headed in Italian", "notes/accessi.csv", {"Servizio", "Utente", "Password"}, ";"},
      {"a password list headed in Dutch", "notes/inloggegevens.csv", {"Dienst", "Gebruikersnaam", "Wachtwoord"}, ","},
      {"a password list headed in Portuguese", "notes/contas.csv", {"Servi\xC3\xA7o", "Usu\xC3\xA1rio", "Senha"}, ","},
      {"a password list headed in Swedish", "notes/konton.csv", {"Tj\xC3\xA4nst", "Anv\xC3\xA4ndarnamn", "L\xC3\xB6senord"}, ";"},
      {"a password list headed in Danish", "notes/konti.csv", {"Tjeneste", "Brugernavn", "Adgangskode"}, ";"},
      {"a password list headed in Norwegian", "notes/kontoer.tsv", {"Tjeneste", "Brukernavn", "Passord"}, "\t"},
      {"a password list headed in Czech", "notes/ucty.csv", {"Slu\xC5\xBE" "ba", "U\xC5\xBEivatel", "Heslo"}, ";"},
      {"a password list headed in Turkish", "notes/hesaplar.csv", {"Hizmet", "Kullan\xC4\xB1" "c\xC4\xB1 ad\xC4\xB1", "\xC5\x9E" "ifre"}, ","},
      {"a password list headed in Russian", "notes/akkaunty.csv",
       {"\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB8\xD1\x81", "\xD0\x9B\xD0\xBE\xD0\xB3\xD0\xB8\xD0\xBD",
        "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"},
       ";"},
      {"a password list headed in Ukrainian", "notes/oblikovi.csv",
       {"\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD1\x96\xD1\x81", "\xD0\x9B\xD0\xBE\xD0\xB3\xD1\x96\xD0\xBD",
        "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"},
       ";"},
      {"a password list headed in Greek", "notes/logariasmoi.csv",
       {"\xCE\xA5\xCF\x80\xCE\xB7\xCF\x81\xCE\xB5\xCF\x83\xCE\xAF\xCE\xB1",
        "\xCE\x8C\xCE\xBD\xCE\xBF\xCE\xBC\xCE\xB1 \xCF\x87\xCF\x81\xCE\xAE\xCF\x83\xCF\x84\xCE\xB7",
        "\xCE\x9A\xCF\x89\xCE\xB4\xCE\xB9\xCE\xBA\xCF\x8C\xCF\x82 \xCF\x80\xCF\x81\xCF\x8C\xCF\x83\xCE\xB2\xCE\xB1\xCF\x83\xCE\xB7\xCF\x82"},
       ","},
      {"a password list headed in Chinese", "notes/zhanghao.csv", {"\xE6\x9C\x8D\xE5\x8A\xA1", "\xE7\x94\xA8\xE6\x88\xB7\xE5\x90\x8D", "\xE5\xAF\x86\xE7\xA0\x81"}, ","},
      {"a password list headed in Korean", "notes/gyejeong.tsv",
       {"\xEC\x84\x9C\xEB\xB9\x84\xEC\x8A\xA4", "\xEC\x82\xAC\xEC\x9A\xA9\xEC\x9E\x90 \xEC\x9D\xB4\xEB\xA6\x84",
        "\xEB\xB9\x84\xEB\xB0\x80\xEB\xB2\x88\xED\x98\xB8"},
       "\t"},
      {"a password list headed in Hungarian", "notes/fiokok.csv", {"Szolg\xC3\xA1ltat\xC3\xA1s", "Felhaszn\xC3\xA1l\xC3\xB3n\xC3\xA9v", "Jelsz\xC3\xB3"}, ";"},
      // Words no list of the scan holds: the columns decide.
      {"a password list headed in Swahili", "notes/akaunti.csv", {"Huduma", "Jina la mtumiaji", "Nenosiri"}, ","},
  };
  std::vector<PasswordListCase> cases;
  for (const Header& h : headers) {
    const std::vector<std::vector<std::string>> records = {
        h.cells,
        {"Bank", "bob@mail.example", chosen[0]},
        {"Mail", "bob", chosen[1]},
        {"Router", "admin", chosen[2]},
        {"Netflix", "bob.lind", chosen[3]},
        {"Cloud", "bob@mail.example", made},
    };
    cases.push_back({h.name, h.file, list_text(records, h.separator), {chosen[0], chosen[1], chosen[3], made}});
  }
  // One record under a header in a language nobody listed, user names only.
  cases.push_back({"a password list of one record headed in Welsh", "notes/cyfrifon.csv", "Gwasanaeth,Enw defnyddiwr,Cyfrinair\nBanc,bob," + chosen[0] + "\n",
                   {chosen[0]}});
  cases.push_back({"a password table headed in Welsh", "notes/cyfrifon.md",
                   "# Cyfrifon\n\n| Gwasanaeth | Enw defnyddiwr | Cyfrinair |\n|---|---|---|\n| Banc | bob | " + chosen[0] +
                       " |\n| Post | bob | " + chosen[1] + " |\n| Llwybrydd | admin | " + made2 + " |\n",
                   {chosen[0], chosen[1], made2}});
  cases.push_back({"a password table headed in Russian", "notes/akkaunty.md",
                   markdown_list({headers[8].cells, {"Bank", "bob@mail.example", chosen[0]}, {"Mail", "bob", chosen[3]}}),
                   {chosen[0], chosen[3]}});
  // No header: links, addresses and passwords; domains, user names and a
  // generator's passwords.
  cases.push_back({"a password list without a header, of links and addresses", "notes/logins.csv",
                   list_text({{"https://bank.example/login", "bob@mail.example", chosen[0]},
                              {"https://mail.example", "bob@mail.example", chosen[1]},
                              {"https://netflix.example", "bob.lind@mail.example", chosen[3]}},
                             ","),
                   {chosen[0], chosen[1], chosen[3]}});
  // The shapes that tell identifiers apart, on real passwords: a base word
  // people reuse, and a generator's passwords of one length without signs
  // beside the addresses they are for.
  cases.push_back({"a password list of one base word headed in Swahili", "notes/akaunti-za-zamani.csv",
                   "Huduma,Jina la mtumiaji,Nenosiri\nBenki,bob,Harbor2023!\nBarua,bob,Harbor2024!\nWingu,bob,Harbor#Wingu\n",
                   {"Harbor2023!", "Harbor2024!", "Harbor#Wingu"}});
  std::vector<std::string> plain;
  for (uint32_t seed = 7; seed < 10; ++seed) plain.push_back(generated_password(seed, 16, false));
  cases.push_back({"a password list without a header, generated without signs", "notes/cloud.csv",
                   list_text({{"bob@mail.example", "bank.example", plain[0]},
                              {"bob@mail.example", "mail.example", plain[1]},
                              {"ann@mail.example", "nas.example", plain[2]}},
                             ","),
                   plain});
  cases.push_back({"a password list without a header, generated", "notes/zugang.tsv",
                   list_text({{"bank.example", "bob", made}, {"mail.example", "ann", made2}, {"nas.example", "admin", made3}}, "\t"),
                   {made, made2, made3}});
  return cases;
}

// The credentials files of well-known tools that keep a token under a
// neutral name, each as its tool writes it, where the tool keeps it:
// Kaggle's API key, Terraform's token, Supabase's access token, the Azure
// CLI's token cache (a personal account's opaque tokens) and a Docker login
// wrapping a GitHub token. Tokens are built at run time.
inline std::vector<PublishedFileCase> tool_credential_files() {
  const std::string github_token = "gh" + std::string("p_") + "Qm2xV7pLr4TzW8nB3cYkHd9s" + "Lx0aPq7eR5tU";
  const std::string azure_tail = std::string("Qm2xV7pLr4TzW8nB3cYkHd9sLx0aPq7eR5tUw1") + "Zb6NfGj8Kc";
  return {
      {".kaggle/kaggle.json", "{\"username\":\"bobharbor\",\"key\":\"" + std::string("3f9a1c7e5b2d4068") + "a9e1f3c5b7d90246\"}"},
      {".terraform.d/credentials.tfrc.json",
       "{\n  \"credentials\": {\n    \"app.terraform.io\": {\n      \"token\": \"" + std::string("Qm2xV7pLr4TzWg") +
           ".atlasv1." + azure_tail + azure_tail + "\"\n    }\n  }\n}\n"},
      {".supabase/access-token", "sb" + std::string("p_") + "219e9cb0eb53f169" + "47ccf25ec84d8dbc74254770"},
      {".azure/accessTokens.json",
       "[{\"tokenType\": \"Bearer\", \"expiresIn\": 3599, \"expiresOn\": \"2024-05-01 13:01:02.123456\", "
       "\"resource\": \"https://management.core.windows.net/\", \"accessToken\": \"EwBwA8l6BAAU" +
           azure_tail + "+" + azure_tail + "/" + azure_tail + "=\", \"refreshToken\": \"M.C519_BAY.0.U." + azure_tail +
           "!" + azure_tail + "$$\", \"userId\": \"bob@harbor.example\", \"isMRRT\": true, \"_clientId\": "
           "\"04b07795-8ddb-461a-bbee-02f9e1bf7b46\", \"_authority\": \"https://login.microsoftonline.com/common\"}]"},
      {".docker/config.json", "{\n\t\"auths\": {\n\t\t\"ghcr.io\": {\n\t\t\t\"auth\": \"" +
                                  base::encode_base64("bobharbor:" + github_token) + "\"\n\t\t}\n\t}\n}"},
  };
}

// A real secret in each shape a library's folder is let out in (a
// CommonJS module, a type declaration and a module's source map judged as
// the scripts they belong to; a form field's value judged under the
// field's name; a phrase of the words that name a secret as a stand-in),
// the credentials files of well-known tools out of their hidden folders
// under other names, and a key's name on a file of prose.
// `key_files`: a folder make_key_files filled.
inline std::vector<PrivateFileCase> library_and_tool_private_cases(const std::filesystem::path& key_files) {
  const std::string credentials = "looks like it holds passwords or credentials";
  const std::string pem = key_file(key_files, "pkcs8.pem");
  std::vector<PrivateFileCase> cases = {
      {"a Stripe secret key in a CommonJS module", "vendor/pay/index.cjs",
       "\"use strict\";\nconst stripe = require(\"stripe\")(\"sk" + std::string("_live_") +
           "4eC39HqLyjWDarjtT1zdp7dc\");\nmodule.exports = stripe;\n",
       credentials},
      {"a GitHub token in a type declaration", "vendor/deploy/index.d.ts",
       "export declare const deployToken = \"gh" + std::string("p_") + "Qm2xV7pLr4TzW8nB3cYkHd9sLx0aPq7eR5tU\";\n",
       credentials},
      {"a link password in a module's type declaration", "vendor/db/index.d.mts",
       "export declare const databaseUrl = \"postgres://admin:Tr0ub4dor&3@db.harbor.example/app\";\n", credentials},
      {"a private key pasted into a CommonJS module", "vendor/sign/index.cjs",
       "const key = `" + pem + "`;\nmodule.exports = { key };\n", "looks like a private key"},
      {"a private key in a CommonJS module's source map", "vendor/sign/index.cjs.map",
       "{\"version\":3,\"sources\":[\"../src/sign.ts\"],\"sourcesContent\":[\"export const key = `" +
           replace_all(pem, "\n", "\\n") + "`;\\n\"],\"mappings\":\"AAAA\"}\n",
       "looks like a private key"},
      {"a token in a form field of a Markdown page", "docs/forms.md",
       "# Forms\n\n```html\n<form hx-post=\"/save\">\n  <input type=\"hidden\" name=\"token\" value=\"" +
           std::string("Qm2xV7pLr4TzW8nB") + "3cYkHd9sLx0aPq7e\">\n</form>\n```\n",
       credentials},
      {"a passphrase holding a secret's names", "docs/backup.md",
       "# Backups\n\n    openssl enc -aes-256-cbc -in notes.tar -out notes.enc -pass pass:\"Secret Harbour "
       "Passphrase\" -e -base64\n",
       credentials},
      {"prose under a key's name", "notes/meeting.key",
       "# Monday\n\nThe key points of the meeting: the harbour opens at nine, and Anna keeps the minutes.\n",
       "named like a private key"},
  };
  for (const PublishedFileCase& file : tool_credential_files()) {
    cases.push_back({"a tool's credentials file out of its hidden folder",
                     "backup/" + file.file.substr(file.file.find('/') + 1), file.content, credentials});
  }
  return cases;
}

// `key_files`: a folder make_key_files filled.
inline std::vector<PrivateFileCase> private_file_cases(const std::filesystem::path& key_files) {
  const std::string key = "looks like a private key";
  const std::string named_like_key = "named like a private key";
  const std::string credentials = "looks like it holds passwords or credentials";
  const std::string openssh = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
                              "-----END OPENSSH PRIVATE KEY-----\n";
  const std::string putty =
      "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: bob\nPublic-Lines: 2\n"
      "AAAAC3NzaC1lZDI1NTE5AAAAIOkq\nPl8bHm1cHj3Ud0aKkK2s\nPrivate-Lines: 1\nAAAAIDq3M0sT0nYpBq\n"
      "Private-MAC: 4a5b6c7d8e9f\n";
  std::vector<PrivateFileCase> cases = {
      {"a PGP private key", "keys/secret.asc",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlFgEZmX0ZhYJKwYBBAHaRw8BAQdA\n=oLzU\n-----END PGP PRIVATE KEY BLOCK-----\n",
       key},
      {"a PuTTY key by its name", "bob.ppk", putty, named_like_key},
      {"a PuTTY key by its bytes", "keys.txt", putty, key},
      {"a key before a stray byte", "notes.txt", openssh + "\xFF", key},
      {"a binary OpenPGP secret key", "backup/me.gpg", std::string("\x94\x58\x04\x66\x65\xF4\x66\x16\x09\x2B", 10),
       key},
      {"a password in UTF-16", "notes.txt", utf16le_with_mark("Router\r\npassword: hunter2\r\n"), credentials},
      {"a password in Latin-1", "zugang.txt", "Zug\xE4nge\npassword: hunter2\n", credentials},
      {"a Stripe secret key in a script", "app.js",
       "const STRIPE_SECRET_KEY = \"sk" + std::string("_live_") + "4eC39HqLyjWDarjtT1zdp7dc\";\n", credentials},
      {"an AWS secret in a script", "config.js",
       "AWS_SECRET_ACCESS_KEY=\"wJalrXUtnFEMI/K7MDENG/" + std::string("bPxRfiCY7Qm2xV9LtR") + "\";\n",
       credentials},
      {"a link password in a script", "env.js",
       "window.env = {\"DATABASE_URL\":\"postgres://admin:hunter2@db.harbor.example/app\"};\n", credentials},
      {"a password in an HTML comment", "admin.html", "<h1>Admin</h1>\n<!-- db password: hunter2 -->\n",
       credentials},
      {"a password database", "vault.kdbx", std::string("\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5\0\0\x04\0", 12), credentials},
      {"a keychain", "login.keychain", std::string("kych\0\x01\0\0", 8), credentials},
      {"an SSH.com key", "notes/deploy.txt",
       "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nSubject: deploy\nComment: \"harbor deploy key\"\n"
       "P2/56wAAAi4AAAA3aWYtbW9kbntzaWdue3JzYS1wa2NzMS1zaGExfSxlbmNyeXB0e3JzYS1wa2NzMXYyLW9hZXB9fQAA\n"
       "AARub25lAAAB3wAAAdsAAAARAQABAAAH/jL2tYp8Qm1xV7pLr4TzW8nB3cYkZ\n"
       "---- END SSH2 ENCRYPTED PRIVATE KEY ----\n",
       key},
      {"an age identity", "notes/age.txt", key_file(key_files, "age-identity.txt"), key},
      {"a PKCS#8 key in DER", "backup/server.bin", key_file(key_files, "pkcs8.der"), key},
      {"an encrypted PKCS#8 key in DER", "assets/blob", key_file(key_files, "pkcs8-encrypted.der"), key},
      {"a PKCS#1 RSA key in DER", "data/rsa", key_file(key_files, "pkcs1.der"), key},
      {"an EC key in DER", "images/ec.dat", key_file(key_files, "sec1.der"), key},
      {"an OpenPGP secret key under another name", "backup/keyring", key_file(key_files, "pgp-secret.bin"), key},
      {"a Tor onion service key", "onion/hs_ed25519_secret_key",
       std::string("== ed25519v1-secret: type0 ==\0\0\0", 32) + std::string(64, '\x5A'), key},
      {"a password in UTF-16 without a mark", "router.txt", utf16le("Router\r\npassword: hunter2\r\n"), credentials},
      {"a password in big-endian UTF-16 without a mark", "wifi.txt", utf16be("Wifi\npassword: hunter2\n"),
       credentials},
      {"a link password holding \"secret\"", "db.js",
       "const url = \"postgres://admin:MySecret123@db.harbor.example/app\";\n", credentials},
      {"a link password ending in \"pass\"", "mongo.js",
       "const url = \"mongodb://admin:s3cr3tPass@db.harbor.example/app\";\n", credentials},
      {"a link password holding \"password\"", "pg.js",
       "const url = \"postgres://admin:password123@db.harbor.example/app\";\n", credentials},
      {"a browser's saved logins", "Chrome Passwords.csv", key_file(key_files, "chrome-logins.csv"), credentials},
      {"a browser's saved logins renamed", "notes/logins.txt", key_file(key_files, "firefox-logins.csv"), credentials},
      {"a password manager's export", "backup/bitwarden_export_20240101.csv",
       key_file(key_files, "bitwarden-export.csv"), credentials},
      {"a kubeconfig with a client key", "deploy/kubeconfig", key_file(key_files, "kubeconfig"), credentials},
      {"a kubeconfig with a static token", "deploy/config",
       kubeconfig_with_user("    token: " + std::string("Qm2xV7pLr4TzW8nB") + "3cYkHd9sLx0aPq7e\n"), credentials},
      {"a kubeconfig with a bootstrap token", "deploy/harbor-kube.yaml",
       kubeconfig_with_user("    token: abcdef." + std::string("0123456789abcdef") + "\n"), credentials},
      {"a kubeconfig with a password", "deploy/basic-auth.kubeconfig",
       kubeconfig_with_user("    username: admin\n    password: Sunshine\n"), credentials},
      {"a Kubernetes Secret", "deploy/db-secret.yaml",
       "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\ntype: Opaque\ndata:\n  username: YWRtaW4=\n"
       "  db-url: cG9zdGdyZXM6Ly9kYi9hcHA=\n",
       credentials},
      {"a Kubernetes Secret's string data", "deploy/api.yml",
       "kind: Secret\napiVersion: v1\nmetadata:\n  name: api\nstringData:\n  config.ini: |\n    [upstream]\n"
       "    token = Qm2xV7pLr4Tz\n",
       credentials},
      {"a post-quantum age identity", "notes/age-pq.txt", key_file(key_files, "age-pq-identity.txt"), key},
      {"a JKS keystore", "android/release", key_file(key_files, "keystore.JKS"), key},
      {"a JCEKS keystore", "keys/store.bin", key_file(key_files, "keystore.JCEKS"), key},
      {"an Android upload keystore", "android/app/upload.keystore", key_file(key_files, "keystore.PKCS12"), key},
      {"a WordPress database password", "wp-config.php",
       "<?php\ndefine( 'DB_NAME', 'harbor' );\ndefine( 'DB_USER', 'harbor' );\ndefine( 'DB_PASSWORD', 'Tr0ub4dor&3' );\n",
       credentials},
      {"WordPress authentication keys", "site/wp-config.php",
       "<?php\ndefine('AUTH_KEY',         'j&5|R@Qm2xV7pLr4TzW8nB3cYk]Hd9s!x');\n", credentials},
      // Passwords in connection strings, array settings and a call's default,
      // lists kept by hand, and real tokens of the families documentation
      // shows stand-ins for.
      {"a connection string in appsettings.json", "api/appsettings.json",
       "{\n  \"Logging\": { \"LogLevel\": { \"Default\": \"Information\" } },\n  \"ConnectionStrings\": {\n"
       "    \"DefaultConnection\": \"Server=tcp:db.harbor.example,1433;Initial Catalog=harbor;User ID=harbor;"
       "Password=Tr0ub4dor&3;Encrypt=True;\"\n  },\n  \"AllowedHosts\": \"*\"\n}\n",
       credentials},
      {"a connection string in web.config", "web.config",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n  <connectionStrings>\n"
       "    <add name=\"Harbor\" connectionString=\"Data Source=db;Initial Catalog=harbor;User Id=sa;"
       "Password=Tr0ub4dor&amp;3;\" providerName=\"System.Data.SqlClient\" />\n  </connectionStrings>\n</configuration>\n",
       credentials},
      {"phpMyAdmin's server password", "phpmyadmin/config.inc.php",
       "<?php\n$i = 0;\n$i++;\n$cfg['Servers'][$i]['auth_type'] = 'config';\n$cfg['Servers'][$i]['host'] = 'localhost';\n"
       "$cfg['Servers'][$i]['user'] = 'root';\n$cfg['Servers'][$i]['password'] = 'Tr0ub4dor&3';\n",
       credentials},
      {"CodeIgniter's database password", "application/config/database.php",
       "<?php\n$db['default']['hostname'] = 'localhost';\n$db['default']['username'] = 'harbor';\n"
       "$db['default']['password'] = 'Tr0ub4dor&3';\n$db['default']['database'] = 'harbor';\n",
       credentials},
      {"Laravel's default database password", "config/database.php",
       "<?php\nreturn [\n    'mysql' => [\n        'host' => env('DB_HOST', '127.0.0.1'),\n"
       "        'username' => env('DB_USERNAME', 'harbor'),\n        'password' => env('DB_PASSWORD', 'Tr0ub4dor&3'),\n"
       "    ],\n];\n",
       credentials},
      {"Django's database password", "harbor/settings.py",
       "from .base import *\n\nDATABASES['default']['HOST'] = 'db.harbor.example'\n"
       "DATABASES['default']['PASSWORD'] = 'Tr0ub4dor&3'\n",
       credentials},
      {"a password list kept by hand", "notes/accounts.csv",
       "Service,Email,Password\nBank,bob@mail.example,Tr0ub4dor&3\nMail,bob@mail.example,correct horse battery staple\n",
       credentials},
      {"a password table kept by hand", "notes/accounts.md",
       "# Accounts\n\n| Service | Email | Password |\n|---------|-------|----------|\n"
       "| Bank | bob@mail.example | Tr0ub4dor&3 |\n| Mail | bob@mail.example | correct horse battery staple |\n",
       credentials},
      {"a password workbook kept by hand", "notes/accounts.xlsx", key_file(key_files, "accounts.xlsx"), credentials},
      {"a Slack bot token in a README", "docs/slack.md",
       "# Slack\n\nSLACK_BOT_TOKEN=xo" + std::string("xb-") + "2048163264-4096819213-" + std::string("Qm2xV7pLr4TzW8nB3cYkHd9s") +
           "\n",
       credentials},
      {"a GitHub token in a README", "docs/github.md",
       "# GitHub\n\nexport GITHUB_TOKEN=gh" + std::string("p_") + std::string("Qm2xV7pLr4TzW8nB3cYkHd9sLx0aPq7eR5tU") +
           "\n",
       credentials},
      {"an OpenAI key in a README", "docs/openai.md",
       "# OpenAI\n\nOPENAI_API_KEY=\"sk-" + std::string("proj-") + std::string("Qm2xV7pLr4TzW8nB3cYkHd9sLx0aPq7eR5tUw1") +
           "\"\n",
       credentials},
      {"a Stripe live key in a README", "docs/stripe.md",
       "# Payments\n\nSTRIPE_SECRET_KEY=sk" + std::string("_live_") + std::string("Qm2xV7pLr4TzW8nB3cYkHd9s") + "\n",
       credentials},
      {"a bearer JSON Web Token in a README", "docs/api.md",
       "# API\n\n    curl -H \"Authorization: Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ" +
           std::string("zdWIiOiJib2IiLCJpYXQiOjE3MDAwMDAwMDB9") + ".Qm2xV7pLr4TzW8nB3cYkHd9sLx0aPq7eR5tUw1\" "
           "https://api.harbor.example/v1/me\n",
       credentials},
      // Keys known by what their bodies decode to, in every shape text gives
      // them, and keys written as structured data.
      {"a PKCS#1 key in HTML with <br>", "notes/key.html",
       "<p>Server key:</p><p>" + replace_all(key_file(key_files, "pkcs1.pem"), "\n", "<br>") + "</p>\n", key},
      {"an OpenSSH key in a document exported as HTML", "docs/deploy.htm",
       "<html><body>\n" +
           wrap_lines(key_file(key_files, "openssh.key"),
                      "<p class=MsoNormal><span style='font-family:\"Courier New\"'>", "<o:p></o:p></span></p>") +
           "\n</body></html>\n",
       key},
      {"an EC key in an HTML list", "keys.html", "<ul>\n" + wrap_lines(key_file(key_files, "sec1.pem"), "<li>", "</li>") + "\n</ul>\n", key},
      {"a PKCS#8 key with &#10; line ends", "form.html",
       "<textarea>" + replace_all(key_file(key_files, "pkcs8.pem"), "\n", "&#10;") + "</textarea>\n", key},
      {"a key with CR-only line ends", "notes/old-mac.txt", replace_all(key_file(key_files, "pkcs1.pem"), "\n", "\r"), key},
      {"an encrypted PKCS#8 key in RTF", "notes/key.rtf", rtf_document(key_file(key_files, "pkcs8-encrypted.pem")), key},
      {"a legacy encrypted key in a Markdown table", "docs/servers.md",
       "| Server key |\n|---|\n" + wrap_lines(key_file(key_files, "legacy-encrypted.pem"), "| ", " |") + "\n", key},
      {"an OpenPGP secret key on one line in a script", "sign.js",
       "const key = \"" + one_line(key_file(key_files, "pgp-secret.asc")) + "\";\n", key},
      {"an OpenSSH key on one line in YAML", "deploy/ci.yml",
       "deploy:\n  ssh_key: " + one_line(key_file(key_files, "openssh.key")) + "\n", key},
      {"a PKCS#8 key on one line in a note", "notes/server.txt", one_line(key_file(key_files, "pkcs8.pem")) + "\n", key},
      {"a key shown shortened", "docs/howto.md",
       "# Deploying\n\nYour key looks like this:\n\n```\n" + shortened_key(key_file(key_files, "pkcs1.pem")) + "```\n", key},
      {"a JSON Web Key with its private members", "keys/signing.json", key_file(key_files, "jwk-private.json"), key},
      {"a key set with a private key", "auth/jwks.json", key_file(key_files, "jwks-private.json"), key},
      {"an RSAKeyValue with its private parts", "App_Data/key.xml", key_file(key_files, "rsa-key-value-private.xml"), key},
      // Lists kept by hand with their header in the languages of the
      // translations below, and ssh-keygen's names with the endings a
      // compressor or a copy adds (a compressed key's bytes show nothing).
      {"a password list kept by hand in German", "notes/zugaenge.csv",
       "Dienst;Benutzer;Passwort\nBank;bob@mail.example;Tr0ub4dor&3\nMail;bob@mail.example;correct horse battery staple\n",
       credentials},
      {"a password list kept by hand in French", "notes/comptes.csv",
       "Service,Identifiant,Mot de passe\nBanque,bob@mail.example,Tr0ub4dor&3\nCourriel,bob,correct horse battery staple\n",
       credentials},
      {"a password list kept by hand in Spanish", "notes/cuentas.csv",
       "Servicio,Usuario,Contrase\xC3\xB1" "a\nBanco,bob@mail.example,Tr0ub4dor&3\nCorreo,bob,correct horse battery staple\n",
       credentials},
      {"a password table kept by hand in Japanese", "notes/accounts-ja.md",
       "| \xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x93\xE3\x82\xB9 | \xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC"
       "\xE5\x90\x8D | \xE3\x83\x91\xE3\x82\xB9\xE3\x83\xAF\xE3\x83\xBC\xE3\x83\x89 |\n|---|---|---|\n"
       "| Bank | bob | Tr0ub4dor&3 |\n",
       credentials},
      {"a password list kept by hand in Icelandic", "notes/adgangar.tsv",
       "\xC3\x9Ej\xC3\xB3nusta\tNotandanafn\tLykilor\xC3\xB0\nBanki\tbob\tTr0ub4dor&3\n", credentials},
      {"an OpenSSH key compressed by xz", "backup/id_ed25519.xz", key_file(key_files, "ssh-key.xz"), named_like_key},
      {"an OpenSSH key compressed by gzip", "backup/id_rsa.gz", key_file(key_files, "ssh-key.gz"), named_like_key},
      {"an OpenSSH key compressed by zstd", "backup/id_ecdsa.zst", key_file(key_files, "ssh-key.zst"), named_like_key},
      {"a compressed copy of an OpenSSH key", "backup/ID_ED25519.bak.gz", key_file(key_files, "ssh-key.gz"),
       named_like_key},
      {"an OpenSSH key's old copy", "keys/id_rsa.old", key_file(key_files, "openssh.key"), named_like_key},
      {"an OpenSSH key's editor backup", "keys/id_ed25519~", key_file(key_files, "openssh.key"), named_like_key},
  };
  // Modules, declarations and tools' credentials files (a block of its own).
  for (PrivateFileCase& c : library_and_tool_private_cases(key_files)) cases.push_back(std::move(c));
  // OpenSSH keys shown far enough to hold some of their secret, with each
  // mark a how-to cuts them with.
  for (size_t i = 0; i < cut_marks().size(); ++i) {
    const std::string& mark = cut_marks()[i];
    cases.push_back({"an Ed25519 OpenSSH key shortened", "docs/ssh-ed25519-" + std::to_string(i) + ".md",
                     "```\n" + cut_key(key_file(key_files, "openssh.key"), 3, mark) + "```\n", key});
    cases.push_back({"an RSA OpenSSH key shortened", "docs/ssh-rsa-" + std::to_string(i) + ".md",
                     "```\n" + cut_key(key_file(key_files, "openssh-rsa.key"), 10, mark) + "```\n", key});
  }
  // Password lists known by their columns, whatever their header's language.
  for (const PasswordListCase& c : password_list_cases())
    cases.push_back({c.name, c.file, c.content, credentials});
  cases.push_back({"a password workbook headed in Russian", "notes/akkaunty.xlsx", key_file(key_files, "accounts-ru.xlsx"),
                   credentials});
  for (PrivateFileCase& c : marked_key_file_cases(key_files)) cases.push_back(std::move(c));
  return cases;
}

// Documentation's forms of the files above that hold no secret: a form
// field named "token" with an example's value (as htmx's guide shows one),
// openssl given an example's passphrase (as CryptoJS's guide shows one),
// and the tools' credentials files with stand-ins or a credential
// helper's name in place of a token.
inline std::vector<PublishedFileCase> library_and_tool_published_cases() {
  return {
      {"docs/htmx-forms.md", "# Forms\n\n```html\n<form hx-post=\"/save\">\n  <input type=\"hidden\" name=\"token\" "
                             "value=\"abc\">\n</form>\n```\n"},
      {"docs/openssl.md", "# Interoperability\n\n    openssl enc -aes-256-cbc -in infile -out outfile -pass pass:\"Secret "
                          "Passphrase\" -e -base64\n"},
      {"docs/kaggle.json", "{\"username\":\"YOUR_USERNAME\",\"key\":\"YOUR_KEY\"}\n"},
      {"docs/docker-config.json", "{\n  \"auths\": {\n    \"ghcr.io\": {}\n  },\n  \"credsStore\": \"desktop\"\n}\n"},
      {"docs/credentials.tfrc.json",
       "{\n  \"credentials\": {\n    \"app.terraform.io\": {\n      \"token\": \"<your token>\"\n    }\n  }\n}\n"},
  };
}

// What an ordinary site holds that looks like the files above: public
// keys and certificates in every encoding of theirs and under key names,
// pages and posts named for passwords, translations of the word in any
// language, prose naming a key's first line and a key cut short,
// documentation's stand-ins for secrets (the storage emulator's published
// key, what kubectl prints for what it leaves out), a source map whose
// code passes a password field on, a UTF-16 note without a mark, and how
// a key file starts: the opening line every OpenSSH key of a kind shares
// cut short with each mark, a framing with stand-ins typed after it, a
// made-up key cut inside its lines, real keys cut to their public part.
// `key_files`: a folder make_key_files filled.
inline std::vector<PublishedFileCase> published_file_cases(const std::filesystem::path& key_files) {
  std::vector<PublishedFileCase> cases = {
      {"keys/public.der", key_file(key_files, "public.der")},
      {"keys/rsa-public.der", key_file(key_files, "rsa-public.der")},
      {"keys/cert.der", key_file(key_files, "cert.der")},
      {"keys/cert.crt", key_file(key_files, "cert.crt")},
      {"keys/harbor.asc", key_file(key_files, "pgp-public.asc")},
      {"keys/harbor.gpg", key_file(key_files, "pgp-public.bin")},
      {"keys/age.txt", key_file(key_files, "age-recipient.txt")},
      {"keys/ssh2.pub", key_file(key_files, "ssh2-public.pub")},
      {"keys/id_ed25519.pub", key_file(key_files, "ssh-key.pub")},
      {"posts/choosing-good-passwords.md",
       "# Choosing good passwords\n\nA good password is long and used nowhere else. Four random words make a "
       "passphrase that is easy to remember and hard to guess.\n\n- Never reuse a password.\n- Use a password "
       "manager.\n- Turn on two-factor sign-in.\n"},
      {"password-reset.json",
       "{\n  \"title\": \"Reset your password\",\n  \"password\": \"New password\",\n  \"confirm_password\": "
       "\"Repeat the new password\",\n  \"submit\": \"Send me a link\"\n}\n"},
      {"locales/en.json", "{\"login\": {\"user\": \"Email\", \"password\": \"Password\"}}\n"},
      {"locales/de.json", "{\"login\": {\"user\": \"E-Mail\", \"password\": \"Passwort\"}}\n"},
      {"locales/fr.json", "{\"login\": {\"user\": \"Courriel\", \"password\": \"Mot de passe\"}}\n"},
      {"locales/es.yml", "login:\n  password: Contrase\xC3\xB1" "a\n  forgot_password: \"\xC2\xBFOlvidaste tu "
                         "contrase\xC3\xB1" "a?\"\n"},
      {"docs/examples.js",
       "const links = [\"postgres://user:<password>@localhost/app\", \"mysql://root:****@db/app\",\n"
       "  \"redis://default:changeme@cache:6379\", \"postgres://app:${DB_PASSWORD}@db/app\",\n"
       "  \"mongodb://admin:YOUR_PASSWORD@db/app\", \"amqp://guest:examplepass@mq/\"];\n"},
      {"opening.txt", utf16le("Opening hours\r\nMonday to Friday, 9 to 5.\r\n")},
      {"keys/public.pem", key_file(key_files, "public.pem")},
      {"certs/chain.pem", key_file(key_files, "chain.pem")},
      {"keys/harbor.key", key_file(key_files, "pgp-public.asc")},
      {"keys/signing.key", key_file(key_files, "pgp-public.bin")},
      {"docs/ssh.md",
       "# Keys\n\nA private key file starts with `-----BEGIN OPENSSH PRIVATE KEY-----` and must stay on your "
       "computer.\n\n```\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA...\n-----END RSA PRIVATE KEY-----\n```\n"},
      {"forgot-password.json",
       "{\n  \"title\": \"Forgot your password?\",\n  \"email\": \"Email address\",\n  \"password\": \"New "
       "password (8 or more characters)\",\n  \"sent\": \"We sent a link to {email}.\"\n}\n"},
      {"locales/is/password.json",
       "{\"password\": \"Lykilor\xC3\xB0\", \"password_hint\": \"A.m.k. 8 stafir, einn t\xC3\xB6lustafur\", "
       "\"password_again\": \"Lykilor\xC3\xB0, aftur\", \"password_for\": \"Lykilor\xC3\xB0 fyrir {site}\"}\n"},
      {"locales/ja.yml", "ja:\n  login:\n    password: \"\xE3\x83\x91\xE3\x82\xB9\xE3\x83\xAF\xE3\x83\xBC\xE3\x83\x89\"\n"
                         "    password_hint: \"8\xE6\x96\x87\xE5\xAD\x97\xE4\xBB\xA5\xE4\xB8\x8A\"\n"},
      {"docs/setup.md",
       "# Harbor\n\nSet `DATABASE_URL=postgres://user:password@localhost/harbor` and, in `harbor.toml`:\n\n"
       "    password = \"example\"\n\nCall the API with `Authorization: Bearer YOUR_TOKEN`.\n\n"
       "    aws_access_key_id = AKIA" + std::string("IOSFODNN7EXAMPLE") + "\n    aws_secret_access_key = "
       "wJalrXUtnFEMI/K7MDENG/" + std::string("bPxRfiCYEXAMPLEKEY") + "\n"},
      {"deploy/kubeconfig-view.yaml",
       kubeconfig_with_user("    client-certificate-data: DATA+OMITTED\n    client-key-data: DATA+OMITTED\n"
                            "- name: ci\n  user:\n    token: REDACTED\n")},
      {"docs/azurite.md",
       "# Storage on your computer\n\nAzurite answers to its well-known account:\n\n"
       "    AZURE_STORAGE_CONNECTION_STRING=DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey="
       "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==;"
       "BlobEndpoint=http://127.0.0.1:10000/devstoreaccount1;\n    storage_access_key = "
       "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==\n"},
      {"assets/login.js.map",
       "{\"version\":3,\"sources\":[\"src/login.js\"],\"sourcesContent\":[\"export const login=e=>post({email:e.email,"
       "password:e.password})\"],\"mappings\":\"AAAA\"}\n"},
      {"wp-config-sample.php",
       "<?php\ndefine( 'DB_PASSWORD', 'password_here' );\ndefine( 'AUTH_KEY',         'put your unique phrase here' );\n"},
      // Translations whatever signs a sentence holds, in every format a site
      // keeps them in; policy and schema words; documentation's stand-ins
      // for tokens; a connection string without a password.
      {"locales/signup/en.json",
       "{\n  \"password\": \"Password\",\n  \"password_hint\": \"Use 8 or more characters with a mix of letters, "
       "numbers & symbols (!@#$%)\",\n  \"password_weak\": \"Too easy to guess :-(\",\n  \"password_ok\": \"Strong "
       "password! \xF0\x9F\x8E\x89\"\n}\n"},
      {"locales/signup/de.yml",
       "de:\n  signup:\n    password: Passwort\n    password_hint: \"Mindestens 8 Zeichen, davon ein Sonderzeichen "
       "(!@#$%)\"\n    password_ok: Sieht gut aus! :)\n"},
      {"locale/fr/LC_MESSAGES/signup.po",
       "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n#: src/signup.js:12\n"
       "msgid \"Password\"\nmsgstr \"Mot de passe\"\n\n#: src/signup.js:14\nmsgid \"Use 8 or more characters "
       "(!@#$%)\"\nmsgstr \"Utilisez au moins 8 caract\xC3\xA8res (!@#$%)\"\n"},
      {"i18n/signup_es.properties",
       "# Signup form\npassword=Contrase\xC3\xB1" "a\npassword.hint=Usa 8 o m\xC3\xA1s caracteres (!@#$%) ^_^\n"},
      {"ios/en.lproj/Localizable.strings",
       "/* The label of the password field */\n\"signup.password\" = \"Password\";\n\n/* Shown under the field\n"
       "   while the person types */\n\"signup.password.hint\" = \"Use 8 or more characters (!@#$%)\";\n"},
      {"ios/de.lproj/Localizable.strings",
       utf16le_with_mark("/* The label of the password field */\r\n\"signup.password\" = \"Passwort\";\r\n"
                         "\"signup.password.hint\" = \"Mindestens 8 Zeichen (!@#$%)\";\r\n")},
      {"config/security.yml", "password_expiry_days: 90\npassword_min_length: 12\nPasswordHistoryCount: 24\n"},
      {"app/limits.py", "MAX_PASSWORD_ATTEMPTS = 10\npassword_hash = \"argon2id\"\n"},
      {"db/migrations/001_users.sql",
       "CREATE TABLE users (\n    id BIGSERIAL PRIMARY KEY,\n    email TEXT NOT NULL,\n    password_hash TEXT NOT NULL,\n"
       "    password_changed_at TIMESTAMPTZ,\n    created_at TIMESTAMPTZ DEFAULT now()\n);\n"},
      {"docs/quickstart.md",
       "# Quick start\n\n```sh\nexport OPENAI_API_KEY=\"sk-...\"\nexport STRIPE_SECRET_KEY=sk_live_...\n"
       "export SLACK_BOT_TOKEN=xo" + std::string("xb-") + "your-token\nexport GITHUB_TOKEN=gh" + std::string("p_") +
           std::string(36, 'x') + "\n```\n\nA token looks like `gh" + std::string("p_") + "xxxx\xE2\x80\xA6`. Call the API:\n\n"
           "    curl -H \"Authorization: Bearer eyJhbGciOiJIUzI1NiIs...\" https://api.harbor.example/v1/me\n"},
      {"docs/env.example",
       "OPENAI_API_KEY=sk-...\nANTHROPIC_API_KEY=sk-" + std::string("ant-") + "xxxxxxxx\nSLACK_BOT_TOKEN=xo" + std::string("xb-") +
           "your-token\nSTRIPE_KEY=sk" + std::string("_live_") + "YOUR_SECRET_KEY\n"},
      {"api/appsettings.Development.json",
       "{\n  \"ConnectionStrings\": {\n    \"DefaultConnection\": "
       "\"Server=(localdb)\\\\mssqllocaldb;Database=harbor;Trusted_Connection=True;MultipleActiveResultSets=true\"\n  }\n}\n"},
      // Keys' examples cut short or made up, public keys as structured data,
      // names like a key's that are not one, and code that handles keys.
      {"docs/cut-truncated.md",
       "```\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA7x (truncated)\n-----END RSA PRIVATE KEY-----\n```\n"},
      {"docs/cut-snip.md", "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n<snip>\n-----END RSA PRIVATE KEY-----\n"},
      {"docs/cut-redacted.md", "-----BEGIN PRIVATE KEY-----\n[REDACTED]\n-----END PRIVATE KEY-----\n"},
      {"docs/cut-omitted.yml",
       "tls:\n  key: |\n    -----BEGIN PRIVATE KEY-----\n    MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n    # rest omitted\n"
       "    -----END PRIVATE KEY-----\n"},
      {"docs/placeholder.md",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(70, 'X') + "\n" + std::string(70, 'X') +
           "\n-----END OPENSSH PRIVATE KEY-----\n"},
      {"auth/jwks-public.json", key_file(key_files, "jwks-public.json")},
      {"App_Data/public-key.xml", key_file(key_files, "rsa-key-value-public.xml")},
      {"images/id_card_front.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"docs/id_token.md", "# ID tokens\n\nThe sign-in hands the page an ID token, which names the person.\n"},
      {"slides/talk.key", key_file(key_files, "talk.key")},
      {"vendor/forge.min.js",
       "!function(e){var t={};t.privateKeyToPem=function(r,n){var a=\"-----BEGIN RSA PRIVATE KEY-----\\r\\n\"+"
       "e.util.encode64(r,64)+\"\\r\\n-----END RSA PRIVATE KEY-----\";return a};t.isKey=function(r){return "
       "r.indexOf(\"-----BEGIN PRIVATE KEY-----\")===0||/-----BEGIN (RSA|EC) PRIVATE KEY-----\\n([A-Za-z0-9+\\/=\\n]+)"
       "-----END/.test(r)};e.pki=t}(forge);\n"},
      // Translations with a value that is only a placeholder, and a
      // translation of a single string.
      {"locales/reset/en.json",
       "{\n  \"title\": \"Forgot your password?\",\n  \"password_hint\": \"Use 8 or more characters (!@#$%)\",\n"
       "  \"sent\": \"{{email}}\"\n}\n"},
      {"locales/signup/de-tries.yml",
       "de:\n  signup:\n    password: Passwort\n    password_hint: \"Mindestens 8 Zeichen (!@#$%)\"\n"
       "    tries: \"{{count}}\"\n"},
      {"i18n/reset_es.properties",
       "password=Contrase\xC3\xB1" "a\npassword.hint=Usa 8 o m\xC3\xA1s caracteres (!@#$%)\npassword.sent=%s\n"},
      {"ios/fr.lproj/Localizable.strings",
       "\"signup.password\" = \"Mot de passe\";\n\"signup.password.hint\" = \"Au moins 8 caract\xC3\xA8res (!@#$%)\";\n"
       "\"signup.sent\" = \"%@\";\n"},
      {"locales/is/reset.json",
       "{\"password_again\": \"Lykilor\xC3\xB0, aftur\", \"password_hint\": \"A.m.k. 8 stafir\", \"tries\": \"{count}\"}\n"},
      {"locales/de/password-hint.json", "{\"signup\": {\"password_hint\": \"Mindestens 8 Zeichen, davon eine Ziffer\"}}\n"},
      {"locales/de/password.json", "{\"password\": \"Passwort\"}\n"},
      {"vendor/forge.min.js.map",
       "{\"version\":3,\"sources\":[\"pki.js\"],\"sourcesContent\":[\"export function privateKeyToPem(key) {\\n  "
       "return '-----BEGIN RSA PRIVATE KEY-----\\\\r\\\\n' + encode64(key, 64) + '\\\\r\\\\n-----END RSA PRIVATE "
       "KEY-----';\\n}\\n\"],\"mappings\":\"AAAA\"}\n"},
      // How a key file starts: a bare framing, stand-ins typed for the
      // rest, a made-up key cut inside its lines.
      {"docs/pkcs1-start.md",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA" + std::string(48, 'x') +
           "\xE2\x80\xA6\n-----END RSA PRIVATE KEY-----\n"},
      {"docs/ec-key-example.md",
       "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEI" + std::string(43, 'x') + "oAoGCCqGSM49\nAwEHoUQDQgAE" +
           std::string(52, 'x') + "...\n-----END EC PRIVATE KEY-----\n"},
      {"docs/key-example.md",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAq7Bv3sKJx2LpWmZ0fNcT9..Hk4RjYd8uEoGa1sVw\n"
       "Xe5tNq0bLm3Zc8Ur2Fy..Pj6WkTh9oSaDi7G4Ve1nKq\n...\n-----END RSA PRIVATE KEY-----\n"},
  };
  // Ordinary tables that hold no passwords: addresses beside roles, ids,
  // digests, codes and words that the rest of their column shows to be
  // what they are.
  const std::vector<PublishedFileCase> tables = {
      {"data/prices.csv", "Product,SKU,Price,Currency\nHarbor mug,HM-1001,12.00,EUR\nHarbor cap,HC-2002,18.50,EUR\n"
                          "Quay poster,QP-3003,9.90,EUR\nTote bag,TB-4004,14.00,EUR\n"},
      {"data/team.csv", "Name,Email,Role,Joined\nAnn Berg,ann@harbor.example,admin,2024-01-10\nBob Lind,bob@harbor.example,"
                        "editor,2024-02-11\nCarl Holm,carl@harbor.example,viewer,2024-03-12\n"},
      {"data/strings.csv", "key,en,de,nl\nlogin.user,User name,Benutzername,Gebruikersnaam\nlogin.password,Password,Passwort,"
                           "Wachtwoord\nlogin.hint,Use 8 or more characters (!@#$%),Mindestens 8 Zeichen (!@#$%),Minstens 8 tekens "
                           "(!@#$%)\n"},
      {"data/releases.csv", "commit,author,email,date\n3f786850e387550fdab836ed7e6dc881de23001b,ann,ann@harbor.example,"
                            "2024-05-01\n89e6c98d92887913cadf06b2adb97f26cde4849b,bob,bob@harbor.example,2024-05-02\n"
                            "2b66fd261ee5c6cfc8de7fa466bab600bcfe4f69,ann,ann@harbor.example,2024-05-03\n"},
      {"data/checksums.tsv", "file\tsize\tsha256\nharbor-1.0.tar.gz\t10240\t"
                             "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\nharbor-1.1.tar.gz\t10752\t"
                             "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752\n"},
      {"data/projects.csv", "id,name,owner\n6f1c2a4e-8b3d-4f5a-9c7e-1d2b3a4c5e6f,Harbor site,ann@harbor.example\n"
                            "0a9b8c7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d,Quay app,bob@harbor.example\n"
                            "3c4d5e6f-7a8b-4c9d-ae1f-2a3b4c5d6e7f,Market map,carl@harbor.example\n"},
      {"data/routes.csv", "Method,Route,Handler,Auth\nGET,/api/v1/users,listUsers,bearer\nPOST,/api/v1/login,createSession,"
                          "none\nGET,/api/v1/users/{id},getUser,bearer\nDELETE,/api/v2/sessions/{sessionId},deleteSession,bearer\n"},
      {"data/films.csv", "Title,Channel,Link,Video ID\nHarbor walk,harborfilms,https://video.example/watch?v=dQw4w9WgXcQ,"
                         "dQw4w9WgXcQ\nQuay at dawn,harborfilms,https://video.example/watch?v=Xk3pL9mQ2rT,Xk3pL9mQ2rT\n"
                         "Market day,quayclips,https://video.example/watch?v=a8Bc7De6Fg5,a8Bc7De6Fg5\n"},
      {"data/clip.csv", "Title,Channel,Video ID\nHarbor walk,harborfilms,dQw4w9WgXcQ\n"},
      {"data/customers.csv", "id,Email,Name\ncus_NffrFeUfNV2Hib,ann@mail.example,Ann Berg\ncus_Pq7Rs8Tu9Vw0Xy,"
                             "bob@mail.example,Bob Lind\ncus_Ab1Cd2Ef3Gh4Ij,carl@mail.example,Carl Holm\n"},
      {"data/shortlinks.csv", "Slug,Author,Short id\nharbor-walk,ann,Xk3pL9mQ2r\nquay-at-dawn,ann,a8Bc7De6Fg\n"
                              "market-day,bob,Q2wE3rT4yU\n"},
      {"data/phones.csv", "Name,Username,Phone model\nAnn,ann,iPhone15\nBob,bobby,Pixel8\nCarl,carl,Galaxy S23\n"},
  };
  cases.insert(cases.end(), tables.begin(), tables.end());
  // Modules' and tools' files of documentation (a block of its own).
  for (PublishedFileCase& c : library_and_tool_published_cases()) cases.push_back(std::move(c));
  // The opening line every unencrypted OpenSSH key of a kind shares, with
  // each mark a how-to cuts it with.
  for (const std::string& mark : cut_marks()) {
    for (const char* key : {"openssh.key", "openssh-rsa.key"}) {
      cases.push_back({"docs/ssh-key-start-" + std::to_string(cases.size()) + ".md",
                       "# What a key file looks like\n\nIt starts like this:\n\n```\n" +
                           cut_key(key_file(key_files, key), 1, mark) + "```\n"});
    }
  }
  for (PublishedFileCase& c : public_part_key_cases(key_files)) cases.push_back(std::move(c));
  return cases;
}

// Files the folder walk never sends, whatever they hold, and that an
// inline launch leaves out the same way: a PostgreSQL password file and a
// Docker login by their hidden paths, and the other tools' credentials
// files where their tools keep them.
inline std::vector<PublishedFileCase> left_out_file_cases() {
  std::vector<PublishedFileCase> cases = {
      {".pgpass", "db.harbor.example:5432:*:harbor:Tr0ub4dor&3\n"},
      {".docker/config.json", "{\n  \"auths\": {\n    \"registry.harbor.example\": {\n      \"auth\": \"" +
                                  base::encode_base64("harbor:Tr0ub4dor&3") + "\"\n    }\n  }\n}\n"},
  };
  for (const PublishedFileCase& file : tool_credential_files()) {
    if (file.file != ".docker/config.json") cases.push_back(file);
  }
  return cases;
}

// Tables as real tools and packages make them, none a password list: the
// CSV files of csv-spectrum, world-countries and countries-list as npm ships
// them (site_tables/package.json), Debian's time zone and distribution
// lists and two of Node.js's documentation pages, and sheets LibreOffice exports (data/make_table_files.sh into
// `scratch`); or why they cannot be had.
inline Result<std::vector<PublishedFileCase>, std::string> published_table_cases(const std::filesystem::path& scratch) {
  auto modules = tq::testing::npm_peer("tests/handlers/site_tables");
  if (!modules.ok()) return make_err(std::move(modules).error());
  const auto made = tq::testing::run_program(
      "/bin/sh", {std::string(TQ_SOURCE_DIR) + "/tests/handlers/data/make_table_files.sh", scratch.string()});
  if (!made.success) return make_err("LibreOffice made no sheets: " + made.err);
  std::vector<std::pair<std::string, std::filesystem::path>> files = {
      {"tables/world-countries.csv", *modules / "world-countries/dist/countries.csv"},
      {"tables/countries-list.csv", *modules / "countries-list/countries.csv"},
      {"tables/zone1970.tab", "/usr/share/zoneinfo/zone1970.tab"},
      {"tables/iso3166.tab", "/usr/share/zoneinfo/iso3166.tab"},
      {"tables/debian.csv", "/usr/share/distro-info/debian.csv"},
      // Documentation's tables of options, code and examples, as Debian's
      // Node.js ships them.
      {"docs/node/api-documentation.md", "/usr/share/doc/nodejs/contributing/api-documentation.md"},
      {"docs/node/intl.md", "/usr/share/doc/nodejs/api/intl.md"},
      {"tables/team.csv", scratch / "team.csv"},
      {"tables/inventory.csv", scratch / "inventory.csv"},
  };
  std::vector<std::filesystem::path> spectrum;
  for (const auto& entry : std::filesystem::directory_iterator(*modules / "csv-spectrum/csvs")) spectrum.push_back(entry.path());
  std::sort(spectrum.begin(), spectrum.end());
  for (const std::filesystem::path& file : spectrum) files.emplace_back("tables/spectrum/" + file.filename().string(), file);
  std::vector<PublishedFileCase> cases;
  for (const auto& [name, file] : files) {
    auto bytes = base::read_file(file);
    if (!bytes.ok()) return make_err("could not read " + file.string());
    cases.push_back({name, std::move(*bytes)});
  }
  return cases;
}

// The files an ordinary site copies in from libraries as npm ships them
// (site_libraries/package.json), under "vendor/": Bootstrap's scripts
// (dist/js whole) and its style sheet, and the scripts of oidc-client-ts,
// auth0-spa-js (which carries jose) and OpenPGP.js, each with its source
// map; or why they cannot be had.
inline Result<std::vector<PublishedFileCase>, std::string> site_library_cases() {
  auto modules = tq::testing::npm_peer("tests/handlers/site_libraries");
  if (!modules.ok()) return make_err(std::move(modules).error());
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(*modules / "bootstrap/dist/js")) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const char* script : {"bootstrap/dist/css/bootstrap.min.css", "oidc-client-ts/dist/browser/oidc-client-ts.min.js",
                             "@auth0/auth0-spa-js/dist/auth0-spa-js.production.js",
                             "openpgp/dist/lightweight/openpgp.min.mjs"}) {
    files.push_back(*modules / script);
    files.push_back(*modules / (std::string(script) + ".map"));
  }
  std::vector<PublishedFileCase> cases;
  for (const std::filesystem::path& file : files) {
    auto bytes = base::read_file(file);
    if (!bytes.ok()) return make_err("could not read " + file.string());
    cases.push_back({"vendor/" + std::filesystem::relative(file, *modules).generic_string(), std::move(*bytes)});
  }
  return cases;
}

// A library as a site copies it in, every file under "vendor/<package>/".
struct SiteLibrary {
  std::string package;
  std::vector<PublishedFileCase> files;
};

// The built folders of the libraries sites copy in most, whole, as npm
// ships them (site_libraries/package.json): the "dist/" of axios,
// Chart.js, jose, auth0-spa-js, oidc-client-ts, OpenPGP.js, supabase-js
// and htmx (its Markdown guides among them), msal-browser's "dist/", "lib/"
// and "types/", and crypto-js's package folder; their scripts, CommonJS
// modules, type declarations and maps, each library small enough for a
// launch of its own; or why they cannot be had.
inline Result<std::vector<SiteLibrary>, std::string> library_folder_cases() {
  auto modules = tq::testing::npm_peer("tests/handlers/site_libraries");
  if (!modules.ok()) return make_err(std::move(modules).error());
  const std::vector<std::pair<std::string, std::vector<std::string>>> built = {
      {"axios", {"dist"}},
      {"chart.js", {"dist"}},
      {"@azure/msal-browser", {"dist", "lib", "types"}},
      {"jose", {"dist"}},
      {"@auth0/auth0-spa-js", {"dist"}},
      {"oidc-client-ts", {"dist"}},
      {"openpgp", {"dist"}},
      {"@supabase/supabase-js", {"dist"}},
      {"htmx.org", {"dist"}},
      {"crypto-js", {"."}},
  };
  std::vector<SiteLibrary> libraries;
  for (const auto& [package, folders] : built) {
    std::vector<std::filesystem::path> files;
    for (const std::string& folder : folders) {
      std::error_code ec;
      for (std::filesystem::recursive_directory_iterator it(*modules / package / folder, ec), end; !ec && it != end;
           it.increment(ec)) {
        if (it->is_regular_file()) files.push_back(it->path().lexically_normal());
      }
      if (ec) return make_err("could not list " + (*modules / package / folder).string() + ": " + ec.message());
    }
    std::sort(files.begin(), files.end());
    SiteLibrary& library = libraries.emplace_back(SiteLibrary{package, {}});
    for (const std::filesystem::path& file : files) {
      auto bytes = base::read_file(file);
      if (!bytes.ok()) return make_err("could not read " + file.string());
      library.files.push_back(
          {"vendor/" + std::filesystem::relative(file, *modules).generic_string(), std::move(*bytes)});
    }
    if (library.files.empty()) return make_err("the npm peer holds no files of " + package);
  }
  return libraries;
}

// What of the libraries' folders a road of one file at a time takes: every
// file the assignment rule still reads (their guides, data and licences),
// and of their scripts, modules, declarations and maps the first of each
// ending ("*.min.js.map", "*.d.cts") in each library, which one rule
// judges alike; a launch takes them all.
inline std::vector<PublishedFileCase> library_files_one_of_each_script_kind(const std::vector<SiteLibrary>& libraries) {
  std::vector<PublishedFileCase> chosen;
  for (const SiteLibrary& library : libraries) {
    std::vector<std::string> endings_taken;
    for (const PublishedFileCase& c : library.files) {
      const std::string name = c.file.substr(c.file.rfind('/') + 1);
      // The name's last parts of four letters or fewer: ".d.ts", ".min.js.map".
      size_t start = name.size();
      for (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0 && start - dot - 1 <= 4;
           dot = name.rfind('.', dot - 1)) {
        start = dot;
      }
      const std::string ending = name.substr(start);
      const bool script = ending.ends_with(".js") || ending.ends_with(".mjs") || ending.ends_with(".cjs") ||
                          ending.ends_with(".map") || ending.ends_with(".ts") || ending.ends_with(".cts") ||
                          ending.ends_with(".mts");
      if (script && std::find(endings_taken.begin(), endings_taken.end(), ending) != endings_taken.end()) continue;
      if (script) endings_taken.push_back(ending);
      chosen.push_back(c);
    }
  }
  return chosen;
}

// One file's bytes in the forms a tool call carries base64 in.
struct Base64Form {
  const char* name;
  std::string text;
};

// The padded form the folder walk sends, and what base64(1) and
// basenc --base64url print for the file (wrapped at 76 columns, a line
// feed at the end; the second URL-safe), one after a blank, one without
// padding. `scratch`: a folder for the file the tools read.
inline std::vector<Base64Form> base64_forms(const std::string& bytes, const std::filesystem::path& scratch) {
  const std::filesystem::path file = scratch / "bytes";
  if (!base::write_file_atomic(file, bytes).ok()) return {};
  const std::string padded = base::encode_base64(bytes);
  return {
      {"padded", padded},
      {"as base64(1) prints it", tq::testing::run_program("/usr/bin/base64", {file.string()}).out},
      {"as basenc --base64url prints it", tq::testing::run_program("/usr/bin/basenc", {"--base64url", file.string()}).out},
      {"after a blank", " " + padded},
      {"without padding", padded.substr(0, padded.find('='))},
  };
}

}  // namespace tq::handlers::testing
