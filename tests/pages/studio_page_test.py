"""The studio's page in a real WebKitGTK view, served from its own scheme
under its own content policy: the program's side is played by answering
the commands the page posts, and each test checks what the page draws and
the commands it sends. Files reach the page the ways a user gives them
(pasted, dropped), made by real tools (Python's zipfile for workbooks).

    studio_page_test.py PAGES_DIR [unittest arguments]
"""
import base64
import io
import json
import os
import struct
import sys
import unittest
import zipfile
import zlib

import page_harness

PAGES = None
NOW = 1700000000  # the harness clock, in seconds (2023-11-14 22:13:20 UTC)
MiB = 1024 * 1024
ACCOUNT = "tavelquorn.com"
SITES = "tavelquorn.site"
XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
PICTURES_NOTE = ("Pictures: JPG, PNG, WebP, GIF or AVIF up to 10 MB, ten at a time. "
                 "Contact lists: a .csv, .txt or Excel (.xlsx) file.")
UNREADABLE = "That Excel file can't be read. Save the sheet as CSV and attach that."
TOO_BIG = "That sheet is too big. Save it as CSV and attach that."


def base36(n):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = ""
    while n:
        n, r = divmod(n, 36)
        out = digits[r] + out
    return out or "0"


def b64(data):
    return base64.b64encode(data).decode()


class StudioPage(unittest.TestCase):
    """Loads the page and keeps the commands it posted and nobody answered."""

    def setUp(self):
        self.page = page_harness.Page(files={"/index.html": os.path.join(PAGES, "studio_index.html"),
                                             "/studio.js": os.path.join(PAGES, "studio_script.html"),
                                             "/studio.css": os.path.join(PAGES, "studio_style.html")},
                                      size=(1200, 800))
        self.backlog = []

    def tearDown(self):
        self.page.close()

    # Talking to the page as the program does.
    def js(self, expression):
        return self.page.run(expression)

    def on(self, message):
        self.js("(window.tqStudio.on(%s), null)" % json.dumps(message))

    def pump(self):
        self.backlog += self.page.posted()

    def sent(self, cmd=None):
        """Everything posted since the last look (only cmd when given), taken off the backlog."""
        self.pump()
        taken = [m for m in self.backlog if cmd is None or m.get("cmd") == cmd]
        self.backlog = [m for m in self.backlog if m not in taken]
        return taken

    def expect(self, cmd):
        """The first unanswered cmd; waits a little for the page to read
        files before it sends."""
        def found():
            self.pump()
            return any(m.get("cmd") == cmd for m in self.backlog)

        try:
            self.page._wait(found, seconds=10)
        except TimeoutError:
            raise AssertionError("the page did not send %s; it sent %r" % (cmd, self.backlog)) from None
        m = next(m for m in self.backlog if m.get("cmd") == cmd)
        self.backlog.remove(m)
        return m

    def answer(self, cmd, data=None):
        m = self.expect(cmd)
        self.on({"kind": "reply", "id": m["id"], "ok": True, "data": data})
        return m

    def refuse(self, cmd, error):
        m = self.expect(cmd)
        self.on({"kind": "reply", "id": m["id"], "ok": False, "error": error})
        return m

    def wait_for(self, expression):
        """Spins the view until expression is truthy (file reading and
        decompression finish on their own time); returns its value."""
        found = []

        def check():
            value = self.js(expression)
            # An element comes back as {}: found all the same.
            if value is not None and value is not False and value != "" and value != 0:
                found.append(value)
            return bool(found)

        self.page._wait(check, seconds=15)
        return found[0]

    def text(self, element_id):
        return self.js("document.getElementById(%s).textContent" % json.dumps(element_id))

    def hidden(self, element_id):
        return self.js("document.getElementById(%s).hidden" % json.dumps(element_id))

    def buttons_in(self, selector):
        return self.js("[...document.querySelectorAll(%s + ' button')].map(b => b.textContent)" % json.dumps(selector))

    def click_in(self, selector, label):
        found = self.js("""(() => { const b = [...document.querySelectorAll(%s + ' button')]
          .filter(x => x.textContent === %s).pop(); if (!b) return false; b.click(); return true; })()"""
                        % (json.dumps(selector), json.dumps(label)))
        self.assertTrue(found, "no button %r in %s among %r" % (label, selector, self.buttons_in(selector)))

    # Start-up and projects.
    def sign_in(self, projects=(), **state):
        self.answer("app.version", {"version": "2.1.2"})
        reply = {"signedIn": True, "liveOn": True, "backup": True, "accountDomain": ACCOUNT, "sitesDomain": SITES}
        reply.update(state)
        self.answer("state", reply)
        if reply["backup"]:
            self.answer("backup.auto", {"on": True, "code": "ok", "lastOk": 0})
        self.answer("projects.list", {"projects": list(projects)})

    def open_project(self, project, transcript=()):
        self.js("""(() => { const b = [...document.querySelectorAll('#sites button')]
          .find(x => x.textContent === %s); b.click(); return null; })()""" % json.dumps(project["name"]))
        self.answer("transcript.load", {"messages": list(transcript)})
        self.answer("projects.list", {"projects": [project]})
        self.answer("files.tree", {"files": ["index.html"] if project.get("version") else []})
        if project.get("version"):
            self.answer("project.sync", {"version": project["version"],
                                         "publishedVersion": project.get("publishedVersion")})
        self.sent()

    def type_and_send(self, request):
        self.page.set_value("#ask", request)
        self.js("(document.getElementById('send').click(), null)")

    def start_ask(self, request="Make it blue"):
        self.type_and_send(request)
        return self.expect("task.start")

    # Files, handed over the ways a user does.
    def _transfer(self, files):
        specs = [{"name": f[0], "type": f[1], "b64": b64(f[2])} if isinstance(f[2], bytes)
                 else {"name": f[0], "type": f[1], "size": f[2]} for f in files]
        return """const dt = new DataTransfer();
          for (const f of %s) {
            const bytes = f.b64 !== undefined ? Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0)) : new Uint8Array(f.size);
            dt.items.add(new File([bytes], f.name, { type: f.type }));
          }""" % json.dumps(specs)

    def drop(self, *files):
        self.js("""(() => { %s
          document.getElementById('thread').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
          return null; })()""" % self._transfer(files))

    def paste(self, *files):
        return self.js("""(() => { %s
          const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
          document.getElementById('ask').dispatchEvent(e);
          return e.defaultPrevented; })()""" % self._transfer(files))

    def attached_names(self):
        return self.js("[...document.querySelectorAll('#attach-strip button')].map(b => b.getAttribute('aria-label').slice(7))")

    def note(self):
        return None if self.hidden("attach-note") else self.text("attach-note")


WEBSITE = {"slug": "bakery", "name": "Bakery", "version": 2, "publishedVersion": 1, "kind": "site"}


