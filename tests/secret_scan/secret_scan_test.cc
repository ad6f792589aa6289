#include "secret_scan/secret_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"

namespace tq::secret_scan {
namespace {

// Builds vendor-shaped tokens at run time so that no literal in the source
// tree looks like a real credential.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  while (out.size() < n) out.append(unit);
  out.resize(n);
  return out;
}
// A run of distinct-looking characters (entropy well above 4.3 bits).
std::string mixed(size_t n, size_t offset = 0) {
  static constexpr std::string_view kAlphabet = "aZ3kQ9xB7mW2pL5vR8nC4tY6hJ1sD0fGeUoIiKqMrNwPzXyVbTcSdHgFjA";
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(kAlphabet[(i * 7 + offset) % kAlphabet.size()]);
  return out;
}

struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SecretCorpusTest : public ::testing::TestWithParam<Case> {};

TEST_P(SecretCorpusTest, RedactsOrKeeps) {
  const Case& c = GetParam();
  const SecretScanResult result = scan_secrets(c.input);
  EXPECT_EQ(result.text, c.expected) << c.name;
  EXPECT_EQ(result.redacted_lines == 0, c.input == c.expected) << c.name;
}

std::vector<Case> corpus() {
  const std::string aws_id = "AKIA" + repeat("ABCDEFGHIJKLMNOP", 16);
  const std::string aws_secret = mixed(40);
  const std::string ghp = "gh" + std::string("p_") + mixed(36);
  const std::string fine = "github" + std::string("_pat_") + repeat("Ab1_", 82);
  const std::string anthropic = "sk-" + std::string("ant-") + mixed(90);
  const std::string openai = "sk-" + std::string("proj-") + mixed(40);
  const std::string slack = "xo" + std::string("xb-") + "123456789012-abcdefABCDEF";
  const std::string stripe = "sk" + std::string("_live_") + mixed(24);
  const std::string google = "AI" + std::string("za") + repeat("Sy9_abcdefghijkLMNOP", 35);
  const std::string jwt = "eyJ" + mixed(20) + ".eyJ" + mixed(20, 3) + "." + mixed(20, 5);
  const std::string hex40 = repeat("0123456789abcdef", 40);
  return {
      // Vendor forms, one row each.
      {"aws access key", "id = " + aws_id, "id = [redacted: aws access key]"},
      {"aws secret", "aws_secret_access_key = " + aws_secret, "[redacted: aws secret]"},
      {"github classic", "token " + ghp + " end", "token [redacted: github token] end"},
      {"github fine grained", fine, "[redacted: github token]"},
      {"anthropic before openai", "key: " + anthropic, "key: [redacted: anthropic key]"},
      {"openai project", "OPENAI_API_KEY=" + openai, "OPENAI_API_KEY=[redacted: openai key]"},
      {"slack", "x " + slack, "x [redacted: slack token]"},
      {"stripe", stripe, "[redacted: stripe key]"},
      {"google", "k=" + google, "k=[redacted: google api key]"},
      {"jwt", "Bearer " + jwt, "Bearer [redacted: jwt]"},
      // A token glued to a letter has no word boundary there.
      {"vendor inside a word", "x" + aws_id, "x" + aws_id},
      {"vendor next to a non-ASCII letter", "é" + aws_id, "é" + aws_id},
      // Private keys keep the line count.
      {"private key block", "a\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBQm2xV7pLr4TzW8nB3cYk\nBBBB\n-----END EC PRIVATE KEY-----\nb",
       "a\n[redacted: private key]\n\n\n\nb"},
      {"indented begin line", "  -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n-----END OPENSSH PRIVATE KEY-----",
       "[redacted: private key]\n\n"},
      {"pgp private key block",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlFgEZmX0ZhYJKwYBBAHaRw8BAQdA\n=oLzU\n-----END PGP PRIVATE KEY BLOCK-----\nafter",
       "[redacted: private key]\n\n\n\n\nafter"},
      {"pgp public key block stays", "-----BEGIN PGP PUBLIC KEY BLOCK-----", "-----BEGIN PGP PUBLIC KEY BLOCK-----"},
      {"certificate stays", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"stray end line stays", "-----END RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----"},
      // Assignments under strong key words: every value, whatever its form.
      {"short password", "password: hunter2", "password: [redacted: secret assignment]"},
      {"spaced password", "db_password = \"four words are here\"",
       "db_password = \"[redacted: secret assignment]\""},
      {"underscored capitals under password", "PASSWORD=ABCD_EFGH_IJKL_MNOP_QRST",
       "PASSWORD=[redacted: secret assignment]"},
      {"low entropy api key", "api_key: " + repeat("ab", 24), "api_key: [redacted: secret assignment]"},
      {"quoted secret keeps its comment", "client_secret: 'abc' # prod", "client_secret: '[redacted: secret assignment]' # prod"},
      {"unquoted secret takes the rest", "password: abc # old", "password: [redacted: secret assignment]"},
      // Other *token keys keep the length and entropy rules.
      {"hex refresh token", "refresh_token=" + hex40, "refresh_token=[redacted: secret assignment]"},
      // The digest word keeps the assignment rule off, but the name, "=" and
      // value form one high-entropy token, judged on every line.
      {"hex commit token", "commit_token=" + hex40, "[redacted: high entropy]"},
      {"hex commit token spaced", "commit_token = " + hex40, "commit_token = " + hex40},
      {"hex auth commit token", "auth_commit_token=" + hex40, "auth_commit_token=[redacted: secret assignment]"},
      {"short token stays", "next_token: abc", "next_token: abc"},
      {"token words stay", "sort_token: SOME_ENUM_VALUE_NAME_HERE", "sort_token: SOME_ENUM_VALUE_NAME_HERE"},
      {"random token", "session_token = " + mixed(32), "session_token = [redacted: secret assignment]"},
      // Not secret keys.
      {"author stays", "author: Jane Doe", "author: Jane Doe"},
      {"prose colon stays", "Note: the build takes five minutes", "Note: the build takes five minutes"},
      // A vendor line takes no assignment rule.
      {"vendor wins over assignment", "OPENAI_API_KEY=" + openai + " # key",
       "OPENAI_API_KEY=[redacted: openai key] # key"},
      // Authorization headers and URL credentials.
      {"bearer header", "Authorization: Bearer abc.def-123", "Authorization: Bearer [redacted: authorization header]"},
      {"basic header in json", "\"authorization\": \"Basic dXNlcjpwYXNz\"",
       "\"authorization\": \"Basic [redacted: authorization header]\""},
      {"url credentials", "DATABASE_URL=postgres://app:s3cr3t@db.local/app",
       "DATABASE_URL=postgres://app:[redacted: url credentials]@db.local/app"},
      {"url without password stays", "see https://user@example.com/x", "see https://user@example.com/x"},
      // High-entropy tokens on any line.
      {"high entropy alone", "blob " + mixed(40), "blob [redacted: high entropy]"},
      {"hex digest stays", "sha256 " + hex40, "sha256 " + hex40},
      {"uuid stays", "id 123e4567-e89b-12d3-a456-426614174000", "id 123e4567-e89b-12d3-a456-426614174000"},
      {"plain sentence stays", "The quick brown fox jumps over the lazy dog.", "The quick brown fox jumps over the lazy dog."},
      {"long path stays", "see /usr/share/doc/readme/index", "see /usr/share/doc/readme/index"},
  };
}

INSTANTIATE_TEST_SUITE_P(Corpus, SecretCorpusTest, ::testing::ValuesIn(corpus()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char c : info.param.name) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                           return name;
                         });

