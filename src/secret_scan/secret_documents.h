// The secret scan's rules that need a whole file rather than a line: what
// the columns of a table or the kind of a manifest make secret, and
// whether a file is a translation. Pure functions over the whole text,
// each one pass over its bytes.
//
//   - A password list (a browser's saved logins, a password manager's CSV
//     file, a list kept by hand as CSV or as a Markdown table): its
//     password column's cells, as password_lists.h knows the column by
//     what the columns hold and the header's words.
//   - A Kubernetes Secret manifest (a YAML document of "kind: Secret"):
//     every value under its top-level "data:" and "stringData:", block
//     scalars included, except references and empty values.
//   - A kubeconfig (a YAML document of "kind: Config"): the "token",
//     "password" and "client-key-data" of every user under its top-level
//     "users:", whatever their shape, except stand-ins (is_stand_in_secret,
//     what "kubectl config view" prints in their place among them).
//   - The credentials file of a well-known tool that keeps a token under a
//     neutral name (tool_credentials.h): a container registry login, the
//     tokens of Terraform's, Kaggle's and the Azure CLI's files.
//   - A translation: key/value text (JSON, YAML, properties, INI, gettext,
//     Apple's .strings with their comments) whose values are all words and
//     sentences for people (signs alone, "(!@#$%)" or ":-)", are their
//     punctuation) or placeholders the page fills in ("{{email}}", "%s"),
//     one of them more than a word (or in a script without blanks), under
//     keys not all in capitals; of two values or more, or of one that is
//     not under a key naming a secret (a phrase alone there is a
//     passphrase), or of the word "password" alone in a language under
//     such a key ({"password": "Passwort"}).
#pragma once

#include <string_view>
#include <vector>

#include "secret_scan/secret_tokens.h"

namespace tq::secret_scan {

struct DocumentCut {
  TextSpan span;          // bytes of the whole text
  std::string_view kind;  // "password export", "kubernetes secret", "kubeconfig credential", "registry login", ...
};

// The secrets of the document forms above, in order, apart.
std::vector<DocumentCut> find_document_cuts(std::string_view text);

bool looks_like_translation(std::string_view text);

// A value of a translation that is a label or message, not a password:
// words for people that start with a capital, are written in another
// script, end a sentence, or hold a number, a comma or a {placeholder}
// ("Lykilorð", "Password (8+ characters)", "Password for {site}").
bool is_label_for_people(std::string_view value);

}  // namespace tq::secret_scan
