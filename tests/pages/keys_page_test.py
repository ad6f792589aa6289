"""The Keys page in a real WebKitGTK view: what each control posts, the
state drawn from each answer (asks with the interpreter warning, wanted
keys, saved keys with their grants), the two-press removal, the form
cleared only by a confirmation, and outside text drawn as text.

    keys_page_test.py PAGES_DIR [unittest arguments]
"""
import os
import sys
import unittest

import page_harness

PAGE = None

STATE = {
    "saved": [{"name": "OPENAI_API_KEY", "saved_at": 1700000000, "local_only": True},
              {"name": "GITHUB_TOKEN", "saved_at": 1700000000, "local_only": False}],
    "where": "Keys are kept in files only your user account can read.",
    "sending": False,
    "wanted": [{"name": "WEATHER_KEY", "reason": "for the forecast", "asked_at": 1, "asked_by": "a plugin"},
               {"name": "MAPS_KEY", "reason": "", "asked_at": 2, "asked_by": ""}],
    "allowed": [{"name": "GITHUB_TOKEN", "program": "/usr/bin/gh", "at": 3}],
    "asks": [{"name": "OPENAI_API_KEY", "program": "/usr/bin/python3", "risky": True},
             {"name": "GITHUB_TOKEN", "program": "/opt/tool/report", "risky": False}],
    "message": None,
    "error": None,
}


class KeysPage(unittest.TestCase):
    def setUp(self):
        self.page = page_harness.Page(PAGE)
        self.assertEqual(self.page.posted(), [{"op": "list"}])

    def tearDown(self):
        self.page.close()

    def show(self, state):
        self.page.answer("tqKeys", state)

    def test_the_state_is_drawn(self):
        self.show(STATE)
        body = self.page.run("document.body.innerText")
        self.assertIn("Keys are kept in files only your user account can read.", body)
        self.assertIn("Waiting for your OK", body)
        self.assertEqual(body.count("Careful: this program runs other commands"), 1, "only the risky ask warns")
        self.assertIn("Asked for by a plugin, who says: for the forecast", body)
        self.assertIn("Asked for by an assistant", body)
        self.assertIn("Kept on this computer only.", body)
        self.assertIn("Allowed for /usr/bin/gh", body)
        self.assertIn("Send my keys", self.page.buttons())
        self.show(dict(STATE, saved=[], sending=True, asks=[], wanted=[]))
        body = self.page.run("document.body.innerText")
        self.assertIn("No keys saved yet.", body)
        self.assertNotIn("Waiting for your OK", body)
        self.assertIn("Stop sending", self.page.buttons())

    def test_each_control_posts_its_message(self):
        self.show(STATE)
        self.page.click("Allow")
        self.page.click("Don't allow", 1)
        self.page.click("Stop allowing")
        self.page.click("Not now")
        self.page.click("Send to other computers")
        self.page.click("This computer only")
        self.page.click("Send my keys")
        self.assertEqual(self.page.posted(), [
            {"op": "allow", "name": "OPENAI_API_KEY", "program": "/usr/bin/python3"},
            {"op": "deny", "name": "GITHUB_TOKEN", "program": "/opt/tool/report"},
            {"op": "deny", "name": "GITHUB_TOKEN", "program": "/usr/bin/gh"},
            {"op": "dismiss", "name": "WEATHER_KEY"},
            {"op": "local", "name": "OPENAI_API_KEY", "on": False},
            {"op": "local", "name": "GITHUB_TOKEN", "on": True},
            {"op": "send", "on": True},
        ])

    def test_save_and_the_form(self):
        self.show(STATE)
        self.page.click("Add")
        self.assertEqual(self.page.run("document.getElementById('name').value"), "WEATHER_KEY")
        self.page.set_value("#value", "sk-secret")
        self.page.run("(document.getElementById('local').click(), null)")
        self.page.click("Save key")
        self.assertEqual(self.page.posted(),
                         [{"op": "save", "name": "WEATHER_KEY", "value": "sk-secret", "local": True}])
        self.assertEqual(self.page.run("document.getElementById('value').type"), "password")
        self.show(dict(STATE, error="The key is empty."))
        self.assertEqual(self.page.run("document.getElementById('value').value"), "sk-secret",
                         "a refusal keeps what was typed")
        self.show(dict(STATE, message="WEATHER_KEY is saved."))
        self.assertEqual(self.page.run("document.getElementById('value').value"), "")
        self.assertEqual(self.page.run("document.getElementById('name').value"), "")
        self.page.set_value("#name", "X_KEY")
        self.page.set_value("#value", "v")
        self.page.run("(document.getElementById('value').dispatchEvent("
                      "new KeyboardEvent('keydown', {key: 'Enter'})), null)")
        self.assertEqual(self.page.posted(), [{"op": "save", "name": "X_KEY", "value": "v", "local": True}],
                         "the confirmation clears the name and the value, not the choice")

    def test_remove_needs_a_second_press(self):
        self.show(STATE)
        self.page.click("Remove")
        self.assertEqual(self.page.posted(), [])
        self.page.click("Remove for good?")
        self.assertEqual(self.page.posted(), [{"op": "delete", "name": "OPENAI_API_KEY"}])

    def test_focus_asks_for_the_list(self):
        self.page.run("(window.dispatchEvent(new Event('focus')), null)")
        self.assertEqual(self.page.posted(), [{"op": "list"}])

    def test_outside_text_is_drawn_as_text(self):
        markup = '<img src=x onerror="window.__pwned=1">'
        self.show(dict(STATE, asks=[{"name": "A_KEY", "program": markup, "risky": False}],
                       wanted=[{"name": "B_KEY", "reason": markup, "asked_by": markup}]))
        self.assertEqual(self.page.run("document.querySelectorAll('img').length"), 0)
        self.assertIn(markup, self.page.run("document.body.innerText"))
        self.assertIsNone(self.page.run("window.__pwned === undefined ? null : window.__pwned"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: keys_page_test.py PAGES_DIR [unittest arguments]")
    PAGE = os.path.join(sys.argv.pop(1), "keys_page.html")
    if not page_harness.display_available():
        print("SKIP: no display for a web view (run under xvfb-run)")
        sys.exit(77)
    unittest.main()