// Secrets in every key/value form a line can hold, under every
// authorization scheme, and in the credential parts of links.
std::vector<Case> secrets() {
  const std::string hook = mixed(24, 9);
  const std::string ghp_token = "gh" + std::string("p_") + mixed(36, 4);
  // The base64 of a PEM key holds letters and digits only, and may end in '='.
  const std::string pem_base64 = "LS0tLS1CRUdJTiBFQyBQUklWQVRFIEtFWS0tLS0tCk1IY0NBUUVF" + mixed(40) + "Cg==";
  const std::string pq_identity = "AGE-SECRET-KEY-" + std::string("PQ-1") + repeat("QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L", 58);
  return {
      {"second pair of a line", "user: bob, password: hunter2", "user: bob, password: [redacted: secret assignment]"},
      {"one-line json object", R"({"user":"bob","password":"hunter2"})",
       R"({"user":"bob","password":"[redacted: secret assignment]"})"},
      {"json number in braces", R"("db": {"host": "x", "password": 12345})",
       R"("db": {"host": "x", "password": [redacted: secret assignment]})"},
      {"secret inside a map under a secret key", R"("credentials": {"password": "hunter2", "user": "bob"})",
       R"("credentials": {"password": "[redacted: secret assignment]", "user": "bob"})"},
      {"yaml flow map", "{user: bob, password: hunter2}", "{user: bob, password: [redacted: secret assignment]}"},
      {"a word that merely holds the key's", R"({"password": "secretpassword"})",
       R"({"password": "[redacted: secret assignment]"})"},
      {"the key's word with a digit", R"({"password": "Password1"})", R"({"password": "[redacted: secret assignment]"})"},
      {"code pairs", "password = 'hunter2'; user = 'bob'", "password = '[redacted: secret assignment]'; user = 'bob'"},
      {"xml element", "<password>hunter2</password>", "<password>[redacted: secret assignment]</password>"},
      {"xml element with blanks", "<password>correct horse battery staple</password>",
       "<password>[redacted: secret assignment]</password>"},
      {"powershell environment", R"($env:DB_PASSWORD = "hunter2")", R"($env:DB_PASSWORD = "[redacted: secret assignment]")"},
      {"xml key and value attributes", R"(<add key="DbPassword" value="hunter2" />)",
       R"(<add key="DbPassword" value="[redacted: secret assignment]" />)"},
      {"mysql attached password", "mysql -u root -phunter2", "mysql -u root -p[redacted: secret assignment]"},
      {"mysqldump attached password", "mysqldump -uroot -phunter2 shop > shop.sql",
       "mysqldump -uroot -p[redacted: secret assignment] shop > shop.sql"},
      {"sshpass", "sshpass -p hunter2 ssh admin@host", "sshpass -p [redacted: secret assignment] ssh admin@host"},
      {"curl user", "curl -u admin:hunter2 https://api.example.com/",
       "curl -u admin:[redacted: secret assignment] https://api.example.com/"},
      {"long option and value", "app --password hunter2 --verbose", "app --password [redacted: secret assignment] --verbose"},
      {"long option with equals", "app --db-password=hunter2 -v", "app --db-password=[redacted: secret assignment] -v"},
      {"docker environment option", "docker run -e MYSQL_ROOT_PASSWORD=hunter2 -d mysql",
       "docker run -e MYSQL_ROOT_PASSWORD=[redacted: secret assignment] -d mysql"},
      {"key ending in a word that holds an ending", "db_password_admin: hunter2",
       "db_password_admin: [redacted: secret assignment]"},
      {"shell export", "export PGPASSWORD=hunter2", "export PGPASSWORD=[redacted: secret assignment]"},
      // The shell reads the value up to the first blank; the command after it
      // is no part of the secret.
      {"assignment before a command", "PGPASSWORD=hunter2 psql -h db -U bob",
       "PGPASSWORD=[redacted: secret assignment] psql -h db -U bob"},
      {"netrc line", "machine db login bob password hunter2", "machine db login bob password [redacted: secret assignment]"},
      {"netrc password line", "  password hunter2", "  password [redacted: secret assignment]"},
      {"pwd key", "pwd: hunter2", "pwd: [redacted: secret assignment]"},
      {"pass suffix", "SMTP_PASS=hunter2", "SMTP_PASS=[redacted: secret assignment]"},
      {"pass suffix without a separator", "smtp_pass hunter2", "smtp_pass [redacted: secret assignment]"},
      {"password in prose", "The wifi password is hunter2", "The wifi password is [redacted: secret assignment]"},
      {"password in a sentence", "Guest password is Tr0ub4dor, ask Ann.",
       "Guest password is [redacted: secret assignment], ask Ann."},
      {"password in a sentence that goes on", "The wifi password is hunter2 and the guest one is shared.",
       "The wifi password is [redacted: secret assignment] and the guest one is shared."},
      {"password for something", "The password for the router is hunter2",
       "The password for the router is [redacted: secret assignment]"},
      {"passphrase in prose", "The passphrase is hunter2", "The passphrase is [redacted: secret assignment]"},
      {"passphrase setting", "GPG_PASSPHRASE=hunter2", "GPG_PASSPHRASE=[redacted: secret assignment]"},
      {"pw abbreviation", "wifi pw: hunter2", "wifi pw: [redacted: secret assignment]"},
      {"german key word", "Passwort: hunter2", "Passwort: [redacted: secret assignment]"},
      {"french key word", "mot de passe: hunter2", "mot de passe: [redacted: secret assignment]"},
      {"redis client", "redis-cli -h cache -a hunter2 ping", "redis-cli -h cache -a [redacted: secret assignment] ping"},
      {"mongo shell", "mongosh -u bob -p hunter2 shop", "mongosh -u bob -p [redacted: secret assignment] shop"},
      {"long pass option", "app --pass hunter2", "app --pass [redacted: secret assignment]"},
      {"password starting with a dollar", "password: $ecret99", "password: [redacted: secret assignment]"},
      {"password starting with a percent", "password: %Hunter2", "password: [redacted: secret assignment]"},
      {"commented-out setting", "# password: hunter2", "# password: [redacted: secret assignment]"},
      {"commented-out setting of letters", "# password: letmein", "# password: [redacted: secret assignment]"},
      {"two-word key in a note", "My API key: abcd1234", "My API key: [redacted: secret assignment]"},
      {"token scheme", "Authorization: Token abc123def456", "Authorization: Token [redacted: authorization header]"},
      {"other scheme in json", R"("authorization": "ApiKey k-123456789",)",
       R"("authorization": "ApiKey [redacted: authorization header]",)"},
      {"header without scheme", "Authorization: abc123def456", "Authorization: [redacted: authorization header]"},
      {"proxy header", "Proxy-Authorization: Negotiate YIIGhgYGKwYBBQUC",
       "Proxy-Authorization: Negotiate [redacted: authorization header]"},
      {"token in a query", "https://api.example.com/v1/items?access_token=abc123&page=2",
       "https://api.example.com/v1/items?access_token=[redacted: url credentials]&page=2"},
      {"signature in a query", "https://bucket.s3.amazonaws.com/f?X-Amz-Signature=0a1b2c&X-Amz-Expires=60",
       "https://bucket.s3.amazonaws.com/f?X-Amz-Signature=[redacted: url credentials]&X-Amz-Expires=60"},
      {"webhook key", "https://hooks.slack.com/services/T0000/B0000/" + hook,
       "https://hooks.slack.com/services/T0000/B0000/[redacted: url credentials]"},
      {"random blob in a path", "/data/" + mixed(40) + "/x", "/data/[redacted: high entropy]/x"},
      {"random blob with dashes", "id " + mixed(12) + "-" + mixed(12, 3) + "-" + mixed(12, 5),
       "id [redacted: high entropy]"},
      {"random blob in an assigned path", "KEYS=/data/" + mixed(40), "KEYS=/data/[redacted: high entropy]"},
      {"kubeconfig client key ending in '='", "    client-key-data: " + pem_base64,
       "    client-key-data: [redacted: secret assignment]"},
      {"post-quantum age identity", "key: " + pq_identity, "key: [redacted: age identity]"},
      {"php define of a password", "define( 'DB_PASSWORD', 'Tr0ub4dor&3' );",
       "define( 'DB_PASSWORD', '[redacted: secret assignment]' );"},
      {"wordpress authentication key", "define('AUTH_KEY', 'j&5|R@Qm-xV7;pLr4');",
       "define('AUTH_KEY', '[redacted: secret assignment]');"},
      {"browser's saved logins",
       "name,url,username,password,note\nbank,https://bank.example/login,bob,Tr0ub4dor&3,\n"
       "mail,https://mail.example,ann,\"two words, one comma\",\"a note\non two lines\"\n",
       "name,url,username,password,note\nbank,https://bank.example/login,bob,[redacted: password export],\n"
       "mail,https://mail.example,ann,\"[redacted: password export]\",\"a note\non two lines\"\n"},
      {"password manager export by semicolons", "\xEF\xBB\xBFTitle;Login URI;Login Username;Login Password\nBank;"
       "https://bank.example;bob;sunshine\n",
       "\xEF\xBB\xBFTitle;Login URI;Login Username;Login Password\nBank;https://bank.example;bob;[redacted: password "
       "export]\n"},
      {"kubernetes secret manifest",
       "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\ndata:\n  username: YWRtaW4=\n  host: ZGI=\n"
       "stringData:\n  config.ini: |\n    [db]\n    user = app\n  empty: \"\"\n  from_chart: \"{{ .Values.x }}\"\n"
       "type: Opaque\n",
       "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\ndata:\n  username: [redacted: kubernetes secret]\n"
       "  host: [redacted: kubernetes secret]\nstringData:\n  config.ini: |\n    [redacted: kubernetes secret]\n"
       "    [redacted: kubernetes secret]\n  empty: \"\"\n  from_chart: \"{{ .Values.x }}\"\ntype: Opaque\n"},
      {"kubernetes secrets listed", "apiVersion: v1\nitems:\n- apiVersion: v1\n  data:\n    ca.crt: LS0tLS1CRUdJTg==\n"
       "  kind: Secret\n  metadata:\n    name: one\n- apiVersion: v1\n  data:\n    app.conf: bGlzdGVuIDgw\n  kind: ConfigMap\n"
       "- kind: Secret\n  stringData:\n    api-url: https://api.example.com\nkind: List\n",
       "apiVersion: v1\nitems:\n- apiVersion: v1\n  data:\n    ca.crt: [redacted: kubernetes secret]\n  kind: Secret\n"
       "  metadata:\n    name: one\n- apiVersion: v1\n  data:\n    app.conf: bGlzdGVuIDgw\n  kind: ConfigMap\n- kind: Secret\n"
       "  stringData:\n    api-url: [redacted: kubernetes secret]\nkind: List\n"},
      // A kubeconfig's users hold credentials whatever their shape.
      {"kubeconfig static token",
       "apiVersion: v1\nkind: Config\nclusters:\n- cluster:\n    server: https://10.0.0.1:6443\n  name: harbor\n"
       "users:\n- name: deploy\n  user:\n    token: " + mixed(32) + "\n- name: boot\n  user:\n"
       "    token: abcdef.0123456789abcdef\n- name: basic\n  user:\n    username: admin\n    password: Sunshine\n"
       "current-context: harbor\n",
       "apiVersion: v1\nkind: Config\nclusters:\n- cluster:\n    server: https://10.0.0.1:6443\n  name: harbor\n"
       "users:\n- name: deploy\n  user:\n    token: [redacted: kubeconfig credential]\n- name: boot\n  user:\n"
       "    token: [redacted: kubeconfig credential]\n- name: basic\n  user:\n    username: admin\n"
       "    password: [redacted: kubeconfig credential]\ncurrent-context: harbor\n"},
      {"kubeconfig with kind last and a quoted token",
       "users:\n  - user:\n      token: \"abcdef.0123456789abcdef\"\n    name: boot\nkind: Config\napiVersion: v1\n",
       "users:\n  - user:\n      token: \"[redacted: kubeconfig credential]\"\n    name: boot\nkind: Config\napiVersion: v1\n"},
      // A key shaped like the storage emulator's that is not its one key.
      {"storage account key", "storage_access_key = " + mixed(86) + "==",
       "storage_access_key = [redacted: secret assignment]"},
      // A quoted password and one with a dot are no field of code.
      {"password in a minified script", "n={email:e.email,password:\"hunter2-xyz\"}",
       "n={email:e.email,password:\"[redacted: secret assignment]\"}"},
      {"password with a dot", "password: hunter2.xyz", "password: [redacted: secret assignment]"},
      {"password with a dot before a key word", "password: Summer2024.Secret", "password: [redacted: secret assignment]"},
      // Words under a password key in a file that is no translation.
      {"a word password in a configuration", "{\"user\": \"bob\", \"password\": \"sunshine\"}",
       "{\"user\": \"bob\", \"password\": \"[redacted: secret assignment]\"}"},
      {"a word password among settings in capitals", "DB_HOST=localhost\nDB_USER=Harbor Team\nDB_PASSWORD=Sunshine\n",
       "DB_HOST=localhost\nDB_USER=Harbor Team\nDB_PASSWORD=[redacted: secret assignment]\n"},
      {"a capitalised word password among words", "{\"user\": \"Admin\", \"password\": \"Sunshine\"}",
       "{\"user\": \"Admin\", \"password\": \"[redacted: secret assignment]\"}"},
      // Passwords in connection strings, array settings, a call's default and
      // lists kept by hand.
      {"connection string in appsettings.json",
       "{\n  \"ConnectionStrings\": {\n    \"DefaultConnection\": \"Server=tcp:db.harbor.example,1433;Initial "
       "Catalog=harbor;User ID=harbor;Password=Tr0ub4dor&3;Encrypt=True;\"\n  }\n}\n",
       "{\n  \"ConnectionStrings\": {\n    \"DefaultConnection\": \"Server=tcp:db.harbor.example,1433;Initial "
       "Catalog=harbor;User ID=harbor;Password=[redacted: secret assignment];Encrypt=True;\"\n  }\n}\n"},
      {"connection string in web.config",
       "    <add name=\"Harbor\" connectionString=\"Data Source=db;Initial Catalog=harbor;User Id=sa;"
       "Password=Tr0ub4dor&amp;3;\" providerName=\"System.Data.SqlClient\" />",
       "    <add name=\"Harbor\" connectionString=\"Data Source=db;Initial Catalog=harbor;User Id=sa;"
       "Password=[redacted: secret assignment];\" providerName=\"System.Data.SqlClient\" />"},
      {"ODBC connection string with a braced password",
       "ConnectionStrings__Odbc=\"Driver={ODBC Driver 18 for SQL Server};Server=db;Uid=sa;Pwd={p@ss;w0rd};\"",
       "ConnectionStrings__Odbc=\"Driver={ODBC Driver 18 for SQL Server};Server=db;Uid=sa;Pwd={[redacted: secret "
       "assignment]};\""},
      {"phpMyAdmin server password", "$cfg['Servers'][$i]['password'] = 'Tr0ub4dor&3';",
       "$cfg['Servers'][$i]['password'] = '[redacted: secret assignment]';"},
      {"CodeIgniter database password", "$db['default']['password'] = \"Tr0ub4dor&3\";",
       "$db['default']['password'] = \"[redacted: secret assignment]\";"},
      {"Python settings subscript", "DATABASES['default']['PASSWORD'] = 'Tr0ub4dor&3'",
       "DATABASES['default']['PASSWORD'] = '[redacted: secret assignment]'"},
      {"Laravel env default", "        'password' => env('DB_PASSWORD', 'Tr0ub4dor&3'),",
       "        'password' => env('DB_PASSWORD', '[redacted: secret assignment]'),"},
      {"getenv default", "password = os.getenv(\"SMTP_PASSWORD\", \"Tr0ub4dor&3\")",
       "password = os.getenv(\"SMTP_PASSWORD\", \"[redacted: secret assignment]\")"},
      {"hand-kept CSV list", "Service,Email,Password\nBank,bob@mail.example,Tr0ub4dor&3\nMail,bob@mail.example,hunter2\n",
       "Service,Email,Password\nBank,bob@mail.example,[redacted: password export]\nMail,bob@mail.example,[redacted: "
       "password export]\n"},
      {"hand-kept Markdown list",
       "# Accounts\n\n| Service | Email | Password | Notes |\n|---|:---|---|---|\n| Bank | bob@mail.example | "
       "Tr0ub4dor&3 | card 2 |\n| Mail | bob | a\\|b | |\n\nKeep this file safe.\n",
       "# Accounts\n\n| Service | Email | Password | Notes |\n|---|:---|---|---|\n| Bank | bob@mail.example | "
       "[redacted: password export] | card 2 |\n| Mail | bob | [redacted: password export] | |\n\nKeep this file safe.\n"},
      {"hand-kept list in a workbook's text",
       "# Sheet Logins\n\n| Website | Username | Password |\n| --- | --- | --- |\n| bank.example | bob | Tr0ub4dor&3 |\n",
       "# Sheet Logins\n\n| Website | Username | Password |\n| --- | --- | --- |\n| bank.example | bob | [redacted: "
       "password export] |\n"},
      // Lists kept by hand with their header in the languages of the
      // translations below.
      {"hand-kept list in German", "Dienst;Benutzer;Passwort\nBank;bob;Tr0ub4dor&3\n",
       "Dienst;Benutzer;Passwort\nBank;bob;[redacted: password export]\n"},
      {"hand-kept list in French", "Service,Identifiant,Mot de passe\nBanque,bob,Tr0ub4dor&3\n",
       "Service,Identifiant,Mot de passe\nBanque,bob,[redacted: password export]\n"},
      {"hand-kept list in Spanish", "SERVICIO,USUARIO,CONTRASE\xC3\x91" "A\nBanco,bob,Tr0ub4dor&3\n",
       "SERVICIO,USUARIO,CONTRASE\xC3\x91" "A\nBanco,bob,[redacted: password export]\n"},
      {"hand-kept list in Finnish", "Palvelu\tK\xC3\xA4ytt\xC3\xA4j\xC3\xA4tunnus\tSalasana\nPankki\tbob\tTr0ub4dor&3\n",
       "Palvelu\tK\xC3\xA4ytt\xC3\xA4j\xC3\xA4tunnus\tSalasana\nPankki\tbob\t[redacted: password export]\n"},
      {"hand-kept Markdown list in Polish",
       "| Serwis | U\xC5\xBCytkownik | Has\xC5\x82o |\n|---|---|---|\n| Bank | bob | Tr0ub4dor&3 |\n",
       "| Serwis | U\xC5\xBCytkownik | Has\xC5\x82o |\n|---|---|---|\n| Bank | bob | [redacted: password export] |\n"},
      {"hand-kept list in Icelandic, quoted",
       "\"\xC3\x9Ej\xC3\xB3nusta\",\"Netfang\",\"Lykilor\xC3\xB0\"\n\"Banki\",\"bob@mail.example\",\"Tr0ub4dor&3\"\n",
       "\"\xC3\x9Ej\xC3\xB3nusta\",\"Netfang\",\"Lykilor\xC3\xB0\"\n\"Banki\",\"bob@mail.example\",\"[redacted: password "
       "export]\"\n"},
      // A placeholder beside a word password, and a phrase alone under a
      // password key, make no translation.
      {"a word password beside a placeholder", "{\"host\": \"{{host}}\", \"password\": \"Sunshine\"}",
       "{\"host\": \"{{host}}\", \"password\": \"[redacted: secret assignment]\"}"},
      {"a passphrase alone under a password key", "{\"password\": \"Correct horse battery staple\"}",
       "{\"password\": \"[redacted: secret assignment]\"}"},
      {"a phrase alone under a secret's key", "{\"client_secret\": \"Blue Sky Morning\"}",
       "{\"client_secret\": \"[redacted: secret assignment]\"}"},
      // Real tokens of the families documentation shows stand-ins for.
      {"slack bot token in a README", "SLACK_BOT_TOKEN=xo" + std::string("xb-") + "1234567890-" + mixed(24),
       "SLACK_BOT_TOKEN=[redacted: slack token]"},
      {"github token in a README", "export GITHUB_TOKEN=" + ghp_token, "export GITHUB_TOKEN=[redacted: github token]"},
      {"a password key with a number", "db_password: 90210", "db_password: [redacted: secret assignment]"},
      {"a password confirmation with a number", "password_confirmation: 90210",
       "password_confirmation: [redacted: secret assignment]"},
      // Password lists known by their columns: a header in a language the
      // header words do not hold, two words for "password", one that no
      // list names, none at all.
      {"hand-kept list in Dutch", "Dienst,Gebruikersnaam,Wachtwoord\nBank,bob@mail.example,Sommer2024!\n"
                                  "Mail,bob,correct horse battery staple\n",
       "Dienst,Gebruikersnaam,Wachtwoord\nBank,bob@mail.example,[redacted: password export]\nMail,bob,[redacted: password export]\n"},
      {"hand-kept list in Russian", "\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB8\xD1\x81;\xD0\x9B\xD0\xBE\xD0\xB3\xD0\xB8\xD0\xBD;"
                                    "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\n\xD0\x91\xD0\xB0\xD0\xBD\xD0\xBA;bob;hunter2\n",
       "\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB8\xD1\x81;\xD0\x9B\xD0\xBE\xD0\xB3\xD0\xB8\xD0\xBD;"
       "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\n\xD0\x91\xD0\xB0\xD0\xBD\xD0\xBA;bob;[redacted: password export]\n"},
      {"hand-kept list in Chinese", "\xE6\x9C\x8D\xE5\x8A\xA1,\xE7\x94\xA8\xE6\x88\xB7\xE5\x90\x8D,\xE5\xAF\x86\xE7\xA0\x81\n"
                                    "Bank,bob,Bella2019\n",
       "\xE6\x9C\x8D\xE5\x8A\xA1,\xE7\x94\xA8\xE6\x88\xB7\xE5\x90\x8D,\xE5\xAF\x86\xE7\xA0\x81\nBank,bob,[redacted: password export]\n"},
      {"hand-kept list in Greek", "\xCE\xA5\xCF\x80\xCE\xB7\xCF\x81\xCE\xB5\xCF\x83\xCE\xAF\xCE\xB1,Email,"
                                  "\xCE\x9A\xCF\x89\xCE\xB4\xCE\xB9\xCE\xBA\xCF\x8C\xCF\x82 \xCF\x80\xCF\x81\xCF\x8C\xCF\x83"
                                  "\xCE\xB2\xCE\xB1\xCF\x83\xCE\xB7\xCF\x82\nBank,bob,sunshine\n",
       "\xCE\xA5\xCF\x80\xCE\xB7\xCF\x81\xCE\xB5\xCF\x83\xCE\xAF\xCE\xB1,Email,"
       "\xCE\x9A\xCF\x89\xCE\xB4\xCE\xB9\xCE\xBA\xCF\x8C\xCF\x82 \xCF\x80\xCF\x81\xCF\x8C\xCF\x83"
       "\xCE\xB2\xCE\xB1\xCF\x83\xCE\xB7\xCF\x82\nBank,bob,[redacted: password export]\n"},
      {"hand-kept list in Swahili", "Huduma,Jina la mtumiaji,Nenosiri\nBenki,bob,Sommer2024!\nBarua,bob,hunter2\n",
       "Huduma,Jina la mtumiaji,Nenosiri\nBenki,bob,[redacted: password export]\nBarua,bob,[redacted: password export]\n"},
      {"hand-kept Markdown list in Korean",
       "| \xEC\x84\x9C\xEB\xB9\x84\xEC\x8A\xA4 | ID | \xEB\xB9\x84\xEB\xB0\x80\xEB\xB2\x88\xED\x98\xB8 |\n|---|---|---|\n"
       "| Bank | bob | Fluffy#1987 |\n",
       "| \xEC\x84\x9C\xEB\xB9\x84\xEC\x8A\xA4 | ID | \xEB\xB9\x84\xEB\xB0\x80\xEB\xB2\x88\xED\x98\xB8 |\n|---|---|---|\n"
       "| Bank | bob | [redacted: password export] |\n"},
      {"hand-kept Markdown list in Dutch, passwords as code",
       "| Dienst | Gebruiker | Wachtwoord |\n|---|---|---|\n| Bank | bob | `Sommer2024!` |\n| Mail | bob | `hunter2` |\n",
       "| Dienst | Gebruiker | Wachtwoord |\n|---|---|---|\n| Bank | bob | [redacted: password export] |\n"
       "| Mail | bob | [redacted: password export] |\n"},
      {"list without a header", "https://bank.example,bob@mail.example,Sommer2024!\nhttps://mail.example,bob@mail.example,"
                                "hunter2\n",
       "https://bank.example,bob@mail.example,[redacted: password export]\nhttps://mail.example,bob@mail.example,[redacted: password export]\n"},
      // A form field's value under the field's name; a passphrase that holds
      // a secret's names among its own words.
      {"a token in a form field", "<input type=\"hidden\" name=\"token\" value=\"" + mixed(32) + "\">",
       "<input type=\"hidden\" name=\"token\" value=\"[redacted: secret assignment]\">"},
      {"a password in a form field", "<input type=\"hidden\" name=\"password\" value=\"abc\">",
       "<input type=\"hidden\" name=\"password\" value=\"[redacted: secret assignment]\">"},
      {"a passphrase with a secret's names", "-pass pass:\"Secret Harbour Passphrase\"",
       "-pass pass:\"[redacted: secret assignment]\""},
      // The credentials files of well-known tools, whatever their names.
      {"a registry login", "{\"auths\": {\"ghcr.io\": {\"auth\": \"" + base::encode_base64("bob:" + ghp_token) + "\"}}}",
       "{\"auths\": {\"ghcr.io\": {\"auth\": \"[redacted: registry login]\"}}}"},
      {"a registry identity token",
       "{\n  \"auths\": {\n    \"harbor.azurecr.io\": {\n      \"auth\": \"\",\n      \"identitytoken\": \"" + mixed(40) +
           "\"\n    }\n  }\n}\n",
       "{\n  \"auths\": {\n    \"harbor.azurecr.io\": {\n      \"auth\": \"\",\n      \"identitytoken\": \"[redacted: "
       "registry login]\"\n    }\n  }\n}\n"},
      {"terraform's token", "{\"credentials\": {\"app.terraform.io\": {\"token\": \"" + mixed(14) + ".atlasv1." + mixed(67, 3) +
                                "\"}}}",
       "{\"credentials\": {\"app.terraform.io\": {\"token\": \"[redacted: terraform token]\"}}}"},
      {"kaggle's key", "{\"username\":\"bob\",\"key\":\"" + repeat("3f9a1c7e5b2d4068", 32) + "\"}",
       "{\"username\":\"bob\",\"key\":\"[redacted: kaggle key]\"}"},
      {"the azure cli's tokens",
       "[{\"accessToken\": \"EwB" + mixed(60) + "=\", \"refreshToken\": \"M.C5_BAY." + mixed(60, 5) +
           "!\", \"_clientId\": \"04b07795-8ddb-461a-bbee-02f9e1bf7b46\"}]",
       "[{\"accessToken\": \"[redacted: azure token]\", \"refreshToken\": \"[redacted: azure token]\", \"_clientId\": "
       "\"04b07795-8ddb-461a-bbee-02f9e1bf7b46\"}]"},
      {"supabase's access token", "sb" + std::string("p_") + repeat("219e9cb0eb53f169", 40),
       "[redacted: supabase token]"},
  };
}

