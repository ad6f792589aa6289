// The assignment rule of the secret scan, over every key/value pair of a
// line: "key: value" and "key = value" anywhere in the line (YAML, INI,
// shell, properties, JSON and inline maps, code), XML elements
// ("<password>...</password>"), a "key"/"name" attribute naming a secret
// followed by its "value" (judged under the word the attribute names: a
// form's name="token" value="abc" as a token), an array's element by its last subscript
// ("$cfg['Servers'][$i]['password'] = ...", "DATABASES['default']['PASSWORD']"),
// each "key=value" of a connection string in a quoted value
// ("Server=db;User Id=sa;Password=...;"), long command-line options
// ("--password x"), PHP's define('DB_PASSWORD', '...') with the
// authentication keys and salts a WordPress configuration defines
// ("AUTH_KEY", "NONCE_SALT") and the default of env('DB_PASSWORD', '...'),
// getenv and get, the
// attached password of the MySQL clients ("-pvalue"), sshpass's "-p" and
// curl's "-u user:password", the next word after the password options of
// redis-cli ("-a") and the MongoDB tools ("-p"); and forms without a
// separator: netrc's "login bob password x", a lower-case key alone with its
// value ("smtp_pass x") and a stated password ("the password is x", "the
// password for the router is x and ...", "the passphrase is x"). A
// shell-style "NAME=value" (no blank at the '=') ends at the first blank,
// as the shell reads it. Keys whose last word is "pass", "pwd" or "pw" count
// as "password" ("smtp_pass", "DB_PWD", "wifi pw"), but a folder path under
// "pwd" is the working folder. The German and French words for password
// ("Passwort", "mot de passe") are key words too.
//
// Under a strong key word every value is a secret except the look-alikes
// the user's own text is full of: prose after the key word ("The secret:
// always run the tests first"), a word in a Markdown heading, references to
// where a secret lives ("${DB_PASSWORD}", "{{ secrets.X }}", "%s"), code
// that fetches or passes one on (calls, subscripts, "this.password", a
// minified script's "password:e.password"), type
// annotations ("password: str"), booleans and nulls, and the label a form
// or a translation file shows for the key ("password": "Password",
// "new_password": "New password", "password": "Mot de passe"). Keys that
// describe a secret rather than hold one ("password_file", "secretName",
// "password_min_length") hold none, and a key that goes on after its secret
// word holds no secret in a measure, a column type or a hashing scheme
// ("password_expiry_days: 90", "password_changed_at TIMESTAMPTZ",
// "password_hash = argon2id"). Other keys that name a secret (the
// "token" ending) keep the length, alphabet and entropy tests.
//
// Links are left to the link rule (secret_links.h). Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tq::secret_scan {

// The key test of the assignment rule: blanks, hyphens and underscores
// dropped, Unicode-lowercased; true when it holds one of the assignment key
// words or is longer than 4 bytes and ends in "token".
bool is_secret_assignment_key(std::string_view key);

// is_secret_assignment_key, and the key does not end in a word that makes
// it name a secret's file, path, name, reference, policy or length.
bool key_holds_secret(std::string_view key);

// "${X}", "{{ x }}", "%s", a call, a subscript or a member of a holder
// object: a value that points at a secret instead of holding one.
bool is_reference_or_code(std::string_view value);

// Whether a word, lower-cased and without blanks, hyphens or underscores
// ("motdepasse", "kennwort", "パスワード"), is "password" in one of the
// languages a site is commonly translated into: the label a form shows for
// its password field, and the password column of a list kept by hand.
bool is_password_translation(std::string_view normal_word);

// A value that stands in for a secret in documentation and samples: a
// reference or code, a named slot ("<password>", "[pass]", "{secret}"), a
// mask ("****", kubectl's "REDACTED"), a value cut short ("sk-...",
// "eyJhbGciOiJIUzI1NiIs…"), one made of x's ("ghp_xxxx", "AKIAXXXX..."),
// one that addresses the reader after its form's prefix ("xoxb-your-token"),
// a phrase of the words that name one ("Secret Passphrase", "your secret
// key"), a stand-in word ("password",
// "YOUR_PASSWORD", "YOUR_TOKEN", "changeme", "example", "password_here"),
// a phrase that asks for one ("put your unique phrase here"), or a cloud's
// documented example key. One rule for every form and every kind of file.
bool is_stand_in_secret(std::string_view value);

// Whether the text holds a key a cloud publishes in its documentation for
// everyone to use: AWS's examples say EXAMPLE in capitals
// ("AKIAIOSFODNN7EXAMPLE"), and the storage emulator's account key is
// one fixed value that opens only a local emulator.
bool holds_documented_example_key(std::string_view text);

// The rule over one line; whether it replaced a value with
// "[redacted: secret assignment]". With `in_translation` (the line is of a
// translation file, secret_documents.h), a label or message for people
// under a password key is no secret either.
bool redact_secret_assignments(std::string& line, bool in_translation = false);

}  // namespace tq::secret_scan
