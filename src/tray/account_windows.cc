#include "tray/account_windows.h"

#include <nlohmann/json.hpp>

#include "state/user_keys.h"
#include "tray/setup_window.h"
#include "tray/text_helpers.h"

namespace tq::tray {
namespace {

constexpr char kNotInThisBuild[] =
    "Signing in to a TavelQuorn account from this computer isn't available in this version yet.";

std::string with_nonce(std::string page, const std::string& nonce) {
  replace_all(page, "__NONCE__", nonce);
  return page;
}

constexpr char kPageHead[] = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'nonce-__NONCE__'; style-src 'nonce-__NONCE__'; base-uri 'none'; form-action 'none'">
<style nonce="__NONCE__">
:root { color-scheme: light dark; }
body { font: 14px/1.45 system-ui, sans-serif; margin: 0; padding: 22px 26px; }
h1 { font-size: 20px; margin: 0 0 12px; } h2 { font-size: 15px; margin: 18px 0 6px; }
.muted { opacity: .7; } li { margin: 3px 0; } .error { color: #c0392b; }
</style>)PAGE";

}  // namespace

std::string account_page_answer(const std::filesystem::path& account_dir, const std::string& message) {
  const Json request = Json::parse(message, nullptr, false);
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
    return Json{{"stage", "error"}, {"error", "The page sent a request TavelQuorn couldn't read."}}.dump();
  }
  const std::string op = request["op"].get<std::string>();
  if (op == "providers") return Json{{"stage", "providers"}, {"providers", Json::array()}}.dump();
  if (op == "state") {
    const AccountFacts facts = read_account_facts(account_dir);
    if (!facts.signed_in) return Json{{"stage", "signed_out"}, {"note", kNotInThisBuild}}.dump();
  }
  return Json{{"stage", "error"}, {"error", kNotInThisBuild}}.dump();
}

std::string keys_page_answer(const std::filesystem::path& account_dir, const std::string& message) {
  const Json request = Json::parse(message, nullptr, false);
  Json state{{"where", "this computer"}, {"sending", false}};
  Json asks = Json::array();
  Json wanted = Json::array();
  Json saved = Json::array();
  Json allowed = Json::array();
  auto index = state::user_keys::load_index_file(account_dir);
  if (!index.ok()) {
    state["error"] = index.error().message;
  } else {
    for (const auto& use : index.value().asks) asks.push_back({{"name", use.name}, {"program", use.program}});
    for (const auto& want : index.value().wanted) {
      wanted.push_back({{"name", want.name}, {"asked_by", want.asked_by}, {"reason", want.reason}});
    }
    for (const auto& key : index.value().saved) {
      saved.push_back({{"name", key.name}, {"saved_at", key.saved_at}, {"local_only", key.local_only}});
    }
    for (const auto& use : index.value().allowed) allowed.push_back({{"name", use.name}, {"program", use.program}});
  }
  state["asks"] = std::move(asks);
  state["wanted"] = std::move(wanted);
  state["saved"] = std::move(saved);
  state["allowed"] = std::move(allowed);
  const bool listing = request.is_object() && request.value("op", "") == "list";
  if (!listing && !state.contains("error")) {
    state["error"] = "Keys can't be changed from this window in this version; use tavelquorn_secret in a terminal.";
  }
  return state.dump();
}

std::optional<std::string> stop_relay_sharing_remotely(const std::filesystem::path& account_dir) {
  if (!read_account_facts(account_dir).signed_in) return std::nullopt;
  return std::string("this version can't reach the account service to record it");
}

PageWindow account_window_page(const std::string& nonce) {
  std::string html = std::string(kPageHead) + R"PAGE(<title>TavelQuorn Account</title></head><body>
<h1>Your TavelQuorn account</h1>
<p id="status" class="muted">Checking…</p>
<script nonce="__NONCE__">
(function () {
  "use strict";
  window.tqAccount = function (answer) {
    var status = document.getElementById("status");
    if (!answer || typeof answer !== "object") return;
    status.textContent = answer.error || answer.message || answer.note || ("Account: " + String(answer.stage));
    status.className = answer.stage === "error" ? "error" : "muted";
  };
  if (window.ipc) window.ipc.postMessage(JSON.stringify({op: "state"}));
})();
</script></body></html>)PAGE";
  return {"TavelQuorn Account", 520, 620, 0, 0, with_nonce(std::move(html), nonce), {}, {}};
}

PageWindow keys_window_page(const std::string& nonce) {
  std::string html = std::string(kPageHead) + R"PAGE(<title>TavelQuorn Keys</title></head><body>
<h1>Keys</h1>
<p class="muted">Keys your assistants asked for and keys saved on this computer. Their values are never shown.</p>
<p id="error" class="error"></p>
<h2>Asked for</h2><ul id="wanted"></ul>
<h2>Programs waiting for your answer</h2><ul id="asks"></ul>
<h2>Saved</h2><ul id="saved"></ul>
<h2>Allowed programs</h2><ul id="allowed"></ul>
<script nonce="__NONCE__">
(function () {
  "use strict";
  function fill(id, items, text) {
    var list = document.getElementById(id);
    list.textContent = "";
    (items || []).forEach(function (item) {
      var li = document.createElement("li");
      li.textContent = text(item);
      list.appendChild(li);
    });
  }
  window.tqKeys = function (state) {
    if (!state || typeof state !== "object") return;
    document.getElementById("error").textContent = state.error || "";
    fill("wanted", state.wanted, function (w) { return w.name + " (asked by " + w.asked_by + ": " + w.reason + ")"; });
    fill("asks", state.asks, function (a) { return a.name + " for " + a.program; });
    fill("saved", state.saved, function (s) { return s.name + (s.local_only ? " (this computer only)" : ""); });
    fill("allowed", state.allowed, function (a) { return a.name + " for " + a.program; });
  };
  function list() { if (window.ipc) window.ipc.postMessage(JSON.stringify({op: "list"})); }
  list();
  window.addEventListener("focus", list);
})();
</script></body></html>)PAGE";
  return {"TavelQuorn Keys", 520, 600, 0, 0, with_nonce(std::move(html), nonce), {}, {}};
}

}  // namespace tq::tray
