// An independent implementation of the sealed frames (sync batches TQS1 and
// TQT1, key blobs TQK1), built on @noble/ciphers, @noble/hashes and fzstd,
// with zstd frames written by hand from RFC 8878 (raw blocks). Takes a JSON
// array of operations as its one argument and prints a JSON array of
// results; byte strings travel as lowercase hex. The fixed labels come from
// the caller, since they are the system's constants, not this peer's.
'use strict';
const { chacha20poly1305 } = require('@noble/ciphers/chacha');
const { hkdf } = require('@noble/hashes/hkdf');
const { hmac } = require('@noble/hashes/hmac');
const { sha256 } = require('@noble/hashes/sha2');
const { randomBytes } = require('@noble/hashes/utils');
const fzstd = require('fzstd');

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const utf8 = (t) => new Uint8Array(Buffer.from(t, 'utf8'));
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const u32be = (v) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, v >>> 0); return b; };
const readU32be = (b, at) => new DataView(b.buffer, b.byteOffset).getUint32(at);
const readI32be = (b, at) => new DataView(b.buffer, b.byteOffset).getInt32(at);

// One zstd frame (RFC 8878) of raw blocks: single segment, 8-byte content size.
function zstdRawFrame(content) {
  const header = new Uint8Array(4 + 1 + 8);
  const view = new DataView(header.buffer);
  view.setUint32(0, 0xfd2fb528, true);
  header[4] = 0xe0;  // Frame_Content_Size_flag 3, Single_Segment_flag
  view.setBigUint64(5, BigInt(content.length), true);
  const parts = [header];
  const max = 128 * 1024;
  let at = 0;
  do {
    const n = Math.min(max, content.length - at);
    const last = at + n >= content.length ? 1 : 0;
    const bh = (n << 3) | (0 << 1) | last;  // Block_Type 0: raw
    parts.push(new Uint8Array([bh & 0xff, (bh >> 8) & 0xff, (bh >> 16) & 0xff]));
    parts.push(content.subarray(at, at + n));
    at += n;
  } while (at < content.length);
  return concat(...parts);
}

function batchInfo(op) {
  if (op.kind === 'personal') return concat(unhex(op.label), utf8(op.account));
  return concat(unhex(op.label), utf8(op.org), utf8('\n'), utf8(op.partition));
}

function sealBatch(op) {
  // pad_spaces: blank space after the value, for bodies larger than an argument may be.
  const body = zstdRawFrame(utf8(op.body + ' '.repeat(op.pad_spaces || 0)));
  const plainLen = Math.ceil((body.length + 4) / 4096) * 4096;
  const plain = new Uint8Array(plainLen);
  plain.set(u32be(body.length), 0);
  plain.set(body, 4);
  const salt = randomBytes(16);
  const nonce = randomBytes(12);
  const aad = concat(utf8(op.kind === 'personal' ? 'TQS1' : 'TQT1'), u32be(op.version), salt);
  const key = hkdf(sha256, unhex(op.key), salt, batchInfo(op), 32);
  const sealed = chacha20poly1305(key, nonce, aad).encrypt(plain);
  return { sealed: hex(concat(aad, nonce, sealed)) };
}

function openBatch(op) {
  const b = unhex(op.sealed);
  const magic = Buffer.from(b.subarray(0, 4)).toString('latin1');
  const salt = b.subarray(8, 24);
  const key = hkdf(sha256, unhex(op.key), salt, batchInfo(op), 32);
  const plain = chacha20poly1305(key, b.subarray(24, 36), b.subarray(0, 24)).decrypt(b.subarray(36));
  const length = readU32be(plain, 0);
  const padding = plain.subarray(4 + length);
  return {
    magic,
    version: readI32be(b, 4),
    padded: plain.length,
    padding_zero: padding.every((x) => x === 0),
    body: Buffer.from(fzstd.decompress(plain.subarray(4, 4 + length))).toString('utf8'),
  };
}

function keyParts(label, parts) {
  return concat(unhex(label), ...parts.flatMap((p) => [u32be(p.length), p]));
}

function projectId(op) {
  const k = hkdf(sha256, unhex(op.key), undefined, keyParts(op.project_label, [utf8(op.account)]), 32);
  return 'key-' + hex(hmac(sha256, k, utf8('key:' + op.name))).slice(0, 32);
}

function blobKey(op, salt, stored) {
  return hkdf(sha256, unhex(op.key), salt,
              keyParts(op.seal_label, [utf8(op.account), utf8(stored), u32be(op.version)]), 32);
}

function sealKey(op) {
  const stored = projectId(op);
  const salt = randomBytes(16);
  const nonce = randomBytes(12);
  const header = concat(utf8('TQK1'), u32be(op.version), salt);
  const name = utf8(op.name);
  const plain = concat(new Uint8Array([name.length]), name, utf8(op.value));
  const sealed = chacha20poly1305(blobKey(op, salt, stored), nonce, concat(header, utf8(stored))).encrypt(plain);
  return { project_id: stored, blob: hex(concat(header, nonce, sealed)) };
}

function openKey(op) {
  const b = unhex(op.blob);
  const version = readI32be(b, 4);
  const key = blobKey({ ...op, version }, b.subarray(8, 24), op.project_id);
  const plain = chacha20poly1305(key, b.subarray(24, 36), concat(b.subarray(0, 24), utf8(op.project_id)))
    .decrypt(b.subarray(36));
  const h = plain[0];
  const name = Buffer.from(plain.subarray(1, 1 + h)).toString('utf8');
  return {
    version,
    name,
    value: Buffer.from(plain.subarray(1 + h)).toString('utf8'),
    project_id_of_name: projectId({ ...op, name }),
  };
}

function valueHash(op) {
  const z = new Uint8Array([0]);
  return { hash: hex(sha256(concat(utf8(op.salt), z, utf8(op.account), z, utf8(op.name), z, utf8(op.value), z))).slice(0, 16) };
}

const handlers = { seal_batch: sealBatch, open_batch: openBatch, seal_key: sealKey, open_key: openKey, value_hash: valueHash };
const out = JSON.parse(process.argv[2]).map((op) => {
  try {
    return handlers[op.do](op);
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
});
process.stdout.write(JSON.stringify(out));
