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
