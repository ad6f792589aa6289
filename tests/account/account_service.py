"""A loopback stand-in for the TavelQuorn account service.

Usage: account_service.py PORT_FILE. Serves plain HTTP on 127.0.0.1 (the
client allows http to this computer only), writes the port it bound to
PORT_FILE and runs until the test binary that started it goes away.

It is written apart from the client: it knows only the wire forms (the
signed request headers, the roster and organisation log entries, the key
records) and checks them the way a real service would.

Layout, so later subsystems can grow it:
  - Service: the whole state behind one lock (accounts, devices, nonces,
    rosters, wrapped keys, organisations, share keys) and the switches;
  - check_signature: the four X-TQ- headers, the time window and nonce reuse;
  - ROUTES, filled by @route(method, pattern): a handler takes the service,
    the request, its JSON body (None without one) and the pattern's groups,
    and returns (status, JSON value) or raises Refusal; a signed route calls
    check_signature first, which names the device and its account;
  - switches (POST /v1/_test/switches, all off by default): roster_shorten,
    roster_rewrite, roster_replace_first; skip_version, extra_version,
    wrong_fingerprint, current_version; refuse_rotate, refuse_share_key;
    org_shorten, org_rewrite, org_page, org_head_seq, org_no_head,
    org_empty_pages; odd_headers, not_json, status, redirect, clock_offset;
    ticket_answer (the whole answer of POST /v1/relay/ticket);
  - /v1/_test/...: unsigned control routes the tests use to seed state,
    set switches and read the request log.
"""
import base64
import hashlib
import http.server
import json
import os
import re
import socketserver
import sys
import threading
import time
import urllib.parse

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

REQUEST_CONTEXT = "TQ api 1"
ROSTER_CONTEXT = "TQ roster"
ORG_CONTEXT = "TQ orglog"
TIME_WINDOW = 300
ZERO_HASH = bytes(32)


def b64d(text):
    text = text.rstrip("=")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64e(raw):
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