// Text that names secrets without holding one: each line must stay as it is.
std::vector<Case> look_alikes() {
  const std::string kStorageEmulatorKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  const std::vector<std::string> lines = {
      "The secret: always run the tests first",
      "## Password policy: at least twelve characters",
      "## Secret: Recipes",
      "Password: do not share it.",
      "/home/jane/Documents/Projects/2024-Q3-Budget-Review/final_v2",
      "see ~/Documents/Projects/2024-Q3-Budget-Review/final_v2_with_comments/summary.md",
      "https://docs.google.com/document/d/1BxiMVs0XRA5nFMdKvBdBZjgmUUqptlbs74OgvE2upms/edit?usp=sharing",
      "password_min_length: 12",
      "POSTGRES_PASSWORD_FILE: /run/secrets/postgres_password",
      "secretName: billing-tls",
      "secretKeyRef:",
      "password:",
      "DATABASE_PASSWORD: ${{ secrets.DATABASE_PASSWORD }}",
      "spring.datasource.password=${DB_PASSWORD}",
      "DB_PASSWORD: $POSTGRES_PASSWORD",
      "  'password' => $password,",
      R"~(PGPASSWORD="$(cat /run/secrets/db)")~",
      R"(password = os.environ["DB_PASSWORD"])",
      R"(password = getpass.getpass("Password: "))",
      "def check_password(user, password: str) -> bool:",
      "def login(username, password=None):",
      "  password: string;",
      "body: JSON.stringify({ username: this.credentials.username, password: this.credentials.password }),",
      "let password = std::fs::read_to_string(&self.password_file)?;",
      "require_password_change = true",
      "  uint64_t secret_redacted_chunks = 0;",
      "  table.secret_request = &secret_request;",
      "  p.relay_secret = secret->get<std::string>();",
      "  t->authorization = std::make_unique<RE2>(pattern);",
      R"(constexpr std::array<std::string_view, 2> kLocalOnlySecretTools = {"secret_list", "secret_request"};)",
      R"(if password == "":)",
      R"(log.Fatalf("reading the secret: %v", err))",
      "The Authorization: header is required",
      R"(curl -H "Authorization: Bearer $API_TOKEN" https://api.example.com/)",
      R"(headers = {"Authorization": f"Bearer {token}"})",
      "Tokens: use the --token-file option rather than passing a token on the command line.",
      "Run the tool with --password followed by the one you chose.",
      "mkdir -p /tmp/build && cd /tmp/build",
      "LD_LIBRARY_PATH=/home/builder/python3.11-3.11.2/build-shared/lib_with_debug_symbols",
      "class HTTPPasswordMgrWithDefaultRealm(HTTPPasswordMgr):",
      "  tools/travis-ci/knownfailures-Ubuntu-gcc48-Release-x64-Shared.txt",
      "Shared/Finance/Quarterly-Budget-Review-FY2024-with-Comments-v3",
      "cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON ..",
      R"(<a href="Types.html" accesskey="n" rel="next">Types</a>)",
      "challengePassword_max = 64",
      "    def __init__(self, raw, buffer_size=DEFAULT_BUFFER_SIZE):",
      "<auth-constraint><role-name>admin</role-name></auth-constraint>",
      "Password policy",
      "Keep the recovery codes in 1Password.",
      "The token bucket refills once a second.",
      "Secret Santa is on Friday",
      "secret santa",
      "The password is required.",
      "The password is 12 characters long.",
      "The password is stored in 1Password.",
      "The password is 12 characters long and must hold a digit.",
      "The password for the router is printed on its back.",
      "The password is case-sensitive and expires monthly.",
      "The password is NOT shared with the guests.",
      "Please reset your password in settings.",
      "The passphrase is required.",
      "Passwort vergessen?",
      R"({"login": {"user": "Email", "password": "Password"}})",
      R"("new_password": "New password",)",
      R"("confirmPassword": "Repeat the new password")",
      R"({"password": "Mot de passe"})",
      "  password: Passwort",
      R"("apiKey": "API key")",
      "The pass is closed for the winter.",
      "Log in with your password.",
      "pwd: /home/jane/site",
      "PWD=/home/jane/site",
      "OLDPWD=/home/jane",
      "compass: north",
      "commit 3f786850e387550fdab836ed7e6dc881de23001b",
      "id 123e4567-e89b-12d3-a456-426614174000",
      "redis-cli -a $REDIS_PASSWORD ping",
      "mysql -u root -p shop",
      "psql -h db -p 5432 -U bob",
      // A key's first line named in prose, and an example cut short.
      "-----BEGIN OPENSSH PRIVATE KEY----- opens every key file of OpenSSH.",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA...\n-----END RSA PRIVATE KEY-----",
      "-----BEGIN EC PRIVATE KEY-----\nExample\n-----END EC PRIVATE KEY-----",
      // Documentation's stand-ins, the same in every kind of file.
      "DATABASE_URL=postgres://user:password@localhost/harbor",
      "password = \"example\"",
      "Authorization: Bearer YOUR_TOKEN",
      "curl -H 'Authorization: Bearer <token>' https://api.example.com/",
      "curl -H \"Authorization: Bearer YOUR_GITHUB_TOKEN\" https://api.github.com/user",
      "export OPENAI_API_KEY=YOUR_OPENAI_API_KEY",
      R"(  "private_key": "-----BEGIN PRIVATE KEY-----\n...\n-----END PRIVATE KEY-----\n",)",
      "aws_access_key_id = AKIA" + std::string("IOSFODNN7EXAMPLE"),
      "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/" + std::string("bPxRfiCYEXAMPLEKEY"),
      "define( 'DB_PASSWORD', 'password_here' );",
      // The storage emulator's documented account key, in its connection
      // string and alone.
      "DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey=" + kStorageEmulatorKey +
          ";BlobEndpoint=http://127.0.0.1:10000/devstoreaccount1;",
      "storage_access_key = " + kStorageEmulatorKey,
      "AZURE_STORAGE_KEY=" + kStorageEmulatorKey,
      // Fields of code passed on, as minified scripts write them.
      "n={email:e.email,password:e.password}",
      "password: form.password.value,",
      "login({user:t.user,pass:t.pass||\"\"})",
      // What kubectl config view prints of a kubeconfig.
      "apiVersion: v1\nkind: Config\nclusters:\n- cluster:\n    certificate-authority-data: DATA+OMITTED\n"
      "    server: https://10.0.0.1:6443\n  name: harbor\nusers:\n- name: admin\n  user:\n"
      "    client-certificate-data: DATA+OMITTED\n    client-key-data: DATA+OMITTED\n- name: deploy\n  user:\n"
      "    token: REDACTED\n- name: ci\n  user:\n    token: ${K8S_TOKEN}\n",
      "define( 'AUTH_KEY',         'put your unique phrase here' );",
      // Translations: labels in any language, with a number, a comma or a
      // placeholder.
      "{\"password\": \"Lykilor\xC3\xB0\", \"password_hint\": \"A.m.k. 8 stafir, einn t\xC3\xB6lustafur\", "
      "\"password_for\": \"Lykilor\xC3\xB0 fyrir {site}\"}",
      "{\n  \"title\": \"Forgot your password?\",\n  \"password\": \"New password (8 or more characters)\",\n"
      "  \"password_again\": \"Password, again\"\n}\n",
      "login:\n  password: Salasana\xC3\xB1\n  password_hint: \"%{count} merkki\xC3\xA4\"\n",
      "password.label=Has\xC5\x82o\npassword.hint=Co najmniej 8 znak\xC3\xB3w\n",
      // Translations whatever signs one sentence holds, in every format.
      "{\"password\": \"Password\", \"password_hint\": \"Use 8 or more characters with a mix of letters, numbers & "
      "symbols (!@#$%)\", \"password_weak\": \"Too easy to guess :-(\"}\n",
      "de:\n  password: Passwort\n  password_hint: \"Mindestens 8 Zeichen, davon ein Sonderzeichen (!@#$%) \xF0\x9F\x94\x92\"\n"
      "  password_ok: Sieht gut aus! :)\n",
      "#: src/login.js:12\nmsgid \"Use 8 or more characters (!@#$%)\"\nmsgstr \"Utilisez au moins 8 caract\xC3\xA8res "
      "(!@#$%)\"\n\nmsgid \"Password\"\nmsgstr \"Mot de passe\"\n",
      "en:\n  signup:\n    password: Password\n    password_tip: \"Mix in a #, a $ or a ! (C# fans: #1 tip, $5 off)\"\n",
      "# Login\npassword=Contrase\xC3\xB1" "a\npassword.hint=Usa 8 o m\xC3\xA1s caracteres (!@#$%) ^_^\n",
      "/* The label of the password field */\n\"login.password\" = \"Password\";\n/* Shown under the field,\n   "
      "while the person types */\n\"login.password.hint\" = \"Use 8 or more characters (!@#$%)\";\n",
      // Translations with a value that is only a placeholder, and of one
      // string.
      "{\"password\": \"Password\", \"password_hint\": \"Use 8 or more characters (!@#$%)\", \"sent\": \"{{email}}\"}\n",
      "de:\n  password: Passwort\n  password_hint: \"Mindestens 8 Zeichen (!@#$%)\"\n  tries: \"{{count}}\"\n",
      "password.label=Has\xC5\x82o\npassword.hint=Co najmniej 8 znak\xC3\xB3w\npassword.left=%1$d\n",
      "msgid \"Password\"\nmsgstr \"Mot de passe\"\n\nmsgid \"Use 8 or more characters (!@#$%)\"\nmsgstr \"Utilisez au moins 8 "
      "caract\xC3\xA8res (!@#$%)\"\n\nmsgid \"%s\"\nmsgstr \"%s\"\n",
      "{\"password_hint\": \"Mindestens 8 Zeichen, davon eine Ziffer\"}\n",
      "login:\n  forgot_password: \"Salasana unohtui? L\xC3\xA4het\xC3\xA4mme linkin.\"\n",
      // Policy and schema words: a measure, a type, a column, a hashing scheme.
      "password_expiry_days: 90",
      "MAX_PASSWORD_ATTEMPTS = 10",
      "PasswordHistoryCount: 24",
      "  'password_timeout' => 10800,",
      "    password_changed_at TIMESTAMPTZ,",
      "password_hash = argon2id",
      "PASSWORD_HASHER: bcrypt",
      // Documentation's stand-ins for vendor tokens, cut short, of x's, or
      // addressing the reader.
      "OPENAI_API_KEY=\"sk-...\"",
      "STRIPE_SECRET_KEY=sk_live_...",
      "SLACK_BOT_TOKEN=xo" + std::string("xb-") + "your-token",
      "Set the bot token (xo" + std::string("xb-") + "your-token) in the app's settings.",
      "GITHUB_TOKEN=gh" + std::string("p_") + repeat("x", 36),
      "Create a token (gh" + std::string("p_") + "xxxx\xE2\x80\xA6) with the repo scope.",
      "curl -H \"Authorization: Bearer eyJhbGciOiJIUzI1NiIs...\" https://api.harbor.example/v1/me",
      "const key = \"sk-" + std::string("proj-") + repeat("x", 40) + "\";",
      "api_key: " + repeat("x", 24),
      "STRIPE_KEY=sk" + std::string("_live_") + "YOUR_SECRET_KEY",
      // Connection strings and defaults that name where the password lives.
      "\"DefaultConnection\": \"Server=db;Database=harbor;User Id=sa;Password=${DB_PASSWORD};\"",
      "        'password' => env('DB_PASSWORD', ''),",
      "$cfg['Servers'][$i]['AllowNoPassword'] = false;",
      "| Setting | Default | Notes |\n|---|---|---|\n| password_min_length | 12 | characters |\n",
      "| Service | User | Password |\n|---|---|---|\n| Postgres | postgres | `$POSTGRES_PASSWORD` |\n"
      "| Grafana | admin | *(your own)* |\n| Cache | - | - |\n| Queue | guest | <password> |\n",
      // Tables of no passwords, whatever sits beside addresses and names:
      // roles, words, ids of one shape or prefix, digests, codes.
      "| Name | Email | Role |\n|---|---|---|\n| Ann | ann@harbor.example | admin |\n| Bob | bob@harbor.example | editor |\n",
      "key,en,de\nlogin.password,Password,Passwort\nlogin.hint,Use 8 or more characters (!@#$%),Mindestens 8 Zeichen (!@#$%)\n",
      "Product,SKU,Price\nHarbor mug,HM-1001,12.00\nHarbor cap,HC-2002,18.50\nTote bag,TB-4004,14.00\n",
      "commit;author;email\n3f786850e387550fdab836ed7e6dc881de23001b;ann;ann@harbor.example\n"
      "89e6c98d92887913cadf06b2adb97f26cde4849b;bob;bob@harbor.example\n",
      "id,Email,Name\ncus_NffrFeUfNV2Hib,ann@mail.example,Ann Berg\ncus_Pq7Rs8Tu9Vw0Xy,bob@mail.example,Bob Lind\n",
      "Title,Channel,Link,Video\nWalk,films,https://video.example/watch?v=dQw4w9WgXcQ,dQw4w9WgXcQ\n"
      "Dawn,films,https://video.example/watch?v=Xk3pL9mQ2rT,Xk3pL9mQ2rT\n",
      "Name\tUsername\tPhone model\nAnn\tann\tiPhone15\nBob\tbobby\tPixel8\nCarl\tcarl\tGalaxy S23\n",
      "Method,Route,Handler\nGET,/api/v1/users/{id},getUser\nPOST,/api/v1/login,createSession\n",
      "| Setting | Variable | Values |\n|---|---|---|\n| `enabled` | `TELEMETRY_ENABLED` | `true`/`false` |\n"
      "| `target` | `TELEMETRY_TARGET` | `\"gcp\"`/`\"local\"` |\n",
      "| Feature | none | full |\n|---|---|---|\n| `String.prototype.to*Case()` | full | full |\n"
      "| `Intl.DateTimeFormat()` | none | full |\n",
      // Documentation's examples: a form field named "token" (htmx's guide),
      // openssl given the example's passphrase (CryptoJS's guide), and the
      // tools' credentials files with stand-ins or a credential helper.
      "    <input type=\"hidden\" name=\"token\" value=\"abc\">",
      "openssl enc -aes-256-cbc -in infile -out outfile -pass pass:\"Secret Passphrase\" -e -base64",
      "var encrypted = CryptoJS.AES.encrypt(\"Message\", \"Secret Passphrase\");",
      "{\"auths\": {\"ghcr.io\": {}}, \"credsStore\": \"desktop\"}",
      "{\"auths\": {\"https://index.docker.io/v1/\": {\"auth\": \"" + base::encode_base64("username:password") + "\"}}}",
      "{\"username\":\"YOUR_USERNAME\",\"key\":\"YOUR_KEY\"}",
      "{\"credentials\": {\"app.terraform.io\": {\"token\": \"<your token>\"}}}",
  };
  std::vector<Case> cases;
  for (const std::string& line : lines) cases.push_back({line, line, line});
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (char c : info.param.name) {
    if (name.size() > 40) break;
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecretCorpusTest, ::testing::ValuesIn(secrets()), case_name);
INSTANTIATE_TEST_SUITE_P(LookAlikes, SecretCorpusTest, ::testing::ValuesIn(look_alikes()), case_name);

TEST(SecretScanTest, LineStructureAndEndings) {
  EXPECT_EQ(scan_secrets("").text, "");
  EXPECT_EQ(scan_secrets("").redacted_lines, 0u);
  EXPECT_EQ(scan_secrets("a\r\nb\n").text, "a\r\nb\n");
  const SecretScanResult r = scan_secrets("x\r\npassword: abc\r\n");
  EXPECT_EQ(r.text, "x\r\npassword: [redacted: secret assignment]\r\n");
  EXPECT_EQ(r.redacted_lines, 1u);
}

TEST(SecretScanTest, PrivateKeyBlockCountsAndLimits) {
  // The opening of an EC key, then lines as long as a key's.
  const std::string key_line = "MHcCAQEEIBQm2xV7pLr4TzW8nB3cYk" + mixed(34);
  std::string text = "-----BEGIN PRIVATE KEY-----\n";
  for (int i = 0; i < 25; ++i) text += key_line + "\n";
  text += "-----END PRIVATE KEY-----";
  const SecretScanResult r = scan_secrets(text);
  EXPECT_EQ(r.redacted_lines, 27u);
  EXPECT_EQ(r.text, "[redacted: private key]" + std::string(26, '\n'));

  // Without an END line the block swallows 255 lines; the 256th is read again.
  std::string open = "-----BEGIN EC PRIVATE KEY-----\n" + key_line + "\n";
  for (int i = 0; i < 254; ++i) open += "body\n";
  open += "password: after";
  const SecretScanResult o = scan_secrets(open);
  EXPECT_TRUE(o.text.ends_with("\npassword: [redacted: secret assignment]")) << o.text.substr(o.text.size() - 60);
  EXPECT_EQ(o.redacted_lines, 257u);
}

TEST(SecretScanTest, RedactSecretsAddsTheTagOnce) {
  std::vector<std::string> tags = {"tag:a"};
  EXPECT_EQ(redact_secrets("nothing here", tags), "nothing here");
  EXPECT_EQ(tags, std::vector<std::string>{"tag:a"});
  EXPECT_EQ(redact_secrets("password: one\npasswd: two", tags),
            "password: [redacted: secret assignment]\npasswd: [redacted: secret assignment]");
  EXPECT_EQ(redact_secrets("password: three", tags), "password: [redacted: secret assignment]");
  EXPECT_EQ(tags, (std::vector<std::string>{"tag:a", "redacted:secret"}));
}

// The check the hosted-site tools make of a file to publish takes every
// stated password the scan redacts, and no prose about passwords.
TEST(SecretScanTest, HoldsCredentialTakesStatedPasswords) {
  for (std::string_view text : {"The wifi password is hunter2 and the guest one is shared.",
                                "The password for the router is hunter2", "The passphrase is hunter2",
                                "wifi pw: hunter2", "Passwort: hunter2", "mot de passe: hunter2"}) {
    EXPECT_TRUE(holds_credential(text)) << text;
  }
  for (std::string_view text : {"# Harbor\n\n## Password policy\n", "Please reset your password in settings."}) {
    EXPECT_FALSE(holds_credential(text)) << text;
  }
}

// A key's body tells a key from prose about one, wherever the block
// stands: on lines of its own, commented out, quoted, or in a string.
TEST(SecretScanTest, HoldsPrivateKeyWantsAKeyBody) {
  for (std::string_view text :
       {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n-----END OPENSSH PRIVATE KEY-----\n",
        "# -----BEGIN RSA PRIVATE KEY-----\n# MIIEpAIBAAKCAQEAx5Qm2xV7pLr4TzW8\n# -----END RSA PRIVATE KEY-----\n",
        "> -----BEGIN EC PRIVATE KEY-----\n> MHcCAQEEIBQm2xV7pLr4TzW8nB3cYk\n",
        R"({"private_key": "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n"})",
        "String key = \"-----BEGIN PRIVATE KEY-----\\n\" +\n    \"MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\\n\";\n",
        "-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: GnuPG v2\n\nlFgEZmX0ZhYJKwYBBAHaRw8BAQdA\n=oLzU\n"}) {
    EXPECT_TRUE(holds_private_key(text)) << text;
  }
  for (std::string_view text :
       {"Keys start with -----BEGIN OPENSSH PRIVATE KEY----- and end with its END line.",
        "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA...\n-----END RSA PRIVATE KEY-----\n",
        "-----BEGIN RSA PRIVATE KEY-----\n\xE2\x80\xA6\n-----END RSA PRIVATE KEY-----\n",
        "-----BEGIN PRIVATE KEY-----\n(your key here)\n-----END PRIVATE KEY-----\n",
        "-----BEGIN PRIVATE KEY-----\nExample\n-----END PRIVATE KEY-----\n",
        "-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----"}) {
    EXPECT_FALSE(holds_private_key(text)) << text;
  }
}

// The base64 lines of a PKCS#1 RSA key of 2048 bits as OpenSSL lays it out
// (the version, the modulus, the public exponent, then the private
// exponent and the rest), its bytes made up; the 97th byte sets the third
// line's first character to "/", as one line in 64 of a key has it.
std::vector<std::string> made_up_rsa_key_lines() {
  std::string der("\x30\x82\x04\xA3\x02\x01\x00\x02\x82\x01\x01\x00", 12);
  for (int i = 0; i < 256; ++i) der.push_back(static_cast<char>((i * 37 + 11) | 0x80));
  der.append("\x02\x03\x01\x00\x01\x02\x82\x01\x00", 9);
  for (int i = 0; der.size() < 1191; ++i) der.push_back(static_cast<char>(i * 53 + 7));
  der[96] = '\xFC';
  const std::string text = base::encode_base64(der);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size(); at += 64) lines.push_back(text.substr(at, 64));
  return lines;
}

