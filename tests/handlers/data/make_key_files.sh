#!/bin/sh
# Key files as the real tools write them, private and public, for the
# hosted-site tools' tests of what is never published. Usage:
# make_key_files.sh DIR. Everything is throwaway and made anew each run.
set -eu
dir=$1
cd "$dir"
quiet() { "$@" >/dev/null 2>&1; }

# DER private keys: PKCS#8 plain and encrypted, PKCS#1 RSA, SEC1 EC.
quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem
quiet openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem
quiet openssl pkcs8 -topk8 -nocrypt -in ec.pem -outform DER -out pkcs8.der
quiet openssl pkcs8 -topk8 -in rsa.pem -passout pass:harbor -outform DER -out pkcs8-encrypted.der
quiet openssl rsa -in rsa.pem -traditional -outform DER -out pkcs1.der
quiet openssl ec -in ec.pem -outform DER -out sec1.der
# Their public halves and a certificate, which are published.
quiet openssl pkey -in ec.pem -pubout -outform DER -out public.der
quiet openssl rsa -in rsa.pem -RSAPublicKey_out -outform DER -out rsa-public.der
quiet openssl req -x509 -key ec.pem -subj /CN=harbor.example -days 2 -outform DER -out cert.der
quiet openssl x509 -in cert.der -inform DER -out cert.crt

# An OpenPGP key without a passphrase, its secret and public exports.
GNUPGHOME=$dir/gnupg
export GNUPGHOME
mkdir -m 700 "$GNUPGHOME"
quiet gpg --batch --pinentry-mode loopback --passphrase '' --quick-gen-key 'Harbor <harbor@example.test>' ed25519 sign never
quiet gpg --batch --pinentry-mode loopback --passphrase '' --output pgp-secret.bin --export-secret-keys
quiet gpg --batch --output pgp-public.bin --export
quiet gpg --batch --armor --output pgp-public.asc --export
gpgconf --kill all >/dev/null 2>&1 || true

# An age identity and its recipient.
quiet age-keygen -o age-identity.txt
age-keygen -y age-identity.txt > age-recipient.txt

# An OpenSSH key's public half in RFC 4716's framing.
quiet ssh-keygen -q -t ed25519 -N '' -C harbor -f ssh-key
ssh-keygen -e -f ssh-key.pub > ssh2-public.pub
# The key kept compressed, as a backup keeps it.
xz -c ssh-key > ssh-key.xz
gzip -c ssh-key > ssh-key.gz
zstd -q -c ssh-key > ssh-key.zst

# A public key and a certificate in PEM, the OpenPGP public key under a
# key's name, all of which are published.
quiet openssl pkey -in ec.pem -pubout -out public.pem
cat cert.crt cert.crt > chain.pem

# Java keystores holding a key: JKS and JCEKS by their magic numbers,
# PKCS#12 as Android's upload.keystore has it.
for type in JKS JCEKS PKCS12; do
  quiet keytool -genkeypair -keystore "keystore.$type" -storetype "$type" -storepass harbor1 -keypass harbor1 \
    -alias upload -keyalg EC -dname CN=harbor.example -validity 2
done

