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
    down_devices (the device ids whose signed calls get 503, as if the
    service could not be reached from those computers);
    drop_kept (how many requests that arrive on a connection which served
    one before to read and then close the connection on, unanswered);
    sync_empty_pages (how many pages of the personal sync log to send
    empty while claiming more);
    rotate_hold (a key rotation that arrives waits, unanswered, until the
    switch is cleared);
    raw_answer ({"status", "body"}: every route answered with that status
    and that body text, as written),
    ticket_answer (the whole answer of POST /v1/relay/ticket),
    live_token_answer (of POST /v1/live/token); for the
    account flows: code and token (the e-mailed code and link token every
    sign-in gets, random otherwise), social_ready (browser sign-ins finish
    at once), social_no_url, device_state (the state a completion reports),
    refuse_create (the status a vault creation is refused with), sync_first
    (how many removals to refuse with that code); for the Account page:
    ping_device_state (the state a ping reports), rotation_required (the
    wrapped-key listing asks for a rotation); for organisations:
    team_words_for (the base64url hash an invitation's answer makes its
    words from, as a service that substituted the member's identity would);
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
        # Sign-in and devices (the account flows):
        self.accounts = {}       # e-mail -> account id
        self.emails = {}         # account id -> e-mail
        self.sign_ins = {}       # start id -> {"email", "code", "token", "poll_secret", "ready"}
        self.device_info = {}    # device id -> {"name", "platform", "agree_pub", "state", "last_seen_at"}
        self.versions = {}       # (account, version) -> {"fingerprint", "vault_auth_pub", "chain_signature"}
        self.relay_clients = {}  # account -> [client]
        self.org_names = {}      # org -> name
        self.org_members = {}    # org -> [{"account", "email", "role", "state"}]
        self.org_removed = {}    # org -> [account]
        self.org_partitions = {} # org -> [{"id", "name", "grants"}], seeded in place of the log's
        self.org_partition_names = {}  # org -> {partition id -> the name it was shared under}
        self.refused_removals = 0
        self.switches = {}
        self.clock_offset = 0
        self.sync_logs = {}      # account -> [personal sync entry, with "author" and "hash"]
        self.blobs = {}          # sha256 hex -> stored bytes
        self.puts = []           # storage PUTs, in order
        self.files_logs = {}     # account -> [project stream entry, with "author" and "hash"]
        self.storage_puts = 0    # storage PUTs tried, blobs and blocks alike
        self.rotates_arrived = 0 # POST /v1/keys/rotate requests, counted as they arrive
        self.connections = 0     # connections accepted
        self.dropped_kept = 0    # requests on kept connections closed unanswered (drop_kept)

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


@route("POST", r"/v1/_test/roster-reset")
def test_roster_reset(s, req, body):
    # The account's whole log replaced, as a service showing another one.
    s.rosters[body["account"]] = list(body["entries"])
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
    s.dropped_kept = 0
    return 200, {}


@route("GET", r"/v1/_test/requests")
def test_requests(s, req, body):
    return 200, {"requests": s.requests}


@route("GET", r"/v1/_test/state")
def test_state(s, req, body):
    return 200, {"rosters": s.rosters, "orgs": s.orgs, "share_keys": s.share_keys, "current": s.current,
                 "rotates_arrived": s.rotates_arrived, "connections": s.connections, "dropped_kept": s.dropped_kept,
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
    answer = {"current_version": current, "keys": records}
    if s.switch("rotation_required"):
        answer["rotation_required"] = True
    return 200, answer


@route("POST", r"/v1/keys/rotate")
def keys_rotate(s, req, body):
    device, account = s.check_signature(req)
    if s.switch("refuse_rotate"):
        raise Refusal(409, "rotate_conflict", "another rotation came first")
    version = body["version"]
    if version != s.current.get(account, 0) + 1:
        raise Refusal(409, "version_conflict", "that is not the next vault key version")
    if s.switch("refuse_create") and version == 1:
        raise Refusal(s.switch("refuse_create"), "refused", "the vault could not be created")
    entry = body["roster_entry"]
    if entry["kind"] != ("genesis" if version == 1 else "rotate") or entry["key_version"] != version:
        raise Refusal(400, "bad_entry", "the roster entry does not introduce that version")
    auth = Ed25519PublicKey.from_public_bytes(b64d(body["vault_auth_pub"]))
    proof_text = "\n".join(["TQ rotation", account, str(version), body["fingerprint"]])
    try:
        auth.verify(b64d(body["proof"]), proof_text.encode())
    except InvalidSignature:
        raise Refusal(400, "bad_proof", "the rotation proof does not verify")
    wraps = body["wrapped"]
    recovery = [w for w in wraps if w["target_kind"] == "recovery"]
    if len(recovery) != 1:
        raise Refusal(400, "bad_wraps", "a rotation carries one recovery wrap")
    s.append_roster(account, entry)
    s.current[account] = version
    s.recovery.setdefault(account, {})[version] = recovery[0]["blob"]
    s.versions[(account, version)] = {k: body[k] for k in ("fingerprint", "vault_auth_pub", "chain_signature")}
    if version == 1:
        s.v1_auth[account] = body["vault_auth_pub"]
    for w in (w for w in wraps if w["target_kind"] == "device"):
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
    if entry["kind"] == "partition" and isinstance(body.get("partition_name"), str):
        # The name the sharer gave goes with the partition's detail.
        s.org_partition_names.setdefault(org, {})[entry["payload"].split(" ")[0]] = body["partition_name"]
    if entry["kind"] == "member" and org in s.org_members:
        # What the service shows follows the signed member entries.
        who, role = entry["payload"].split(" ")[:2]
        for m in s.org_members[org]:
            if m["account"] == who:
                m["role"], m["state"] = role, ("removed" if role == "removed" else "active")
        for o in s.memberships.get(who, []):
            if o["id"] == org:
                o["role"], o["state"] = role, ("removed" if role == "removed" else "active")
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


@route("POST", r"/v1/live/token")
def live_token(s, req, body):
    device, _ = s.check_signature(req)
    if body is not None:
        raise Refusal(400, "bad_request", "the token request has no body")
    if "live_token_answer" in s.switches:
        return 200, s.switch("live_token_answer")
    return 200, {"token": "live-" + device[:16]}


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
    mine = s.emails.get(account)
    invites = [{"id": "01J00000000000000000INVITE", "org_name": s.org_names.get(org, org), "role": role}
               for org, email, role, by in s.invites if (email == mine if mine else by != account)]
    orgs = []
    for o in s.memberships.get(account, []):
        o = dict(o)
        if o.get("id") in s.org_members:
            # Organisations made through the account flows: a member the
            # log approved may read them; the test service bills nobody.
            o.setdefault("readable", o["state"] == "active")
            o.setdefault("active", True)
        orgs.append(o)
    return 200, {"orgs": orgs, "invites": invites}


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
# item), shared_held_back (the seq from which entries are stored but shown
# to nobody yet). Control: GET /v1/_test/team, POST /v1/_test/shared-reset (one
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


def team_org_detail(s, req, body, org):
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


def shown_shared_log(s, org, partition):
    log = TEAM["logs"].get((org, partition), [])
    held = s.switch("shared_held_back")
    return log[:held - 1] if held else log


@route("GET", PART + r"/sync/head")
def shared_head(s, req, body, org, partition):
    s.check_signature(req)
    log = shown_shared_log(s, org, partition)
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
    log = shown_shared_log(s, org, partition)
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


# -- the personal sync stream and its storage ----------------------------
#
# The account's personal sync log (GET /v1/sync/head, GET and POST
# /v1/sync/entries) and the storage its batches go to: POST /v1/sync/uploads
# hands out /storage/<sha256>?sig=<token> on this same port, where a PUT
# stores the bytes and a GET reads them back (raw bytes, never JSON).
# Switches: sync_conflicts (refuse that many appends with 409
# sync_conflict), sync_page (entries per page, 100), sync_head (members
# replacing the head answer's own), storage_put_status (an
# error status for every PUT), storage_put_delay (seconds before a PUT is
# answered), sync_unwritable (head says writable false), sync_upload_headers
# (the headers object of every upload answer), sync_fork (a device id: that
# device reads and appends to a fork of the log of its own, as a service
# that shows two computers different histories would; clearing the switch
# drops the fork). Control: GET /v1/_test/sync
# (every account's log and every stored blob in base64url), GET
# /v1/_test/sync-logs (the logs alone), POST
# /v1/_test/sync-reset (the account's log forgotten).

SYNC_CONTEXT = "TQ sync 1"
SYNC_ROW = ("seq", "prev_hash", "kind", "blob_sha256", "bytes", "key_version", "roster_seq", "roster_hash",
            "signature")
STORAGE_TOKEN = "presigned0token"


def sync_entry_hash(account, e):
    text = "\n".join([SYNC_CONTEXT, account, str(e["seq"]), b64e(b64d(e["prev_hash"])), e["kind"], e["blob_sha256"],
                      str(e["bytes"]), str(e["key_version"]), e["author"], str(e["roster_seq"]),
                      b64e(b64d(e["roster_hash"]))])
    return text, hashlib.sha256(text.encode() + b64d(e["signature"])).digest()


def sync_log(s, account):
    return s.sync_logs.setdefault(account, [])


def device_sync_log(s, device, account):
    """The log a device reads and appends to: while sync_fork names it, a
    copy of the account's log as it stood when that device first came,
    which only that device sees and which goes when the switch is cleared."""
    if s.switch("sync_fork") != device:
        return sync_log(s, account)
    forks = s.switches.setdefault("_forks", {})
    if device not in forks:
        forks[device] = [dict(e) for e in sync_log(s, account)]
    return forks[device]


def storage_url(req, sha):
    return "http://" + req.headers.get("Host", "127.0.0.1") + "/storage/" + sha + "?sig=" + STORAGE_TOKEN


@route("GET", r"/v1/_test/sync")
def test_sync_state(s, req, body):
    return 200, {"logs": s.sync_logs, "blobs": {k: b64e(v) for k, v in s.blobs.items()}, "puts": s.puts}


@route("GET", r"/v1/_test/sync-logs")
def test_sync_logs(s, req, body):
    return 200, {"logs": s.sync_logs}


@route("POST", r"/v1/_test/sync-reset")
def test_sync_reset(s, req, body):
    s.sync_logs[body["account"]] = []
    return 200, {}


@route("GET", r"/v1/sync/head")
def sync_head(s, req, body):
    device, account = s.check_signature(req)
    log = device_sync_log(s, device, account)
    bases = [e for e in log if e["kind"] == "base"]
    latest_base = bases[-1]["seq"] if bases else 0
    after = [e for e in log if e["seq"] > latest_base]
    answer = {"head_seq": len(log), "first_hash": log[0]["hash"] if log else "",
              "latest_base_seq": latest_base, "writable": not s.switch("sync_unwritable"),
              "entries_since_base": len(after), "bytes_since_base": sum(e["bytes"] for e in after),
              "base_bytes": bases[-1]["bytes"] if bases else 0}
    answer.update(s.switch("sync_head", {}))
    return 200, answer


@route("GET", r"/v1/sync/entries\?after=([0-9]+)")
def sync_entries(s, req, body, after):
    device, account = s.check_signature(req)
    log = device_sync_log(s, device, account)
    after, page = int(after), s.switch("sync_page", 100)
    if s.switch("sync_empty_pages", 0) > 0:
        s.switches["sync_empty_pages"] -= 1
        return 200, {"entries": [], "more": True, "head_seq": len(log)}
    rows = [dict(e, url=storage_url(req, e["blob_sha256"])) for e in log[after:after + page]]
    return 200, {"entries": rows, "more": after + page < len(log), "head_seq": len(log)}


@route("POST", r"/v1/sync/uploads")
def sync_upload(s, req, body):
    s.check_signature(req)
    if list(body.keys()) != ["sha256", "bytes"] or not re.fullmatch(r"[0-9a-f]{64}", body["sha256"]):
        raise Refusal(400, "bad_request", "an upload names a sha256 and a size")
    if body["sha256"] in s.blobs:
        return 200, {"exists": True}
    headers = s.switch("sync_upload_headers", {"x-tq-blob": body["sha256"][:8]})
    return 200, {"exists": False, "url": storage_url(req, body["sha256"]), "headers": headers}


@route("POST", r"/v1/sync/entries")
def sync_append(s, req, body):
    device, account = s.check_signature(req)
    if list(body.keys()) != list(SYNC_ROW):
        raise Refusal(400, "bad_request", "a sync entry has exactly its nine members, in order")
    log = device_sync_log(s, device, account)
    if s.switch("sync_conflicts", 0) > 0:
        s.switches["sync_conflicts"] -= 1
        raise Refusal(409, "sync_conflict", "another device appended first")
    prev = b64d(log[-1]["hash"]) if log else ZERO_HASH
    if body["seq"] != len(log) + 1 or b64d(body["prev_hash"]) != prev:
        raise Refusal(409, "sync_conflict", "the entry does not follow the log head")
    blob = s.blobs.get(body["blob_sha256"])
    if blob is None or len(blob) != body["bytes"]:
        raise Refusal(400, "blob_missing", "the entry names a blob that is not stored")
    entry = dict(body, author=device)
    text, digest = sync_entry_hash(account, entry)
    try:
        Ed25519PublicKey.from_public_bytes(b64d(s.devices[device]["sign_pub"])).verify(
            b64d(body["signature"]), text.encode())
    except (InvalidSignature, ValueError):
        raise Refusal(400, "bad_signature", "the entry's signature does not verify")
    entry["hash"] = b64e(digest)
    log.append(entry)
    return 200, {"head_seq": len(log)}


def storage_request(handler):
    """PUT and GET of /storage/<sha256>?sig=<token>; False for other paths."""
    m = re.fullmatch(r"/storage/([0-9a-f]{64})\?sig=([A-Za-z0-9]+)", handler.path)
    if not m:
        return False
    sha, token = m.groups()
    if token != STORAGE_TOKEN:
        handler.answer(403, None, b"bad signature")
        return True
    if handler.command == "PUT":
        delay = SERVICE.switch("storage_put_delay")
        if delay:
            time.sleep(delay)
        with SERVICE.lock:
            failed = count_storage_put(SERVICE)
        if failed:
            handler.answer(500, None, b"storage is down")
            return True
        status = SERVICE.switch("storage_put_status")
        if status:
            handler.answer(status, None, b"storage says no")
            return True
        if hashlib.sha256(handler.body).hexdigest() != sha:
            handler.answer(400, None, b"digest mismatch")
            return True
        with SERVICE.lock:
            SERVICE.blobs[sha] = handler.body
            SERVICE.puts.append({"sha": sha, "headers": [[k, v] for k, v in handler.headers.items()]})
        handler.answer(200, None, b"")
        return True
    if handler.command == "GET":
        with SERVICE.lock:
            blob = SERVICE.blobs.get(sha)
            if blob and SERVICE.switch("files_tamper_blob") and files_blob_named(SERVICE, sha):
                blob = bytes([blob[0] ^ 1]) + blob[1:]
        if blob is None:
            handler.answer(404, None, b"no such blob")
        else:
            handler.answer(200, None, blob)
        return True
    handler.answer(405, None, b"")
    return True


# -- the account's project stream (the files stream) ---------------------
#
# GET /v1/sync/files/head, GET and POST /v1/sync/files/entries; blobs go
# through the personal stream's uploads and storage above. Switches:
# files_conflicts (refuse that many appends with 409 sync_conflict),
# files_unwritable, files_page (entries per page, 100), files_head (members
# that replace the head answer's own), files_rewrite_op (every row's op
# replaced), files_padded_hash (an "=" after every row's hash),
# files_head_seq (the head_seq of every page), files_stream_rewrite (a seq
# whose entry's op the service rewrites when read), files_tamper_blob (a
# byte flipped in every download of a blob an entry names), files_fail_puts
# (that many storage PUTs, blobs and blocks alike, answer 500),
# files_put_delay (seconds each storage PUT waits, outside the lock). An
# entry appended as a base starts the figures since base; a manifest entry
# is refused with 409 blocks_missing while its upload batch lacks blocks,
# and a delete entry drops the project's blocks. Control: GET
# /v1/_test/files (the logs and the storage PUTs counted).

FILES_CONTEXT = "TQ project"
FILES_ROW = ("seq", "prev_hash", "kind", "blob_sha256", "bytes", "key_version", "roster_seq", "roster_hash",
             "project_id", "op", "manifest_id", "block_count", "block_bytes", "signature")


def files_entry_hash(account, e):
    text = "\n".join([FILES_CONTEXT, account, str(e["seq"]), b64e(b64d(e["prev_hash"])), e["kind"],
                      e["blob_sha256"], str(e["bytes"]), str(e["key_version"]), e["author"], str(e["roster_seq"]),
                      b64e(b64d(e["roster_hash"])), e["project_id"] or "", e["op"] or "", e["manifest_id"] or "",
                      str(e["block_count"]), str(e["block_bytes"])])
    return text, hashlib.sha256(text.encode() + b64d(e["signature"])).digest()


@route("GET", r"/v1/_test/files")
def test_files_state(s, req, body):
    return 200, {"logs": s.files_logs, "storage_puts": s.storage_puts,
                 "entries": {a: len(e) for a, e in s.files_logs.items() if e}, "blocks": len(FILES.blocks)}


def files_blob_named(s, sha):
    return any(e["blob_sha256"] == sha for log in s.files_logs.values() for e in log)


def count_storage_put(s):
    """Counts one storage PUT; True when files_fail_puts says it fails."""
    s.storage_puts += 1
    if (s.switch("files_fail_puts") or 0) > 0:
        s.switches["files_fail_puts"] -= 1
        return True
    return False


# -- the studio's block storage -----------------------------------------
#
# Content blocks of the studio's project backups, beside the files stream:
# registered (POST /v1/sync/files/blocks/register), PUT to a storage link,
# committed to an upload batch (.../blocks/commit) and listed per project
# (GET /v1/sync/files/blocks), read through links (.../blocks/links); the
# links are /storage/<token> on this same server. Switches:
# files_lose_block (a block name whose download answers 404),
# files_blocks_repeat (every page of the block list names the same next page),
# files_links_elsewhere (block links point at https://files.invalid).


class Files:
    def __init__(self):
        self.blocks = {}          # (account, name) -> bytes
        self.project_blocks = {}  # (account, project) -> set of names
        self.batches = {}         # (account, manifest id) -> set of names
        self.tokens = {}          # token -> ("block" | "get_block", account, name, sha256 of the bytes or None)
        self.base_seq = {}        # account -> seq of the last base entry


FILES = Files()


def files_link(s, req, kind, account, name, sha):
    token = b64e(os.urandom(18))
    FILES.tokens[token] = (kind, account, name, sha)
    if s.switch("files_links_elsewhere"):
        return "https://files.invalid/storage/" + token
    return "http://" + req.headers["Host"] + "/storage/" + token


@route("GET", r"/v1/sync/files/head")
def files_head(s, req, body):
    _, account = s.check_signature(req)
    log = s.files_logs.setdefault(account, [])
    since = [e for e in log if e["seq"] > FILES.base_seq.get(account, 0)]
    answer = {"head_hash": log[-1]["hash"] if log else b64e(ZERO_HASH), "head_seq": len(log), "enabled": True,
              "writable": not s.switch("files_unwritable"), "entries_since_base": len(since),
              "bytes_since_base": sum(e["bytes"] for e in since), "block_bytes_used": 0,
              "block_quota_bytes": 1 << 30}
    answer.update(s.switch("files_head", {}))
    return 200, answer


@route("GET", r"/v1/sync/files/entries\?after=([0-9]+)")
def files_entries(s, req, body, after):
    _, account = s.check_signature(req)
    log = s.files_logs.setdefault(account, [])
    after, page = int(after), s.switch("files_page", 100)
    rows = [dict(e, url=storage_url(req, e["blob_sha256"])) for e in log[after:after + page]]
    for row in rows:
        if s.switch("files_rewrite_op"):
            row["op"] = s.switch("files_rewrite_op")
        if s.switch("files_stream_rewrite") == row["seq"]:
            row["op"] = "delete" if row["op"] != "delete" else "index"
        if s.switch("files_padded_hash"):
            row["hash"] += "="
    return 200, {"entries": rows, "more": after + page < len(log), "head_seq": s.switch("files_head_seq", len(log))}


@route("POST", r"/v1/sync/files/entries")
def files_append(s, req, body):
    device, account = s.check_signature(req)
    if list(body.keys()) != list(FILES_ROW):
        raise Refusal(400, "bad_request", "a project entry has exactly its fourteen members, in order")
    log = s.files_logs.setdefault(account, [])
    if s.switch("files_conflicts", 0) > 0:
        s.switches["files_conflicts"] -= 1
        raise Refusal(409, "sync_conflict", "another device appended first")
    prev = b64d(log[-1]["hash"]) if log else ZERO_HASH
    if body["seq"] != len(log) + 1 or b64d(body["prev_hash"]) != prev:
        raise Refusal(409, "sync_conflict", "the entry does not follow the stream head")
    if body["blob_sha256"] not in s.blobs:
        raise Refusal(400, "blob_missing", "the entry names a blob that is not stored")
    if body["kind"] == "ops" and body["op"] == "manifest":
        if len(FILES.batches.get((account, body["manifest_id"]), set())) < body["block_count"]:
            raise Refusal(409, "blocks_missing", "the batch lacks blocks")
    entry = dict(body, author=device)
    text, digest = files_entry_hash(account, entry)
    try:
        Ed25519PublicKey.from_public_bytes(b64d(s.devices[device]["sign_pub"])).verify(
            b64d(body["signature"]), text.encode())
    except (InvalidSignature, ValueError):
        raise Refusal(400, "bad_signature", "the entry's signature does not verify")
    entry["hash"] = b64e(digest)
    log.append(entry)
    if body["kind"] == "ops" and body["op"] == "delete":
        FILES.project_blocks.pop((account, body["project_id"]), None)
    if body["kind"] == "base":
        FILES.base_seq[account] = body["seq"]
    return 200, {"head_seq": len(log)}


@route("GET", r"/v1/sync/files/blocks\?project_id=([0-9A-Za-z_.~%-]+)(?:&after=([0-9A-Za-z_.~%-]+))?")
def files_blocks(s, req, body, project, after):
    _, account = s.check_signature(req)
    names = sorted(FILES.project_blocks.get((account, urllib.parse.unquote(project)), set()))
    if after:
        names = [n for n in names if n > urllib.parse.unquote(after)]
    page = names[:100]
    if s.switch("files_blocks_repeat"):
        return 200, {"blocks": page, "next": "again"}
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
        if kind != "block":
            raise Refusal(403, "forbidden", "this link does not take uploads")
        if count_storage_put(s):
            req.answer(500, None, b"storage is down")
            return
        if hashlib.sha256(req.body).hexdigest() != sha:
            raise Refusal(400, "bad_content", "the bytes do not match what was registered")
        FILES.blocks[(account, name)] = bytes(req.body)
        req.answer(200, {})
        return
    if kind == "get_block":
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


# -- sign-in, devices and the vault (the account flows) -------------------

ENROLL_CONTEXT = "TQ enroll"
RECOVER_CONTEXT = "TQ recovered"
TEAM_CONTEXT = "TavelQuorn team"
WORDLIST = "/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt"
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def new_ulid():
    n = int.from_bytes(os.urandom(16), "big")
    return "".join(CROCKFORD[(n >> (5 * (25 - i))) & 31] for i in range(26))


def team_words(org, account, genesis_hash):
    words = open(WORDLIST).read().split()
    text = "\n".join([TEAM_CONTEXT, org, account, b64e(genesis_hash)])
    bits = int.from_bytes(hashlib.sha256(text.encode()).digest(), "big")
    return [words[(bits >> (256 - 11 * (i + 1))) & 2047] for i in range(6)]


def verify(pub_b64, signature_b64, text):
    try:
        Ed25519PublicKey.from_public_bytes(b64d(pub_b64)).verify(b64d(signature_b64), text.encode())
        return True
    except (InvalidSignature, ValueError):
        return False


def account_devices(s, account):
    return [d for d, r in s.devices.items() if r["account"] == account and d in s.device_info]


def device_json(s, device):
    info = s.device_info[device]
    return {"id": device, "name": info["name"], "platform": info["platform"], "state": info["state"],
            "sign_pub": info.get("sign_pub", s.devices[device]["sign_pub"]), "agree_pub": info["agree_pub"],
            "last_seen_at": info.get("last_seen_at")}


def genesis_hash(s, account):
    log = s.rosters.get(account, [])
    return b64e(roster_hash(account, log[0])) if log else None


@route("POST", r"/v1/_test/sign-ins")
def test_sign_ins(s, req, body):
    # What the e-mail would carry: the code and the sign-in link's token.
    return 200, {"sign_ins": [{"start_id": k, "email": v["email"], "code": v["code"], "token": v["token"]}
                              for k, v in s.sign_ins.items() if v["email"] == body.get("email")]}


@route("POST", r"/v1/_test/social-finish")
def test_social_finish(s, req, body):
    s.sign_ins[body["start_id"]]["ready"] = True
    return 200, {}


@route("POST", r"/v1/_test/device-info")
def test_device_info(s, req, body):
    s.device_info[body["device_id"]].update(body["info"])
    return 200, {}


@route("POST", r"/v1/_test/relay-clients")
def test_relay_clients(s, req, body):
    s.relay_clients.setdefault(body["account"], []).append(body["client"])
    return 200, {}


@route("POST", r"/v1/_test/org-detail")
def test_org_detail(s, req, body):
    # Seeds what the service reports of an organisation: removals made on
    # the web, partitions and their grants.
    org = body["org"]
    if "removed" in body:
        s.org_removed[org] = body["removed"]
    if "partitions" in body:
        s.org_partitions[org] = body["partitions"]
    return 200, {}


@route("POST", r"/v1/auth/start")
def auth_start(s, req, body):
    email = body["email"]
    if email != email.strip().lower():
        raise Refusal(400, "bad_email", "the address must come trimmed and lower-cased")
    start = "st_" + os.urandom(6).hex()
    code = s.switch("code") or "%06d" % (int.from_bytes(os.urandom(3), "big") % 1000000)
    token = s.switch("token") or "tqs_" + os.urandom(9).hex()
    s.sign_ins[start] = {"email": email, "code": code, "token": token, "poll_secret": None, "ready": False}
    return 200, {"start_id": start}


@route("POST", r"/v1/auth/social/start")
def social_start(s, req, body):
    if list(body.keys())[:3] != ["provider", "return_to", "poll_secret"] or body["return_to"] != "app":
        raise Refusal(400, "bad_request", "provider, return_to and poll_secret come first")
    if s.switch("social_no_url"):
        return 200, {"start_id": "st_none"}
    start = "st_" + os.urandom(6).hex()
    s.sign_ins[start] = {"email": body.get("email") or "social@example.com", "code": None, "token": None,
                         "poll_secret": body["poll_secret"], "ready": False}
    return 200, {"start_id": start, "url": "https://login.example.com/" + body["provider"] + "?start=" + start}


@route("POST", r"/v1/auth/social/resolve")
def social_resolve(s, req, body):
    flow = s.sign_ins.get(body["start_id"])
    if flow is None or flow["poll_secret"] != body["poll_secret"]:
        raise Refusal(404, "unknown_sign_in", "no such sign-in")
    if s.switch("social_ready"):
        flow["ready"] = True
    return 200, {"ready": True, "email": flow["email"]} if flow["ready"] else {"ready": False}


@route("GET", r"/v1/auth/social/providers")
def social_providers(s, req, body):
    return 200, {"providers": ["google", "microsoft", "apple"]}


@route("POST", r"/v1/auth/complete")
def auth_complete(s, req, body):
    if "token" in body:
        flows = [f for f in s.sign_ins.values() if f["token"] == body["token"]]
    else:
        flow = s.sign_ins.get(body.get("start_id"))
        ok = flow is not None and (flow["ready"] and flow["poll_secret"] == body.get("poll_secret")
                                   if "poll_secret" in body else flow["code"] == body.get("code"))
        flows = [flow] if ok else []
    if not flows:
        raise Refusal(401, "bad_code", "That code isn't right. Check the e-mail and try again.")
    email = flows[0]["email"]
    for f in flows:
        f["code"] = f["token"] = None  # one use
    d = body["device"]
    if list(d.keys()) != ["name", "platform", "sign_pub", "agree_pub", "engine_version", "proof"]:
        raise Refusal(400, "bad_device", "the device record's members are out of order")
    text = "\n".join([ENROLL_CONTEXT, hashlib.sha256(email.encode()).hexdigest(), d["sign_pub"], d["agree_pub"]])
    if not verify(d["sign_pub"], d["proof"], text):
        raise Refusal(400, "bad_proof", "the enrolment proof does not verify")
    device = hashlib.sha256(b64d(d["sign_pub"])).hexdigest()
    account = s.accounts.get(email)
    if account is None:
        account = s.accounts[email] = new_ulid()
        s.emails[account] = email
    if device in s.device_info:
        if "X-TQ-Device" not in req.headers:
            raise Refusal(401, "unsigned", "a known device signs in again with its key")
        s.check_signature(req)
    else:
        active = [x for x in account_devices(s, account) if s.device_info[x]["state"] == "active"]
        s.devices[device] = {"account": account, "sign_pub": d["sign_pub"]}
        s.device_info[device] = {"name": d["name"], "platform": d["platform"], "agree_pub": d["agree_pub"],
                                 "state": "pending" if active else "active", "last_seen_at": None}
    state = s.switch("device_state", s.device_info[device]["state"])
    return 200, {"refresh_token": "rt_" + os.urandom(8).hex(),
                 "account": {"id": account, "email": email, "vault_key_version": s.current.get(account, 0)},
                 "device": {"id": device, "state": state}}


@route("POST", r"/v1/auth/logout")
def auth_logout(s, req, body):
    s.check_signature(req)
    return 200, {}


# -- the Account page's ping -----------------------------------------

@route("POST", r"/v1/_test/forget-device")
def test_forget_device(s, req, body):
    # The service no longer knows the device (the account was reset).
    s.devices.pop(body["device_id"], None)
    return 200, {}


@route("POST", r"/v1/ping")
def ping(s, req, body):
    device, account = s.check_signature(req)
    if not isinstance(body, dict) or not isinstance(body.get("engine_version"), str):
        raise Refusal(400, "bad_request", "the ping names no engine version")
    info = s.device_info.get(device, {})
    if info.get("state") in ("revoked", "removed"):
        raise Refusal(403, "device_revoked", "this device was removed from the account")
    return 200, {"device_state": s.switch("ping_device_state", info.get("state", "active")),
                 "vault_key_version": s.current.get(account, 0)}


@route("GET", r"/v1/devices(\?include_revoked=true)?")
def devices_list(s, req, body, revoked):
    _, account = s.check_signature(req)
    current = s.current.get(account, 0)
    shown = [device_json(s, x) for x in account_devices(s, account)
             if revoked or s.device_info[x]["state"] not in ("revoked", "removed")]
    answer = {"devices": shown, "vault_key_version": current}
    if current:
        answer["vault_fingerprint"] = s.versions[(account, current)]["fingerprint"]
    return 200, answer


def target_device(s, account, device):
    if device not in s.device_info or s.devices[device]["account"] != account:
        raise Refusal(404, "no_device", "no such device")
    return s.device_info[device]


@route("POST", r"/v1/devices/([0-9a-f]{64})/approve")
def device_approve(s, req, body, device):
    signer, account = s.check_signature(req)
    if s.device_info[signer]["state"] != "active":
        raise Refusal(403, "not_active", "only an active device approves")
    info = target_device(s, account, device)
    if info["state"] != "pending":
        raise Refusal(409, "not_pending", "that device is not waiting")
    if body["roster_entry"]["kind"] != "add":
        raise Refusal(400, "bad_entry", "an approval adds the device")
    s.append_roster(account, body["roster_entry"])
    for w in body["wrapped"]:
        record = {"key_version": w["key_version"], "blob": w["blob"], "created_by": signer}
        record.update(s.versions[(account, w["key_version"])])
        s.wrapped.setdefault((account, device), []).append(record)
    info["state"] = "active"
    return 200, {}


@route("POST", r"/v1/devices/([0-9a-f]{64})/reject")
def device_reject(s, req, body, device):
    _, account = s.check_signature(req)
    target_device(s, account, device)["state"] = "revoked"
    return 200, {}


@route("DELETE", r"/v1/devices/([0-9a-f]{64})")
def device_delete(s, req, body, device):
    _, account = s.check_signature(req)
    info = target_device(s, account, device)
    if s.refused_removals < s.switch("sync_first", 0):
        s.refused_removals += 1
        raise Refusal(409, "sync_first", "sync this computer first")
    if body and "roster_entry" in body:
        s.append_roster(account, body["roster_entry"])
    info["state"] = "removed"
    return 200, {}


@route("GET", r"/v1/keys/recovery")
def keys_recovery(s, req, body):
    _, account = s.check_signature(req)
    keys = []
    for version, blob in sorted(s.recovery.get(account, {}).items()):
        record = {"key_version": version, "blob": blob}
        record.update(s.versions[(account, version)])
        keys.append(record)
    return 200, {"keys": keys}


def enter_roster(s, req, body, kind):
    device, account = s.check_signature(req)
    entry = body["roster_entry"]
    current = s.current.get(account, 0)
    if entry["kind"] != kind or current == 0:
        raise Refusal(400, "bad_entry", "that entry does not enter this vault")
    auth = s.versions[(account, current)]["vault_auth_pub"]
    if not verify(auth, body["proof"], "\n".join([RECOVER_CONTEXT, account, device, str(current)])):
        raise Refusal(400, "bad_proof", "the proof is not by the current vault key")
    s.append_roster(account, entry)
    s.wrapped[(account, device)] = []
    for w in body["wrapped"]:
        record = {"key_version": w["key_version"], "blob": w["blob"], "created_by": device}
        record.update(s.versions[(account, w["key_version"])])
        s.wrapped[(account, device)].append(record)
    s.device_info[device]["state"] = "active"
    return 200, {}


@route("POST", r"/v1/keys/recover")
def keys_recover(s, req, body):
    return enter_roster(s, req, body, "recover")


@route("POST", r"/v1/keys/rejoin")
def keys_rejoin(s, req, body):
    return enter_roster(s, req, body, "rejoin")


@route("POST", r"/v1/keys/reset-vault")
def keys_reset(s, req, body):
    device, account = s.check_signature(req)
    current = s.current.get(account, 0)
    proof_ok = current and "proof" in body and verify(
        s.versions[(account, current)]["vault_auth_pub"], body["proof"],
        "\n".join([RECOVER_CONTEXT, account, device, str(current)]))
    # A vault is only erased for a signed request with a proof by its current
    # key: a confirmation text is something any program can send.
    if current and not proof_ok:
        raise Refusal(403, "not_confirmed", "the reset needs a proof by the vault's current key")
    s.rosters.pop(account, None)
    s.recovery.pop(account, None)
    s.current[account] = 0
    for key in [k for k in s.wrapped if k[0] == account]:
        del s.wrapped[key]
    return 200, {}


# -- relay clients -------------------------------------------------------

@route("GET", r"/v1/relay/clients")
def relay_clients(s, req, body):
    _, account = s.check_signature(req)
    return 200, {"clients": s.relay_clients.get(account, [])}


@route("POST", r"/v1/relay/clients/([A-Za-z0-9]{26})/approve")
def relay_approve(s, req, body, client):
    _, account = s.check_signature(req)
    if list(body.keys()) != ["read_only", "partitions"]:
        raise Refusal(400, "bad_scope", "a scope is read_only, then partitions")
    for c in s.relay_clients.get(account, []):
        if c["id"] == client:
            c.update({"approved": True, "read_only": body["read_only"], "partitions": body["partitions"]})
            return 200, {}
    raise Refusal(404, "no_client", "no such client")


@route("DELETE", r"/v1/relay/clients/([A-Za-z0-9]{26})")
def relay_disconnect(s, req, body, client):
    _, account = s.check_signature(req)
    s.relay_clients[account] = [c for c in s.relay_clients.get(account, []) if c["id"] != client]
    return 200, {}


@route("DELETE", r"/v1/relay/opt-in")
def relay_opt_out(s, req, body):
    _, account = s.check_signature(req)
    revoked = len(s.relay_clients.pop(account, []))
    return 200, {"revoked": revoked}


# -- organisations: create, accept, detail -------------------------------

@route("POST", r"/v1/orgs")
def org_create(s, req, body):
    _, account = s.check_signature(req)
    org, genesis = body["id"], dict(body["genesis"])
    if org in s.orgs or genesis["seq"] != 1 or genesis["kind"] != "genesis":
        raise Refusal(409, "org_conflict", "that organisation cannot be created")
    genesis["author"] = account
    s.orgs[org] = [genesis]
    s.org_names[org] = body["name"]
    s.org_members[org] = [{"account": account, "email": s.emails.get(account), "role": "owner", "state": "active"}]
    s.memberships.setdefault(account, []).append({"id": org, "name": body["name"], "role": "owner", "state": "active"})
    return 200, {"id": org}


@route("POST", r"/v1/orgs/invites/accept")
def org_invite_accept(s, req, body):
    _, account = s.check_signature(req)
    email = s.emails.get(account)
    mine = [i for i in s.invites if i[1] == email]
    if not mine:
        raise Refusal(404, "no_invite", "no invitation for this account")
    org, _, role, _ = mine[0]
    s.invites.remove(mine[0])
    s.org_members[org].append({"account": account, "email": email, "role": role, "state": "pending"})
    s.memberships.setdefault(account, []).append({"id": org, "name": s.org_names[org], "role": role,
                                                  "state": "pending"})
    answer = {"org_name": s.org_names[org]}
    if genesis_hash(s, account):
        answer["team_words"] = team_words(org, account, b64d(genesis_hash(s, account)))
    if s.switch("team_words_for"):
        answer["team_words"] = team_words(org, account, b64d(s.switch("team_words_for")))
    return 200, answer


@route("GET", r"/v1/orgs/" + ID)
def org_detail(s, req, body, org):
    # Organisations the account flows made answer from their records; the
    # shared-partition tests seed theirs as log entries only.
    if org not in s.org_members:
        return team_org_detail(s, req, body, org)
    _, account = s.check_signature(req)
    members = []
    for m in s.org_members[org]:
        item = dict(m)
        if genesis_hash(s, m["account"]):
            item["genesis_hash"] = genesis_hash(s, m["account"])
        members.append(item)
    mine = [m for m in s.org_members[org] if m["account"] == account]
    answer = {"id": org, "name": s.org_names[org], "my_state": mine[0]["state"] if mine else "none",
              "members": members, "removed": [{"account": a} for a in s.org_removed.get(org, [])],
              "partitions": s.org_partitions[org] if org in s.org_partitions else logged_partitions(s, org, account)}
    answer.update(s.switch("detail_extra", {}).get(org, {}))
    return 200, answer


def logged_partitions(s, org, account):
    """The shared partitions of an organisation as its log says, each under
    the name it was shared with, with this account's access and the grants."""
    names = s.org_partition_names.get(org, {})
    items = []
    for pid, p in org_view(s, org)[1].items():
        if p.get("state") != "active":
            continue
        items.append({"id": pid, "name": names.get(pid, pid), "my_access": p["grants"].get(account, "none"),
                      "grants": [{"account": a, "access": g} for a, g in p["grants"].items()],
                      "rotation_required": False})
    return items

SERVICE = Service()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An answer goes out at once, as a real service's does: with a kept
    # connection, the body written after the headers would otherwise wait
    # for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        self.served = 0
        with SERVICE.lock:
            SERVICE.connections += 1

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
        self.served += 1
        with SERVICE.lock:
            # A kept connection that the service closes as the next request
            # arrives, unanswered, as one does after its idle time.
            drop = self.served > 1 and SERVICE.dropped_kept < (SERVICE.switch("drop_kept") or 0)
            if drop:
                SERVICE.dropped_kept += 1
        if drop:
            self.close_connection = True
            return
        if self.command == "PUT" and path.startswith("/storage/") and SERVICE.switch("files_put_delay"):
            time.sleep(SERVICE.switch("files_put_delay"))
        if self.command == "POST" and path == "/v1/keys/rotate":
            with SERVICE.lock:
                SERVICE.rotates_arrived += 1
            while SERVICE.switch("rotate_hold"):
                time.sleep(0.02)
        if path.startswith("/team-storage/") and team_storage_request(self):
            return
        if path.startswith("/storage/") and storage_request(self):
            return
        with SERVICE.lock:
            if not path.startswith("/v1/_test/"):
                SERVICE.requests.append({"method": self.command, "path": path,
                                         "headers": [[k, v] for k, v in self.headers.items()],
                                         "body": self.body.decode("utf-8", "replace")})
            not_json = SERVICE.switch("not_json") and not path.startswith("/v1/_test/")
            status_override = SERVICE.switch("status") if not path.startswith("/v1/_test/") else None
            raw_answer = SERVICE.switch("raw_answer") if not path.startswith("/v1/_test/") else None
            try:
                if raw_answer:
                    self.answer(raw_answer["status"], None, raw_answer["body"].encode())
                    return
                if not_json:
                    self.answer(200, None, b"<html>maintenance</html>")
                    return
                if SERVICE.switch("redirect") and not path.startswith("/v1/_test/"):
                    self.answer(302, {"moved": True}, location=SERVICE.switch("redirect"))
                    return
                if status_override:
                    self.answer(status_override, None, b"<html>bad gateway</html>")
                    return
                if self.headers.get("X-TQ-Device") in (SERVICE.switch("down_devices") or []) and \
                        not path.startswith("/v1/_test/"):
                    self.answer(503, None, b"<html>unavailable</html>")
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