// A key cut short is a key once it shows 16 bytes of where the key keeps
// its secret, and no key while it shows only its framing and public part,
// whatever mark cuts it and whatever character its lines begin with.
TEST(SecretScanTest, AShortenedKeyIsAKeyOnceItShowsItsSecret) {
  const std::vector<std::string> lines = made_up_rsa_key_lines();
  ASSERT_EQ(lines[2].front(), '/');
  const struct {
    size_t lines;
    bool key;
  } cases[] = {{1, false}, {5, false}, {6, false}, {7, true}, {10, true}};  // d: bytes 277 on, from line 6
  for (const auto& c : cases) {
    for (const char* mark : {"...", "\xE2\x80\xA6", " (truncated)", "\n<snip>"}) {
      std::string text = "-----BEGIN RSA PRIVATE KEY-----\n";
      for (size_t i = 0; i < c.lines; ++i) text += lines[i] + (i + 1 < c.lines ? "\n" : "");
      text += std::string(mark) + "\n-----END RSA PRIVATE KEY-----\n";
      EXPECT_EQ(holds_private_key(text), c.key) << text;
    }
  }
}

// A key's block is known wherever its BEGIN label stands on a line (a
// page's markup before it) and ends at its END label wherever that stands;
// what follows the block is kept.
TEST(SecretScanTest, KeyBlocksInMarkupEndAtTheirEndLabel) {
  const SecretScanResult r = scan_secrets(
      "<p>Key:</p>\n<p>-----BEGIN EC PRIVATE KEY-----<br>\nMHcCAQEEIBQm2xV7pLr4TzW8nB3cYk<br>\n"
      "-----END EC PRIVATE KEY-----</p>\n<p>Keep this</p>\n");
  EXPECT_EQ(r.text, "<p>Key:</p>\n[redacted: private key]\n\n\n<p>Keep this</p>\n");
  // A whole key on one line ends there.
  const SecretScanResult one = scan_secrets(
      "key: -----BEGIN EC PRIVATE KEY----- MHcCAQEEIBQm2xV7pLr4TzW8nB3cYk -----END EC PRIVATE KEY-----\nname: harbor\n");
  EXPECT_EQ(one.text, "[redacted: private key]\nname: harbor\n");
}

