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


# -- shared partitions of organisations ----------------------------------
#
# Kept apart from the personal stream: its own state (TEAM), its own
# storage prefix (/team-storage/<sha256>?sig=<token>) and these routes under
# /v1/orgs/<org>/partitions/<partition>/: sync/head, sync/entries (GET a
# page, POST an entry, checked like a real service would: the author is a
# member with write access by the log, the entry follows the head, its blob
# is stored and its signature verifies under the author's registered
# device), sync/uploads, wraps (GET this account's, POST, DELETE
# wraps/mine?...), wrap-needs (members with access who lack a wrap of the
# current key version for their current vault key and have published a
# share key for it). GET /v1/orgs/<org> gives the organisation's detail as
# the log shows it. Switches: shared_conflicts (refuse that many entry
# appends with 409), shared_unwritable (head says writable false),
# shared_page (entries per page, 100), shared_head (members replacing the
# head answer's own), shared_row_edit ({"seq", "set"}: members replaced in
# that entry's row of every page), wrap_needs_answer (the whole wrap-needs
# answer), detail_extra (per org: members merged into its detail
# answer), detail_partition_extra (per partition: members merged into its
# item). Control: GET /v1/_test/team, POST /v1/_test/shared-reset (one
# partition's log replaced: forgotten, or the given entries served again).

SHARED_CONTEXT = "TQ shared1"
SHARED_ROW = ("seq", "prev_hash", "kind", "blob_sha256", "bytes", "pk_version", "author_roster_seq", "org_seq",
              "org_hash", "signature")
TEAM = {"logs": {}, "blobs": {}, "wraps": {}}  # (org, partition) -> [entry]; sha -> bytes; (org, p) -> [wrap]


def shared_entry_hash(org, partition, e):
    text = "\n".join([SHARED_CONTEXT, org, partition, str(e["seq"]), b64e(b64d(e["prev_hash"])), e["kind"],
                      e["blob_sha256"], str(e["bytes"]), str(e["pk_version"]), e["author_account"],
                      e["author_device"], str(e["author_roster_seq"]), str(e["org_seq"]),
                      b64e(b64d(e["org_hash"]))])
    return text, hashlib.sha256(text.encode() + b64d(e["signature"])).digest()


def org_view(s, org):
    """Members, partitions with grants and key versions, as the log says."""
    members, partitions = {}, {}
    for e in s.orgs.get(org, []):
        f = e["payload"].split(" ")
        if e["kind"] == "genesis":
            members[f[0]] = "owner"
        elif e["kind"] == "member":
            members[f[0]] = f[1]
            if f[1] == "removed":
                for p in partitions.values():
                    p["grants"].pop(f[0], None)
        elif e["kind"] == "partition":
            p = partitions.setdefault(f[0], {"grants": {e["author"]: "write"}, "pk_version": 0})
            p["state"] = f[1]
        elif e["kind"] == "grant" and f[0] in partitions:
            if f[2] == "none":
                partitions[f[0]]["grants"].pop(f[1], None)
            else:
                partitions[f[0]]["grants"][f[1]] = f[2]
        elif e["kind"] == "pk" and f[0] in partitions:
            partitions[f[0]]["pk_version"] = int(f[1])
    return members, partitions


def team_access(s, org, partition, account):
    _, partitions = org_view(s, org)
    return partitions.get(partition, {"grants": {}})["grants"].get(account, "none")


def team_storage_url(req, sha):
    return "http://" + req.headers.get("Host", "127.0.0.1") + "/team-storage/" + sha + "?sig=" + STORAGE_TOKEN_TEAM


STORAGE_TOKEN_TEAM = "teamtoken0"
PART = r"/v1/orgs/" + ID + r"/partitions/" + ID


@route("GET", r"/v1/_test/team")
def test_team_state(s, req, body):
    return 200, {"logs": {a + "/" + b: log for (a, b), log in TEAM["logs"].items()},
                 "blobs": {k: b64e(v) for k, v in TEAM["blobs"].items()},
                 "wraps": {a + "/" + b: w for (a, b), w in TEAM["wraps"].items()}}