# A kubeconfig whose client key is the base64 of a PEM ending in '=' (the
# PEM gets a blank line when its length would leave no padding).
pem=$(cat ec.pem)
[ $(( ${#pem} % 3 )) -eq 2 ] && pem="$pem
"
key_data=$(printf '%s\n' "$pem" | base64 -w0)
cert_data=$(base64 -w0 < cert.crt)
cat > kubeconfig <<KUBE
apiVersion: v1
kind: Config
clusters:
- cluster:
    certificate-authority-data: $cert_data
    server: https://10.0.0.1:6443
  name: harbor
users:
- name: harbor-admin
  user:
    client-certificate-data: $cert_data
    client-key-data: $key_data
contexts:
- context:
    cluster: harbor
    user: harbor-admin
  name: harbor
current-context: harbor
KUBE

# The post-quantum age identity, which the age-keygen here cannot write:
# "AGE-SECRET-KEY-PQ-1" and 32 random bytes in upper-case Bech32.
python3 - > age-pq-identity.txt <<'PY'
import os
CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
def polymod(values):
    gen = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1ffffff) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if ((top >> i) & 1) else 0
    return chk
def expand(hrp):
    return [ord(x) >> 5 for x in hrp] + [0] + [ord(x) & 31 for x in hrp]
def bits(data):
    acc, n, out = 0, 0, []
    for b in data:
        acc = acc << 8 | b
        n += 8
        while n >= 5:
            n -= 5
            out.append(acc >> n & 31)
    if n:
        out.append(acc << (5 - n) & 31)
    return out
hrp = "age-secret-key-pq-"
data = bits(os.urandom(32))
check = polymod(expand(hrp) + data + [0] * 6) ^ 1
data += [(check >> 5 * (5 - i)) & 31 for i in range(6)]
print("# created: 2026-01-01T00:00:00Z")
print((hrp + "1" + "".join(CHARSET[d] for d in data)).upper())
PY

# Saved logins as a browser and a password manager export them.
python3 - <<'PY'
import csv
rows = [("https://bank.example/login", "bob", "Tr0ub4dor&3"), ("https://mail.example", "bob@mail.example", "hunter2 hunter2")]
with open("chrome-logins.csv", "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["name", "url", "username", "password", "note"])
    for url, user, password in rows:
        w.writerow([url.split("/")[2], url, user, password, ""])
with open("firefox-logins.csv", "w", newline="") as f:
    w = csv.writer(f, quoting=csv.QUOTE_ALL)
    w.writerow(["url", "username", "password", "httpRealm", "formActionOrigin", "guid", "timeCreated",
                "timeLastUsed", "timePasswordChanged"])
    for i, (url, user, password) in enumerate(rows):
        w.writerow([url, user, password, "", url, "{%d}" % i, "1700000000000", "1700000000000", "1700000000000"])
with open("bitwarden-export.csv", "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["folder", "favorite", "type", "name", "notes", "fields", "reprompt", "login_uri", "login_username",
                "login_password", "login_totp"])
    for url, user, password in rows:
        w.writerow(["", "", "login", url.split("/")[2], "a note, with a comma\nand a second line", "", "0", url, user,
                    password, ""])
PY

# A list of passwords kept by hand as a spreadsheet, saved as a spreadsheet
# program saves it (zipped cells), by the Python that has openpyxl.
for py in python3 /usr/bin/python3; do
  "$py" -c 'import openpyxl' 2>/dev/null && break
done
"$py" - <<'PY'
import openpyxl
book = openpyxl.Workbook()
sheet = book.active
sheet.title = "Accounts"
for row in [("Service", "Email", "Password", "Notes"), ("Bank", "bob@mail.example", "Tr0ub4dor&3", "card ends 4242"),
            ("Mail", "bob@mail.example", "correct horse battery staple", "")]:
    sheet.append(row)
book.save("accounts.xlsx")
# The same list headed in Russian, which no list of header words holds.
book = openpyxl.Workbook()
sheet = book.active
sheet.title = "Akkaunty"
for row in [("\u0421\u0435\u0440\u0432\u0438\u0441", "\u041b\u043e\u0433\u0438\u043d", "\u041f\u0430\u0440\u043e\u043b\u044c"),
            ("Bank", "bob@mail.example", "Sommer2024!"), ("Mail", "bob", "correct horse battery staple")]:
    sheet.append(row)
book.save("accounts-ru.xlsx")
PY

# Private keys in PEM as each tool writes them, for the shapes pages,
# documents and code put them in: PKCS#1, PKCS#8 plain and encrypted, SEC1,
# the legacy encrypted PEM with its headers, OpenSSH's own form (Ed25519
# and RSA-3072, whose first lines every such key shares) and an armored
# OpenPGP secret key.
quiet openssl rsa -in rsa.pem -traditional -out pkcs1.pem
quiet openssl pkcs8 -topk8 -nocrypt -in ec.pem -out pkcs8.pem
quiet openssl pkcs8 -topk8 -in rsa.pem -passout pass:harbor -out pkcs8-encrypted.pem
quiet openssl ec -in ec.pem -out sec1.pem
quiet openssl rsa -in rsa.pem -traditional -aes128 -passout pass:harbor -out legacy-encrypted.pem
cp ssh-key openssh.key
quiet ssh-keygen -q -t rsa -b 3072 -N '' -C harbor -f openssh-rsa.key
GNUPGHOME=$dir/gnupg
export GNUPGHOME
quiet gpg --batch --pinentry-mode loopback --passphrase '' --armor --output pgp-secret.asc --export-secret-keys
gpgconf --kill all >/dev/null 2>&1 || true

# JSON Web Keys and .NET's RSAKeyValue of one RSA key, private and public,
# and a Keynote deck (a ZIP archive) named ".key", by the Python that has
# the cryptography package.
for py in python3 /usr/bin/python3; do
  "$py" -c 'import cryptography' 2>/dev/null && break
done
"$py" - <<'PY'
import base64, json, zipfile
from cryptography.hazmat.primitives import serialization
with open("rsa.pem", "rb") as f:
    key = serialization.load_pem_private_key(f.read(), password=None)
n = key.private_numbers()
def b64url(i):
    return base64.urlsafe_b64encode(i.to_bytes((i.bit_length() + 7) // 8, "big")).rstrip(b"=").decode()
def b64(i):
    return base64.b64encode(i.to_bytes((i.bit_length() + 7) // 8, "big")).decode()
pub = {"kty": "RSA", "kid": "harbor-1", "use": "sig", "alg": "RS256", "n": b64url(n.public_numbers.n),
       "e": b64url(n.public_numbers.e)}
priv = dict(pub, d=b64url(n.d), p=b64url(n.p), q=b64url(n.q), dp=b64url(n.dmp1), dq=b64url(n.dmq1),
            qi=b64url(n.iqmp))
with open("jwk-private.json", "w") as f:
    json.dump(priv, f, indent=2)
with open("jwks-private.json", "w") as f:
    json.dump({"keys": [priv]}, f)
with open("jwks-public.json", "w") as f:
    json.dump({"keys": [pub]}, f, indent=2)
def xml(fields):
    return "<RSAKeyValue>" + "".join("<%s>%s</%s>" % (k, v, k) for k, v in fields) + "</RSAKeyValue>\n"
public_fields = [("Modulus", b64(n.public_numbers.n)), ("Exponent", b64(n.public_numbers.e))]
with open("rsa-key-value-private.xml", "w") as f:
    f.write(xml(public_fields + [("P", b64(n.p)), ("Q", b64(n.q)), ("DP", b64(n.dmp1)), ("DQ", b64(n.dmq1)),
                                 ("InverseQ", b64(n.iqmp)), ("D", b64(n.d))]))
with open("rsa-key-value-public.xml", "w") as f:
    f.write(xml(public_fields))
with zipfile.ZipFile("talk.key", "w") as z:
    z.writestr("Index/Document.iwa", b"\x00\x01keynote slides")
    z.writestr("Metadata/Properties.plist", "<plist><dict><key>title</key><string>Harbor</string></dict></plist>")
PY