// A token is a path only where it looks like one; base64 with slashes in
// it is judged whole, so none of its pieces is left as an ordinary word.
TEST(SecretScanTest, Base64WithSlashesIsNoPath) {
  const std::string line = mixed(20) + "/" + mixed(20, 3) + "/" + mixed(22, 5);
  EXPECT_EQ(scan_secrets(line).text, "[redacted: high entropy]");
  for (const std::string path : {"/" + line, "~/" + line, "./" + line, line + ".txt"})
    EXPECT_NE(scan_secrets(path).text, "[redacted: high entropy]") << path;
}

TEST(SecretScanTest, KeyAndTokenTests) {
  EXPECT_TRUE(is_secret_assignment_key("Client-Key"));
  EXPECT_TRUE(is_secret_assignment_key("github_token"));
  EXPECT_TRUE(is_secret_assignment_key("token"));
  EXPECT_FALSE(is_secret_assignment_key("tokens"));
  EXPECT_FALSE(is_secret_assignment_key("author"));
  EXPECT_TRUE(looks_like_hex_or_uuid("DEADbeef"));
  EXPECT_TRUE(looks_like_hex_or_uuid("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_FALSE(looks_like_hex_or_uuid("123e4567-e89b-12d3-a456-42661417400"));
  EXPECT_FALSE(looks_like_hex_or_uuid(""));
  EXPECT_DOUBLE_EQ(shannon_entropy(std::string(24, 'x')), 0.0);
  EXPECT_GT(shannon_entropy(mixed(40)), 5.3);
}

}  // namespace
}  // namespace tq::secret_scan