@route("POST", r"/v1/_test/shared-reset")
def test_shared_reset(s, req, body):
    TEAM["logs"][(body["org"], body["partition"])] = body.get("entries", [])
    return 200, {}


@route("GET", r"/v1/orgs/" + ID)
def org_detail(s, req, body, org):
    _, account = s.check_signature(req)
    members, partitions = org_view(s, org)
    if account not in members or members[account] == "removed":
        raise Refusal(403, "not_member", "you are not a member of this organization")
    items = []
    for pid, p in partitions.items():
        item = {"id": pid, "name": pid, "my_access": p["grants"].get(account, "none"),
                "grants": [{"account": a, "access": g} for a, g in p["grants"].items()],
                "rotation_required": False}
        item.update(s.switch("detail_partition_extra", {}).get(pid, {}))
        items.append(item)
    answer = {"id": org, "name": "Org " + org[-4:],
              "members": [{"account": a, "state": "removed" if r == "removed" else "active"}
                          for a, r in members.items()],
              "partitions": items, "removed": []}
    answer.update(s.switch("detail_extra", {}).get(org, {}))
    return 200, answer


@route("GET", PART + r"/sync/head")
def shared_head(s, req, body, org, partition):
    s.check_signature(req)
    log = TEAM["logs"].get((org, partition), [])
    bases = [e["seq"] for e in log if e["kind"] == "base"]
    answer = {"head_seq": len(log), "first_hash": log[0]["hash"] if log else "",
              "latest_base_seq": bases[-1] if bases else 0, "writable": not s.switch("shared_unwritable")}
    answer.update(s.switch("shared_head", {}))
    return 200, answer


@route("GET", PART + r"/sync/entries\?after=([0-9]+)")
def shared_entries(s, req, body, org, partition, after):
    _, account = s.check_signature(req)
    if team_access(s, org, partition, account) == "none":
        raise Refusal(403, "no_access", "no access to this partition")
    log = TEAM["logs"].get((org, partition), [])
    after, page = int(after), s.switch("shared_page", 100)
    rows = [dict(e, url=team_storage_url(req, e["blob_sha256"])) for e in log[after:after + page]]
    edit = s.switch("shared_row_edit")
    for row in rows:
        if edit and row["seq"] == edit["seq"]:
            row.update(edit["set"])
    return 200, {"entries": rows, "more": after + page < len(log)}


@route("POST", PART + r"/sync/uploads")
def shared_upload(s, req, body, org, partition):
    s.check_signature(req)
    if list(body.keys()) != ["sha256", "bytes"] or not re.fullmatch(r"[0-9a-f]{64}", body["sha256"]):
        raise Refusal(400, "bad_request", "an upload names a sha256 and a size")
    if body["sha256"] in TEAM["blobs"]:
        return 200, {"exists": True}
    return 200, {"exists": False, "url": team_storage_url(req, body["sha256"]),
                 "headers": {"x-tq-blob": body["sha256"][:8], "Content-Length": "1"}}


@route("POST", PART + r"/sync/entries")
def shared_append(s, req, body, org, partition):
    device, account = s.check_signature(req)
    if list(body.keys()) != list(SHARED_ROW):
        raise Refusal(400, "bad_request", "a shared entry has exactly its ten members, in order")
    if team_access(s, org, partition, account) != "write":
        raise Refusal(403, "no_write", "no write access to this partition")
    if s.switch("shared_conflicts", 0) > 0:
        s.switches["shared_conflicts"] -= 1
        raise Refusal(409, "sync_conflict", "another device appended first")
    log = TEAM["logs"].setdefault((org, partition), [])
    prev = b64d(log[-1]["hash"]) if log else ZERO_HASH
    if body["seq"] != len(log) + 1 or b64d(body["prev_hash"]) != prev:
        raise Refusal(409, "sync_conflict", "the entry does not follow the log head")
    blob = TEAM["blobs"].get(body["blob_sha256"])
    if blob is None or len(blob) != body["bytes"]:
        raise Refusal(400, "blob_missing", "the entry names a blob that is not stored")
    entry = dict(body, author_account=account, author_device=device)
    text, digest = shared_entry_hash(org, partition, entry)
    try:
        Ed25519PublicKey.from_public_bytes(b64d(s.devices[device]["sign_pub"])).verify(
            b64d(body["signature"]), text.encode())
    except (InvalidSignature, ValueError):
        raise Refusal(400, "bad_signature", "the entry's signature does not verify")
    entry["hash"] = b64e(digest)
    log.append(entry)
    return 200, {"head_seq": len(log)}


