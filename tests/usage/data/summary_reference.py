"""The usage summary computed without SQL aggregates: every row of the log is
read once with Python's own sqlite3 module and the figures are counted in
plain loops. Usage: summary_reference.py DB SINCE|none SESSIONS DEFAULT_NAME.
Prints the summary as JSON (optional members left out, like the record)."""
import datetime
import json
import math
import sqlite3
import sys

db_path, since_text, session_limit, default_name = sys.argv[1:5]
since = None if since_text == "none" else int(since_text)
session_limit = int(session_limit)
PROBE_NAMES = {"tavelquorn_preflight", "tavelquorn_liveness", "tavelquorn-internal"}

db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True)
rows = db.execute(
    "SELECT ts_unix_ms, tool, latency_ms, client_name, client_version, session_id, hit_count, empty, status,"
    " error_code FROM tool_calls").fetchall()

by_session = {}
for r in rows:
    by_session.setdefault(r[5], []).append(r)


def biggest(values):
    present = [v for v in values if v is not None]
    return max(present) if present else None


probes = set()
for sid, srows in by_session.items():
    name = biggest(r[3] for r in srows)
    if name in PROBE_NAMES:
        probes.add(sid)
    elif name == default_name and len(srows) == 1 and srows[0][1] in ("diagnostics", "ping"):
        probes.add(sid)

w = since if since is not None else 0
window = [r for r in rows if r[0] >= w]
counted = [r for r in window if r[5] not in probes]


def rfc3339(ms):
    ms = max(ms, 0)
    return datetime.datetime.fromtimestamp(ms // 1000, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def percentile(values, p):
    if not values:
        return 0.0
    n = len(values)
    rank = math.ceil(n * (p / 100.0))
    rank = min(max(rank, 1), n)
    return float(values[rank - 1])


def key_none_first(v):
    return (0, "") if v is None else (1, v.encode())


sessions = len({r[5] for r in counted})
out = {}
if since is not None:
    out["window_start"] = rfc3339(since)
out["total_calls"] = len(counted)
out["sessions"] = sessions
recall_sessions = len({r[5] for r in counted if r[1] == "recall"})
out["sessions_with_recall"] = recall_sessions
if sessions:
    out["recall_session_share"] = recall_sessions / sessions
out["recall_calls"] = sum(1 for r in counted if r[1] == "recall")
answered = sum(1 for r in counted if r[1] == "recall" and r[7] is not None)
out["recall_empty"] = sum(1 for r in counted if r[1] == "recall" and r[7] == 1)
if answered:
    out["recall_empty_rate"] = out["recall_empty"] / answered
out["remember_saves"] = sum(1 for r in counted if r[1] == "remember" and r[8] != "error")
if sessions:
    out["remember_saves_per_session"] = out["remember_saves"] / sessions
out["error_calls"] = sum(1 for r in counted if r[8] == "error")

tools = {}
for r in counted:
    tools.setdefault(r[1], []).append(r)
tool_list = []
for name, trows in tools.items():
    lat = sorted(r[2] for r in trows)
    t = {"tool": name, "calls": len(trows), "sessions": len({r[5] for r in trows})}
    if sessions:
        t["calls_per_session"] = len(trows) / sessions
    t["errors"] = sum(1 for r in trows if r[8] == "error")
    t["degraded"] = sum(1 for r in trows if r[8] == "degraded")
    t["mean_latency_ms"] = sum(lat) / len(lat)
    t["p50_latency_ms"] = percentile(lat, 50)
    t["p95_latency_ms"] = percentile(lat, 95)
    tool_list.append(t)
tool_list.sort(key=lambda t: (-t["calls"], t["tool"].encode()))
out["tools"] = tool_list

errors = {}
for r in counted:
    if r[8] == "error":
        errors[(r[1], r[9])] = errors.get((r[1], r[9]), 0) + 1
error_list = sorted(errors.items(), key=lambda e: (-e[1], e[0][0].encode(), key_none_first(e[0][1])))
out["errors"] = [{"tool": t, "error_code": c if c is not None else "unknown", "count": n}
                 for (t, c), n in error_list]

clients = {}
for r in counted:
    clients.setdefault((r[3], r[4]), []).append(r)
client_list = []
for (name, version), crows in clients.items():
    c = {}
    if name is not None:
        c["client_name"] = name
    if version is not None:
        c["client_version"] = version
    c["sessions"] = len({r[5] for r in crows})
    c["calls"] = len(crows)
    client_list.append(((-c["sessions"], key_none_first(name), key_none_first(version)), c))
client_list.sort(key=lambda e: e[0])
out["clients"] = [c for _, c in client_list]

counted_sessions = {}
for r in counted:
    counted_sessions.setdefault(r[5], []).append(r)
recent = []
for sid, srows in counted_sessions.items():
    s = {"session_id": sid}
    name = biggest(r[3] for r in srows)
    version = biggest(r[4] for r in srows)
    if name is not None:
        s["client_name"] = name
    if version is not None:
        s["client_version"] = version
    s["first_call"] = rfc3339(min(r[0] for r in srows))
    s["last_call"] = rfc3339(max(r[0] for r in srows))
    s["calls"] = len(srows)
    s["recalls"] = sum(1 for r in srows if r[1] == "recall")
    s["remembers"] = sum(1 for r in srows if r[1] == "remember" and r[8] != "error")
    s["errors"] = sum(1 for r in srows if r[8] == "error")
    per_tool = {}
    for r in srows:
        per_tool[r[1]] = per_tool.get(r[1], 0) + 1
    s["by_tool"] = [{"tool": t, "calls": n}
                    for t, n in sorted(per_tool.items(), key=lambda e: (-e[1], e[0].encode()))]
    recent.append(((-max(r[0] for r in srows), sid.encode()), s))
recent.sort(key=lambda e: e[0])
out["recent_sessions"] = [s for _, s in recent[:session_limit]]
out["internal_probes"] = len({r[5] for r in window if r[5] in probes})
print(json.dumps(out))
