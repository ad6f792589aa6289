"""A real WebKitGTK view for the page tests: loads one of the programs' own
pages with a recording window.ipc and a clock the test moves by hand, runs
script in it and hands the results back as Python values.

Run under an X server (xvfb-run) and a session bus (dbus-run-session); the
tests skip, with the reason, when no display can be opened.
"""
import json
import os
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

# Installed before the page's own script: every posted message is kept in
# order, and timers and Date.now run on a clock that moves only when the
# test calls __advance(ms), so polls are tested without waiting for them.
RECORDER = r"""
(() => {
  let clock = 1700000000000;
  let nextId = 1;
  const timers = new Map();
  Date.now = () => clock;
  const add = (fn, ms, every) => {
    const id = nextId++;
    timers.set(id, { fn, ms: Math.max(0, ms | 0), at: clock + Math.max(0, ms | 0), every });
    return id;
  };
  window.setTimeout = (fn, ms) => add(fn, ms, false);
  window.setInterval = (fn, ms) => add(fn, ms, true);
  window.clearTimeout = window.clearInterval = (id) => { timers.delete(id); };
  window.__advance = (ms) => {
    const end = clock + ms;
    for (;;) {
      let due = null;
      for (const [id, t] of timers) if (t.at <= end && (due === null || t.at < due[1].at)) due = [id, t];
      if (due === null) break;
      const [id, t] = due;
      clock = t.at;
      if (t.every) t.at += Math.max(1, t.ms); else timers.delete(id);
      t.fn();
    }
    clock = end;
  };
  window.__timers = () => timers.size;
  window.__posted = [];
  // A page that posts plain words (the Setup page's "pull:cursor") has
  // them recorded as they are; JSON is recorded as its value.
  window.ipc = { postMessage: (text) => {
    let value = text;
    try { value = JSON.parse(text); } catch (e) { /* kept as text */ }
    window.__posted.push(value);
  } };
})();
"""


def display_available():
    return Gtk.init_check(sys.argv)[0]


class Page:
    """html_path: a page with its script and style inline. Or files: a map
    of paths ("/index.html", "/studio.js", ...) to the files that serve them
    from the custom scheme `scheme` (as the studio serves its page), the
    page being the first."""

    def __init__(self, html_path=None, files=None, scheme="tqstudio", size=(900, 1200)):
        self.html = None
        self.files = files
        if html_path is not None:
            with open(html_path, encoding="utf-8") as f:
                self.html = f.read()
        if files is not None:
            Page._register(scheme, self)
            self.address = "%s://localhost%s" % (scheme, next(iter(files)))
        self.size = size
        self.window, self.view = Page._view_of_size(size)
        self._load()

    _views = {}

    @staticmethod
    def _view_of_size(size):
        if size not in Page._views:
            window = Gtk.Window(title="TavelQuorn page test")
            manager = WebKit2.UserContentManager()
            manager.add_script(WebKit2.UserScript.new(RECORDER, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                                      WebKit2.UserScriptInjectionTime.START, None, None))
            view = WebKit2.WebView.new_with_user_content_manager(manager)
            view.get_settings().set_enable_write_console_messages_to_stdout(True)
            window.add(view)
            window.set_default_size(*size)
            window.show_all()
            Page._views[size] = (window, view)
        return Page._views[size]

    def _wait(self, done, seconds=60):
        context = GLib.MainContext.default()
        deadline = GLib.get_monotonic_time() + seconds * 1_000_000
        while not done():
            if GLib.get_monotonic_time() > deadline:
                raise TimeoutError("the web view did not finish in time")
            context.iteration(False) or GLib.usleep(1000)

    _schemes = {}

    @staticmethod
    def _register(scheme, page):
        # A scheme is registered once per process; it serves the newest page.
        if scheme not in Page._schemes:
            WebKit2.WebContext.get_default().register_uri_scheme(scheme, lambda r: Page._schemes[scheme]._serve(r))
        Page._schemes[scheme] = page

    def _serve(self, request):
        kinds = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8"}
        path = request.get_path()
        if path not in self.files:
            request.finish_error(GLib.Error.new_literal(GLib.quark_from_string("page-test"), "not found", 1))
            return
        with open(self.files[path], "rb") as f:
            body = f.read()
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(body))
        request.finish(stream, len(body), kinds[os.path.splitext(path)[1]])

    def _load(self):
        finished = []
        handler = self.view.connect("load-changed",
                                    lambda v, e: finished.append(1) if e == WebKit2.LoadEvent.FINISHED else None)
        if self.files is None:
            self.view.load_html(self.html, "about:blank")
        else:
            # The page's own markup at its own address, so that its script
            # and style come from the scheme under its content policy.
            with open(next(iter(self.files.values())), encoding="utf-8") as f:
                self.view.load_html(f.read(), self.address)
        self._wait(lambda: finished)
        self.view.disconnect(handler)

    def run(self, script):
        """Evaluates script (an expression) and returns its JSON value."""
        result = []

        def done(view, task):
            try:
                value = view.evaluate_javascript_finish(task)
                result.append(("ok", value.to_json(0) if value is not None else "null"))
            except GLib.Error as e:
                result.append(("error", e.message))

        wrapped = "JSON.stringify((() => { return (%s); })()) ?? 'null'" % script
        self.view.evaluate_javascript(wrapped, -1, None, None, None, done)
        self._wait(lambda: result)
        kind, value = result[0]
        if kind == "error":
            raise RuntimeError("script failed: %s\n%s" % (value, script))
        decoded = json.loads(value)
        return json.loads(decoded) if isinstance(decoded, str) else decoded

    # Conveniences shared by the page tests.
    def answer(self, function, answer):
        self.run("(window.%s(%s), null)" % (function, json.dumps(answer)))

    def posted(self):
        return self.run("window.__posted.splice(0)")

    def advance(self, ms):
        self.run("(window.__advance(%d), null)" % ms)

    def click(self, label, index=0):
        """Clicks the index-th button whose text is label; fails when none."""
        found = self.run("""(() => {
          const b = [...document.querySelectorAll('button')].filter(x => x.textContent === %s)[%d];
          if (!b) return false; b.click(); return true; })()""" % (json.dumps(label), index))
        if not found:
            raise AssertionError("no button %r among %r" % (label, self.buttons()))

    def buttons(self):
        return self.run("[...document.querySelectorAll('button')].map(b => b.textContent)")

    def text(self, selector="#view"):
        return self.run("(document.querySelector(%s) || {textContent: null}).textContent" % json.dumps(selector))

    def set_value(self, selector, value):
        self.run("(document.querySelector(%s).value = %s, null)" % (json.dumps(selector), json.dumps(value)))

    def screenshot(self, path):
        """Writes the screen of the virtual X server as PNG, once the view
        has painted (for a person to look at)."""
        painted = GLib.get_monotonic_time() + 700_000
        self._wait(lambda: GLib.get_monotonic_time() > painted)
        subprocess.run(["import", "-window", "root", "-crop", "%dx%d+0+0" % self.size, path], check=True)

    def close(self):
        """Leaves the window and its view to the next page of this size:
        that page loads its own document afresh, with a new script context
        and the recorder installed again, so nothing a test checks carries
        over. A new view per test started a web process of its own, about
        a CPU second each."""
