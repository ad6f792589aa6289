"use strict";
// The studio's page: every action is a command to the program, every text
// from outside is written as text, and links leave only through open_url.
(() => {
  const $ = (id) => document.getElementById(id);
  const KINDS = {
    site: { tab: "Sites", label: "Name of the site", hero: "What would you like to build?",
      ask: "Describe what you want, or what to change. Paste or drop pictures here.",
      empty: "No sites yet. Choose New, then Website.", print: true, publish: true },
    flyer: { tab: "PDFs", label: "Name of the PDF or flyer", hero: "What should the PDF say?",
      ask: "Describe the flyer, or what to change. Paste or drop pictures here.",
      empty: "No PDFs yet. Choose New, then PDF or flyer.", print: true, publish: false },
    email: { tab: "Emails", label: "What is this email about?", hero: "What do you want to tell people?",
      ask: "Describe the email, or what to change.", empty: "No emails yet. Choose New, then Email.",
      print: false, publish: false },
    report: { tab: "Reports", label: "What is this report for?", hero: "What do you want to know?",
      ask: "Describe the report, or what to change.", empty: "No reports yet. Choose New, then Analytics report.",
      print: true, publish: false },
  };
  const kindOf = (p) => (p && KINDS[p.kind] ? p.kind : "site");
  const state = { site: null, tab: "site", newKind: "site", history: [], busy: false, nextId: 1,
    pending: new Map(), liveOff: false, previewsOpen: false, projects: [], cur: null };
  const NEEDS_YOU = new Set(["live_site_publish", "live_shop", "live_shop_products", "live_site_rollback",
    "live_inbox_mark_read", "live_booking_connect", "live_bookings", "live_booking_setup", "live_payment_request",
    "live_order_update", "live_domain", "live_certification", "live_site_delete", "live_email", "live_email_send"]);

  const post = (message) => window.ipc.postMessage(JSON.stringify(message));
  const command = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = state.nextId++;
    state.pending.set(id, { resolve, reject });
    post({ id, cmd, args });
  });
  const preview = (cmd, args) => post(args === undefined ? { cmd: "preview." + cmd } : { cmd: "preview." + cmd, args });
  const isHttps = (url) => typeof url === "string" && url.slice(0, 8).toLowerCase() === "https://";
  const el = (tag, text, cls) => {
    const node = document.createElement(tag);
    if (text !== undefined) node.textContent = String(text);
    if (cls) node.className = cls;
    return node;
  };

  function say(role, text, cls) {
    const node = el("div", text, "msg " + (cls || role));
    $("thread").appendChild(node);
    $("thread").scrollTop = $("thread").scrollHeight;
    return node;
  }

  function placePreview() {
    if (!state.site || state.previewsOpen) return;
    const r = $("preview-slot").getBoundingClientRect();
    preview("bounds", { x: r.left, y: r.top, w: r.width, h: r.height });
  }

  function showPreview() {
    if (!state.site || state.previewsOpen || !state.site.version) { preview("hide"); return; }
    placePreview();
    preview("show", { slug: state.site.slug });
  }

  function renderHeader() {
    const site = state.site;
    const k = KINDS[kindOf(site)];
    $("site-name").textContent = site ? site.name : "Nothing open";
    $("site-state").textContent = !site ? "" : site.publishedVersion ? "Online, version " + site.publishedVersion
      : site.version ? "Not online yet" : "Nothing built yet";
    for (const id of ["print", "reveal", "delete-site", "publish"]) $(id).disabled = !site || state.busy;
    $("print").hidden = !k.print;
    $("publish").hidden = !k.publish;
    $("ask").placeholder = k.ask;
  }

  function renderList() {
    const list = $("sites");
    list.textContent = "";
    const shown = state.projects.filter((p) => kindOf(p) === state.tab);
    for (const p of shown) {
      const li = el("li");
      if (state.site && state.site.slug === p.slug) li.className = "open";
      const b = el("button", p.name);
      b.addEventListener("click", () => openProject(p));
      li.appendChild(b);
      list.appendChild(li);
    }
    $("sites-empty").textContent = KINDS[state.tab].empty;
    $("sites-empty").hidden = shown.length > 0;
    for (const t of $("tabs").querySelectorAll("button")) t.setAttribute("aria-selected", String(t.dataset.tab === state.tab));
  }

  async function loadProjects() {
    try {
      state.projects = (await command("projects.list")).projects || [];
    } catch (e) { state.projects = []; }
    if (state.site) {
      const now = state.projects.find((p) => p.slug === state.site.slug);
      if (now) Object.assign(state.site, now); else { state.site = null; preview("hide"); }
    }
    renderList();
    renderHeader();
  }

  async function openProject(p) {
    state.site = { slug: p.slug, name: p.name, version: p.version || 0, publishedVersion: p.publishedVersion || null, kind: kindOf(p) };
    state.tab = kindOf(p);
    $("thread").textContent = "";
    state.history = [];
    try {
      const t = await command("transcript.load", { slug: p.slug });
      for (const m of t.messages || []) {
        if (typeof m.content !== "string" || (m.role !== "user" && m.role !== "assistant")) continue;
        state.history.push({ role: m.role, content: m.content, quiet: !!m.quiet });
        if (!m.quiet) say(m.role, m.content);
      }
    } catch (e) { /* an unreadable conversation starts empty */ }
    if (!state.history.length) say("assistant", KINDS[state.site.kind].hero, "step");
    renderList();
    renderHeader();
    showPreview();
  }

  function saveTranscript() {
    if (state.site) command("transcript.save", { slug: state.site.slug, messages: state.history }).catch(() => {});
  }

  // Notes and cards of the running ask go above its waiting line.
  function above(node) {
    if (state.cur && state.cur.waiting.parentNode) state.cur.waiting.before(node); else $("thread").appendChild(node);
    $("thread").scrollTop = $("thread").scrollHeight;
  }

  async function ask(text, redoOf) {
    if (state.busy || !text.trim()) return;
    state.busy = true;
    renderHeader();
    $("send").disabled = true;
    for (const b of $("thread").querySelectorAll(".redo")) b.remove();
    const history = state.history.slice(-20);
    if (!redoOf) say("user", text);
    const waiting = say("assistant", "Working on it...", "step");
    state.cur = { text, redo: !!redoOf, waiting, confirms: new Set(), said: "" };
    const site = state.site;
    const args = { text, history, slug: site ? site.slug : "", name: site ? site.name : "",
      kind: site ? site.kind : state.newKind, redo: !!redoOf, photos: [] };
    if (redoOf) args.redo_of = redoOf;
    try {
      await command("task.start", args);
    } catch (e) {
      fail(e.message);
    }
  }

  function endAsk() {
    if (state.cur) state.cur.waiting.remove();
    state.cur = null;
    state.busy = false;
    $("send").disabled = false;
    renderHeader();
    $("ask").focus();
  }

  function fail(message) {
    if (!state.cur) return;
    say("assistant", message || "That didn't work. Try again in a moment.", "bad");
    endAsk();
  }

  function confirmCard(c) {
    if (!state.cur || !c || typeof c.id !== "string" || state.cur.confirms.has(c.id)) return;
    state.cur.confirms.add(c.id);
    const card = el("div", undefined, "msg card");
    const title = typeof c.title === "string" && c.title ? c.title : "Confirm this change";
    card.appendChild(el("b", title));
    const list = el("ul");
    for (const line of String(typeof c.detail === "string" ? c.detail : "").split("\n").slice(0, 16)) {
      if (line) list.appendChild(el("li", line));
    }
    card.appendChild(list);
    const status = el("div", "Nothing has changed yet. Press Confirm to do this.", "muted");
    const button = el("button", "Confirm", "main");
    button.addEventListener("click", async () => {
      button.disabled = true;
      button.textContent = "Doing it...";
      try {
        const answer = await command("task.confirm", { id: c.id });
        status.textContent = answer && typeof answer.message === "string" ? answer.message : "Done.";
        if (answer && answer.status === "failed") {
          button.disabled = false;
          button.textContent = "Confirm";
        } else {
          button.remove();
          if (answer && answer.status === "done") {
            state.history.push({ role: "user", content: "I confirmed: " + (c.title || "the change") + ".", quiet: true });
            saveTranscript();
          }
        }
      } catch (e) {
        button.disabled = false;
        button.textContent = "Confirm";
        status.textContent = e.message;
      }
    });
    card.append(status, button);
    above(card);
  }

  const handlers = {
    reply(m) {
      const waiting = state.pending.get(m.id);
      if (!waiting) return;
      state.pending.delete(m.id);
      if (m.ok) waiting.resolve(m.data); else waiting.reject(new Error(String(m.error)));
    },
    menu(m) {
      if (m.action === "new") $("new-site").click();
      else if (m.action === "reveal") $("reveal").click();
      else if (m.action === "publish") $("publish").click();
    },
    projects() { loadProjects(); },
    transcript(m) { if (state.site && m.slug === state.site.slug) openProject(state.site); },
    pulled(m) {
      if (state.site && (m.slug === state.site.slug || m.replaces === state.site.slug)) {
        state.site.slug = m.slug;
        state.site.name = m.name;
        state.site.version = m.version;
        state.site.publishedVersion = m.publishedVersion;
        if (m.projectKind) state.site.kind = m.projectKind;
      }
      if (state.cur) {
        if (Array.isArray(m.setAside) && m.setAside.length) {
          above(el("div", "Your own changes to " + m.setAside.join(", ") + " were set aside in the .tavelquorn folder before the new version was saved.", "msg notice"));
        }
        if (typeof m.picturesError === "string") above(el("div", "Pictures couldn't be saved on this computer yet: " + m.picturesError, "msg notice"));
        if (Array.isArray(m.skipped) && m.skipped.length) above(el("div", "Not saved on this computer: " + m.skipped.join(", "), "msg notice"));
      }
      if (!state.site) state.site = { slug: m.slug, name: m.name || m.slug, version: m.version || 0, publishedVersion: m.publishedVersion || null, kind: m.projectKind || "site" };
      loadProjects().then(showPreview);
    },
    pullfailed(m) { if (state.cur) above(el("div", "Couldn't save the site to this computer: " + m.message, "msg bad")); },
    event(m) {
      const ev = m.ev || {};
      if (!state.cur) return;
      if (ev.type === "step") {
        if (ev.ok === false && NEEDS_YOU.has(ev.name)) return;
        const label = typeof ev.label === "string" ? ev.label : typeof ev.text === "string" ? ev.text : String(ev.name || "");
        const line = el("div", undefined, "msg step");
        line.appendChild(el("span", ev.ok === false ? "\u2717 " : "\u2713 ", ev.ok === false ? "cross" : "tick"));
        line.appendChild(document.createTextNode(ev.ok === false ? "Tried something that didn't work, trying another way" : label));
        above(line);
      } else if (ev.type === "confirm") {
        confirmCard(ev);
      } else if (ev.type === "say" && typeof ev.text === "string") {
        state.cur.said = ev.text;
      } else if (typeof ev.text === "string") {
        above(el("div", ev.text, "msg step"));
      }
    },
    result(m) {
      if (!state.cur) return;
      const r = m.result || {};
      const cur = state.cur;
      cur.waiting.remove();
      if (!cur.redo) state.history.push({ role: "user", content: cur.text, quiet: false });
      if (r.status === "refused") {
        say("assistant", typeof r.message === "string" ? r.message : "That can't be done right now.", r.reason === "busy" ? "assistant" : "notice");
      } else {
        for (const c of Array.isArray(r.confirms) ? r.confirms : []) confirmCard(c);
        const text = typeof r.text === "string" && r.text ? r.text : typeof r.reply === "string" && r.reply ? r.reply : cur.said || "Done.";
        say("assistant", text);
        state.history.push({ role: "assistant", content: text, quiet: false });
        if (r.status === "done" && (r.kind === "build" || r.kind === "small_edit")) {
          const redo = el("button", "That's not right", "redo");
          redo.addEventListener("click", () => { redo.remove(); ask(cur.text, typeof r.taskId === "string" ? r.taskId : ""); });
          $("thread").appendChild(redo);
        }
      }
      if (typeof r.headsUp === "string") say("assistant", r.headsUp, "notice");
      saveTranscript();
      endAsk();
    },
    error(m) { fail(typeof m.message === "string" ? m.message : ""); },
  };
  window.tqStudio = Object.freeze({ on: (m) => { const h = m && handlers[m.kind]; if (h) h(m); } });

  // Side bar.
  $("new-site").addEventListener("click", () => { $("new-menu").hidden = !$("new-menu").hidden; });
  for (const b of $("new-menu").querySelectorAll("button")) {
    b.addEventListener("click", () => {
      state.newKind = b.dataset.kind;
      $("new-menu").hidden = true;
      $("new-label").textContent = KINDS[state.newKind].label;
      $("new-form").hidden = false;
      $("new-name").value = "";
      $("new-name").focus();
    });
  }
  $("new-cancel").addEventListener("click", () => { $("new-form").hidden = true; });
  $("new-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    try {
      const made = await command("project.create", { name: $("new-name").value, kind: state.newKind });
      $("new-form").hidden = true;
      await loadProjects();
      openProject({ slug: made.slug, name: made.name, kind: made.kind, version: 0 });
    } catch (err) { $("new-label").textContent = err.message; }
  });
  for (const t of $("tabs").querySelectorAll("button")) t.addEventListener("click", () => { state.tab = t.dataset.tab; renderList(); });
  $("open-root").addEventListener("click", () => command("project.reveal", { slug: "" }).catch(() => {}));

  // Header.
  $("reveal").addEventListener("click", () => state.site && command("project.reveal", { slug: state.site.slug }).catch(() => {}));
  $("print").addEventListener("click", () => preview("print"));
  $("pv-print").addEventListener("click", () => preview("print"));
  $("pv-download").addEventListener("click", () => state.site && command("project.download", { slug: state.site.slug })
    .then((d) => { $("foot").textContent = "Saved a copy in " + d.path; }, (e) => { $("foot").textContent = e.message; }));
  $("delete-site").addEventListener("click", async () => {
    if (!state.site) return;
    try {
      await command("project.trash", { slug: state.site.slug });
      state.site = null;
      preview("hide");
      $("thread").textContent = "";
      loadProjects();
    } catch (e) { $("foot").textContent = e.message; }
  });
  $("publish").addEventListener("click", async () => {
    if (!state.site) return;
    const args = { slug: state.site.slug };
    if (state.site.version) args.version = state.site.version;
    try {
      const answer = await command("project.publish", args);
      say("assistant", isHttps(answer && answer.url) ? "It is online at " + answer.url : "It is online.");
      loadProjects();
    } catch (e) { say("assistant", e.message, "bad"); }
  });
  $("ask-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const text = $("ask").value;
    $("ask").value = "";
    ask(text);
  });
  $("ask").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); $("ask-form").requestSubmit(); }
  });

  // Overlays.
  function overlay(id, open) {
    $(id).hidden = !open;
    state.previewsOpen = !$("previews").hidden || !$("trash-dialog").hidden;
    if (state.previewsOpen) preview("hide"); else showPreview();
  }
  const dayWords = (seconds) => {
    const d = new Date(seconds * 1000);
    const today = new Date(Date.now());
    const start = new Date(today.getFullYear(), today.getMonth(), today.getDate()).getTime();
    if (d.getTime() >= start) return "today";
    if (d.getTime() >= start - 86400000) return "yesterday";
    return d.toLocaleDateString(undefined, { month: "short", day: "numeric" });
  };

  function previewRow(s) {
    const li = el("li", undefined, "pv-row");
    const waiting = s.waiting && typeof s.waiting === "object" ? s.waiting : null;
    const live = s.status === "live";
    const head = el("div");
    head.appendChild(el("b", s.name || s.slug));
    head.appendChild(el("span", waiting ? " Preview waiting" : live ? " Online" : " Not published", waiting ? "badge wait" : live ? "badge ok" : "badge"));
    let text = "";
    if (waiting) {
      text = "Version " + waiting.version + " is waiting to be published.";
      const expires = new Date(String(waiting.expiresAt));
      if (waiting.expiresAt && !isNaN(expires.getTime())) text += " The private link works until " + expires.toLocaleString() + ".";
      if (s.liveVersion) text += " Online now: version " + s.liveVersion + ".";
    } else {
      text = live ? "Online, with nothing waiting." : "Nothing is online yet.";
    }
    const line = el("div", text, "muted");
    const buttons = el("div", undefined, "row");
    const all = [];
    const add = (label, cls, action) => {
      const b = el("button", label, cls);
      b.addEventListener("click", () => action(b));
      buttons.appendChild(b);
      all.push(b);
      return b;
    };
    const working = async (button, label, work) => {
      const before = button.textContent;
      for (const b of all) b.disabled = true;
      button.textContent = label;
      try { await work(); } catch (e) { line.textContent = e.message; }
      button.textContent = before;
      for (const b of all) b.disabled = false;
    };
    if (waiting && isHttps(waiting.previewUrl)) add("Open preview", "", () => command("open_url", { url: waiting.previewUrl }).catch(() => {}));
    if (waiting) {
      add("New link", "", (b) => working(b, "Making a link...", async () => {
        const answer = await command("project.preview_link", { slug: s.slug, version: waiting.version });
        if (answer && isHttps(answer.preview_url)) command("open_url", { url: answer.preview_url }).catch(() => {});
        loadPreviews();
      }));
      add("Publish", "main", (b) => working(b, "Publishing...", async () => {
        await command("project.publish", { slug: s.slug, version: waiting.version });
        if (state.site && state.site.slug === s.slug) { state.site.publishedVersion = waiting.version; renderHeader(); }
        loadProjects();
        loadPreviews();
      }));
      let asking = null;
      add("Delete preview", "", () => {
        if (asking) return;
        asking = el("div", "Are you sure? Version " + waiting.version + " and its private links will be gone. Your site online is not touched.", "confirm");
        const yes = el("button", "Yes, delete", "danger");
        const no = el("button", "Cancel");
        no.addEventListener("click", () => { asking.remove(); asking = null; });
        yes.addEventListener("click", async () => {
          yes.disabled = no.disabled = true;
          yes.textContent = "Deleting...";
          try {
            await command("project.preview_delete", { slug: s.slug, version: waiting.version });
            loadProjects();
            loadPreviews();
          } catch (e) {
            asking.remove();
            asking = null;
            line.textContent = e.message;
          }
        });
        asking.append(yes, no);
        li.appendChild(asking);
      });
    }
    if (live && isHttps(s.url)) add("Open site", "", () => command("open_url", { url: s.url }).catch(() => {}));
    if (s.local && typeof s.local === "object") {
      add("Open in Studio", "", () => {
        overlay("previews", false);
        openProject({ slug: s.slug, name: s.name, version: s.local.version || 0, publishedVersion: s.liveVersion || null,
          kind: (state.projects.find((p) => p.slug === s.slug) || {}).kind });
      });
    }
    li.append(head, line, buttons);
    return li;
  }

  async function loadPreviews() {
    const list = $("previews-list");
    $("previews-note").textContent = "Loading...";
    try {
      const { sites } = await command("previews.list");
      list.textContent = "";
      const ordered = sites.filter((s) => s.waiting).concat(sites.filter((s) => !s.waiting));
      $("previews-note").textContent = ordered.length ? "" : "No sites online yet. Build one and it shows up here.";
      for (const s of ordered) list.appendChild(previewRow(s));
    } catch (e) {
      list.textContent = "";
      $("previews-note").textContent = e.message;
    }
  }
  $("open-previews").addEventListener("click", () => { overlay("previews", true); loadPreviews(); });
  $("previews-refresh").addEventListener("click", loadPreviews);
  $("previews-close").addEventListener("click", () => overlay("previews", false));

  async function loadTrash() {
    const list = $("trash-list");
    list.textContent = "";
    $("trash-note").textContent = "Looking in the Trash...";
    $("trash-empty").hidden = true;
    try {
      const t = await command("trash.list");
      $("trash-note").textContent = (t.items.length
        ? "Projects stay here until you delete them for good, and their online sites go offline then. They count toward your storage until then."
        : "The Trash is empty.") + (t.offline ? " Projects deleted on your other computers are not shown until you are online." : "");
      $("trash-empty").hidden = !t.items.length;
      for (const item of t.items) {
        const li = el("li");
        const about = el("div");
        about.appendChild(el("b", item.name || "Untitled"));
        about.appendChild(el("div", "Deleted " + dayWords(item.trashedAt), "muted"));
        const key = item.here ? { slug: item.slug } : { id: item.id };
        const row = el("div", undefined, "row");
        const restore = el("button", "Restore");
        const purge = el("button", "Delete forever", "danger");
        restore.addEventListener("click", async () => {
          restore.disabled = purge.disabled = true;
          try {
            await command("trash.restore", key);
            loadProjects();
            loadTrash();
          } catch (e) {
            restore.disabled = purge.disabled = false;
            $("trash-note").textContent = e.message;
          }
        });
        purge.addEventListener("click", () => {
          row.hidden = true;
          const asking = el("div", "Delete " + (item.name || "this project") + " for good? Its online site and its copy in your TavelQuorn account are deleted. This cannot be undone.", "confirm");
          const yes = el("button", "Yes, delete forever", "danger");
          const no = el("button", "Cancel");
          no.addEventListener("click", () => { asking.remove(); row.hidden = false; });
          yes.addEventListener("click", async () => {
            yes.disabled = no.disabled = true;
            yes.textContent = "Deleting...";
            try {
              await command("trash.purge", key);
              loadProjects();
              loadTrash();
            } catch (e) {
              asking.remove();
              row.hidden = false;
              $("trash-note").textContent = e.message;
            }
          });
          asking.append(yes, no);
          li.appendChild(asking);
        });
        row.append(restore, purge);
        li.append(about, row);
        list.appendChild(li);
      }
    } catch (e) { $("trash-note").textContent = e.message; }
  }
  $("open-trash").addEventListener("click", () => { overlay("trash-dialog", true); $("trash-close").focus(); loadTrash(); });
  $("trash-close").addEventListener("click", () => { overlay("trash-dialog", false); $("open-trash").focus(); });
  $("trash-dialog").addEventListener("click", (e) => { if (e.target === $("trash-dialog")) $("trash-close").click(); });
  let emptyArmed = null;
  $("trash-empty").addEventListener("click", async () => {
    const button = $("trash-empty");
    if (!emptyArmed) {
      button.textContent = "Click again to delete everything for good";
      emptyArmed = setTimeout(() => { emptyArmed = null; button.textContent = "Empty trash"; }, 5000);
      return;
    }
    clearTimeout(emptyArmed);
    emptyArmed = null;
    button.textContent = "Emptying...";
    button.disabled = true;
    try {
      const r = await command("trash.empty");
      loadProjects();
      await loadTrash();
      if (r.failed > 0) $("trash-note").textContent = r.failed + " could not be deleted. Open the Trash again when you are online and try once more.";
    } catch (e) { $("trash-note").textContent = e.message; }
    button.textContent = "Empty trash";
    button.disabled = false;
  });
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    if (!$("trash-dialog").hidden) $("trash-close").click();
    else if (!$("previews").hidden) $("previews-close").click();
  });

  // Sync status.
  function renderBackup(b) {
    $("bk-switch").checked = !!b.on;
    const day = 86400;
    const now = Math.floor(Date.now() / 1000);
    const synced = b.lastOk ? (now - b.lastOk > day ? "Last synced " + new Date(b.lastOk * 1000).toLocaleDateString() : "Synced") : "";
    const lines = { off: "Off. Projects stay on this computer.", sign_in: "Sign in again to sync.", storage_full: "Storage is full.",
      waiting: "Waiting to sync.", running: "Syncing", held: "Some projects are waiting.",
      ok: synced || "Up to date", idle: synced || "Starting" };
    $("bk-line").textContent = !b.on ? lines.off : lines[b.code] || "";
  }
  const pollBackup = () => command("backup.auto").then(renderBackup, () => {});
  $("bk-switch").addEventListener("change", () => command("backup.setAll", { on: $("bk-switch").checked }).then(renderBackup, pollBackup));

  new ResizeObserver(placePreview).observe($("preview-slot"));
  window.addEventListener("resize", placePreview);

  async function start() {
    let s;
    try { s = await command("state"); } catch (e) { setTimeout(start, 2000); return; }
    if (!s.signedIn) {
      $("signed-out").hidden = false;
      $("app").hidden = true;
      setTimeout(start, 2000);
      return;
    }
    state.liveOff = !s.liveOn;
    $("signed-out").hidden = true;
    $("app").hidden = false;
    $("ver").textContent = "Version " + s.version;
    $("foot").textContent = state.liveOff ? "Live is switched off on this computer." : "";
    if (s.backupAuto) renderBackup(s.backupAuto);
    setInterval(pollBackup, 5000);
    await loadProjects();
  }
  start();
})();
