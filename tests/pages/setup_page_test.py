"""The tray's Setup guide page in a real WebKitGTK view: its account step
tells why a request failed and keeps it on screen until the next request.

    setup_page_test.py PAGES_DIR [unittest arguments]

The page is filled in as the tray fills it (a nonce, the platform word and
an initial state) before it is loaded.
"""
import json
import os
import sys
import tempfile
import unittest

import page_harness

PAGE = None
REASON = "Couldn't reach the account service (https://account.example): connection refused"


def filled_page(source, folder):
    with open(source, encoding="utf-8") as f:
        page = f.read()
    page = page.replace("__NONCE__", "0123456789abcdef").replace("__PLATFORM__", "linux")
    page = page.replace("__INITIAL__", json.dumps({"signedIn": False, "daemon": "Reachable"}))
    path = os.path.join(folder, "setup_page.html")
    with open(path, "w", encoding="utf-8") as f:
        f.write(page)
    return path


class SetupPageAccount(unittest.TestCase):
    def setUp(self):
        self.page = page_harness.Page(PAGE)
        self.assertIn("setup:init", self.page.posted(), "the page asks the tray for its state at load")
        self.page.run("(document.getElementById('start').click(), null)")
        self.assertEqual(self.page.posted(), [{"op": "providers"}])
        self.page.answer("tqAccount", {"stage": "providers", "providers": []})

    def tearDown(self):
        self.page.close()

    def line(self):
        return self.page.run("document.getElementById('accountMessage').textContent")

    def visible(self, selector):
        return self.page.run("getComputedStyle(document.querySelector(%s)).display !== 'none'" % json.dumps(selector))

    def test_a_signed_out_answer_with_an_error_shows_the_reason_until_the_next_request(self):
        self.page.set_value("#email", "ann@example.com")
        self.page.click("Email me a sign-in code")
        self.assertEqual(self.page.posted(), [{"op": "start", "email": "ann@example.com"}])
        self.page.answer("tqAccount", {"stage": "signed_out", "email": "ann@example.com", "error": REASON,
                                       "note": "Signing in is optional."})
        self.assertEqual(self.line(), REASON)
        self.assertTrue(self.visible("#signedOut"), "the form stays, to try again")
        self.page.click("Email me a sign-in code")
        self.assertEqual(self.page.posted(), [{"op": "start", "email": "ann@example.com"}])
        self.assertEqual(self.line(), "", "the next request clears the last one's reason")
        self.page.answer("tqAccount", {"stage": "code", "email": "ann@example.com"})
        self.assertTrue(self.visible("#codeForm"))

    def test_a_failed_sign_in_code_keeps_the_code_form_and_says_why(self):
        self.page.set_value("#email", "ann@example.com")
        self.page.click("Email me a sign-in code")
        self.page.posted()
        self.page.answer("tqAccount", {"stage": "code", "email": "ann@example.com"})
        self.page.set_value("#code", "111111")
        self.page.click("Sign in")
        self.assertEqual(self.page.posted(), [{"op": "complete", "code": "111111"}])
        self.page.answer("tqAccount", {"stage": "code", "email": "ann@example.com", "error": "That code is wrong."})
        self.assertEqual(self.line(), "That code is wrong.")
        self.assertTrue(self.visible("#codeForm"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: setup_page_test.py PAGES_DIR [unittest arguments]")
    pages = sys.argv.pop(1)
    if not page_harness.display_available():
        print("SKIP: no display for a web view (run under xvfb-run)")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as folder:
        PAGE = filled_page(os.path.join(pages, "setup_page.html"), folder)
        program = unittest.main(exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)