class Refusal(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def roster_hash(account, e):
    text = "\n".join([ROSTER_CONTEXT, account, str(e["seq"]), e["prev_hash"], e["kind"],
                      str(e["key_version"]), e["author"], e["payload"]])
    return hashlib.sha256(text.encode() + b64d(e["auth_signature"]) + b64d(e["device_signature"])).digest()


def org_hash(org, e):
    text = "\n".join([ORG_CONTEXT, org, str(e["seq"]), e["prev_hash"], e["kind"], e["author"],
                      str(e["author_key_version"]), e["payload"]])
    return hashlib.sha256(text.encode() + b64d(e["signature"])).digest()


def flip_char(text, at=0):
    # Another base64url character where every bit counts: the value still
    # decodes, to different bytes.
    return text[:at] + ("A" if text[at] != "A" else "B") + text[at + 1:]


class Service:
    def __init__(self):
        self.lock = threading.Lock()
        self.devices = {}        # device id -> {"account", "sign_pub"}
        self.nonces = set()
        self.rosters = {}        # account -> [entry]
        self.v1_auth = {}        # account -> base64url vault auth key of version 1
        self.current = {}        # account -> current vault key version
        self.wrapped = {}        # (account, device id) -> [key record]
        self.recovery = {}       # account -> {version: blob}
        self.orgs = {}           # org -> [entry, with "author"]
        self.share_keys = {}     # account -> [{"key_version", "share_pub", "signature"}]
        self.memberships = {}    # account -> [{"id", "name", "role", "state"}]
        self.invites = []        # (org, email, role, by account)
        self.snapshots = {}      # account -> [{"id", "state", "note"}]
        self.requests = []       # what was asked, in order
        self.switches = {}
        self.clock_offset = 0

    # -- requests ------------------------------------------------------

    def check_signature(self, req):
        h = req.headers
        device, stamp, nonce, sig = (h.get("X-TQ-Device"), h.get("X-TQ-Timestamp"), h.get("X-TQ-Nonce"),
                                     h.get("X-TQ-Signature"))
        if None in (device, stamp, nonce, sig):
            raise Refusal(401, "unsigned", "this call must be signed")
        record = self.devices.get(device)
        if record is None:
            raise Refusal(401, "unknown_device", "this device is not registered")
        if not re.fullmatch(r"[0-9]{1,19}", stamp) or abs(int(stamp) - (time.time() + self.clock_offset)) > TIME_WINDOW:
            raise Refusal(401, "stale_request", "the request's time is outside the window")
        if not re.fullmatch(r"[A-Za-z0-9_-]{24}", nonce):
            raise Refusal(401, "bad_nonce", "the nonce is malformed")
        text = "\n".join([REQUEST_CONTEXT, req.command, req.path, stamp, nonce,
                          hashlib.sha256(req.body).hexdigest()])
        try:
            Ed25519PublicKey.from_public_bytes(b64d(record["sign_pub"])).verify(b64d(sig), text.encode())
        except (InvalidSignature, ValueError):
            raise Refusal(401, "bad_signature", "the request signature does not verify")
        if nonce in self.nonces:
            raise Refusal(401, "replayed_nonce", "this nonce was used before")
        self.nonces.add(nonce)
        return device, record["account"]

    def switch(self, name, default=None):
        return self.switches.get(name, default)

    # -- the roster ----------------------------------------------------

    def append_roster(self, account, entry):
        log = self.rosters.setdefault(account, [])
        prev = roster_hash(account, log[-1]) if log else ZERO_HASH
        if entry.get("seq") != len(log) + 1 or b64d(entry.get("prev_hash", "")) != prev:
            raise Refusal(409, "roster_conflict", "the entry does not follow the roster head")
        log.append(dict(entry))

    def roster_view(self, account):
        log = [dict(e) for e in self.rosters.get(account, [])]
        if self.switch("roster_shorten"):
            log = log[:max(0, len(log) - self.switch("roster_shorten"))]
        if self.switch("roster_rewrite") and log:
            seq = self.switch("roster_rewrite")
            for e in log:
                if e["seq"] == seq:
                    e["payload"] = flip_char(e["payload"], len(e["payload"]) - 10)
        if self.switch("roster_replace_first") and log:
            log[0]["auth_signature"] = flip_char(log[0]["auth_signature"])
        return log


def route(method, pattern):
    def wrap(handler):
        ROUTES.append((method, re.compile(pattern + r"\Z"), handler))
        return handler
    return wrap


ROUTES = []
# Routes that answer raw bytes rather than JSON (storage links); a handler
# takes the service, the request and the pattern's groups and answers itself.
RAW_ROUTES = []
ID = r"([0-9A-Z]{26})"


# -- control routes (unsigned; tests only) ------------------------------

@route("POST", r"/v1/_test/devices")
def test_register_device(s, req, body):
    s.devices[body["device_id"]] = {"account": body["account"], "sign_pub": body["sign_pub"]}
    return 200, {}


@route("POST", r"/v1/_test/accounts")
def test_account(s, req, body):
    s.v1_auth[body["account"]] = body["v1_auth_pub"]
    s.current[body["account"]] = body.get("current_version", 1)
    return 200, {}


@route("POST", r"/v1/_test/roster")
def test_roster_append(s, req, body):
    # Raw appends: the tests seed logs the client must refuse.
    s.rosters.setdefault(body["account"], []).append(body["entry"])
    return 200, {}


@route("POST", r"/v1/_test/wrapped")
def test_wrapped(s, req, body):
    s.wrapped.setdefault((body["account"], body["device_id"]), []).append(body["record"])
    return 200, {}


@route("POST", r"/v1/_test/org-log")
def test_org_append(s, req, body):
    s.orgs.setdefault(body["org"], []).append(body["entry"])
    return 200, {}


@route("POST", r"/v1/_test/share-keys")
def test_share_key(s, req, body):
    s.share_keys.setdefault(body["account"], []).append(body["share_key"])
    return 200, {}


@route("POST", r"/v1/_test/switches")
def test_switches(s, req, body):
    s.switches = dict(body)
    s.clock_offset = body.get("clock_offset", 0)
    return 200, {}


@route("GET", r"/v1/_test/requests")
def test_requests(s, req, body):
    return 200, {"requests": s.requests}


@route("GET", r"/v1/_test/state")
def test_state(s, req, body):
    return 200, {"rosters": s.rosters, "orgs": s.orgs, "share_keys": s.share_keys, "current": s.current,
                 "recovery": {a: {str(v): b for v, b in m.items()} for a, m in s.recovery.items()}}


# -- the account's own roster and keys -----------------------------------

@route("GET", r"/v1/roster\?after=0")
def roster(s, req, body):
    _, account = s.check_signature(req)
    log = s.roster_view(account)
    return 200, {"entries": log, "head_seq": len(log)}


@route("POST", r"/v1/roster")
def roster_append(s, req, body):
    _, account = s.check_signature(req)
    s.append_roster(account, body["roster_entry"])
    return 200, {"head_seq": len(s.rosters[account])}


@route("GET", r"/v1/keys/wrapped")
def keys_wrapped(s, req, body):
    device, account = s.check_signature(req)
    records = [dict(r) for r in s.wrapped.get((account, device), [])]
    if s.switch("skip_version") is not None:
        records = [r for r in records if r["key_version"] != s.switch("skip_version")]
    if s.switch("extra_version") and records:
        # A version the roster never introduced, two past the newest.
        extra = dict(max(records, key=lambda r: r["key_version"]))
        extra["key_version"] += 2
        records.append(extra)
    if s.switch("wrong_fingerprint") is not None:
        for r in records:
            if r["key_version"] == s.switch("wrong_fingerprint"):
                r["fingerprint"] = flip_char(r["fingerprint"])
    current = s.switch("current_version", s.current.get(account, 0))
    return 200, {"current_version": current, "keys": records}


@route("POST", r"/v1/keys/rotate")
def keys_rotate(s, req, body):
    device, account = s.check_signature(req)
    if s.switch("refuse_rotate"):
        raise Refusal(409, "rotate_conflict", "another rotation came first")
    version = body["version"]
    if version != s.current.get(account, 0) + 1:
        raise Refusal(409, "version_conflict", "that is not the next vault key version")
    entry = body["roster_entry"]
    if entry["kind"] != "rotate" or entry["key_version"] != version:
        raise Refusal(400, "bad_entry", "the roster entry does not introduce that version")
    auth = Ed25519PublicKey.from_public_bytes(b64d(body["vault_auth_pub"]))
    proof_text = "\n".join(["TQ rotation", account, str(version), body["fingerprint"]])
    try:
        auth.verify(b64d(body["proof"]), proof_text.encode())
    except InvalidSignature:
        raise Refusal(400, "bad_proof", "the rotation proof does not verify")
    wraps = body["wrapped"]
    if not wraps or wraps[0]["target_kind"] != "recovery":
        raise Refusal(400, "bad_wraps", "the recovery wrap must come first")
    s.append_roster(account, entry)
    s.current[account] = version
    s.recovery.setdefault(account, {})[version] = wraps[0]["blob"]
    for w in wraps[1:]:
        s.wrapped.setdefault((account, w["target_id"]), []).append({
            "key_version": version, "blob": w["blob"], "created_by": device,
            "fingerprint": body["fingerprint"], "vault_auth_pub": body["vault_auth_pub"],
            "chain_signature": body["chain_signature"]})
    return 200, {"version": version}


# -- organisations -------------------------------------------------------

@route("GET", r"/v1/orgs/" + ID + r"/log\?after=([0-9]+)")
def org_log(s, req, body, org, after):
    s.check_signature(req)
    log = [dict(e) for e in s.orgs.get(org, [])]
    if s.switch("org_shorten"):
        log = log[:max(0, len(log) - s.switch("org_shorten"))]
    if s.switch("org_rewrite"):
        for e in log:
            if e["seq"] == s.switch("org_rewrite"):
                e["signature"] = flip_char(e["signature"])
    head = s.switch("org_head_seq", len(log))
    page = s.switch("org_page", 100)
    after = int(after)
    entries = [] if s.switch("org_empty_pages") else log[after:after + page]
    answer = {"entries": entries}
    if not s.switch("org_no_head"):
        answer["head_seq"] = head
    return 200, answer


@route("POST", r"/v1/orgs/" + ID + r"/log")
def org_append(s, req, body, org):
    _, account = s.check_signature(req)
    log = s.orgs.setdefault(org, [])
    prev = org_hash(org, log[-1]) if log else ZERO_HASH
    if body.get("seq") != len(log) + 1 or b64d(body.get("prev_hash", "")) != prev:
        raise Refusal(409, "org_log_conflict", "the entry does not follow the log head")
    entry = {k: body[k] for k in ("seq", "prev_hash", "kind", "author_key_version", "payload", "signature")}
    entry["author"] = account
    log.append(entry)
    return 200, {"head_seq": len(log)}


@route("GET", r"/v1/orgs/" + ID + r"/members/" + ID + r"/roster")
def member_roster(s, req, body, org, member):
    s.check_signature(req)
    answer = {"entries": s.rosters.get(member, []), "share_keys": s.share_keys.get(member, [])}
    if member in s.v1_auth:
        answer["v1_auth_pub"] = s.v1_auth[member]
    return 200, answer


@route("PUT", r"/v1/share-keys")
def put_share_key(s, req, body):
    _, account = s.check_signature(req)
    if s.switch("refuse_share_key"):
        raise Refusal(503, "unavailable", "try again later")
    s.share_keys.setdefault(account, []).append(
        {"key_version": body["version"], "share_pub": body["share_pub"], "signature": body["signature"]})
    return 200, {}


# -- single requests: relay, organisation list, snapshots ---------------

@route("POST", r"/v1/_test/memberships")
def test_membership(s, req, body):
    s.memberships.setdefault(body["account"], []).append(body["org"])
    return 200, {}


@route("POST", r"/v1/relay/ticket")
def relay_ticket(s, req, body):
    device, _ = s.check_signature(req)
    if body != {}:
        raise Refusal(400, "bad_request", "the ticket request takes an empty object")
    if "ticket_answer" in s.switches:
        return 200, s.switch("ticket_answer")
    return 200, {"ticket": "tkt-" + device[:16] + "-" + str(len(s.requests))}


@route("GET", r"/v1/relay/usage\?days=([1-9][0-9]*)")
def relay_usage(s, req, body, days):
    s.check_signature(req)
    if int(days) > 90:
        raise Refusal(400, "bad_request", "at most 90 days")
    return 200, {"days": int(days), "requests": 3, "by_client": [{"client": "ChatGPT", "requests": 3}]}


@route("GET", r"/v1/orgs")
def org_list(s, req, body):
    _, account = s.check_signature(req)
    invites = [{"id": "01J00000000000000000INVITE", "org_name": org, "role": role}
               for org, email, role, by in s.invites if by != account]
    return 200, {"orgs": s.memberships.get(account, []), "invites": invites}


@route("POST", r"/v1/orgs/" + ID + r"/leave")
def org_leave(s, req, body, org):
    _, account = s.check_signature(req)
    kept = [o for o in s.memberships.get(account, []) if o["id"] != org]
    if len(kept) == len(s.memberships.get(account, [])):
        raise Refusal(404, "not_member", "you are not a member of this organization")
    s.memberships[account] = kept
    return 200, {}


@route("POST", r"/v1/orgs/" + ID + r"/invites")
def org_invite(s, req, body, org):
    _, account = s.check_signature(req)
    if list(body.keys()) != ["email", "role"] or not all(isinstance(v, str) for v in body.values()):
        raise Refusal(400, "bad_request", "an invitation is an e-mail address and a role")
    s.invites.append((org, body["email"], body["role"], account))
    return 200, {"invited": body["email"], "role": body["role"]}


@route("POST", r"/v1/snapshots")
def snapshot_create(s, req, body):
    _, account = s.check_signature(req)
    if list(body.keys()) != ["note"] or not (body["note"] is None or isinstance(body["note"], str)):
        raise Refusal(400, "bad_request", "a snapshot request carries a note or null")
    snaps = s.snapshots.setdefault(account, [])
    snap = {"id": "01J0000000000000000000SNP" + str(len(snaps)), "state": "verified", "note": body["note"]}
    snaps.append(snap)
    return 200, snap


@route("GET", r"/v1/snapshots")
def snapshot_list(s, req, body):
    _, account = s.check_signature(req)
    return 200, {"snapshots": s.snapshots.get(account, [])}


# -- project stream and block storage (the studio's project backups) -----
#
# The account's project stream: signed entries chained by hash, each naming
# a blob uploaded first (POST /v1/sync/uploads, then a PUT to the storage
# link); content blocks registered, PUT to storage, committed to an upload
# batch and listed per project; storage links under /storage/<token>, plain
# http on this same server. Switches: files_put_delay (seconds each storage
# PUT waits, outside the lock), files_fail_puts (that many storage PUTs
# answer 500), files_lose_block (a block name whose download answers 404),
# files_tamper_blob (flip a byte of every stream blob download),
# files_stream_rewrite (a seq whose entry the service rewrites when read),
# files_links_elsewhere (links point at https://files.invalid instead).

FILES_CONTEXT = "TQ files 1"


class Files:
    def __init__(self):
        self.entries = {}      # account -> [entry]
        self.blobs = {}        # (account, sha256 hex) -> bytes
        self.blocks = {}       # (account, name) -> bytes
        self.project_blocks = {}  # (account, project) -> set of names
        self.batches = {}      # (account, manifest id) -> set of names
        self.tokens = {}       # token -> ("blob" | "block", account, name, sha256 of the bytes or None)
        self.storage_puts = 0
        self.base_seq = {}     # account -> seq of the last base entry


FILES = Files()


def files_entry_text(account, e):
    return "\n".join([FILES_CONTEXT, account, str(e["seq"]), e["prev_hash"], e["kind"], e["project_id"], e["op"],
                      e["manifest_id"] or "", e["blob_sha256"], str(e["bytes"]), str(e["block_count"]),
                      str(e["block_bytes"]), e["author"], str(e["roster_seq"])])


def files_entry_hash(account, e):
    return hashlib.sha256(files_entry_text(account, e).encode() + b64d(e["signature"])).digest()


def files_link(s, req, kind, account, name, sha):
    token = b64e(os.urandom(18))
    FILES.tokens[token] = (kind, account, name, sha)
    if s.switch("files_links_elsewhere"):
        return "https://files.invalid/storage/" + token
    return "http://" + req.headers["Host"] + "/storage/" + token


@route("GET", r"/v1/_test/files")
def test_files(s, req, body):
    return 200, {"storage_puts": FILES.storage_puts,
                 "entries": {a: len(e) for a, e in FILES.entries.items()},
                 "blocks": len(FILES.blocks)}


@route("GET", r"/v1/sync/files/head")
def files_head(s, req, body):
    _, account = s.check_signature(req)
    log = FILES.entries.get(account, [])
    last = log[-1] if log else None
    base = FILES.base_seq.get(account, 0)
    since = [e for e in log if e["seq"] > base]
    return 200, {"seq": last["seq"] if last else 0, "hash": last["hash"] if last else b64e(ZERO_HASH),
                 "entries_since_base": len(since), "bytes_since_base": sum(e["bytes"] for e in since)}


@route("GET", r"/v1/sync/files/entries\?after=([0-9]+)")
def files_entries(s, req, body, after):
    _, account = s.check_signature(req)
    log = FILES.entries.get(account, [])
    page = [dict(e) for e in log if e["seq"] > int(after)][:50]
    for e in page:
        e["url"] = files_link(s, req, "read", account, e["blob_sha256"], None)
        if s.switch("files_stream_rewrite") == e["seq"]:
            e["op"] = "delete" if e["op"] != "delete" else "index"
    more = bool(page) and page[-1]["seq"] < len(log)
    return 200, {"entries": page, "more": more, "head_seq": len(log)}


@route("POST", r"/v1/sync/uploads")
def files_upload(s, req, body):
    _, account = s.check_signature(req)
    sha = body["sha256"]
    if (account, sha) in FILES.blobs:
        return 200, {"exists": True}
    return 200, {"exists": False, "url": files_link(s, req, "blob", account, sha, sha),
                 "headers": {"Content-Type": "application/octet-stream"}}


@route("POST", r"/v1/sync/files/entries")
def files_append(s, req, body):
    device, account = s.check_signature(req)
    e = body["entry"]
    log = FILES.entries.setdefault(account, [])
    prev = log[-1]["hash"] if log else b64e(ZERO_HASH)
    if e["seq"] != len(log) + 1 or e["prev_hash"] != prev:
        raise Refusal(409, "sync_conflict", "the entry does not follow the stream's head")
    if e["author"] != device or b64d(e["hash"]) != files_entry_hash(account, e):
        raise Refusal(400, "bad_entry", "the entry's hash or author is wrong")
    try:
        Ed25519PublicKey.from_public_bytes(b64d(s.devices[device]["sign_pub"])).verify(
            b64d(e["signature"]), files_entry_text(account, e).encode())
    except (InvalidSignature, ValueError):
        raise Refusal(400, "bad_entry", "the entry's signature does not verify")
    if (account, e["blob_sha256"]) not in FILES.blobs:
        raise Refusal(409, "blob_missing", "the entry's blob was never uploaded")
    if e["kind"] == "ops" and e["op"] == "manifest":
        committed = FILES.batches.get((account, e["manifest_id"]), set())
        if len(committed) < e["block_count"]:
            raise Refusal(409, "blocks_missing", "the batch lacks blocks")
    if e["kind"] == "ops" and e["op"] == "delete":
        FILES.project_blocks.pop((account, e["project_id"]), None)
    if e["kind"] == "base":
        FILES.base_seq[account] = e["seq"]
    log.append({k: e[k] for k in ("seq", "prev_hash", "kind", "project_id", "op", "manifest_id", "blob_sha256",
                                  "bytes", "block_count", "block_bytes", "author", "roster_seq", "signature",
                                  "hash")})
    return 200, {"seq": e["seq"], "hash": e["hash"]}


@route("GET", r"/v1/sync/files/blocks\?project_id=([0-9A-Za-z_.~%-]+)(?:&after=([0-9A-Za-z_.~%-]+))?")
def files_blocks(s, req, body, project, after):
    _, account = s.check_signature(req)
    names = sorted(FILES.project_blocks.get((account, urllib.parse.unquote(project)), set()))
    if after:
        names = [n for n in names if n > urllib.parse.unquote(after)]
    page = names[:100]
    return 200, {"blocks": page, "next": page[-1] if len(names) > 100 else None}


@route("POST", r"/v1/sync/files/blocks/register")
def files_register(s, req, body):
    _, account = s.check_signature(req)
    out = []
    for b in body["blocks"]:
        if (account, b["sha256"]) in FILES.blocks:
            out.append({"sha256": b["sha256"], "exists": True})
        else:
            out.append({"sha256": b["sha256"], "url": files_link(s, req, "block", account, b["sha256"],
                                                                 b["content_sha256"]),
                        "headers": {"Content-Type": "application/octet-stream"}})
    return 200, {"blocks": out}


@route("POST", r"/v1/sync/files/blocks/commit")
def files_commit(s, req, body):
    _, account = s.check_signature(req)
    missing, counted = [], 0
    batch = FILES.batches.setdefault((account, body["manifest_id"]), set())
    held = FILES.project_blocks.setdefault((account, body["project_id"]), set())
    for name in body["blocks"]:
        if (account, name) not in FILES.blocks:
            missing.append(name)
            continue
        batch.add(name)
        held.add(name)
        counted += len(FILES.blocks[(account, name)])
    return 200, {"missing": missing, "bytes": counted}


@route("POST", r"/v1/sync/files/blocks/links")
def files_links(s, req, body):
    _, account = s.check_signature(req)
    out = []
    for name in body["blocks"]:
        if (account, name) in FILES.blocks:
            out.append({"sha256": name, "url": files_link(s, req, "get_block", account, name, None)})
    return 200, {"blocks": out}


def storage(s, req, token):
    record = FILES.tokens.get(token)
    if record is None:
        req.answer(404, {"code": "not_found", "message": "no such object"})
        return
    kind, account, name, sha = record
    if req.command == "PUT":
        if kind not in ("blob", "block"):
            raise Refusal(403, "forbidden", "this link does not take uploads")
        FILES.storage_puts += 1
        if (s.switch("files_fail_puts") or 0) > 0:
            s.switches["files_fail_puts"] -= 1
            req.answer(500, None, b"storage is down")
            return
        if hashlib.sha256(req.body).hexdigest() != sha:
            raise Refusal(400, "bad_content", "the bytes do not match what was registered")
        (FILES.blobs if kind == "blob" else FILES.blocks)[(account, name)] = bytes(req.body)
        req.answer(200, {})
        return
    if kind == "read":
        data = FILES.blobs.get((account, name))
        if data is not None and s.switch("files_tamper_blob"):
            data = bytes([data[0] ^ 1]) + data[1:]
    elif kind == "get_block":
        data = None if s.switch("files_lose_block") == name else FILES.blocks.get((account, name))
    else:
        raise Refusal(403, "forbidden", "this link is for uploads")
    if data is None:
        req.answer(404, {"code": "not_found", "message": "no such object"})
        return
    req.answer(200, None, data)


def _quiet_when_the_client_is_gone(self, request, client_address):
    # A test kills a client in the middle of an upload on purpose.
    if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
        return
    socketserver.BaseServer.handle_error(self, request, client_address)


http.server.ThreadingHTTPServer.handle_error = _quiet_when_the_client_is_gone

RAW_ROUTES.append(("GET", re.compile(r"/storage/([A-Za-z0-9_-]+)\Z"), storage))
RAW_ROUTES.append(("PUT", re.compile(r"/storage/([A-Za-z0-9_-]+)\Z"), storage))


SERVICE = Service()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, value, raw=None, location=None):
        payload = raw if raw is not None else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if location:
            self.send_header("Location", location)
        if SERVICE.switch("odd_headers"):
            self.send_header("X-Odd", "a" * 4000)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Set-Cookie", "session=1; Path=/")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        self.body = self.rfile.read(length) if length else b""
        path = self.path
        if self.command == "PUT" and path.startswith("/storage/") and SERVICE.switch("files_put_delay"):
            time.sleep(SERVICE.switch("files_put_delay"))
        with SERVICE.lock:
            if not path.startswith("/v1/_test/"):
                SERVICE.requests.append({"method": self.command, "path": path,
                                         "headers": [[k, v] for k, v in self.headers.items()],
                                         "body": self.body.decode("utf-8", "replace")})
            not_json = SERVICE.switch("not_json") and not path.startswith("/v1/_test/")
            status_override = SERVICE.switch("status") if not path.startswith("/v1/_test/") else None
            try:
                if not_json:
                    self.answer(200, None, b"<html>maintenance</html>")
                    return
                if SERVICE.switch("redirect") and not path.startswith("/v1/_test/"):
                    self.answer(302, {"moved": True}, location=SERVICE.switch("redirect"))
                    return
                if status_override:
                    self.answer(status_override, None, b"<html>bad gateway</html>")
                    return
                for method, pattern, handler in RAW_ROUTES:
                    m = pattern.match(path)
                    if method == self.command and m:
                        handler(SERVICE, self, *m.groups())
                        return
                for method, pattern, handler in ROUTES:
                    m = pattern.match(path)
                    if method == self.command and m:
                        body = json.loads(self.body) if self.body else None
                        status, value = handler(SERVICE, self, body, *m.groups())
                        self.answer(status, value)
                        return
                raise Refusal(404, "not_found", "no such route: " + urllib.parse.quote(path))
            except Refusal as r:
                self.answer(r.status, {"code": r.code, "message": r.message})
            except (KeyError, TypeError, ValueError) as e:
                self.answer(400, {"code": "bad_request", "message": "malformed request: %r" % (e,)})

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def _exit_with_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    port_file = sys.argv[1]
    threading.Thread(target=_exit_with_parent, args=(os.getppid(),), daemon=True).start()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