class StartAndHeader(StudioPage):
    def test_signed_out_polls_until_signed_in(self):
        self.answer("app.version", {"version": "2.1.2"})
        for _ in range(3):
            self.answer("state", {"signedIn": False, "liveOn": False, "backup": True})
            self.assertFalse(self.hidden("signed-out"))
            self.assertTrue(self.hidden("app"))
            self.assertEqual(self.text("signed-out-note"), "Waiting for you to sign in...")
            self.assertEqual(self.sent("preview.hide"), [{"cmd": "preview.hide"}])
            self.page.advance(1999)
            self.assertEqual(self.sent("state"), [], "no second look before two seconds")
            self.page.advance(1)
        self.answer("state", {"signedIn": True, "liveOn": False, "backup": False, "accountDomain": ACCOUNT,
                              "sitesDomain": SITES})
        self.answer("projects.list", {"projects": []})
        self.assertTrue(self.hidden("signed-out"))
        self.assertFalse(self.hidden("app"))
        self.assertEqual(self.text("ver"), "Studio 2.1.2")
        self.assertEqual(self.text("foot"), "Live is switched off on this computer, so building is paused.")
        self.assertEqual(self.js("document.querySelector('#hero h2').textContent"), "What would you like to build?")
        self.assertTrue(self.hidden("bk-row"), "sync not offered: no row and no polling")
        self.page.advance(20000)
        self.assertEqual(self.sent("backup.auto"), [])
        self.assertEqual(self.sent("state"), [], "signed in once is enough")

    def test_the_header_follows_the_open_project(self):
        # (project, site-state, publish hidden, publish disabled, print label, print is main, print hidden,
        #  send-email hidden)
        cases = [
            (dict(WEBSITE, version=4, publishedVersion=3), "Saved on this computer", False, False, "Print or save PDF", False, False, True),
            (dict(WEBSITE, version=3, publishedVersion=3), "Online", False, True, "Print or save PDF", False, False, True),
            (dict(WEBSITE, version=0, publishedVersion=None), "New, nothing made yet", False, True, "Print or save PDF", False, False, True),
            ({"slug": "old", "name": "Old", "version": 1, "kind": "poster"}, "Saved on this computer", False, False, "Print or save PDF", False, False, True),
            ({"slug": "menu", "name": "Menu", "version": 1, "kind": "flyer"}, "Saved on this computer", True, True, "Save as PDF", True, False, True),
            ({"slug": "news", "name": "News", "version": 1, "kind": "email"}, "Saved on this computer", True, True, "Print or save PDF", False, True, False),
        ]
        self.sign_in()
        for project, site_state, publish_hidden, publish_disabled, print_label, print_main, print_hidden, mail_hidden in cases:
            with self.subTest(project=project):
                self.on({"kind": "projects"})
                tab = project["kind"] if project["kind"] in ("flyer", "email") else "site"
                self.answer("projects.list", {"projects": [project]})
                self.js("(document.querySelector('#tabs [data-tab=%s]').click(), null)" % tab)
                self.answer("projects.list", {"projects": [project]})
                self.open_project(project)
                self.assertEqual(self.text("site-name"), project["name"])
                self.assertEqual(self.text("site-state"), site_state)
                self.assertEqual(self.hidden("publish"), publish_hidden)
                self.assertEqual(self.js("document.getElementById('publish').disabled"), publish_disabled)
                self.assertEqual(self.text("print"), print_label)
                self.assertEqual(self.js("document.getElementById('print').classList.contains('main')"), print_main)
                self.assertEqual(self.hidden("print"), print_hidden)
                self.assertEqual(self.hidden("send-email"), mail_hidden)


    def test_header_buttons_and_menu_actions(self):
        self.sign_in(projects=[WEBSITE])
        self.on({"kind": "menu", "action": "reveal"})
        self.assertEqual(self.expect("project.reveal")["args"], {"slug": ""}, "nothing open: the sites folder")
        self.on({"kind": "menu", "action": "publish"})
        self.assertEqual(self.sent("project.publish"), [], "nothing to publish")
        self.on({"kind": "menu", "action": "new"})
        self.assertFalse(self.hidden("new-menu"))
        self.assertEqual(self.js("document.activeElement.textContent"), "Website")
        self.js("(document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), null)")
        self.assertTrue(self.hidden("new-menu"))
        self.assertEqual(self.js("document.activeElement.id"), "new-site")
        self.open_project(WEBSITE)
        for button in ["print", "pv-print"]:
            self.js("(document.getElementById('%s').click(), null)" % button)
        self.assertEqual(self.sent("preview.print"), [{"cmd": "preview.print"}] * 2)
        self.on({"kind": "menu", "action": "reveal"})
        self.assertEqual(self.expect("project.reveal")["args"], {"slug": "bakery"})
        self.on({"kind": "menu", "action": "publish"})
        self.assertEqual(self.expect("project.publish")["args"], {"slug": "bakery", "version": 2})
        self.assertEqual(self.text("publish"), "Publishing...")
        self.js("(document.getElementById('pv-download').click(), null)")
        self.assertEqual(self.text("pv-download"), "Saving...")
        self.answer("project.download", {"path": "/home/u/Downloads/bakery.zip"})
        self.assertEqual(self.text("pv-download"), "Saved to Downloads")
        self.assertTrue(self.js("document.getElementById('pv-download').disabled"))
        self.page.advance(2500)
        self.assertEqual(self.text("pv-download"), "Download")
        self.assertFalse(self.js("document.getElementById('pv-download').disabled"))
        self.js("(document.getElementById('pv-download').click(), null)")
        self.refuse("project.download", "Downloads is full.")
        self.assertEqual((self.text("pv-download"), self.text("foot")), ("Download", "Downloads is full."))
        self.js("(document.getElementById('delete-site').click(), null)")
        self.assertTrue(self.js("document.getElementById('delete-site').disabled"))
        self.refuse("project.trash", "The project is busy.")
        self.assertEqual(self.text("foot"), "The project is busy.")
        self.assertEqual(self.text("site-name"), "Bakery")
        self.assertFalse(self.js("document.getElementById('delete-site').disabled"))


class Pictures(StudioPage):
    def setUp(self):
        super().setUp()
        self.sign_in()

    def test_which_pictures_join_the_strip(self):
        pasted = "pasted-" + base36(NOW * 1000)
        png = b"\x89PNG\r\n\x1a\n"
        cases = [
            ("a pasted screenshot", "paste", [("image.png", "image/png", png)], [pasted + "-0.png"], None),
            ("a pasted jpeg without a name", "paste", [("", "image/jpeg", b"\xff\xd8")], [pasted + "-0.jpg"], None),
            ("a named picture keeps its name", "drop", [("shop front.webp", "image/webp", b"RIFF")], ["shop front.webp"], None),
            ("eleven pictures", "drop", [("p%d.png" % i, "image/png", png) for i in range(11)],
             ["p%d.png" % i for i in range(10)], PICTURES_NOTE),
            ("12 MiB and a BMP among good ones", "drop",
             [("big.png", "image/png", 12 * MiB), ("old.bmp", "image/bmp", b"BM"), ("ok.gif", "image/gif", b"GIF8")],
             ["ok.gif"], PICTURES_NOTE),
            ("exactly 10 MiB", "drop", [("edge.avif", "image/avif", 10 * MiB)], ["edge.avif"], None),
            ("one byte more", "drop", [("over.avif", "image/avif", 10 * MiB + 1)], [], PICTURES_NOTE),
        ]
        for label, way, files, names, note in cases:
            with self.subTest(label):
                self.js("([...document.querySelectorAll('#attach-strip button')].forEach(b => b.click()), null)")
                self.js("(document.getElementById('attach-note').hidden = true, null)")
                if way == "paste":
                    self.assertTrue(self.paste(*files), "a paste of files inserts no text")
                else:
                    self.drop(*files)
                self.assertEqual(self.attached_names(), names)
                self.assertEqual(self.hidden("attach-strip"), not names)
                self.assertEqual(self.note(), note)
        self.assertEqual(self.sent(), [], "collecting pictures sends nothing")

    def test_a_thumbnail_and_its_remove_button(self):
        png = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
        self.drop(("dot.png", "image/png", png), ("two.png", "image/png", png))
        self.wait_for("document.querySelectorAll('#attach-strip img').length === 2")
        self.assertTrue(self.js("[...document.querySelectorAll('#attach-strip img')].every(i => i.src.startsWith('data:image/png;base64,'))"))
        self.js("(document.querySelector('#attach-strip button[aria-label=\"Remove dot.png\"]').click(), null)")
        self.assertEqual(self.attached_names(), ["two.png"])
        self.assertEqual(self.text("attach-strip").strip(), "\u00d7")

    def test_sending_uploads_then_names_the_pictures(self):
        cases = [
            ("", "Use these pictures on my site."),
            ("Put them in the gallery", "Put them in the gallery"),
        ]
        for typed, opening in cases:
            with self.subTest(typed=typed):
                self.drop(("a.png", "image/png", b"\x89PNG-a"), ("b.gif", "image/gif", b"GIF89a-b"))
                self.type_and_send(typed)
                upload = self.expect("photos.upload")
                self.assertEqual(upload["args"], {"files": [
                    {"name": "a.png", "type": "image/png", "data": b64(b"\x89PNG-a")},
                    {"name": "b.gif", "type": "image/gif", "data": b64(b"GIF89a-b")}]})
                self.assertTrue(self.js("document.getElementById('send').disabled"))
                self.on({"kind": "reply", "id": upload["id"], "ok": True,
                         "data": {"saved": ["a.png", "b-1.gif"], "skipped": []}})
                start = self.expect("task.start")
                self.assertEqual(list(start["args"]), ["text", "history", "slug", "name", "kind", "redo", "photos"])
                self.assertEqual(start["args"]["text"], opening + "\n\n(Pictures I added, ready to use on the site: a.png, b-1.gif)")
                self.assertEqual(start["args"]["photos"], ["a.png", "b-1.gif"])
                self.assertTrue(self.hidden("attach-strip"))
                self.assertEqual(self.js("document.getElementById('ask').value"), "")
                self.on({"kind": "result", "result": {"status": "done", "text": "Done."}})

    def test_a_failed_upload_keeps_the_pictures_and_the_text(self):
        cases = [
            ({"saved": ["a.png"], "skipped": ["b.gif", "c.png"]}, None, "Not saved: b.gif, c.png"),
            (None, "Up to ten pictures at a time, each under 10 MB.", "Up to ten pictures at a time, each under 10 MB."),
        ]
        for data, error, note in cases:
            with self.subTest(note=note):
                self.js("([...document.querySelectorAll('#attach-strip button')].forEach(b => b.click()), null)")
                self.drop(("a.png", "image/png", b"1"), ("b.gif", "image/gif", b"2"), ("c.png", "image/png", b"3"))
                self.type_and_send("my words")
                if error:
                    self.refuse("photos.upload", error)
                else:
                    self.answer("photos.upload", data)
                self.assertEqual(self.note(), note)
                self.assertEqual(self.attached_names(), ["a.png", "b.gif", "c.png"])
                self.assertEqual(self.js("document.getElementById('ask').value"), "my words")
                self.assertFalse(self.js("document.getElementById('send').disabled"))
                self.assertEqual(self.sent("task.start"), [])

    def test_a_pdf_is_created_before_its_first_ask_with_the_pictures(self):
        self.js("(document.querySelector('#tabs [data-tab=flyer]').click(), null)")
        self.answer("projects.list", {"projects": []})
        self.drop(("menu.jpg", "image/jpeg", b"\xff\xd8"))
        self.type_and_send("")
        self.answer("photos.upload", {"saved": ["menu.jpg"], "skipped": []})
        self.assertEqual(self.answer("project.create", {"slug": "pdf", "name": "PDF", "kind": "flyer"})["args"],
                         {"name": "PDF", "kind": "flyer"})
        start = self.expect("task.start")
        self.assertEqual((start["args"]["slug"], start["args"]["kind"], start["args"]["photos"]), ("pdf", "flyer", ["menu.jpg"]))


