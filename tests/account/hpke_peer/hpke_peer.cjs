// An independent HPKE peer for the account tests: opens what the C++ side
// sealed and seals what it should open, with @hpke/core and its X25519 and
// ChaCha20-Poly1305 modules. Input: one JSON array of operations as the
// first argument, every byte string in hex. Output: one JSON array of
// results, in order.
//   {"op":"open","mode":"base"|"auth","recipient_secret","sender_public"?,"info","aad","enc","ct"} -> {"pt"} or {"error"}
//   {"op":"seal","mode":"base"|"auth","recipient_public","sender_secret"?,"info","aad","pt"} -> {"enc","ct"}
"use strict";
const { CipherSuite, HkdfSha256 } = require("@hpke/core");
const { DhkemX25519HkdfSha256 } = require("@hpke/dhkem-x25519");
const { Chacha20Poly1305 } = require("@hpke/chacha20poly1305");

const suite = new CipherSuite({
  kem: new DhkemX25519HkdfSha256(),
  kdf: new HkdfSha256(),
  aead: new Chacha20Poly1305(),
});

const bytes = (hex) => new Uint8Array(Buffer.from(hex, "hex"));
const hex = (buffer) => Buffer.from(new Uint8Array(buffer)).toString("hex");
const publicKey = (h) => suite.kem.deserializePublicKey(bytes(h));
const privateKey = (h) => suite.kem.deserializePrivateKey(bytes(h));

async function run(op) {
  const info = bytes(op.info);
  const aad = bytes(op.aad);
  if (op.op === "open") {
    const params = { recipientKey: await privateKey(op.recipient_secret), enc: bytes(op.enc), info };
    if (op.mode === "auth") params.senderPublicKey = await publicKey(op.sender_public);
    try {
      return { pt: hex(await suite.open(params, bytes(op.ct), aad)) };
    } catch (e) {
      return { error: String(e && e.name ? e.name : e) };
    }
  }
  const params = { recipientPublicKey: await publicKey(op.recipient_public), info };
  if (op.mode === "auth") {
    params.senderKey = {
      privateKey: await privateKey(op.sender_secret),
      publicKey: await publicKey(op.sender_public),
    };
  }
  const sealed = await suite.seal(params, bytes(op.pt), aad);
  return { enc: hex(sealed.enc), ct: hex(sealed.ct) };
}

(async () => {
  const out = [];
  for (const op of JSON.parse(process.argv[2])) out.push(await run(op));
  process.stdout.write(JSON.stringify(out));
})().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
  process.exit(1);
});
