// Password lists: a table of a browser's saved logins, a password
// manager's CSV export or a list a person keeps by hand, known by what its
// columns hold, with the header's words as one signal among them. Comma,
// semicolon or tab separated text from its first line on, and Markdown
// tables anywhere in a text (a note, a workbook's text as
// sources/xlsx_text.h gives it).
//
// A column is the list's password column when
//   - the header names it, a site and a user column ("url,username,password",
//     "Dienst;Benutzer;Passwort", in English or the languages of the sites'
//     translations); or
//   - the header names it in any language the sites' translations know
//     ("Wachtwoord", "Пароль", "密码", "Κωδικός πρόσβασης") and two other
//     columns hold what it is for and whose it is (by their names, or by
//     their cells: links, domains and names; e-mail addresses and user
//     names); or
//   - whatever its header says, or without one, most of its cells are
//     shaped as passwords are (letters with digits as people choose them,
//     "hunter2", and at least one secret-shaped: "Sommer2024!",
//     "Tr0ub4dor&3", a generator's) beside such columns, where an e-mail,
//     link or domain column or a header naming one shows what the table
//     is, or a header stands over a column half of whose cells are
//     secret-shaped with signs or of varied lengths; a list without a
//     header shows it in two records at least. Columns that the rest of
//     their cells show to be identifiers are none: digests, UUIDs, crypt
//     hashes, numbers, dates, versions, paths and routes, code, names of
//     words, values of one shape, of an id scheme ("cus_" before values of
//     one length), each a part of a link in its row, or under a header
//     naming an id, a hash or a commit.
// Every record's cell in that column is then a secret, whatever it holds
// (a passphrase, "hunter2"); a Markdown cell that documentation fills with a
// stand-in is kept. One pass over the text for each separator tried, and
// one over each table to cut it: linear in the text's size.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "secret_scan/secret_tokens.h"

namespace tq::secret_scan {

// The password cells of the lists in `text`, in order.
std::vector<TextSpan> find_password_list_cells(std::string_view text);

// A column's or a key's name as header words are compared: lower case
// (Unicode's, "CONTRASEÑA" too), without blanks, '_', '-', '.' and quotes
// ("Mot de passe", "Nom d’utilisateur", "E-Mail").
std::string normal_name(std::string_view name);

// Whether a name in normal_name's form names a password ("password",
// "login_password", "pwd", "Passwort", "パスワード").
bool names_password_column(std::string_view normal);

}  // namespace tq::secret_scan
