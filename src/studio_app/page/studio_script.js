"use strict";
// The studio's page: every action is a command to the program, every text
// from outside is written as text (DOM nodes, never markup), and links leave
// only through open_url, and only when they are https addresses.
(() => {
  const $ = (id) => document.getElementById(id);
  const MiB = 1024 * 1024;

  const KINDS = {
    site: { one: "site", tab: "Sites", label: "Name of the site", title: "What would you like to build?",
      text: "Describe your business or the page you want. The site is saved in a folder on this computer as it is built.",
      ask: "Describe what you want, or what to change. Paste or drop pictures here.",
      empty: "No sites yet. Choose New, then Website.", print: "shown", publish: true,
      chips: [["A bakery page", "A one page website for a bakery"],
        ["A plumber with a contact form", "A simple site for my plumbing business with a contact form"],
        ["A photographer's portfolio", "A portfolio site for a wedding photographer"]] },
    flyer: { one: "PDF", tab: "PDFs", label: "Name of the PDF or flyer", title: "What should the PDF say?",
      text: "Describe the flyer, menu, poster or one pager. When it looks right, press Save as PDF.",
      ask: "Describe the flyer, or what to change. Paste or drop pictures here.",
      empty: "No PDFs yet. Choose New, then PDF or flyer.", print: "main", publish: false,
      chips: [["A yard sale flyer", "A flyer for a yard sale this Saturday, with the address and the hours"],
        ["A one page menu", "A one page menu for a small cafe"],
        ["A price list", "A one page price list for my services"]] },
    email: { one: "email", tab: "Emails", label: "What is this email about?", title: "What do you want to tell people?",
      text: "Describe the email. You see the draft here, ask for changes, and when it is right it goes to your subscribers after you press Confirm.",
      ask: "Describe the email, or what to change.",
      empty: "No emails yet. Choose New, then Email.", print: "hidden", publish: false,
      chips: [["A new offer", "An email telling my subscribers about a new offer this month"],
        ["An update", "A short update email for my customers about new opening hours"],
        ["A thank you", "A warm thank you email to my customers"]] },
    report: { one: "report", tab: "Reports", label: "What is this report for?", title: "What do you want to know?",
      text: "Ask for a report on a site: visitors, top pages, where people come from, orders or bookings. It is built from your real numbers and saved here, so you can open it again later.",
      ask: "Describe the report, or what to change.",
      empty: "No reports yet. Choose New, then Analytics report.", print: "shown", publish: false,
      chips: [["How did my site do this month?", "A report on how my site did this month: visitors, top pages and where people came from"],
        ["What is working?", "A report on which pages and sources bring the most visitors, and what I should do next"],
        ["Orders and bookings", "A report on orders and bookings this month"]] },
  };
  const kindOf = (p) => (p && typeof p.kind === "string" && Object.hasOwn(KINDS, p.kind) ? p.kind : "site");

  const STEP = {
    launch: "Put your site together", live_sites: "Looked at your sites", live_site_files: "Read your site as it is now",
    live_site_preview: "Made a preview link", live_inbox: "Read your messages", live_photos: "Got a link for your photos",
    live_shop: "Checked your shop", live_shop_products: "Updated your products", live_orders: "Looked at your orders",
    live_domain_search: "Looked up domain names", live_domain: "Checked your domain", live_bookings: "Checked your bookings",
    live_booking_setup: "Set up booking", live_site_stats: "Checked your visitors", live_site_export: "Made a download of your site",
  };
  const NEEDS_YOU = new Set(["live_site_publish", "live_shop", "live_shop_products", "live_site_rollback",
    "live_inbox_mark_read", "live_booking_connect", "live_bookings", "live_booking_setup", "live_payment_request",
    "live_order_update", "live_domain", "live_certification", "live_site_delete", "live_email", "live_email_send"]);
  const WAITING = [[200, "Still working. You can leave this window open, it keeps going.", null],
    [100, "Nearly there. Bigger sites take a little longer.", "Nearly there. Longer ones take a little longer."],
    [45, "Still going. A whole site can take a minute or two.", "Still going. This can take a minute or two."],
    [20, "Putting the pieces together...", null], [8, "Thinking it through...", null], [0, "Working on it...", null]];

  const LIVE_OFF_NOTE = "Live is switched off on this computer, so building is paused.";
  const state = { site: null, tab: "site", newKind: "site", history: [], busy: false, nextId: 1, pending: new Map(),
    liveOff: false, previewsOpen: false, cur: null, waitingTranscript: null, attached: [], trashNote: null,
    domains: { account: "", sites: "" }, sync: { offered: false, last: null, timer: null } };

  // The command bridge.
  const post = (message) => window.ipc.postMessage(JSON.stringify(message));
  const command = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = state.nextId++;
    state.pending.set(id, { resolve, reject });
    post({ id, cmd, args });
  });
  const preview = (cmd, args) => post(args === undefined ? { cmd: "preview." + cmd } : { cmd: "preview." + cmd, args });
  const isHttps = (url) => typeof url === "string" && url.slice(0, 8).toLowerCase() === "https://";
  const openUrl = (url) => { if (isHttps(url)) command("open_url", { url }).catch(() => {}); };
  const text = (value) => (typeof value === "string" ? value : "");
  const count = (value) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
  const list = (value) => (Array.isArray(value) ? value : []);
  const el = (tag, content, cls) => {
    const node = document.createElement(tag);
    if (content !== undefined) node.textContent = String(content);
    if (cls) node.className = cls;
    return node;
  };
  const button = (label, cls, action) => {
    const b = el("button", label, cls);
    b.type = "button";
    if (action) b.addEventListener("click", () => action(b));
    return b;
  };
  const scrollDown = () => { $("thread").scrollTop = $("thread").scrollHeight; };
  const onHost = (host, domain) => domain !== "" && (host === domain || host.endsWith("." + domain));
  const sitesAddress = (slug) => slug + "." + state.domains.sites;

  // Dates in the user's own calendar; Date.now is the only clock.
  const dayWords = (seconds) => {
    const now = new Date(Date.now());
    const start = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
    const at = seconds * 1000;
    if (at >= start && at < start + 86400000) return "today";
    const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1).getTime();
    if (at >= yesterday && at < start) return "yesterday";
    return new Date(at).toLocaleDateString(undefined, { month: "short", day: "numeric" });
  };

  // The native preview is a separate view placed over the slot.
  function placePreview() {
    if (!state.site) return;
    const r = $("preview-slot").getBoundingClientRect();
    preview("bounds", { x: r.left, y: r.top, w: r.width, h: r.height });
  }
  function showPreview() {
    if (!state.site || state.previewsOpen) return;
    placePreview();
    preview("show", { slug: state.site.slug });
  }
  const emptySlot = () => { $("preview-slot").textContent = ""; };

  // The header and the footer follow the open project and the running ask.
  function showSite() {
    const site = state.site;
    const k = site ? kindOf(site) : state.tab;
    const kind = KINDS[k];
    const built = !!site && site.version > 0;
    const website = !!site && kindOf(site) === "site";
    const online = website && site.publishedVersion !== null && site.publishedVersion >= site.version;
    if (!state.liveOff) $("foot").textContent = !website ? "" : online ? "Changes are saved on this computer. This version is online." : "Changes are saved on this computer. Click Publish to put them online.";
    $("site-name").textContent = site ? site.name : "Nothing open";
    $("site-state").textContent = !site ? "" : online ? "Online" : built ? "Saved on this computer" : "New, nothing made yet";
    $("ask").placeholder = kind.ask;
    $("reveal").disabled = !site;
    $("delete-site").disabled = !site || state.busy;
    $("send-email").hidden = !(site && kindOf(site) === "email");
    $("send-email").disabled = !built || state.busy;
    $("pv-print").disabled = !built;
    if (!state.downloading) $("pv-download").disabled = !built;
    $("print").hidden = kind.print === "hidden";
    $("print").textContent = k === "flyer" ? "Save as PDF" : "Print or save PDF";
    $("print").classList.toggle("main", k === "flyer");
    $("print").disabled = !built;
    $("publish").hidden = !kind.publish;
    if (!state.publishing) {
      // Hidden is not enough: the window's menu publishes through this button.
      $("publish").disabled = !built || !kind.publish || (site.publishedVersion !== null && site.publishedVersion >= site.version);
    }
  }

  function renderHero(k) {
    $("thread").textContent = "";
    const kind = KINDS[k];
    const hero = el("div", undefined, "hero");
    hero.id = "hero";
    hero.append(el("h2", kind.title), el("p", kind.text, "muted"));
    const chips = el("div", undefined, "chips");
    for (const [label, request] of kind.chips) chips.appendChild(button(label, "chip", () => begin(request, label)));
    hero.appendChild(chips);
    $("thread").appendChild(hero);
  }
  const hideHero = () => { if ($("hero")) $("hero").remove(); };

  const asProject = (p) => ({ slug: p.slug, name: text(p.name) || p.slug, version: count(p.version),
    publishedVersion: typeof p.publishedVersion === "number" ? p.publishedVersion : null, kind: kindOf(p) });

  // A typed request or a chip: a website with nothing open is made by its
  // first ask on the program's side; other kinds are created first.
  async function begin(request, name, photos) {
    if (state.busy) return;
    if (state.site || state.tab === "site") { ask(request, { photos }); return; }
    state.history = [];
    const kind = state.tab;
    let made;
    try {
      made = await command("project.create", { name: name || KINDS[kind].one, kind });
    } catch (e) { $("foot").textContent = e.message; return; }
    state.site = asProject({ slug: made.slug, name: made.name, kind: made.kind || kind });
    showSite();
    loadSites();
    ask(request, { photos });
  }

  // Side bar.
  const menuOpen = () => !$("new-menu").hidden;
  function setMenu(open) {
    $("new-menu").hidden = !open;
    $("new-site").setAttribute("aria-expanded", String(open));
    if (open) $("new-menu").querySelector("button").focus();
  }
  $("new-site").addEventListener("click", () => { $("new-form").hidden = true; setMenu(!menuOpen()); });
  document.addEventListener("click", (e) => { if (menuOpen() && !e.target.closest(".new-wrap")) setMenu(false); });
  for (const item of $("new-menu").querySelectorAll("button")) {
    item.addEventListener("click", () => {
      state.newKind = item.dataset.kind;
      setMenu(false);
      $("new-label").textContent = KINDS[state.newKind].label;
      $("new-form").hidden = false;
      $("new-name").value = "";
      $("new-name").focus();
    });
  }
  $("new-cancel").addEventListener("click", () => { $("new-form").hidden = true; });
  $("new-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const name = $("new-name").value.trim();
    if (!name || state.busy) return;
    try {
      const made = await command("project.create", { name, kind: state.newKind });
      $("new-form").hidden = true;
      openSite({ slug: made.slug, name: made.name, kind: made.kind, version: 0 });
    } catch (err) { $("foot").textContent = err.message; }
  });

  function setTab(tab, reload = true) {
    state.tab = Object.hasOwn(KINDS, tab) ? tab : "site";
    for (const t of $("tabs").querySelectorAll("button")) t.setAttribute("aria-selected", String(t.dataset.tab === state.tab));
    $("sites-empty").textContent = KINDS[state.tab].empty;
    if (!reload) return;
    loadSites();
    if (!state.site) {
      showSite();
      if (!state.busy) renderHero(state.tab);
    }
  }
  for (const t of $("tabs").querySelectorAll("button")) t.addEventListener("click", () => setTab(t.dataset.tab));

  async function loadSites() {
    let projects;
    try {
      projects = list((await command("projects.list")).projects);
    } catch (e) { return; }
    const ul = $("sites");
    ul.textContent = "";
    for (const p of projects) {
      if (!p || typeof p.slug !== "string" || kindOf(p) !== state.tab) continue;
      const li = el("li");
      if (state.site && state.site.slug === p.slug) li.className = "open";
      li.appendChild(button(text(p.name) || p.slug, "", () => openSite(p)));
      ul.appendChild(li);
    }
    $("sites-empty").hidden = ul.children.length > 0;
    // A project restored here or on another computer is back in the list:
    // the footer that put it in the Trash no longer holds.
    const trashed = state.trashNote;
    if (trashed && projects.some((p) => p && p.slug === trashed.slug)) {
      state.trashNote = null;
      if ($("foot").textContent === trashed.note) {
        if (state.liveOff) $("foot").textContent = LIVE_OFF_NOTE; else showSite();
      }
    }
  }

  async function openSite(p) {
    if (state.busy) return;
    const site = asProject(p);
    state.site = site;
    state.history = [];
    if (site.kind !== state.tab) setTab(site.kind, false);
    $("thread").textContent = "";
    if (site.version > 0) $("thread").appendChild(el("div", "Open: " + site.name + ". Say what to change.", "msg note"));
    else renderHero(site.kind);
    showSite();
    restoreTranscript(site.slug);
    loadSites();
    command("files.tree", { slug: site.slug }).then((d) => {
      if (state.site !== site) return;
      if (list(d && d.files).length) { emptySlot(); showPreview(); } else preview("hide");
    }, () => { if (state.site === site) preview("hide"); });
    if (site.version > 0) {
      command("project.sync", { slug: site.slug, name: site.name }).then((d) => {
        if (state.site !== site || !d) return;
        if (typeof d.version === "number") site.version = d.version;
        site.publishedVersion = typeof d.publishedVersion === "number" ? d.publishedVersion : null;
        showSite();
        emptySlot();
        showPreview();
      }, () => {});
    }
  }

  // Header.
  const revealOpen = () => command("project.reveal", { slug: state.site ? state.site.slug : "" }).catch(() => {});
  $("reveal").addEventListener("click", () => { if (state.site) revealOpen(); });
  $("open-root").addEventListener("click", () => command("project.reveal", { slug: "" }).catch(() => {}));
  $("delete-site").addEventListener("click", async () => {
    const site = state.site;
    if (!site || state.busy) return;
    $("delete-site").disabled = true;
    try {
      await command("project.trash", { slug: site.slug });
      if (state.site === site) {
        state.site = null;
        state.history = [];
        preview("hide");
        renderHero(state.tab);
        showSite();
      }
      const note = site.name + " is in the Trash. It stays there until you delete it for good, and its online site goes offline then.";
      $("foot").textContent = note;
      state.trashNote = { slug: site.slug, note };
      loadSites();
    } catch (e) { $("foot").textContent = e.message; }
    $("delete-site").disabled = !state.site || state.busy;
  });
  const printOpen = () => { if (state.site && state.site.version > 0) preview("print"); };
  $("print").addEventListener("click", printOpen);
  $("pv-print").addEventListener("click", printOpen);
  $("pv-download").addEventListener("click", async () => {
    const b = $("pv-download");
    if (!state.site || !(state.site.version > 0) || state.downloading) return;
    state.downloading = true;
    b.disabled = true;
    b.textContent = "Saving...";
    try {
      await command("project.download", { slug: state.site.slug });
      b.textContent = "Saved to Downloads";
      setTimeout(() => { b.textContent = "Download"; state.downloading = false; showSite(); }, 2500);
    } catch (e) {
      b.textContent = "Download";
      state.downloading = false;
      showSite();
      $("foot").textContent = e.message;
    }
  });
  $("publish").addEventListener("click", () => {
    if (state.site && !$("publish").disabled) publish(state.site.slug, state.site.version, $("publish"), null);
  });
  $("send-email").addEventListener("click", () => {
    if (state.site && state.site.version > 0 && !state.busy) {
      begin("Send this email to my subscribers. Ask me which site's subscribers if you are not sure.");
    }
  });

  // The conversation.
  function bubble(role, content) {
    return role === "user" ? el("div", content, "msg user") : richText(content);
  }

  // Markdown-style links to the service's own hosts become links that ask
  // the program to open them; everything else stays plain text.
  const LINK = /\[([^\]]{1,120})\]\((https:\/\/[^)\s]{1,300})\)/gi;
  function linkHostAllowed(address) {
    let url;
    try { url = new URL(address); } catch (e) { return false; }
    if (url.protocol !== "https:" || url.username || url.password) return false;
    const host = url.hostname.toLowerCase();
    return onHost(host, state.domains.account) || onHost(host, state.domains.sites);
  }
  function richText(content) {
    const p = el("div", undefined, "msg assistant rich");
    const all = String(content);
    let at = 0;
    for (const m of all.matchAll(LINK)) {
      if (!linkHostAllowed(m[2])) continue;
      if (m.index > at) p.appendChild(document.createTextNode(all.slice(at, m.index)));
      const a = el("a", m[1]);
      a.href = m[2];
      a.addEventListener("click", (e) => { e.preventDefault(); openUrl(m[2]); });
      p.appendChild(a);
      at = m.index + m[0].length;
    }
    if (at < all.length) p.appendChild(document.createTextNode(all.slice(at)));
    return p;
  }

  function waitingText(seconds) {
    const website = !state.site || kindOf(state.site) === "site";
    for (const [from, site, other] of WAITING) if (seconds >= from) return website || !other ? site : other;
    return WAITING[WAITING.length - 1][1];
  }

  // Notes and cards of the running ask go above its waiting line.
  function above(node) {
    const cur = state.cur;
    if (cur && cur.waiting.isConnected) cur.waiting.before(node);
    else if (cur) cur.block.appendChild(node);
    else $("thread").appendChild(node);
    scrollDown();
  }

  function ask(request, o = {}) {
    if (!request || (state.busy && !o.repeat)) return;
    state.busy = true;
    $("send").disabled = true;
    hideHero();
    for (const b of $("thread").querySelectorAll(".redo")) b.remove();
    if (!o.redo && !o.repeat) $("thread").appendChild(el("div", request, "msg user"));
    const block = el("div", undefined, "reply");
    const steps = el("div", undefined, "steps");
    const waiting = el("div", waitingText(0), "msg step waiting");
    block.append(steps, waiting);
    $("thread").appendChild(block);
    scrollDown();
    const cur = { text: request, redo: !!o.redo, redoOf: o.redoOf, repeat: !!o.repeat, photos: o.photos,
      block, steps, waiting, said: "", confirms: new Set(), started: Date.now() };
    cur.timer = setInterval(() => {
      if (!waiting.isConnected) { clearInterval(cur.timer); return; }
      waiting.textContent = waitingText(Math.floor((Date.now() - cur.started) / 1000));
    }, 1000);
    state.cur = cur;
    showSite();
    const site = state.site;
    const args = { text: request, history: state.history.slice(-20).map((h) => ({ role: h.role, content: h.content })),
      slug: site ? site.slug : "", name: site ? site.name : "", kind: site ? kindOf(site) : state.tab, redo: !!o.redo };
    if (o.redo && typeof o.redoOf === "string" && o.redoOf) args.redo_of = o.redoOf;
    if (list(o.photos).length) args.photos = o.photos;
    command("task.start", args).catch((e) => { if (state.cur === cur) fail(e.message); });
  }

  function endAsk() {
    if (state.cur) clearInterval(state.cur.timer);
    state.busy = false;
    $("send").disabled = false;
    state.cur = null;
    showSite();
    $("ask").focus();
    scrollDown();
  }

  function fail(message) {
    if (!state.cur) return;
    state.cur.waiting.remove();
    state.cur.block.appendChild(el("div", message || "That didn't work. Try again in a moment.", "msg bad"));
    endAsk();
  }

  function confirmCard(c) {
    if (!state.cur || !c || typeof c.id !== "string" || !c.id || state.cur.confirms.has(c.id)) return;
    state.cur.confirms.add(c.id);
    const card = el("div", undefined, "msg card");
    card.appendChild(el("b", text(c.title) || "Confirm this change"));
    const lines = el("ul");
    for (const line of text(c.detail).split("\n").slice(0, 16)) lines.appendChild(el("li", line));
    card.appendChild(lines);
    const status = el("div", "Nothing has changed yet. Press Confirm to do this.", "muted");
    const go = button("Confirm", "main", async () => {
      go.disabled = true;
      go.textContent = "Doing it...";
      try {
        const answer = (await command("task.confirm", { id: c.id })) || {};
        status.textContent = text(answer.message) || "Done.";
        if (answer.status === "failed") {
          go.disabled = false;
          go.textContent = "Confirm";
        } else {
          go.remove();
          if (answer.status === "done") {
            state.history.push({ role: "user", content: "I confirmed: " + (text(c.title) || "the change") + ".", quiet: true });
          }
        }
      } catch (e) {
        go.disabled = false;
        go.textContent = "Confirm";
        status.textContent = e.message;
      }
    });
    card.append(status, go);
    above(card);
  }

  // The thread's cards of each site, by slug: a publish from the header,
  // the window's menu or any card brings every card of that site up to date.
  const siteCards = new Map();

  // A site the service reports during a build.
  function siteCard(s) {
    const live = s.status === "live";
    const card = el("div", undefined, "msg site-card");
    card.appendChild(el("b", sitesAddress(s.slug)));
    const status = el("div", live ? "Online now" : "Not public yet. Have a look, then publish when you're happy.", "muted");
    const row = el("div", undefined, "row");
    const target = text(s.previewUrl) || text(s.url);
    const shown = { card, status, row, publish: null, online: live };
    if (isHttps(target)) row.appendChild(button(live ? "Open site" : "Open online preview", "", () => openUrl(target)));
    if (!live) {
      shown.publish = button("Publish", "main", (b) => publish(s.slug, count(s.version), b, shown));
      row.appendChild(shown.publish);
    }
    card.append(status, row);
    const cards = (siteCards.get(s.slug) || []).filter((c) => c.card.isConnected);
    cards.push(shown);
    siteCards.set(s.slug, cards);
    above(card);
  }
  function showPublished(slug, address) {
    for (const c of siteCards.get(slug) || []) {
      if (!c.card.isConnected) continue;
      c.status.textContent = "Online now";
      if (c.publish) c.publish.remove();
      c.publish = null;
      if (!c.online) c.row.appendChild(button("Open site", "main", () => openUrl(address)));
      c.online = true;
    }
  }

  async function publish(slug, version, pressed, card) {
    pressed.disabled = true;
    pressed.textContent = "Publishing...";
    const fromHeader = pressed === $("publish");
    if (fromHeader) state.publishing = true;
    const args = { slug };
    if (version) args.version = version;
    let answer;
    try {
      answer = (await command("project.publish", args)) || {};
    } catch (e) {
      state.publishing = false;
      pressed.disabled = false;
      pressed.textContent = "Publish";
      if (card) card.status.textContent = e.message; else $("foot").textContent = e.message;
      return;
    }
    state.publishing = false;
    const address = isHttps(answer.url) ? answer.url : "https://" + sitesAddress(slug);
    if (!card) pressed.textContent = "Publish";
    showPublished(slug, address);
    if (state.site && state.site.slug === slug) {
      state.site.publishedVersion = count(answer.version) || version || state.site.version;
    }
    showSite();
    state.history.push({ role: "user", content: "I published " + slug + ".", quiet: true });
  }

  function termsCard(r, cur) {
    const card = el("div", undefined, "msg card");
    card.appendChild(el("div", text(r.message)));
    const row = el("div", undefined, "row");
    row.appendChild(button("Read and accept the terms", "main", () => openUrl(r.terms_url)));
    row.appendChild(button("I've accepted, carry on", "", () => {
      if (state.busy) return;
      card.remove();
      ask(cur.text, { redo: cur.redo, redoOf: cur.redoOf, repeat: true, photos: cur.photos });
    }));
    card.appendChild(row);
    return card;
  }

  function finish(r) {
    const cur = state.cur;
    if (!cur) return;
    r = r && typeof r === "object" ? r : {};
    cur.waiting.remove();
    if (!cur.redo && !cur.repeat) state.history.push({ role: "user", content: cur.text });
    const add = (node) => { cur.block.appendChild(node); return node; };
    if (r.status === "refused") {
      if (r.reason === "busy") add(el("div", text(r.message), "msg assistant"));
      else if (r.reason === "terms_required") add(termsCard(r, cur));
      else add(el("div", text(r.message), "msg notice"));
    } else if (r.status === "image") {
      const image = text(r.image);
      if (/^[A-Za-z0-9+/]+={0,2}$/.test(image)) {
        const img = el("img", undefined, "made");
        img.src = "data:image/png;base64," + image;
        img.alt = "The picture you asked for: " + cur.text.slice(0, 120);
        add(img);
      }
      if (text(r.photo)) add(el("div", "It is also saved with your photos as " + r.photo + ". Ask me to put it on a page whenever you like.", "msg assistant"));
      state.history.push({ role: "assistant", content: "(I made the picture you asked for.)" });
    } else {
      for (const c of list(r.confirms)) confirmCard(c);
      const answer = text(r.text) || cur.said || "Done.";
      add(richText(answer));
      state.history.push({ role: "assistant", content: answer });
      if (r.status === "done" && (r.kind === "build" || r.kind === "small_edit")) {
        const taskId = text(r.taskId);
        add(button("That's not right", "redo", (b) => { b.remove(); ask(cur.text, { redo: true, redoOf: taskId }); }));
      }
    }
    if (text(r.headsUp)) add(el("div", r.headsUp, "msg notice"));
    saveTranscript();
    endAsk();
  }

  function stepLine(ev) {
    const ok = ev.ok !== false;
    if (!ok && NEEDS_YOU.has(ev.name)) return;
    let label = STEP[ev.name] || "Worked on it";
    if (state.site && kindOf(state.site) !== "site") {
      if (ev.name === "launch") label = "Put your " + KINDS[kindOf(state.site)].one + " together";
      if (ev.name === "live_site_files") label = "Read it as it is now";
    }
    const line = el("div", undefined, "step-line");
    line.appendChild(el("span", ok ? "\u2713" : "\u2717", ok ? "tick" : "cross"));
    line.appendChild(document.createTextNode(" " + (ok ? label : "Tried something that didn't work, trying another way")));
    state.cur.steps.appendChild(line);
    const s = ev.site;
    if (s && typeof s === "object" && typeof s.slug === "string" && (!state.site || kindOf(state.site) === "site")) siteCard(s);
  }

  function saveTranscript() {
    if (!state.site) return;
    const messages = state.history.map((h) => (h.quiet ? { role: h.role, content: h.content, quiet: true }
      : { role: h.role, content: h.content }));
    command("transcript.save", { slug: state.site.slug, messages }).catch(() => {});
  }

  async function restoreTranscript(slug) {
    let loaded;
    try {
      loaded = list((await command("transcript.load", { slug })).messages);
    } catch (e) { return; }
    if (!state.site || state.site.slug !== slug) return;
    const entries = loaded.filter((m) => m && (m.role === "user" || m.role === "assistant") && typeof m.content === "string")
      .map((m) => (m.quiet === true ? { role: m.role, content: m.content, quiet: true } : { role: m.role, content: m.content }));
    if (!entries.length) return;
    hideHero();
    const first = $("thread").firstChild;
    for (const m of entries) if (!m.quiet) $("thread").insertBefore(bubble(m.role, m.content), first);
    state.history = entries.concat(state.history);
    scrollDown();
  }

  function applyPendingTranscript() {
    const slug = state.waitingTranscript;
    if (!slug) return;
    if (!state.site || state.site.slug !== slug) { state.waitingTranscript = null; return; }
    if (state.busy || $("ask").value) return;
    state.waitingTranscript = null;
    state.history = [];
    $("thread").textContent = "";
    restoreTranscript(slug);
  }

  // Sending.
  function resetAskHeight() { $("ask").style.height = ""; }
  $("ask").addEventListener("input", () => {
    const box = $("ask");
    box.style.height = "auto";
    box.style.height = Math.min(box.scrollHeight, window.innerHeight * 0.4) + "px";
  });
  function send() {
    if (state.waitingTranscript && !state.busy) {
      const typed = $("ask").value;
      $("ask").value = "";
      applyPendingTranscript();
      $("ask").value = typed;
    }
    const request = $("ask").value.trim();
    if (state.busy || (!request && !state.attached.length)) return;
    if (state.attached.length) { uploadAttached(request); return; }
    $("ask").value = "";
    resetAskHeight();
    begin(request);
  }
  $("ask-form").addEventListener("submit", (e) => { e.preventDefault(); send(); });
  $("ask").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) { e.preventDefault(); send(); }
  });

  // Pictures and contact lists.
  const PICTURE_TYPES = new Set(["image/jpeg", "image/png", "image/webp", "image/gif", "image/avif"]);
  const CONTACT_TYPES = new Set(["text/csv", "text/plain", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"]);
  const MAX_PICTURES = 10;
  const MAX_CONTACT_ROWS = 1000;
  const PICTURES_NOTE = "Pictures: JPG, PNG, WebP, GIF or AVIF up to 10 MB, ten at a time. Contact lists: a .csv, .txt or Excel (.xlsx) file.";
  const XLSX_UNREADABLE = "That Excel file can't be read. Save the sheet as CSV and attach that.";
  const XLSX_TOO_BIG = "That sheet is too big. Save it as CSV and attach that.";
  const MAX_PART = 20 * MiB;

  function attachNote(note) {
    $("attach-note").textContent = note;
    $("attach-note").hidden = !note;
  }
  const isContactList = (f) => /\.(csv|txt|xlsx)$/i.test(f.name || "") || CONTACT_TYPES.has(f.type);

  function addFiles(files) {
    let skipped = false;
    for (const f of files) {
      if (isContactList(f)) { addContacts(f); continue; }
      if (!PICTURE_TYPES.has(f.type) || f.size > 10 * MiB || state.attached.length >= MAX_PICTURES) { skipped = true; continue; }
      let name = f.name || "";
      if (!name || /^image\.[A-Za-z]+$/.test(name)) {
        const ext = f.type.slice(f.type.indexOf("/") + 1).replace(/^jpeg$/, "jpg");
        name = "pasted-" + Date.now().toString(36) + "-" + state.attached.length + "." + ext;
      }
      const picture = { file: f, name, type: f.type, thumb: "" };
      state.attached.push(picture);
      const reader = new FileReader();
      reader.onload = () => {
        if (typeof reader.result === "string" && reader.result.startsWith("data:")) { picture.thumb = reader.result; renderAttached(); }
      };
      reader.readAsDataURL(f);
    }
    renderAttached();
    if (skipped) attachNote(PICTURES_NOTE);
  }

  function renderAttached() {
    const strip = $("attach-strip");
    strip.textContent = "";
    strip.hidden = state.attached.length === 0;
    for (const picture of state.attached) {
      const chip = el("div", undefined, "thumb");
      if (picture.thumb) {
        const img = el("img");
        img.src = picture.thumb;
        img.alt = "";
        chip.appendChild(img);
      }
      const remove = button("\u00D7", "remove", () => {
        state.attached = state.attached.filter((p) => p !== picture);
        renderAttached();
      });
      remove.setAttribute("aria-label", "Remove " + picture.name);
      chip.appendChild(remove);
      strip.appendChild(chip);
    }
  }

  const readBase64 = (file) => new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).slice(String(reader.result).indexOf(",") + 1));
    reader.onerror = () => reject(new Error(file.name + " could not be read."));
    reader.readAsDataURL(file);
  });

  async function uploadAttached(typed) {
    $("send").disabled = true;
    let saved;
    try {
      const files = await Promise.all(state.attached.map(async (p) => ({ name: p.name, type: p.type, data: await readBase64(p.file) })));
      const answer = (await command("photos.upload", { files })) || {};
      const skipped = list(answer.skipped);
      if (skipped.length) throw new Error("Not saved: " + skipped.join(", "));
      saved = list(answer.saved).map(String);
    } catch (e) {
      $("send").disabled = state.busy;
      attachNote(e.message);
      return;
    }
    state.attached = [];
    renderAttached();
    attachNote("");
    $("send").disabled = state.busy;
    const request = (typed || "Use these pictures on my site.") + "\n\n(Pictures I added, ready to use on the site: " + saved.join(", ") + ")";
    $("ask").value = "";
    resetAskHeight();
    begin(request, undefined, saved);
  }

  async function addContacts(file) {
    const name = file.name || "";
    if (/\.xlsx$/i.test(name)) {
      if (file.size > 5 * MiB) { attachNote("That file is too big. Excel files are up to 5 MB."); return; }
      let csv;
      try {
        csv = await xlsxToCsv(new Uint8Array(await file.arrayBuffer()));
      } catch (e) {
        attachNote(e instanceof RangeError || e instanceof TypeError ? XLSX_UNREADABLE : e.message);
        return;
      }
      addContacts(new File([csv], name.replace(/\.xlsx$/i, ".csv"), { type: "text/csv" }));
      return;
    }
    if (file.size > MiB) { attachNote("That file is too big. Contact lists are up to 1 MB."); return; }
    let content;
    try { content = await file.text(); } catch (e) { attachNote(name + " could not be read."); return; }
    const rows = content.split(/\r?\n/).filter((line) => line.includes("@")).length;
    if (rows === 0) { attachNote(name + " has no email addresses in it."); return; }
    if (rows > MAX_CONTACT_ROWS) { attachNote("Import at most 1,000 people at a time. Split " + name + " into smaller files."); return; }
    attachNote("");
    showImportCard(name || "contacts.csv", content, rows);
  }

  function showImportCard(name, csv, rows) {
    hideHero();
    const card = el("div", undefined, "msg card import");
    card.appendChild(el("b", "Add " + rows + (rows === 1 ? " person" : " people") + " from " + name));
    const choose = el("label", "Add them to the email list of:");
    const sites = el("select");
    sites.setAttribute("aria-label", "Which site's email list");
    choose.appendChild(sites);
    const note = el("div", "", "muted");
    const tickLabel = el("label");
    const tick = el("input");
    tick.type = "checkbox";
    tickLabel.append(tick, document.createTextNode(" Everyone on this list agreed to get email from me."));
    const status = el("div", "", "muted");
    const row = el("div", undefined, "row");
    const go = button("Add them", "main");
    go.disabled = true;
    const update = () => { go.disabled = !(tick.checked && sites.value); };
    tick.addEventListener("change", update);
    sites.addEventListener("change", update);
    row.append(go, button("Cancel", "", () => card.remove()));
    card.append(choose, note, tickLabel, row, status);
    $("thread").appendChild(card);
    scrollDown();
    command("projects.list").then((d) => {
      for (const p of list(d && d.projects)) {
        if (!p || typeof p.slug !== "string" || kindOf(p) !== "site" || !(count(p.version) > 0)) continue;
        const option = el("option", text(p.name) || p.slug);
        option.value = p.slug;
        if (state.site && state.site.slug === p.slug) option.selected = true;
        sites.appendChild(option);
      }
      if (!sites.options.length) note.textContent = "Make a website first: an email list belongs to a site's signup form.";
      update();
    }, () => { note.textContent = "Couldn't read your sites. Try again."; });
    go.addEventListener("click", async () => {
      go.disabled = true;
      go.textContent = "Adding...";
      status.textContent = "";
      try {
        const d = (await command("contacts.import", { slug: sites.value, csv, attested: true })) || {};
        let done = "Added " + count(d.added) + ", skipped " + count(d.skipped);
        const reasons = d.reasons && typeof d.reasons === "object" ? Object.entries(d.reasons) : [];
        if (reasons.length) done += " (" + reasons.map(([key, n]) => n + " " + key.replace(/_/g, " ")).join(", ") + ")";
        status.textContent = done + ".";
        row.remove();
        tickLabel.remove();
      } catch (e) {
        const message = e.message;
        const link = /https:\/\/\S+/i.exec(message);
        if (link) {
          status.textContent = message.slice(0, link.index);
          status.appendChild(button("Open the email setup page", "link", () => openUrl(link[0])));
        } else {
          status.textContent = message;
        }
        go.textContent = "Add them";
        update();
      }
    });
  }

  // The first sheet of a workbook (a ZIP of XML parts) as CSV text, read
  // here so that the list never needs a library or a trip to the AI.
  // The inflater turns each piece it is given into output at once, so it
  // gets the packed data a few KiB at a time: a piece of the highest
  // ratio unpacks to a few MiB, and the count stops as soon as it passes
  // the cap instead of after the whole part.
  const INFLATE_PIECE = 4096;
  async function inflateCapped(data, cap) {
    const inflater = new DecompressionStream("deflate-raw");
    const writer = inflater.writable.getWriter();
    const reader = inflater.readable.getReader();
    const chunks = [];
    let total = 0;
    let tooBig = false;
    const reading = (async () => {
      for (;;) {
        const piece = await reader.read();
        if (piece.done) return;
        total += piece.value.length;
        if (total > cap) {
          tooBig = true;
          reader.cancel().catch(() => {});
          return;
        }
        chunks.push(piece.value);
      }
    })();
    const writing = (async () => {
      for (let at = 0; at < data.length && !tooBig; at += INFLATE_PIECE) await writer.write(data.subarray(at, at + INFLATE_PIECE));
      if (!tooBig) await writer.close();
    })();
    try {
      await Promise.all([reading, writing]);
    } catch (e) {
      if (!tooBig) throw new TypeError("damaged deflate data");
    }
    if (tooBig) throw new Error(XLSX_TOO_BIG);
    const out = new Uint8Array(total);
    let at = 0;
    for (const c of chunks) { out.set(c, at); at += c.length; }
    return out;
  }

  const byName = (node, local) => node.getElementsByTagNameNS("*", local);
  const textsOf = (node) => [...byName(node, "t")].map((t) => t.textContent).join("");

  async function xlsxToCsv(bytes) {
    let canInflate = typeof DecompressionStream === "function";
    if (canInflate) { try { new DecompressionStream("deflate-raw"); } catch (e) { canInflate = false; } }
    if (!canInflate) throw new Error("This app can't open Excel files here. Save the sheet as CSV and attach that.");
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const u16 = (at) => view.getUint16(at, true);
    const u32 = (at) => view.getUint32(at, true);
    let end = -1;
    for (let at = bytes.length - 22; at >= Math.max(0, bytes.length - 66000); at--) {
      if (u32(at) === 0x06054b50) { end = at; break; }
    }
    if (end < 0) throw new Error("That doesn't look like an Excel file. Save the sheet as CSV and attach that.");
    const entries = new Map();
    const total = u16(end + 10);
    let at = u32(end + 16);
    for (let n = 0; n < total && at + 46 <= bytes.length; n++) {
      if (u32(at) !== 0x02014b50) break;
      const nameLength = u16(at + 28);
      const name = new TextDecoder().decode(bytes.subarray(at + 46, at + 46 + nameLength));
      entries.set(name, { method: u16(at + 10), packed: u32(at + 20), size: u32(at + 24), local: u32(at + 42) });
      at += 46 + nameLength + u16(at + 30) + u16(at + 32);
    }
    const part = async (name) => {
      const e = entries.get(name);
      if (!e) return null;
      if (e.size > MAX_PART) throw new Error(XLSX_TOO_BIG);
      if (e.local + 30 > bytes.length || u32(e.local) !== 0x04034b50) throw new Error("That Excel file is damaged.");
      const start = e.local + 30 + u16(e.local + 26) + u16(e.local + 28);
      if (start + e.packed > bytes.length) throw new RangeError("the part runs past the end of the file");
      const data = bytes.subarray(start, start + e.packed);
      let out;
      if (e.method === 8) out = await inflateCapped(data, MAX_PART);
      else if (e.method === 0) out = data;
      else throw new Error(XLSX_UNREADABLE);
      if (out.length > MAX_PART) throw new Error(XLSX_TOO_BIG);
      const doc = new DOMParser().parseFromString(new TextDecoder().decode(out), "application/xml");
      if (doc.getElementsByTagName("parsererror").length) throw new TypeError("the part is not XML");
      return doc;
    };
    let sheet = null;
    for (const name of entries.keys()) {
      const m = /^xl\/worksheets\/sheet(\d+)\.xml$/.exec(name);
      if (m && (sheet === null || Number(m[1]) < sheet[1])) sheet = [name, Number(m[1])];
    }
    if (!sheet) throw new Error("There is no sheet in that Excel file.");
    const strings = [];
    const shared = await part("xl/sharedStrings.xml");
    if (shared) for (const si of byName(shared, "si")) strings.push(textsOf(si));
    const doc = await part(sheet[0]);
    const rows = [];
    for (const row of byName(doc, "row")) {
      const cells = [];
      for (const c of byName(row, "c")) {
        const letters = (/^[A-Za-z]+/.exec(c.getAttribute("r") || "") || [""])[0].toUpperCase();
        let column = 0;
        for (const ch of letters) column = column * 26 + (ch.charCodeAt(0) - 64);
        const index = Math.max(column - 1, cells.length);
        if (index > 50) continue;
        const v = byName(c, "v")[0];
        const type = c.getAttribute("t");
        const value = type === "s" ? (v ? strings[parseInt(v.textContent, 10)] ?? "" : "")
          : type === "inlineStr" ? textsOf(c) : v ? v.textContent : "";
        while (cells.length < index) cells.push("");
        cells[index] = value;
      }
      if (cells.length) rows.push(cells);
    }
    const quote = (value) => (/[",\r\n]/.test(value) ? '"' + value.replace(/"/g, '""') + '"' : value);
    return rows.slice(0, 5000).map((cells) => cells.map(quote).join(",")).join("\n");
  }

  $("attach").addEventListener("click", () => $("attach-input").click());
  $("attach-input").addEventListener("change", () => {
    addFiles([...$("attach-input").files]);
    $("attach-input").value = "";
  });
  $("ask").addEventListener("paste", (e) => {
    const files = e.clipboardData ? [...e.clipboardData.files] : [];
    if (!files.length) return;
    e.preventDefault();
    addFiles(files);
  });
  const dragsFiles = (e) => !!e.dataTransfer && [...e.dataTransfer.types].includes("Files");
  document.addEventListener("dragover", (e) => {
    if (!dragsFiles(e)) return;
    e.preventDefault();
    $("ask-form").classList.add("dropping");
  });
  document.addEventListener("dragleave", (e) => { if (!e.relatedTarget) $("ask-form").classList.remove("dropping"); });
  document.addEventListener("drop", (e) => {
    $("ask-form").classList.remove("dropping");
    if (!dragsFiles(e)) return;
    e.preventDefault();
    addFiles([...e.dataTransfer.files]);
  });

  // Overlays: while one is open the native preview stays hidden, since it
  // would cover them.
  function overlay(id, open) {
    $(id).hidden = !open;
    state.previewsOpen = !$("previews").hidden || !$("trash-dialog").hidden;
    if (state.previewsOpen) preview("hide"); else showPreview();
  }

  function previewRow(s) {
    const li = el("li", undefined, "pv-row");
    const waiting = s.waiting && typeof s.waiting === "object" ? s.waiting : null;
    const live = s.status === "live";
    const head = el("div");
    head.appendChild(el("b", text(s.name) || s.slug));
    head.appendChild(el("span", waiting ? "Preview waiting" : live ? "Online" : "Not published", waiting ? "badge wait" : live ? "badge ok" : "badge"));
    let line = "";
    if (waiting) {
      line = "Version " + waiting.version + " is waiting to be published.";
      const expires = new Date(typeof waiting.expiresAt === "string" ? waiting.expiresAt : NaN);
      if (!isNaN(expires.getTime())) line += " The private link works until " + expires.toLocaleString() + ".";
      if (s.liveVersion) line += " Online now: version " + s.liveVersion + ".";
    } else {
      line = live ? "Online, with nothing waiting." : "Nothing is online yet.";
    }
    const lineNode = el("div", line, "muted");
    const row = el("div", undefined, "row");
    const all = [];
    const add = (label, cls, action) => { const b = button(label, cls, action); row.appendChild(b); all.push(b); return b; };
    const working = async (pressed, label, work) => {
      const before = pressed.textContent;
      for (const b of all) b.disabled = true;
      pressed.textContent = label;
      try { await work(); } catch (e) { lineNode.textContent = e.message; }
      pressed.textContent = before;
      for (const b of all) b.disabled = false;
    };
    if (waiting && isHttps(waiting.previewUrl)) add("Open preview", "", () => openUrl(waiting.previewUrl));
    if (waiting) {
      add("New link", "", (b) => working(b, "Making a link...", async () => {
        const answer = (await command("project.preview_link", { slug: s.slug, version: waiting.version })) || {};
        openUrl(answer.preview_url);
        loadPreviews();
      }));
      add("Publish", "main", (b) => working(b, "Publishing...", async () => {
        await command("project.publish", { slug: s.slug, version: waiting.version });
        if (state.site && state.site.slug === s.slug) { state.site.publishedVersion = waiting.version; showSite(); }
        loadSites();
        loadPreviews();
      }));
      let asking = null;
      add("Delete preview", "", () => {
        if (asking) return;
        asking = el("div", "Are you sure? Version " + waiting.version + " and its private links will be gone. Your site online is not touched.", "confirm");
        const no = button("Cancel", "", () => { asking.remove(); asking = null; });
        const yes = button("Yes, delete", "danger", async () => {
          yes.disabled = no.disabled = true;
          yes.textContent = "Deleting...";
          try {
            await command("project.preview_delete", { slug: s.slug, version: waiting.version });
            loadSites();
            loadPreviews();
          } catch (e) {
            asking.remove();
            asking = null;
            lineNode.textContent = e.message;
          }
        });
        asking.append(yes, no);
        li.appendChild(asking);
      });
    }
    if (live && isHttps(s.url)) add("Open site", "", () => openUrl(s.url));
    if (s.local && typeof s.local === "object") {
      add("Open in Studio", "", () => {
        overlay("previews", false);
        openSite({ slug: s.slug, name: s.name, version: count(s.local.version), publishedVersion: s.liveVersion, kind: "site" });
      });
    }
    li.append(head, lineNode, row);
    return li;
  }

  async function loadPreviews() {
    const ul = $("previews-list");
    $("previews-note").textContent = "Loading...";
    try {
      const sites = list((await command("previews.list")).sites).filter((s) => s && typeof s.slug === "string");
      ul.textContent = "";
      const ordered = sites.filter((s) => s.waiting).concat(sites.filter((s) => !s.waiting));
      $("previews-note").textContent = ordered.length ? "" : "No sites online yet. Build one and it shows up here.";
      for (const s of ordered) ul.appendChild(previewRow(s));
    } catch (e) {
      ul.textContent = "";
      $("previews-note").textContent = e.message;
    }
  }
  $("open-previews").addEventListener("click", () => { overlay("previews", true); loadPreviews(); });
  $("previews-refresh").addEventListener("click", loadPreviews);
  $("previews-close").addEventListener("click", () => overlay("previews", false));

  function trashItem(item) {
    const li = el("li");
    const about = el("div");
    about.append(el("b", text(item.name) || "Untitled"), el("div", "Deleted " + dayWords(count(item.trashedAt)), "muted"));
    const key = item.here === true ? { slug: item.slug } : { id: item.id };
    const row = el("div", undefined, "row");
    const restore = button("Restore", "", async () => {
      restore.disabled = purge.disabled = true;
      try {
        await command("trash.restore", key);
        loadSites();
        loadTrash();
      } catch (e) {
        restore.disabled = purge.disabled = false;
        $("trash-note").textContent = e.message;
      }
    });
    const purge = button("Delete forever", "danger", () => {
      row.hidden = true;
      const asking = el("div", "Delete " + (text(item.name) || "this project") + " for good? Its online site and its copy in your TavelQuorn account are deleted. This cannot be undone.", "confirm");
      const no = button("Cancel", "", () => { asking.remove(); row.hidden = false; });
      const yes = button("Yes, delete forever", "danger", async () => {
        yes.disabled = no.disabled = true;
        yes.textContent = "Deleting...";
        try {
          await command("trash.purge", key);
          loadSites();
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
    return li;
  }

  async function loadTrash() {
    $("trash-list").textContent = "";
    $("trash-note").textContent = "Looking in the Trash...";
    $("trash-empty").hidden = true;
    try {
      const t = (await command("trash.list")) || {};
      const items = list(t.items).filter((item) => item && typeof item === "object");
      $("trash-note").textContent = (items.length
        ? "Projects stay here until you delete them for good, and their online sites go offline then. They count toward your storage until then."
        : "The Trash is empty.") + (t.offline === true ? " Projects deleted on your other computers are not shown until you are online." : "");
      $("trash-empty").hidden = !items.length;
      for (const item of items) $("trash-list").appendChild(trashItem(item));
    } catch (e) { $("trash-note").textContent = e.message; }
  }
  $("open-trash").addEventListener("click", () => { overlay("trash-dialog", true); $("trash-close").focus(); loadTrash(); });
  $("trash-close").addEventListener("click", () => { overlay("trash-dialog", false); $("open-trash").focus(); });
  $("trash-dialog").addEventListener("click", (e) => { if (e.target === $("trash-dialog")) $("trash-close").click(); });
  let emptyArmed = null;
  $("trash-empty").addEventListener("click", async () => {
    const b = $("trash-empty");
    if (b.disabled) return;
    if (emptyArmed === null) {
      b.textContent = "Click again to delete everything for good";
      emptyArmed = setTimeout(() => { emptyArmed = null; b.textContent = "Empty trash"; }, 5000);
      return;
    }
    clearTimeout(emptyArmed);
    emptyArmed = null;
    b.textContent = "Emptying...";
    b.disabled = true;
    try {
      const r = (await command("trash.empty")) || {};
      loadSites();
      await loadTrash();
      if (count(r.failed) > 0) $("trash-note").textContent = r.failed + " could not be deleted. Open the Trash again when you are online and try once more.";
    } catch (e) { $("trash-note").textContent = e.message; }
    b.textContent = "Empty trash";
    b.disabled = false;
  });

  // The sync row: one switch for every project and one short status line.
  const SYNC_LINES = {
    sign_in: ["Sign in again to sync.", "/account/"],
    storage_full: ["Storage is full.", "/account/live/storage/"],
    held: ["Some projects are waiting.", null],
    waiting: ["Waiting to sync.", null],
  };
  // "Menu", "Menu and Shop", "Menu, Shop and 3 more".
  function nameWords(names) {
    if (names.length <= 2) return names.join(" and ");
    return names.slice(0, 2).join(", ") + " and " + (names.length - 2) + " more";
  }
  // "Synced" only while no project waits for a backup of its current state.
  function syncLine(s) {
    if (!s.on) return ["Off. Projects stay on this computer.", null];
    const waiting = Array.isArray(s.waiting) ? s.waiting.map(text).filter((n) => n !== "") : [];
    if (s.code !== "waiting" && Object.hasOwn(SYNC_LINES, s.code)) return SYNC_LINES[s.code];
    if (s.code === "running") return ["Syncing", null];
    if (s.code === "waiting" || waiting.length > 0) {
      const line = waiting.length > 0 ? "Waiting to sync: " + nameWords(waiting) + "." : SYNC_LINES.waiting[0];
      const why = text(s.problem);
      return [why ? line + " " + why : line, null];
    }
    const lastOk = count(s.lastOk);
    if (lastOk > 0 && Date.now() / 1000 - lastOk > 86400) return ["Last synced " + dayWords(lastOk), null];
    if (lastOk > 0) return ["Synced", null];
    if (s.code === "ok") return ["Up to date", null];
    return ["Starting", null];
  }
  function drawSync() {
    const s = state.sync.last;
    $("bk-row").hidden = !(state.sync.offered && s);
    if (!s) return;
    $("bk-toggle").checked = !!s.on;
    const [line, path] = syncLine(s);
    const status = $("bk-status");
    status.textContent = line;
    const link = path && state.domains.account ? "https://" + state.domains.account + path : null;
    status.disabled = !link;
    status.classList.toggle("link", !!link);
    if (link) { status.title = "Open your TavelQuorn account"; status.dataset.href = link; } else { status.removeAttribute("title"); delete status.dataset.href; }
  }
  $("bk-status").addEventListener("click", () => { if ($("bk-status").dataset.href) openUrl($("bk-status").dataset.href); });
  const acceptSync = (d) => { if (d && typeof d === "object") state.sync.last = d; drawSync(); };
  function pollSync() {
    command("backup.auto").then((d) => { acceptSync(d); applyPendingTranscript(); }, () => {});
  }
  function startSync() {
    state.sync.offered = true;
    clearInterval(state.sync.timer);
    pollSync();
    state.sync.timer = setInterval(pollSync, 5000);
    drawSync();
  }
  function stopSync() {
    state.sync.offered = false;
    clearInterval(state.sync.timer);
    state.sync.timer = null;
    $("bk-row").hidden = true;
  }
  $("bk-toggle").addEventListener("change", async () => {
    const toggle = $("bk-toggle");
    const s = state.sync.last;
    if (!s) { toggle.checked = false; return; }
    toggle.checked = !!s.on;
    toggle.disabled = true;
    try { acceptSync(await command("backup.setAll", { on: !s.on })); } catch (e) { drawSync(); }
    toggle.disabled = false;
  });

  // Messages from the program.
  const handlers = {
    reply(m) {
      const waiting = state.pending.get(m.id);
      if (!waiting) return;
      state.pending.delete(m.id);
      if (m.ok === true) waiting.resolve(m.data);
      else waiting.reject(new Error(typeof m.error === "string" && m.error ? m.error : "That didn't work."));
    },
    menu(m) {
      if (m.action === "new") { $("new-form").hidden = true; setMenu(true); }
      else if (m.action === "reveal") revealOpen();
      else if (m.action === "publish") $("publish").click();
    },
    projects() { loadSites(); },
    transcript(m) {
      if (typeof m.slug !== "string") return;
      state.waitingTranscript = m.slug;
      applyPendingTranscript();
    },
    pulled(m) {
      if (typeof m.slug !== "string") return;
      state.site = asProject({ slug: m.slug, name: m.name, version: m.version, publishedVersion: m.publishedVersion, kind: m.projectKind });
      if (state.cur) {
        const names = (value) => list(value).map(String).join(", ");
        if (list(m.setAside).length) above(el("div", "Your own changes to " + names(m.setAside) + " were set aside in the .tavelquorn folder before the new version was saved.", "msg notice"));
        if (text(m.picturesError)) above(el("div", "Pictures couldn't be saved on this computer yet: " + m.picturesError, "msg notice"));
        if (list(m.skipped).length) above(el("div", "Not saved on this computer: " + names(m.skipped), "msg notice"));
      }
      showSite();
      loadSites();
      emptySlot();
      showPreview();
    },
    pullfailed(m) { if (state.cur) above(el("div", "Couldn't save the site to this computer: " + text(m.message), "msg bad")); },
    event(m) {
      const ev = m.ev;
      if (!state.cur || !ev || typeof ev !== "object") return;
      if (ev.type === "step") stepLine(ev);
      else if (ev.type === "confirm") confirmCard(ev);
      else if (ev.type === "say" && typeof ev.text === "string") state.cur.said = ev.text;
      scrollDown();
    },
    result(m) { finish(m.result); },
    error(m) { fail(text(m.message)); },
  };
  window.tqStudio = Object.freeze({
    on: (m) => {
      if (!m || typeof m !== "object" || Array.isArray(m) || !Object.hasOwn(handlers, m.kind)) return;
      handlers[m.kind](m);
    },
  });

  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    if (menuOpen()) { setMenu(false); $("new-site").focus(); return; }
    if (!$("trash-dialog").hidden) $("trash-close").click();
    else if (!$("previews").hidden) $("previews-close").click();
  });
  new ResizeObserver(placePreview).observe($("preview-slot"));
  window.addEventListener("resize", placePreview);

  // Start-up: wait for a signed-in user, then stay in the app.
  async function checkSignIn() {
    let s;
    try { s = (await command("state")) || {}; } catch (e) { setTimeout(checkSignIn, 2000); return; }
    if (s.signedIn !== true) {
      $("app").hidden = true;
      $("signed-out").hidden = false;
      $("signed-out-note").textContent = "Waiting for you to sign in...";
      preview("hide");
      setTimeout(checkSignIn, 2000);
      return;
    }
    $("signed-out").hidden = true;
    $("app").hidden = false;
    state.liveOff = s.liveOn !== true;
    state.domains = { account: text(s.accountDomain).toLowerCase(), sites: text(s.sitesDomain).toLowerCase() };
    if (s.backup === true) startSync(); else stopSync();
    if (state.liveOff) $("foot").textContent = LIVE_OFF_NOTE;
    showSite();
    loadSites();
    if (!state.site && !$("hero")) renderHero(state.tab);
  }
  command("app.version").then((d) => { if (d && text(d.version)) $("ver").textContent = "Studio " + d.version; }, () => {});
  checkSignIn();
})();