@route("GET", PART + r"/wraps")
def wraps_mine(s, req, body, org, partition):
    _, account = s.check_signature(req)
    mine = [{"pk_version": w["pk_version"], "key_version": w["key_version"], "blob": w["blob"]}
            for w in TEAM["wraps"].get((org, partition), []) if w["account"] == account]
    return 200, {"wraps": mine}


@route("POST", PART + r"/wraps")
def wraps_post(s, req, body, org, partition):
    s.check_signature(req)
    held = TEAM["wraps"].setdefault((org, partition), [])
    stored = 0
    for w in body["wraps"]:
        record = {"pk_version": body["pk_version"], "account": w["account"], "key_version": w["key_version"],
                  "blob": w["blob"]}
        if any(h["account"] == record["account"] and h["pk_version"] == record["pk_version"] and
               h["key_version"] == record["key_version"] for h in held):
            continue
        held.append(record)
        stored += 1
    return 200, {"stored": stored}


@route("DELETE", PART + r"/wraps/mine\?pk_version=([0-9]+)&key_version=([0-9]+)")
def wraps_drop(s, req, body, org, partition, pk_version, key_version):
    _, account = s.check_signature(req)
    TEAM["wraps"][(org, partition)] = [
        w for w in TEAM["wraps"].get((org, partition), [])
        if not (w["account"] == account and w["pk_version"] == int(pk_version) and
                w["key_version"] == int(key_version))]
    return 200, {}


@route("GET", PART + r"/wrap-needs")
def wrap_needs(s, req, body, org, partition):
    s.check_signature(req)
    _, partitions = org_view(s, org)
    p = partitions.get(partition, {"grants": {}, "pk_version": 0})
    held = TEAM["wraps"].get((org, partition), [])
    needs = []
    for account in p["grants"]:
        version = s.current.get(account, 0)
        published = [k for k in s.share_keys.get(account, []) if k["key_version"] == version]
        has = any(w["account"] == account and w["pk_version"] == p["pk_version"] and w["key_version"] == version
                  for w in held)
        if published and not has:
            needs.append({"account": account, "key_version": version, "share_pub": published[-1]["share_pub"]})
    if s.switch("wrap_needs_answer") is not None:
        return 200, s.switch("wrap_needs_answer")
    return 200, {"pk_version": p["pk_version"], "needs": needs}


def team_storage_request(handler):
    """PUT and GET of /team-storage/<sha256>?sig=<token>; False for other paths."""
    m = re.fullmatch(r"/team-storage/([0-9a-f]{64})\?sig=([A-Za-z0-9]+)", handler.path)
    if not m:
        return False
    sha, token = m.groups()
    if token != STORAGE_TOKEN_TEAM:
        handler.answer(403, None, b"bad signature")
    elif handler.command == "PUT":
        if hashlib.sha256(handler.body).hexdigest() != sha:
            handler.answer(400, None, b"digest mismatch")
        else:
            with SERVICE.lock:
                TEAM["blobs"][sha] = handler.body
            handler.answer(200, None, b"")
    elif handler.command == "GET":
        with SERVICE.lock:
            blob = TEAM["blobs"].get(sha)
        handler.answer(404, None, b"no such blob") if blob is None else handler.answer(200, None, blob)
    else:
        handler.answer(405, None, b"")
    return True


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
        if path.startswith("/team-storage/") and team_storage_request(self):
            return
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