def sheet_xml(rows):
    """rows: lists of cell XML."""
    body = "".join("<row>%s</row>" % "".join(cells) for cells in rows)
    return ('<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/'
            'spreadsheetml/2006/main"><sheetData>%s</sheetData></worksheet>' % body).encode()


def workbook(parts, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=method) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        for name, data in parts.items():
            z.writestr(name, data)
    return out.getvalue()


def central_entry(data, name):
    """The offset of name's central directory entry."""
    at = data.rfind(b"PK\x05\x06")
    count, offset = struct.unpack_from("<H", data, at + 10)[0], struct.unpack_from("<I", data, at + 16)[0]
    for _ in range(count):
        name_len, extra, comment = struct.unpack_from("<HHH", data, offset + 28)
        if data[offset + 46:offset + 46 + name_len].decode() == name:
            return offset
        offset += 46 + name_len + extra + comment
    raise KeyError(name)


def patched(data, at, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, at, value)
    return bytes(data)


def bomb(inflated_mib):
    """A workbook whose sheet claims 100 bytes and inflates to inflated_mib
    MiB: one fully flushed deflate piece of 1 MiB of blanks repeated, so a
    reader that unpacks it whole before checking runs out of room long
    before it could say the sheet is too big."""
    blanks = b" " * MiB
    first = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = sheet_xml([['<c r="A1"><v>x@y.z</v></c>']])[:-len(b"</sheetData></worksheet>")]
    packed = first.compress(head) + first.compress(blanks) + first.flush(zlib.Z_FULL_FLUSH)
    again = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = again.compress(blanks) + again.flush(zlib.Z_FULL_FLUSH)
    packed += piece * (inflated_mib - 1) + b"\x03\x00"
    stored = workbook({"xl/worksheets/sheet1.xml": b"x" * 100}, zipfile.ZIP_STORED)
    # Put the deflated stream in place of the stored sheet, keeping the lie of its size.
    entry = central_entry(stored, "xl/worksheets/sheet1.xml")
    local = struct.unpack_from("<I", stored, entry + 42)[0]
    name_len, extra = struct.unpack_from("<HH", stored, local + 26)
    start = local + 30 + name_len + extra
    data = bytearray(stored[:start] + packed + stored[start + 100:])
    shift = len(packed) - 100
    entry += shift
    struct.pack_into("<H", data, local + 8, 8)
    struct.pack_into("<I", data, local + 18, len(packed))
    struct.pack_into("<H", data, entry + 10, 8)
    struct.pack_into("<I", data, entry + 20, len(packed))
    end = bytes(data).rfind(b"PK\x05\x06")
    struct.pack_into("<I", data, end + 16, struct.unpack_from("<I", data, end + 16)[0] + shift)
    return bytes(data)


class ContactListCase(StudioPage):
    def setUp(self):
        super().setUp()
        self.sign_in(projects=[WEBSITE])

    def card_heading(self):
        return self.js("(document.querySelector('.import b') || {}).textContent || null")

    def clear(self):
        self.js("(document.querySelectorAll('.import').forEach(c => c.remove()), document.getElementById('attach-note').hidden = true, null)")

    def imported_csv(self, name, data, kind=XLSX_TYPE):
        """Drops a file, lets its card open and posts the import; the csv the page sent, or the note."""
        self.clear()
        self.drop((name, kind, data))
        self.wait_for("document.querySelector('.import') || !document.getElementById('attach-note').hidden")
        if not self.js("!!document.querySelector('.import')"):
            return None, self.note()
        self.answer("projects.list", {"projects": [WEBSITE]})
        self.js("(document.querySelector('.import input[type=checkbox]').click(), null)")
        self.click_in(".import", "Add them")
        return self.expect("contacts.import")["args"]["csv"], self.card_heading()


