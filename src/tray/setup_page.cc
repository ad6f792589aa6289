// The Setup window's page. Every text that comes from outside the page (the
// daemon's label, an e-mail address, the rows' states and messages) is drawn
// with textContent, never as markup, and the content security policy lets
// only this page's own nonce-marked script and style run.
#include "tray/setup_window.h"

namespace tq::tray {

// Supplies the Setup window's page as a template with three placeholders, __NONCE__, __PLATFORM__
// and __INITIAL__, to be filled in before it is shown. The page sends out strings through
// window.ipc and gets its answers through tqSetup (shared state), onWizardResult (one client's
// row) and tqAccount (sign-in stages). Account requests go out one at a time: accountRequest drops
// further ones until tqAccount is called, so each request needs an answer. tqSetup changes only
// the keys it is given, whereas onWizardResult replaces the whole row. Drawing step 4 rebuilds its
// cards from that state.
const std::string& setup_page_asset() {
  static const std::string page = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'nonce-__NONCE__'; style-src 'nonce-__NONCE__'; img-src data:; form-action 'none'; base-uri 'none'">
<title>TavelQuorn Setup</title>
<style nonce="__NONCE__">
:root { color-scheme: light dark; --fg:#1d1d1f; --bg:#fbfbfd; --muted:#6e6e73; --card:#ffffff; --line:#d2d2d7; --accent:#3a5bd9; }
@media (prefers-color-scheme: dark) { :root { --fg:#f5f5f7; --bg:#1c1c1e; --muted:#a1a1a6; --card:#2c2c2e; --line:#3a3a3c; --accent:#7d95ff; } }
body { font: 14px/1.45 system-ui, sans-serif; color: var(--fg); background: var(--bg); margin: 0; }
main { padding: 22px 26px 90px; }
h1 { font-size: 21px; margin: 4px 0 10px; }
p.muted, .muted { color: var(--muted); }
.step { display: none; } .step.on { display: block; }
button { font: inherit; padding: 6px 14px; border-radius: 7px; border: 1px solid var(--line); background: var(--card); color: var(--fg); cursor: pointer; }
button.primary { background: var(--accent); border-color: var(--accent); color: #fff; }
button.link { border: none; background: none; color: var(--accent); padding: 2px 6px; }
input[type=email], input[type=text] { font: inherit; padding: 6px 8px; border-radius: 7px; border: 1px solid var(--line); width: 60%; background: var(--card); color: var(--fg); }
.row { border: 1px solid var(--line); border-radius: 10px; padding: 10px 12px; margin: 8px 0; background: var(--card); }
.row .name { font-weight: 600; } .row .badge { float: right; font-size: 12px; color: var(--muted); }
.row .copy { color: var(--muted); font-size: 13px; margin: 2px 0 6px; }
.row .message { font-size: 13px; margin-top: 6px; white-space: pre-wrap; }
footer { position: fixed; bottom: 0; left: 0; right: 0; display: flex; align-items: center; gap: 10px; padding: 12px 26px; border-top: 1px solid var(--line); background: var(--bg); }
footer .grow { flex: 1; }
.stack > * { margin: 6px 0; }
</style></head>
<body>
<main>
 <section class="step" id="step1">
  <h1>Welcome to TavelQuorn</h1>
  <p>TavelQuorn gives your AI assistants a memory that stays on this computer.</p>
  <p>Local memory: <span id="daemon">Checking...</span></p>
  <button class="primary" id="start">Get started</button>
 </section>
 <section class="step" id="step2">
  <h1 id="accountTitle">Create a free account</h1>
  <div id="signedOut" class="stack">
   <p class="muted">An account lets ChatGPT and Grok reach this computer and keeps your computers in step. It is optional.</p>
   <div><input type="email" id="email" placeholder="you@example.com"></div>
   <div id="providers"></div>
   <div><button class="primary" id="sendCode">Email me a sign-in code</button> <button id="skip">Skip for now</button></div>
  </div>
  <div id="codeForm" class="stack">
   <p id="codeHint"></p>
   <div><input type="text" id="code" placeholder="6-digit code or the link"> <button class="primary" id="sendComplete">Sign in</button></div>
   <button class="link" id="cancelCode">Cancel</button>
  </div>
  <div id="browserWait" class="stack"><p>Finish in your browser</p><button class="link" id="cancelBrowser">Cancel</button></div>
  <div id="signedIn" class="stack">
   <p id="signedInAs"></p>
   <div><button class="primary" id="continue">Continue</button> <button id="switch">Use a different account</button></div>
  </div>
  <p id="accountMessage" class="muted"></p>
 </section>
 <section class="step" id="step3">
  <h1>Where to find TavelQuorn</h1>
  <p id="placeHint"></p>
  <button class="primary" id="toClients">Next</button>
 </section>
 <section class="step" id="step4">
  <h1>Connect your assistants</h1>
  <div id="rows"></div>
  <button class="primary" id="toHow">Next</button>
 </section>
 <section class="step" id="step5">
  <h1>How it works</h1>
  <p>Your assistants save what matters and recall it later, through TavelQuorn running on this computer. Folders you add from the menu are indexed in the background.</p>
  <button class="primary" id="done">Done</button>
 </section>
</main>
<footer><span id="stepLabel"></span><label><input type="checkbox" id="dismiss"> Don't show this again</label><span class="grow"></span><button id="back">Back</button><button id="close">Close</button></footer>
<script nonce="__NONCE__">
(function () {
  "use strict";
  var PLATFORM = "__PLATFORM__";
  var ORDER = ["claude-desktop", "claude-code", "cursor", "chatgpt", "grok", "devin-desktop", "cline", "gemini-cli", "codex", "antigravity"];
  var CORE = 5;
  var NAMES = {"claude-desktop": "Claude Desktop", "claude-code": "Claude Code", "cursor": "Cursor", "chatgpt": "ChatGPT", "grok": "Grok",
    "devin-desktop": "Devin Desktop", "cline": "Cline", "gemini-cli": "Gemini CLI", "codex": "Codex CLI", "antigravity": "Antigravity"};
  var PROVIDERS = {google: "Google", microsoft: "Microsoft", apple: "Apple"};
  var state = {seen: {}, signedIn: false, email: null, dismissed: false, daemon: null, chatgpt: null, grok: null, sharing: null};
  var rows = {};
  var step = 1, cameFrom = 3, shareReturn = false;
  var account = {view: "form", providers: null, waiting: false, pollTimer: null};
  function $(id) { return document.getElementById(id); }
  function post(text) { if (window.ipc && window.ipc.postMessage) window.ipc.postMessage(text); }
  function el(tag, cls, text) { var e = document.createElement(tag); if (cls) e.className = cls; if (text !== undefined && text !== null) e.textContent = String(text); return e; }
  function ageText(ms) {
    var s = (Date.now() - ms) / 1000;
    if (s < 90) return "just now";
    if (s < 5400) return Math.round(s / 60) + " minutes ago";
    if (s < 129600) return Math.round(s / 3600) + " hours ago";
    return Math.round(s / 86400) + " days ago";
  }
  function show(n) {
    if (n === 2 && step !== 2) cameFrom = step === 4 ? 4 : 3;
    step = n;
    for (var i = 1; i <= 5; i++) $("step" + i).className = "step" + (i === n ? " on" : "");
    $("stepLabel").textContent = "Step " + n + " of 5";
    $("back").style.display = n === 1 ? "none" : "";
    if (n === 2) drawAccount();
    if (n === 4) drawRows();
  }
  function accountRequest(message) {
    if (account.waiting) return;
    account.waiting = true;
    post(JSON.stringify(message));
  }
  function stopPolling() { if (account.pollTimer) { clearInterval(account.pollTimer); account.pollTimer = null; } }
  function drawAccount() {
    var signedIn = state.signedIn;
    $("accountTitle").textContent = signedIn ? "Your account" : "Create a free account";
    $("signedOut").style.display = !signedIn && account.view === "form" ? "" : "none";
    $("codeForm").style.display = !signedIn && account.view === "code" ? "" : "none";
    $("browserWait").style.display = !signedIn && account.view === "browser" ? "" : "none";
    $("signedIn").style.display = signedIn ? "" : "none";
    $("signedInAs").textContent = state.email ? "Signed in as " + state.email + "." : "Signed in.";
    if (!signedIn && account.view === "form" && account.providers === null) accountRequest({op: "providers"});
  }
  function drawProviders() {
    var box = $("providers");
    box.textContent = "";
    (account.providers || []).forEach(function (p) {
      var b = el("button", "", "Continue with " + (PROVIDERS[p] || p));
      b.addEventListener("click", function () { accountRequest({op: "social", provider: p, email: $("email").value}); });
      box.appendChild(b);
      box.appendChild(document.createTextNode(" "));
    });
  }
  function visible(id) {
    var index = ORDER.indexOf(id);
    if (index < CORE) return true;
    if (state.seen && state.seen[id]) return true;
    var row = rows[id];
    return !!(row && row.state && row.state !== "not detected");
  }
  function drawRows() {
    var box = $("rows");
    box.textContent = "";
    ORDER.forEach(function (id) {
      if (!visible(id)) return;
      var row = rows[id] || {};
      var card = el("div", "row");
      card.setAttribute("data-client", id);
      var seen = state.seen && state.seen[id];
      var relayed = id === "chatgpt" || id === "grok";
      var badge = relayed ? (state.sharing || "not shared") : (row.state || "Checking...");
      card.appendChild(el("span", "badge", seen ? "Connected, last used " + ageText(seen) : badge));
      card.appendChild(el("div", "name", NAMES[id]));
      if (row.cardCopy) card.appendChild(el("div", "copy", row.cardCopy));
      if (id === "chatgpt" || id === "grok") {
        if (!state.signedIn) {
          card.appendChild(el("div", "copy", "Needs a free account"));
          var setup = el("button", "", "Set up");
          setup.addEventListener("click", function () { shareReturn = true; show(2); cameFrom = 4; });
          card.appendChild(setup);
        } else {
          var connect = el("button", "primary", "Connect " + NAMES[id]);
          connect.addEventListener("click", function () { connect.textContent = "Connecting..."; post("setup:" + id); });
          card.appendChild(connect);
        }
        if (state[id]) card.appendChild(el("div", "message", state[id]));
      } else if ((row.action === "install" || row.action === "repair") && row.buttonLabel) {
        var button = el("button", "primary", row.buttonLabel);
        button.setAttribute("data-action", row.action);
        button.addEventListener("click", function () { post(row.action + ":" + id); });
        card.appendChild(button);
      }
      if (id === "claude-desktop") {
        link(card, "Open config location", "openloc:" + id);
        link(card, "Repair", "repair:" + id);
      }
      if (id === "cursor") {
        link(card, "Add to a project", "addproject:" + id);
        link(card, "Open config location", "openloc:" + id);
      }
      if (row.explanation) card.appendChild(el("div", "copy", row.explanation));
      if (row.message) card.appendChild(el("div", "message", row.message));
      box.appendChild(card);
    });
  }
  function link(card, label, message) {
    var b = el("button", "link", label);
    b.addEventListener("click", function () { post(message); });
    card.appendChild(b);
  }
  function drawWelcome() { $("daemon").textContent = state.daemon || "Checking..."; }
  window.tqSetup = function (update) {
    if (!update || typeof update !== "object") return;
    ["seen", "email", "chatgpt", "grok", "daemon", "sharing"].forEach(function (k) { if (k in update) state[k] = update[k]; });
    if (typeof update.signedIn === "boolean") state.signedIn = update.signedIn;
    if (typeof update.dismissed === "boolean") { state.dismissed = update.dismissed; $("dismiss").checked = update.dismissed; }
    drawWelcome();
    drawRows();
  };
  window.onWizardResult = function (row) {
    if (!row || typeof row.client !== "string") return;
    rows[row.client] = row;
    drawRows();
  };
  window.tqAccount = function (answer) {
    account.waiting = false;
    if (!answer || typeof answer !== "object") return;
    var stage = answer.stage;
    $("accountMessage").textContent = "";
    if (stage === "providers") { account.providers = answer.providers || []; drawProviders(); return; }
    if (stage === "error") { stopPolling(); $("accountMessage").textContent = answer.error || "Something went wrong."; return; }
    if (stage === "signed_out" || stage === "removed") {
      stopPolling(); state.signedIn = false; account.view = "form";
      $("accountMessage").textContent = answer.message || answer.note || "";
      drawAccount(); drawRows(); return;
    }
    if (stage === "code") {
      if (answer.via) {
        account.view = "browser";
        if (!account.pollTimer) account.pollTimer = setInterval(function () { if (step === 2) accountRequest({op: "social_poll"}); }, 2000);
      } else {
        account.view = "code";
        $("codeHint").textContent = "Enter the 6-digit code we sent to " + (answer.email || "your e-mail") + ".";
      }
      drawAccount(); return;
    }
    stopPolling();
    state.signedIn = true;
    if (typeof answer.email === "string") state.email = answer.email;
    if (stage === "active") {
      drawAccount(); drawRows();
      setTimeout(function () { if (step === 2) show(shareReturn ? 4 : 3); shareReturn = false; }, 1000);
    } else {
      $("accountMessage").textContent = "Your account is linked. One more step is needed in the Account window.";
      drawAccount(); drawRows();
    }
  };
  $("start").addEventListener("click", function () { show(2); });
  $("sendCode").addEventListener("click", function () { accountRequest({op: "start", email: $("email").value}); });
  $("sendComplete").addEventListener("click", function () { accountRequest({op: "complete", code: $("code").value}); });
  $("cancelCode").addEventListener("click", function () { account.view = "form"; accountRequest({op: "state", __user: true}); drawAccount(); });
  $("cancelBrowser").addEventListener("click", function () { stopPolling(); account.view = "form"; accountRequest({op: "state", __user: true}); drawAccount(); });
  $("skip").addEventListener("click", function () { show(shareReturn ? 4 : 3); shareReturn = false; });
  $("continue").addEventListener("click", function () { show(shareReturn ? 4 : 3); shareReturn = false; });
  $("switch").addEventListener("click", function () {
    if (window.confirm("Signing out removes this account from this computer. Your local memories stay.")) accountRequest({op: "sign_out"});
  });
  $("toClients").addEventListener("click", function () { show(4); });
  $("toHow").addEventListener("click", function () { show(5); });
  $("done").addEventListener("click", function () { post("setup:close"); });
  $("close").addEventListener("click", function () { post("setup:close"); });
  $("back").addEventListener("click", function () { if (step > 1) show(step === 4 && cameFrom === 4 ? 3 : step - 1); });
  $("dismiss").addEventListener("change", function () { post("setup:dismiss:" + ($("dismiss").checked ? "1" : "0")); });
  $("placeHint").textContent = PLATFORM === "windows"
    ? "TavelQuorn lives in the system tray, at the bottom right of the screen. Its menu adds folders, connects ChatGPT and restarts the memory."
    : PLATFORM === "mac"
    ? "TavelQuorn lives in the menu bar, at the top right of the screen. Its menu adds folders, connects ChatGPT and restarts the memory."
    : "TavelQuorn lives in your desktop's notification area (the top bar or the panel's tray). Its menu adds folders, connects ChatGPT and restarts the memory.";
  function refresh() {
    ORDER.forEach(function (id) { if (id !== "chatgpt" && id !== "grok") post("pull:" + id); });
    post("setup:init");
  }
  window.tqSetup(__INITIAL__);
  show(1);
  refresh();
  window.addEventListener("focus", refresh);
})();
</script>
</body></html>
)PAGE";
  // A reference to the one shared template, so placeholders have to be filled in on a copy.
  // __NONCE__ stands in four places (twice in the policy, once each on the style and the script),
  // which must get the same value or the browser blocks the page's own code. __INITIAL__ becomes
  // the argument of a tqSetup call and so must be a valid script expression, while __PLATFORM__
  // lands inside a quoted string where "windows" and "mac" pick their own hint and other values
  // get the notification-area text.
  return page;
}

}  // namespace tq::tray