class ContactLists(ContactListCase):

    def test_text_lists_are_counted_or_refused(self):
        cases = [
            ("list.txt", "text/plain", "a@x.com\nb@x.com\r\nno address here\nc@x.com\n", "Add 3 people from list.txt", None),
            ("one.csv", "text/csv", "name,email\nAnn,ann@x.com", "Add 1 person from one.csv", None),
            ("exactly.csv", "", "\n".join("p%d@x.com" % i for i in range(1000)), "Add 1000 people from exactly.csv", None),
            ("LIST.CSV", "", "a@x.com", "Add 1 person from LIST.CSV", None),
            ("notes", "text/plain", "a@x.com", "Add 1 person from notes", None),
            ("big.csv", "text/csv", "\n".join("p%d@x.com" % i for i in range(1001)), None,
             "Import at most 1,000 people at a time. Split big.csv into smaller files."),
            ("none.txt", "text/plain", "nobody\nhere", None, "none.txt has no email addresses in it."),
            ("huge.csv", "text/csv", "a@x.com\n" * (MiB // 8 + 1), None, "That file is too big. Contact lists are up to 1 MB."),
        ]
        for name, kind, content, heading, note in cases:
            with self.subTest(name):
                self.clear()
                self.drop((name, kind, content.encode()))
                self.wait_for("document.querySelector('.import') || !document.getElementById('attach-note').hidden")
                self.assertEqual(self.card_heading(), heading)
                self.assertEqual(self.note(), note)
                self.assertEqual(self.attached_names(), [], "a list is never a picture")
        self.clear()
        self.drop(("big.xlsx", XLSX_TYPE, 5 * MiB + 1))
        self.assertEqual(self.wait_for("!document.getElementById('attach-note').hidden && document.getElementById('attach-note').textContent"),
                         "That file is too big. Excel files are up to 5 MB.")

    def test_the_import_card_sends_the_list_to_the_chosen_site(self):
        shop = {"slug": "shop", "name": "Shop", "version": 1, "kind": "site"}
        self.on({"kind": "projects"})
        self.answer("projects.list", {"projects": [WEBSITE, shop]})
        self.open_project(shop)
        content = "a@x.com\nb@x.com\nc@x.com"
        self.drop(("people.csv", "text/csv", content.encode()))
        self.wait_for("document.querySelector('.import')")
        self.answer("projects.list", {"projects": [
            WEBSITE, {"slug": "empty", "name": "Empty", "version": 0, "kind": "site"},
            {"slug": "menu", "name": "Menu", "version": 3, "kind": "flyer"}, shop,
            {"slug": "legacy", "version": 1}]})
        self.assertEqual(self.js("[...document.querySelectorAll('.import option')].map(o => [o.textContent, o.value])"),
                         [["Bakery", "bakery"], ["Shop", "shop"], ["legacy", "legacy"]])
        self.assertEqual(self.js("document.querySelector('.import select').value"), "shop", "the open website is chosen")
        self.assertEqual(self.js("document.querySelector('.import select').getAttribute('aria-label')"), "Which site's email list")
        self.assertIn(" Everyone on this list agreed to get email from me.", self.js("document.querySelector('.import').textContent"))
        add = "[...document.querySelectorAll('.import button')].find(b => b.textContent === 'Add them').disabled"
        self.assertTrue(self.js(add), "not before the box is ticked")
        self.js("(document.querySelector('.import input[type=checkbox]').click(), null)")
        self.assertFalse(self.js(add))
        self.click_in(".import", "Add them")
        sent = self.expect("contacts.import")
        self.assertEqual(sent["args"], {"slug": "shop", "csv": content, "attested": True})
        self.assertEqual(list(sent["args"]), ["slug", "csv", "attested"])
        self.assertEqual(self.buttons_in(".import"), ["Adding...", "Cancel"])
        self.on({"kind": "reply", "id": sent["id"], "ok": True,
                 "data": {"added": 2, "skipped": 1, "reasons": {"already_on_list": 1}}})
        self.assertIn("Added 2, skipped 1 (1 already on list).", self.js("document.querySelector('.import').textContent"))
        self.assertEqual(self.buttons_in(".import"), [])
        self.assertFalse(self.js("!!document.querySelector('.import input[type=checkbox]')"))

    def test_the_answers_and_refusals_of_the_import(self):
        # (projects.list answer or an error, import reply (data) or error, card text wanted, buttons after)
        cases = [
            ({"added": 3}, None, "Added 3, skipped 0.", []),
            (None, "That list belongs to no signup form. Set one up: https://tavelquorn.com/account/mail/ then try again.",
             "That list belongs to no signup form. Set one up: ", ["Add them", "Cancel", "Open the email setup page"]),
            (None, "The service is busy.", "The service is busy.", ["Add them", "Cancel"]),
        ]
        for data, error, wanted, buttons in cases:
            with self.subTest(wanted):
                self.clear()
                self.drop(("people.csv", "text/csv", b"a@x.com"))
                self.wait_for("document.querySelector('.import')")
                self.answer("projects.list", {"projects": [WEBSITE]})
                self.js("(document.querySelector('.import input[type=checkbox]').click(), null)")
                self.click_in(".import", "Add them")
                if error:
                    self.refuse("contacts.import", error)
                else:
                    self.answer("contacts.import", data)
                status = self.js("document.querySelector('.import > div:last-child').textContent")
                self.assertTrue(status.startswith(wanted), status)
                self.assertNotIn("https://", status, "the address is offered as a button, not as text")
                self.assertEqual(self.buttons_in(".import"), buttons)
                if "Open the email setup page" in buttons:
                    self.assertFalse(self.js("[...document.querySelectorAll('.import button')].find(b => b.textContent === 'Add them').disabled"))
                    self.click_in(".import", "Open the email setup page")
                    self.assertEqual(self.expect("open_url")["args"], {"url": "https://tavelquorn.com/account/mail/"})

    def test_a_card_without_a_website_to_choose(self):
        for reply, note in [({"projects": [{"slug": "menu", "name": "Menu", "version": 3, "kind": "flyer"},
                                           {"slug": "new", "name": "New", "version": 0, "kind": "site"}]},
                             "Make a website first: an email list belongs to a site's signup form."),
                            (None, "Couldn't read your sites. Try again.")]:
            with self.subTest(note):
                self.clear()
                self.drop(("people.csv", "text/csv", b"a@x.com"))
                self.wait_for("document.querySelector('.import')")
                if reply:
                    self.answer("projects.list", reply)
                else:
                    self.refuse("projects.list", "offline")
                self.assertIn(note, self.js("document.querySelector('.import').textContent"))
                self.assertEqual(self.js("document.querySelectorAll('.import option').length"), 0)
                self.js("(document.querySelector('.import input[type=checkbox]').click(), null)")
                self.assertTrue(self.js("[...document.querySelectorAll('.import button')].find(b => b.textContent === 'Add them').disabled"))
        self.click_in(".import", "Cancel")
        self.assertFalse(self.js("!!document.querySelector('.import')"))


class Workbooks(ContactListCase):
    def test_workbooks_become_csv(self):
        cell = '<c r="%s"><v>%s</v></c>'
        shared = ('<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>Ann</t></si>'
                  '<si><r><t>ann@</t></r><r><t>x.com</t></r></si><si><t>Smith, "Jr"</t></si></sst>').encode()
        full = sheet_xml([
            ['<c r="A1" t="s"><v>0</v></c>', '<c r="C1" t="s"><v>1</v></c>', '<c r="D1" t="inlineStr"><is><t>hi</t></is></c>',
             cell % ("BA1", "dropped"), "<c><v>7</v></c>"],
            ['<c r="A2" t="s"><v>2</v></c>', cell % ("B2", "b@x.com"), '<c r="C2" t="s"><v>99</v></c>'],
            [cell % ("AY3", "y@x.com")],
            [cell % ("BA4", "gone@x.com")],
            [],
        ])
        wanted = "\n".join(["Ann,,ann@x.com,hi,7", '"Smith, ""Jr""",b@x.com,', "," * 50 + "y@x.com"])
        cases = [
            ("shared and inline strings, gaps, column BA and quoting",
             workbook({"xl/sharedStrings.xml": shared, "xl/worksheets/sheet1.xml": full}), (wanted, "Add 3 people from people.csv")),
            ("stored parts", workbook({"xl/sharedStrings.xml": shared, "xl/worksheets/sheet1.xml": full}, zipfile.ZIP_STORED),
             (wanted, "Add 3 people from people.csv")),
            ("the sheet with the smallest number",
             workbook({"xl/worksheets/sheet10.xml": sheet_xml([[cell % ("A1", "ten@x.com")]]),
                       "xl/worksheets/sheet2.xml": sheet_xml([[cell % ("A1", "two@x.com")]])}), ("two@x.com", "Add 1 person from people.csv")),
            ("5000 rows at most",
             workbook({"xl/worksheets/sheet1.xml": sheet_xml([[cell % ("A1", "a@x.com")]] + [[cell % ("A%d" % i, "x")] for i in range(2, 5001)]
                                                             + [[cell % ("A5001", "late@x.com")]])}),
             ("\n".join(["a@x.com"] + ["x"] * 4999), "Add 1 person from people.csv")),
            ("not a zip", b"name,email\nAnn,ann@x.com\n" * 3,
             (None, "That doesn't look like an Excel file. Save the sheet as CSV and attach that.")),
            ("no sheet", workbook({"xl/workbook.xml": b"<workbook/>"}), (None, "There is no sheet in that Excel file.")),
            ("a part that says it is over 20 MiB",
             workbook({"xl/worksheets/sheet1.xml": sheet_xml([[cell % ("A1", "a@x.com")]]) + b" " * (20 * MiB + 1)}), (None, TOO_BIG)),
            ("a part that lies about its size and unpacks to 4 GiB", bomb(4096), (None, TOO_BIG)),
            ("a bzip2 part", workbook({"xl/worksheets/sheet1.xml": sheet_xml([[cell % ("A1", "a@x.com")]])}, zipfile.ZIP_BZIP2),
             (None, UNREADABLE)),
            ("a damaged local header", None, (None, "That Excel file is damaged.")),
            ("a part running past the end", None, (None, UNREADABLE)),
        ]
        plain = workbook({"xl/worksheets/sheet1.xml": sheet_xml([[cell % ("A1", "a@x.com")]])})
        entry = central_entry(plain, "xl/worksheets/sheet1.xml")
        local = struct.unpack_from("<I", plain, entry + 42)[0]
        cases[-2] = cases[-2][:1] + (patched(plain, local, "<I", 0x11111111),) + cases[-2][2:]
        cases[-1] = cases[-1][:1] + (patched(plain, entry + 20, "<I", len(plain)),) + cases[-1][2:]
        for label, data, (csv, shown) in cases:
            with self.subTest(label):
                got_csv, got_shown = self.imported_csv("people.xlsx", data)
                self.assertEqual(got_csv, csv)
                self.assertEqual(got_shown, shown)


class RichTextAndCards(StudioPage):
    def setUp(self):
        super().setUp()
        self.sign_in(projects=[WEBSITE])
        self.open_project(WEBSITE)

    def last_answer_nodes(self):
        return self.js("""[...document.querySelectorAll('.rich')].pop().childNodes.length === 0 ? [] :
          [...[...document.querySelectorAll('.rich')].pop().childNodes].map(n => n.nodeType === 3 ? ['text', n.data]
            : [n.tagName.toLowerCase(), n.textContent, n.getAttribute('href')])""")

    def test_links_only_to_the_services_hosts(self):
        long_label = "x" * 121
        cases = [
            ("See [your site](https://bakery.tavelquorn.site/) now.",
             [["text", "See "], ["a", "your site", "https://bakery.tavelquorn.site/"], ["text", " now."]]),
            ("[Account](https://tavelquorn.com/account/)", [["a", "Account", "https://tavelquorn.com/account/"]]),
            ("[Shop](HTTPS://Shop.TavelQuorn.Site/a)", [["a", "Shop", "HTTPS://Shop.TavelQuorn.Site/a"]]),
            ("[Evil](https://tavelquorn.com.evil.net/x)", [["text", "[Evil](https://tavelquorn.com.evil.net/x)"]]),
            ("[Other](https://example.org/)", [["text", "[Other](https://example.org/)"]]),
            ("[Plain](http://tavelquorn.com/)", [["text", "[Plain](http://tavelquorn.com/)"]]),
            ("[Me](https://me@tavelquorn.com/)", [["text", "[Me](https://me@tavelquorn.com/)"]]),
            ("[%s](https://tavelquorn.com/)" % long_label, [["text", "[%s](https://tavelquorn.com/)" % long_label]]),
            ("Line one\nLine two", [["text", "Line one\nLine two"]]),
            ('<img src=x onerror="window.__pwned=1"> [<b>bold</b>](https://tavelquorn.com/)',
             [["text", '<img src=x onerror="window.__pwned=1"> '], ["a", "<b>bold</b>", "https://tavelquorn.com/"]]),
        ]
        for text, nodes in cases:
            with self.subTest(text):
                self.start_ask()
                self.on({"kind": "result", "result": {"status": "done", "kind": "question", "text": text}})
                self.assertEqual(self.last_answer_nodes(), nodes)
                self.sent()
        self.assertEqual(self.js("document.querySelectorAll('#thread img, #thread b > *').length"), 0)
        self.assertIsNone(self.js("window.__pwned === undefined ? null : window.__pwned"))
        self.js("([...document.querySelectorAll('.rich a')].pop().click(), null)")
        self.assertEqual(self.expect("open_url")["args"], {"url": "https://tavelquorn.com/"})
        self.assertEqual(self.js("location.href"), "tqstudio://localhost/index.html", "a link is never followed")

    def test_a_restored_conversation_gets_its_links(self):
        self.on({"kind": "projects"})
        self.answer("projects.list", {"projects": [WEBSITE]})
        self.open_project(WEBSITE, transcript=[
            {"role": "user", "content": "[not a link](https://tavelquorn.com/)"},
            {"role": "assistant", "content": "It is at [bakery](https://bakery.tavelquorn.site/)."}])
        self.assertEqual(self.js("[...document.querySelectorAll('#thread a')].map(a => a.textContent)"), ["bakery"])

    def test_site_cards(self):
        # (site in the step, card text, buttons)
        cases = [
            ({"slug": "bakery", "status": "draft", "previewUrl": "https://p.tavelquorn.site/x", "url": "https://bakery.tavelquorn.site", "version": 3},
             "bakery.tavelquorn.siteNot public yet. Have a look, then publish when you're happy.", ["Open online preview", "Publish"]),
            ({"slug": "bakery", "status": "live", "url": "https://bakery.tavelquorn.site/"},
             "bakery.tavelquorn.siteOnline now", ["Open site"]),
            ({"slug": "bakery", "status": "draft", "previewUrl": "javascript:alert(1)", "url": "https://bakery.tavelquorn.site"},
             "bakery.tavelquorn.siteNot public yet. Have a look, then publish when you're happy.", ["Publish"]),
        ]
        for site, text, buttons in cases:
            with self.subTest(site=site):
                self.start_ask()
                self.on({"kind": "event", "ev": {"type": "step", "name": "launch", "ok": True, "site": site}})
                card = "[...document.querySelectorAll('.site-card')].pop()"
                self.assertEqual(self.js(card + ".firstChild.textContent + " + card + ".children[1].textContent"), text)
                self.assertEqual(self.js("[...%s.querySelectorAll('button')].map(b => b.textContent)" % card), buttons)
                self.assertTrue(self.js(card + ".nextElementSibling.classList.contains('waiting')"), "above the waiting line")
                self.on({"kind": "result", "result": {"status": "done", "text": "Done."}})
                self.sent()

    def test_publishing_from_a_card(self):
        self.start_ask()
        self.on({"kind": "event", "ev": {"type": "step", "name": "launch", "ok": True, "site": {
            "slug": "bakery", "status": "draft", "previewUrl": "https://p.tavelquorn.site/x", "version": 3}}})
        self.click_in(".site-card", "Open online preview")
        self.assertEqual(self.expect("open_url")["args"], {"url": "https://p.tavelquorn.site/x"})
        self.click_in(".site-card", "Publish")
        self.assertEqual(self.refuse("project.publish", "The site service is busy.")["args"], {"slug": "bakery", "version": 3})
        self.assertEqual(self.js("document.querySelector('.site-card').children[1].textContent"), "The site service is busy.")
        self.assertEqual(self.buttons_in(".site-card"), ["Open online preview", "Publish"])
        self.click_in(".site-card", "Publish")
        self.answer("project.publish", {"url": "javascript:alert(1)", "version": 3})
        self.assertEqual(self.js("document.querySelector('.site-card').children[1].textContent"), "Online now")
        self.assertEqual(self.buttons_in(".site-card"), ["Open online preview", "Open site"])
        self.click_in(".site-card", "Open site")
        self.assertEqual(self.expect("open_url")["args"], {"url": "https://bakery.tavelquorn.site"},
                         "an answer address that is not https gives way to the site's own")
        self.assertEqual(self.text("site-state"), "Online")
        self.assertTrue(self.js("document.getElementById('publish').disabled"))
        self.on({"kind": "result", "result": {"status": "done", "text": "Done."}})
        saved = self.expect("transcript.save")["args"]["messages"]
        self.assertIn({"role": "user", "content": "I published bakery.", "quiet": True}, saved)

    def test_publishing_from_the_header_brings_the_threads_card_up_to_date(self):
        self.start_ask()
        self.on({"kind": "event", "ev": {"type": "step", "name": "launch", "ok": True, "site": {
            "slug": "bakery", "status": "draft", "previewUrl": "https://p.tavelquorn.site/x", "version": 2}}})
        self.on({"kind": "result", "result": {"status": "done", "text": "Done."}})
        self.sent()
        self.js("(document.getElementById('publish').click(), null)")
        self.assertEqual(self.answer("project.publish", {"url": "https://bakery.tavelquorn.site/", "version": 2})["args"],
                         {"slug": "bakery", "version": 2})
        self.assertEqual(self.text("site-state"), "Online")
        self.assertEqual(self.js("document.querySelector('.site-card').children[1].textContent"), "Online now",
                         "the thread agrees with the header")
        self.assertEqual(self.buttons_in(".site-card"), ["Open online preview", "Open site"])
        self.click_in(".site-card", "Open site")
        self.assertEqual(self.expect("open_url")["args"], {"url": "https://bakery.tavelquorn.site/"})

    def test_no_site_card_in_a_pdf(self):
        flyer = {"slug": "menu", "name": "Menu", "version": 1, "kind": "flyer"}
        self.on({"kind": "projects"})
        self.answer("projects.list", {"projects": [flyer]})
        self.js("(document.querySelector('#tabs [data-tab=flyer]').click(), null)")
        self.answer("projects.list", {"projects": [flyer]})
        self.open_project(flyer)
        self.start_ask()
        self.on({"kind": "event", "ev": {"type": "step", "name": "launch", "ok": True, "site": {"slug": "menu", "status": "draft"}}})
        self.assertEqual(self.js("document.querySelectorAll('.site-card').length"), 0)
        self.assertEqual(self.js("document.querySelector('.step-line').textContent"), "\u2713 Put your PDF together")

    def test_the_terms_card_asks_again_once_accepted(self):
        start = self.start_ask("A shop page")
        self.on({"kind": "result", "result": {"status": "refused", "reason": "terms_required",
                                               "message": "Please read and accept the new terms.",
                                               "terms_url": "https://tavelquorn.com/terms"}})
        self.assertIn("Please read and accept the new terms.", self.js("document.querySelector('.reply .card').textContent"))
        self.click_in(".reply .card", "Read and accept the terms")
        self.assertEqual(self.expect("open_url")["args"], {"url": "https://tavelquorn.com/terms"})
        self.expect("transcript.save")
        self.click_in(".reply .card", "I've accepted, carry on")
        again = self.expect("task.start")
        self.assertEqual(again["args"]["text"], "A shop page")
        self.assertFalse(again["args"]["redo"])
        self.assertEqual(again["args"]["history"], [{"role": "user", "content": "A shop page"}])
        self.assertEqual(self.js("document.querySelectorAll('.msg.user').length"), 1, "no second bubble")
        self.assertEqual(self.js("document.querySelectorAll('.reply .card').length"), 0)
        self.on({"kind": "result", "result": {"status": "done", "text": "Here it is."}})
        self.assertEqual(self.expect("transcript.save")["args"]["messages"],
                         [{"role": "user", "content": "A shop page"}, {"role": "assistant", "content": "Here it is."}])

    def test_a_terms_address_that_is_not_https_is_not_opened(self):
        self.start_ask()
        self.on({"kind": "result", "result": {"status": "refused", "reason": "terms_required", "message": "Terms.",
                                               "terms_url": "http://tavelquorn.com/terms"}})
        self.click_in(".reply .card", "Read and accept the terms")
        self.assertEqual(self.sent("open_url"), [])


class Conversation(StudioPage):
    def setUp(self):
        super().setUp()
        self.sign_in(projects=[WEBSITE])
        self.open_project(WEBSITE)

    def step_lines(self):
        return self.js("[...document.querySelectorAll('.reply')].pop() ? [...[...document.querySelectorAll('.reply')].pop().querySelectorAll('.step-line')].map(l => [l.firstChild.className, l.textContent]) : []")

    def test_progress_events(self):
        # (events, step lines wanted)
        cases = [
            ([{"type": "step", "name": "live_site_publish", "ok": False}], []),
            ([{"type": "step", "name": "live_sites", "ok": False}],
             [["cross", "\u2717 Tried something that didn't work, trying another way"]]),
            ([{"type": "step", "name": "live_sites", "ok": True}, {"type": "step", "name": "some_new_tool", "ok": True},
              {"type": "step", "name": "live_site_files", "ok": True}],
             [["tick", "\u2713 Looked at your sites"], ["tick", "\u2713 Worked on it"], ["tick", "\u2713 Read your site as it is now"]]),
            ([{"type": "say", "text": "<b>not markup</b>"}, {"type": "mystery"}], []),
        ]
        for events, lines in cases:
            with self.subTest(events=events):
                self.start_ask()
                for ev in events:
                    self.on({"kind": "event", "ev": ev})
                self.assertEqual(self.step_lines(), lines)
                self.on({"kind": "result", "result": {"status": "done"}})
                self.sent()
        self.assertEqual(self.js("[...document.querySelectorAll('.rich')].pop().textContent"), "<b>not markup</b>",
                         "the last words said stand in for a missing text")

    def test_outside_an_ask_messages_change_nothing(self):
        before = self.js("document.getElementById('thread').innerHTML")
        for message in [{"kind": "event", "ev": {"type": "step", "name": "launch", "ok": True}},
                        {"kind": "result", "result": {"status": "done", "text": "x"}},
                        {"kind": "error", "message": "x"}, {"kind": "pullfailed", "message": "x"},
                        {"kind": "unknown"}, [1, 2], "text", None]:
            self.page.run("(window.tqStudio.on(%s), null)" % json.dumps(message))
        self.assertEqual(self.js("document.getElementById('thread').innerHTML"), before)
        self.assertEqual(self.sent(), [])

    def test_confirm_cards(self):
        self.start_ask()
        confirm = {"type": "confirm", "id": "c1", "title": "Publish the shop", "detail": "\n".join("line %d" % i for i in range(20))}
        self.on({"kind": "event", "ev": confirm})
        self.on({"kind": "event", "ev": confirm})
        self.on({"kind": "result", "result": {"status": "done", "text": "Ready.", "confirms": [confirm, dict(confirm, id="c2", title="")]}})
        self.assertEqual(self.js("[...document.querySelectorAll('.card b')].map(b => b.textContent)"),
                         ["Publish the shop", "Confirm this change"], "one card per id")
        self.assertEqual(self.js("document.querySelectorAll('.card')[0].querySelectorAll('li').length"), 16)
        self.expect("transcript.save")
        # (answer or error, status line, buttons left)
        cases = [
            (None, "Not allowed.", ["Confirm"]),
            ({"status": "failed", "message": "The shop is closed."}, "The shop is closed.", ["Confirm"]),
            ({"status": "done"}, "Done.", []),
        ]
        for answer, status, buttons in cases:
            with self.subTest(status):
                self.js("(document.querySelector('.card button').click(), null)")
                self.assertEqual(self.js("document.querySelector('.card button').textContent"), "Doing it...")
                if answer is None:
                    self.assertEqual(self.refuse("task.confirm", "Not allowed.")["args"], {"id": "c1"})
                else:
                    self.answer("task.confirm", answer)
                self.assertEqual(self.js("document.querySelector('.card .muted').textContent"), status)
                self.assertEqual(self.js("[...document.querySelectorAll('.card')][0].querySelectorAll('button').length"), len(buttons))
        self.start_ask("Next")
        self.on({"kind": "result", "result": {"status": "done", "text": "ok"}})
        self.assertIn({"role": "user", "content": "I confirmed: Publish the shop.", "quiet": True},
                      self.expect("transcript.save")["args"]["messages"])

    def test_redo_and_the_history_sent(self):
        cases = [("question", False), ("build", True), ("small_edit", True)]
        for kind, offered in cases:
            with self.subTest(kind):
                self.start_ask("Make it " + kind)
                self.on({"kind": "result", "result": {"status": "done", "kind": kind, "taskId": "t-" + kind, "text": "Done it."}})
                self.assertEqual("That's not right" in self.page.buttons(), offered)
                self.sent()
        bubbles = self.js("document.querySelectorAll('.msg.user').length")
        self.page.click("That's not right")
        redo = self.expect("task.start")["args"]
        self.assertEqual(self.js("document.querySelectorAll('.msg.user').length"), bubbles, "a redo shows no new bubble")
        self.assertEqual((redo["text"], redo["redo"], redo["redo_of"]), ("Make it small_edit", True, "t-small_edit"))
        self.assertNotIn("That's not right", self.page.buttons(), "gone once the next ask starts")
        self.on({"kind": "result", "result": {"status": "done", "text": "Again."}})
        self.sent()
        for i in range(8):
            self.start_ask("ask %d" % i)
            self.on({"kind": "result", "result": {"status": "done", "text": "answer %d" % i}})
        last = self.start_ask("the last one")
        self.assertEqual(len(last["args"]["history"]), 20)
        self.assertEqual(last["args"]["history"][-1], {"role": "assistant", "content": "answer 7"})
        self.on({"kind": "result", "result": {"status": "done", "text": "fin"}})
        saves = self.sent("transcript.save")
        self.assertEqual(len(saves[-1]["args"]["messages"]), 25, "the saved conversation holds every entry")

    def test_results_that_are_not_answers(self):
        self.start_ask("A picture of bread")
        self.on({"kind": "result", "result": {"status": "image", "image": b64(b"\x89PNG"), "photo": "bread.png"}})
        self.assertEqual(self.js("document.querySelector('img.made').alt"), "The picture you asked for: A picture of bread")
        self.assertTrue(self.js("document.querySelector('img.made').src.startsWith('data:image/png;base64,')"))
        self.assertIn("It is also saved with your photos as bread.png. Ask me to put it on a page whenever you like.",
                      self.js("document.getElementById('thread').textContent"))
        self.assertEqual(self.expect("transcript.save")["args"]["messages"][-1],
                         {"role": "assistant", "content": "(I made the picture you asked for.)"})
        self.start_ask("Another")
        self.on({"kind": "result", "result": {"status": "image", "image": "\"><script>"}})
        self.assertEqual(self.js("document.querySelectorAll('img.made').length"), 1, "no picture from a text that is not base64")
        self.sent()
        self.start_ask("And now")
        self.on({"kind": "error", "message": "The build service is down."})
        self.assertEqual(self.js("[...document.querySelectorAll('.msg.bad')].pop().textContent"), "The build service is down.")
        self.assertEqual(self.sent("transcript.save"), [], "a failed ask is not saved")
        self.assertFalse(self.js("document.getElementById('send').disabled"))
        m = self.start_ask("Once more")
        self.on({"kind": "reply", "id": m["id"], "ok": False, "error": ""})
        self.assertEqual(self.js("[...document.querySelectorAll('.msg.bad')].pop().textContent"), "That didn't work.")

    def test_the_waiting_line_moves_with_the_clock(self):
        self.start_ask()
        wanted = [(0, "Working on it..."), (8, "Thinking it through..."), (20, "Putting the pieces together..."),
                  (45, "Still going. A whole site can take a minute or two."),
                  (100, "Nearly there. Bigger sites take a little longer."),
                  (200, "Still working. You can leave this window open, it keeps going.")]
        at = 0
        for second, line in wanted:
            self.page.advance((second - at) * 1000)
            at = second
            self.assertEqual(self.js("document.querySelector('.waiting').textContent"), line)

    def test_a_newer_conversation_waits_for_the_typing(self):
        self.page.set_value("#ask", "half typed")
        self.on({"kind": "transcript", "slug": "bakery"})
        self.assertEqual(self.sent("transcript.load"), [], "not while the box holds text")
        self.js("(document.getElementById('send').click(), null)")
        load = self.expect("transcript.load")
        start = self.expect("task.start")
        self.assertEqual(start["args"]["text"], "half typed")
        self.on({"kind": "reply", "id": load["id"], "ok": True, "data": {"messages": [
            {"role": "user", "content": "from the other computer"}, {"role": "assistant", "content": "answered there"},
            {"role": "user", "content": "quiet one", "quiet": True}]}})
        self.assertEqual(self.js("[...document.querySelectorAll('#thread > .msg')].map(m => m.textContent)"),
                         ["from the other computer", "answered there", "half typed"])
        self.on({"kind": "result", "result": {"status": "done", "text": "ok"}})
        self.assertEqual([m["content"] for m in self.expect("transcript.save")["args"]["messages"]],
                         ["from the other computer", "answered there", "quiet one", "half typed", "ok"])

    def test_new_files_while_asking(self):
        self.start_ask()
        self.on({"kind": "pulled", "slug": "bakery", "name": "Bakery", "version": 3, "publishedVersion": 1,
                 "projectKind": "site", "setAside": ["index.html", "a.css"], "picturesError": "disk full", "skipped": ["x.bin"]})
        self.assertEqual(self.js("[...document.querySelectorAll('.reply .notice')].map(n => n.textContent)"), [
            "Your own changes to index.html, a.css were set aside in the .tavelquorn folder before the new version was saved.",
            "Pictures couldn't be saved on this computer yet: disk full",
            "Not saved on this computer: x.bin"])
        self.assertEqual(self.text("site-state"), "Saved on this computer")
        self.assertEqual(self.sent("preview.show"), [{"cmd": "preview.show", "args": {"slug": "bakery"}}])
        self.on({"kind": "pullfailed", "message": "the folder is busy"})
        self.assertIn("Couldn't save the site to this computer: the folder is busy",
                      self.js("document.querySelector('.reply').textContent"))


class PanelsAndSideBar(StudioPage):
    def setUp(self):
        super().setUp()
        self.sign_in(projects=[WEBSITE])

    def test_previews_rows(self):
        sites = [
            {"slug": "plain", "name": "Plain", "status": "draft", "waiting": None, "local": None},
            {"slug": "live", "name": "", "status": "live", "url": "https://live.tavelquorn.site", "liveVersion": 2, "local": {"version": 2}},
            {"slug": "bakery", "name": "Bakery", "status": "live", "url": "https://bakery.tavelquorn.site", "liveVersion": 1,
             "waiting": {"version": 2, "previewUrl": "https://p.tavelquorn.site/b", "expiresAt": "not a date"}, "local": {"version": 2}},
        ]
        self.js("(document.getElementById('open-previews').click(), null)")
        self.assertEqual(self.sent("preview.hide"), [{"cmd": "preview.hide"}])
        self.assertEqual(self.text("previews-note"), "Loading...")
        self.answer("previews.list", {"sites": sites})
        rows = self.js("[...document.querySelectorAll('#previews-list li')].map(li => [li.firstChild.textContent, li.children[1].textContent, [...li.querySelectorAll('button')].map(b => b.textContent)])")
        self.assertEqual(rows, [
            ["BakeryPreview waiting", "Version 2 is waiting to be published. Online now: version 1.",
             ["Open preview", "New link", "Publish", "Delete preview", "Open site", "Open in Studio"]],
            ["PlainNot published", "Nothing is online yet.", []],
            ["liveOnline", "Online, with nothing waiting.", ["Open site", "Open in Studio"]],
        ])
        self.page.click("Delete preview")
        self.page.click("Delete preview")
        self.assertEqual(self.js("document.querySelectorAll('#previews-list .confirm').length"), 1)
        self.page.click("Yes, delete")
        self.assertEqual(self.refuse("project.preview_delete", "Not found.")["args"], {"slug": "bakery", "version": 2})
        self.assertEqual(self.js("document.querySelectorAll('#previews-list .confirm').length"), 0)
        self.assertEqual(self.js("document.querySelector('#previews-list li').children[1].textContent"), "Not found.")
        self.click_in("#previews-list", "Publish")
        self.assertEqual(self.js("[...document.querySelectorAll('#previews-list li')][0].querySelectorAll('button:disabled').length"), 6)
        self.assertIn("Publishing...", self.buttons_in("#previews-list"))
        self.assertEqual(self.answer("project.publish", {"url": "https://bakery.tavelquorn.site", "version": 2})["args"],
                         {"slug": "bakery", "version": 2})
        self.expect("projects.list")
        self.expect("previews.list")
        self.js("(document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), null)")
        self.assertTrue(self.hidden("previews"))

    def test_trash_items_and_emptying(self):
        yesterday = NOW - 86400
        self.js("(document.getElementById('open-trash').click(), null)")
        self.assertEqual(self.text("trash-note"), "Looking in the Trash...")
        self.answer("trash.list", {"items": [
            {"name": "Here", "trashedAt": NOW - 60, "here": True, "slug": "here"},
            {"name": None, "trashedAt": yesterday, "here": False, "id": "p-1"}], "offline": True})
        self.assertEqual(self.text("trash-note"),
                         "Projects stay here until you delete them for good, and their online sites go offline then. "
                         "They count toward your storage until then. Projects deleted on your other computers are not shown until you are online.")
        self.assertEqual(self.js("[...document.querySelectorAll('#trash-list li > div:first-child')].map(d => d.textContent)"),
                         ["HereDeleted today", "UntitledDeleted yesterday"])
        self.click_in("#trash-list li:nth-child(2)", "Restore")
        self.assertEqual(self.refuse("trash.restore", "Offline.")["args"], {"id": "p-1"})
        self.assertEqual(self.text("trash-note"), "Offline.")
        self.click_in("#trash-list li:nth-child(1)", "Delete forever")
        self.assertIn("Delete Here for good?", self.text("trash-list"))
        self.click_in("#trash-list li:nth-child(1)", "Yes, delete forever")
        self.assertEqual(self.answer("trash.purge", None)["args"], {"slug": "here"})
        self.expect("projects.list")
        self.answer("trash.list", {"items": [{"name": "Left", "trashedAt": NOW, "here": True, "slug": "left"}], "offline": False})
        self.page.click("Empty trash")
        self.assertEqual(self.text("trash-empty"), "Click again to delete everything for good")
        self.page.advance(5000)
        self.assertEqual(self.text("trash-empty"), "Empty trash")
        self.assertEqual(self.sent("trash.empty"), [])
        self.page.click("Empty trash")
        self.page.click("Click again to delete everything for good")
        self.answer("trash.empty", {"failed": 1})
        self.expect("projects.list")
        self.answer("trash.list", {"items": [], "offline": False})
        self.assertEqual(self.text("trash-note"), "1 could not be deleted. Open the Trash again when you are online and try once more.")

    def test_a_project_back_from_the_trash_is_no_longer_said_to_be_there(self):
        in_trash = "Bakery is in the Trash. It stays there until you delete it for good, and its online site goes offline then."

        def from_this_trash():
            self.js("(document.getElementById('open-trash').click(), null)")
            self.answer("trash.list", {"items": [{"name": "Bakery", "trashedAt": NOW, "here": True, "slug": "bakery"}],
                                       "offline": False})
            self.click_in("#trash-list", "Restore")
            self.answer("trash.restore", {"slug": "bakery"})
            self.answer("projects.list", {"projects": [WEBSITE]})
            self.answer("trash.list", {"items": [], "offline": False})
            self.js("(document.getElementById('trash-close').click(), null)")

        def by_another_computer():
            self.on({"kind": "projects"})
            self.answer("projects.list", {"projects": [WEBSITE]})

        def after_another_message():
            self.page.click("New \u25be")
            self.page.click("Website")
            self.page.set_value("#new-name", "Shop")
            self.js("(document.getElementById('new-form').requestSubmit(), null)")
            self.refuse("project.create", "No room for another site.")
            self.js("(document.getElementById('new-cancel').click(), null)")
            by_another_computer()

        for back, foot in ((from_this_trash, ""), (by_another_computer, ""),
                           (after_another_message, "No room for another site.")):
            with self.subTest(back.__name__):
                self.open_project(WEBSITE)
                self.js("(document.getElementById('delete-site').click(), null)")
                self.answer("project.trash", {"trashed": "bakery"})
                self.answer("projects.list", {"projects": []})
                self.assertEqual(self.text("foot"), in_trash)
                back()
                self.assertEqual(self.text("foot"), foot)
                self.sent()

    def test_overlays_keep_the_native_preview_hidden(self):
        self.open_project(WEBSITE)
        self.js("(document.getElementById('open-previews').click(), null)")
        self.js("(document.getElementById('open-trash').click(), null)")
        self.sent()
        self.js("(document.getElementById('trash-close').click(), null)")
        self.assertEqual(self.sent("preview.show"), [], "the Previews panel still covers it")
        self.assertEqual(self.js("document.activeElement.id"), "open-trash")
        self.js("(document.getElementById('previews-close').click(), null)")
        self.assertEqual(self.sent("preview.show"), [{"cmd": "preview.show", "args": {"slug": "bakery"}}])

    def test_new_projects_and_deleting_the_open_one(self):
        self.page.click("New \u25be")
        self.assertEqual(self.js("document.getElementById('new-site').getAttribute('aria-expanded')"), "true")
        self.page.click("PDF or flyer")
        self.assertEqual(self.text("new-label"), "Name of the PDF or flyer")
        self.page.set_value("#new-name", "   ")
        self.js("(document.getElementById('new-form').requestSubmit(), null)")
        self.assertEqual(self.sent("project.create"), [], "a name of blanks creates nothing")
        self.page.set_value("#new-name", " Menu ")
        self.js("(document.getElementById('new-form').requestSubmit(), null)")
        self.assertEqual(self.answer("project.create", {"slug": "menu", "name": "Menu", "kind": "flyer"})["args"],
                         {"name": "Menu", "kind": "flyer"})
        self.assertEqual(self.js("document.querySelector('#tabs [aria-selected=true]').dataset.tab"), "flyer")
        self.assertEqual(self.js("document.querySelector('#hero h2').textContent"), "What should the PDF say?")
        self.sent()
        self.js("(document.getElementById('delete-site').click(), null)")
        self.answer("project.trash", None)
        self.assertEqual(self.text("foot"), "Menu is in the Trash. It stays there until you delete it for good, and its online site goes offline then.")
        self.assertEqual(self.text("site-name"), "Nothing open")
        self.assertEqual(self.js("document.querySelector('#hero h2').textContent"), "What should the PDF say?")
        self.assertTrue(self.js("document.getElementById('delete-site').disabled"))


class Screens(StudioPage):
    """The screens these Parts of the page add, for a person to look at:
    written only when TQ_SCREENSHOT_DIR names a folder."""

    def test_pictures_and_a_contact_list(self):
        folder = os.environ.get("TQ_SCREENSHOT_DIR")
        if not folder:
            self.skipTest("TQ_SCREENSHOT_DIR is not set")
        os.makedirs(folder, exist_ok=True)
        self.sign_in(projects=[WEBSITE])
        self.open_project(WEBSITE, transcript=[
            {"role": "user", "content": "A one page website for a bakery"},
            {"role": "assistant", "content": "Your page is ready. See it at [bakery.tavelquorn.site](https://bakery.tavelquorn.site/)."}])
        self.page.advance(5000)
        self.answer("backup.auto", {"on": True, "code": "storage_full", "lastOk": NOW - 3600})
        self.start_ask("Add the new cakes")
        self.on({"kind": "event", "ev": {"type": "step", "name": "live_site_files", "ok": True}})
        self.on({"kind": "event", "ev": {"type": "step", "name": "launch", "ok": True, "site": {
            "slug": "bakery", "status": "draft", "previewUrl": "https://p.tavelquorn.site/b", "version": 3}}})
        self.on({"kind": "result", "result": {"status": "done", "kind": "small_edit", "text": "The cakes are on the page."}})
        self.sent()
        colours = [(224, 169, 85), (111, 191, 143), (217, 138, 122)]
        for i, colour in enumerate(colours):
            png = swatch(*colour)
            self.drop(("cake-%d.png" % (i + 1), "image/png", png))
        self.wait_for("document.querySelectorAll('#attach-strip img').length === 3")
        self.drop(("customers.csv", "text/csv", b"name,email\nAnn,ann@example.com\nBo,bo@example.com\n"))
        self.wait_for("document.querySelector('.import')")
        self.answer("projects.list", {"projects": [WEBSITE]})
        self.page.set_value("#ask", "Put these on the cakes page")
        self.page.screenshot(os.path.join(folder, "studio-pictures.png"))


def swatch(r, g, b, size=48):
    """A plain PNG of one colour, made here so the screenshot needs no files."""
    raw = b"".join(b"\x00" + bytes((r, g, b)) * size for _ in range(size))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class SyncRow(StudioPage):
    def test_the_status_line_and_its_link(self):
        # (state, line, link)
        cases = [
            ({"on": False, "code": "sign_in", "lastOk": 0}, "Off. Projects stay on this computer.", None),
            ({"on": True, "code": "sign_in", "lastOk": NOW - 60}, "Sign in again to sync.", "https://tavelquorn.com/account/"),
            ({"on": True, "code": "storage_full", "lastOk": 0}, "Storage is full.", "https://tavelquorn.com/account/live/storage/"),
            ({"on": True, "code": "held", "lastOk": 0}, "Some projects are waiting.", None),
            ({"on": True, "code": "waiting", "lastOk": 0}, "Waiting to sync.", None),
            ({"on": True, "code": "running", "lastOk": NOW - 3 * 86400}, "Syncing", None),
            ({"on": True, "code": "ok", "lastOk": NOW - 2 * 86400}, "Last synced Nov 12", None),
            ({"on": True, "code": "idle", "lastOk": NOW - 3600}, "Synced", None),
            ({"on": True, "code": "ok", "lastOk": 0}, "Up to date", None),
            ({"on": True, "code": "idle", "lastOk": 0}, "Starting", None),
        ]
        self.sign_in()
        for reply, line, link in cases:
            with self.subTest(line):
                self.page.advance(5000)
                self.answer("backup.auto", reply)
                self.assertFalse(self.hidden("bk-row"))
                self.assertEqual(self.text("bk-status"), line)
                self.assertEqual(self.js("document.getElementById('bk-toggle').checked"), reply["on"])
                self.assertEqual(self.js("document.getElementById('bk-status').disabled"), link is None)
                self.assertEqual(self.js("document.getElementById('bk-status').title"),
                                 "Open your TavelQuorn account" if link else "")
                self.js("(document.getElementById('bk-status').click(), null)")
                self.assertEqual([m["args"]["url"] for m in self.sent("open_url")], [link] if link else [])

    def setall(self, answer=None, error=None):
        self.js("(document.getElementById('bk-toggle').click(), null)")
        m = self.expect("backup.setAll")
        self.on({"kind": "reply", "id": m["id"], "ok": error is None, "data": answer, "error": error})
        return m["args"]

    def test_turning_sync_off_and_a_failed_switch(self):
        self.sign_in()
        self.page.advance(5000)
        self.answer("backup.auto", {"on": True, "code": "ok", "lastOk": NOW - 60})
        self.assertEqual(self.setall(error="The account can't be reached."), {"on": False})
        self.assertTrue(self.js("document.getElementById('bk-toggle').checked"), "a failure leaves it as it was")
        self.assertEqual(self.text("bk-status"), "Synced")
        self.assertFalse(self.js("document.getElementById('bk-toggle').disabled"))
        self.assertEqual(self.setall({"on": False, "code": "ok", "lastOk": NOW - 60}), {"on": False})
        self.assertFalse(self.js("document.getElementById('bk-toggle').checked"))
        self.assertEqual(self.text("bk-status"), "Off. Projects stay on this computer.")
        self.assertTrue(self.js("document.getElementById('bk-status').disabled"))
        self.assertEqual(self.setall({"on": True, "code": "running", "lastOk": NOW - 60}), {"on": True})
        self.assertEqual(self.text("bk-status"), "Syncing")

    def test_a_failed_poll_keeps_the_line_and_the_next_one_tries_again(self):
        self.sign_in()
        self.page.advance(5000)
        self.refuse("backup.auto", "offline")
        self.assertEqual(self.text("bk-status"), "Up to date")
        self.page.advance(5000)
        self.answer("backup.auto", {"on": True, "code": "storage_full", "lastOk": 0})
        self.assertEqual(self.text("bk-status"), "Storage is full.")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: studio_page_test.py PAGES_DIR [unittest arguments]")
    PAGES = sys.argv.pop(1)
    if not page_harness.display_available():
        print("SKIP: no display for a web view (run under xvfb-run)")
        sys.exit(77)
    unittest.main()
