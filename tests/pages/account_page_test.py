"""The Account page in a real WebKitGTK view: what it posts and when, how
it applies answers (no redraw for a repeated background answer, the queued
click, the 90-second escape), its polls on a hand-moved clock, its views
and confirmations, and outside text drawn only as text under a policy that
runs no injected script.

    account_page_test.py PAGES_DIR [unittest arguments]
"""
import json
import os
import sys
import unittest

import page_harness

PAGE = None

DEVICE_THIS = {"id": "a" * 64, "name": "desk", "platform": "linux", "state": "active", "is_this_device": True,
               "roster_ok": True}


def active_answer(**extra):
    answer = {"stage": "active", "email": "ann@example.com", "fingerprint": "Fp1", "vault_version": 3,
              "this_name": "desk", "last_computer": False, "devices": [DEVICE_THIS], "version": "2.1.2"}
    answer.update(extra)
    return answer


def pending_answer(**extra):
    answer = {"stage": "pending", "email": "ann@example.com", "others": [{"name": "laptop"}],
              "words": ["apple", "river", "stone", "cloud", "mint", "oak"], "confirmed": False,
              "blockers": [], "version": "2.1.2"}
    answer.update(extra)
    return answer


class AccountPage(unittest.TestCase):
    def setUp(self):
        self.page = page_harness.Page(PAGE)
        self.assertEqual(self.page.posted(), [{"op": "state"}], "the page asks for the state at load")

    def tearDown(self):
        self.page.close()

    def show(self, answer):
        self.page.answer("tqAccount", answer)

    def test_signed_out_offers_only_known_providers(self):
        self.show({"stage": "signed_out", "email": "ann@example.com"})
        self.assertEqual(self.page.posted(), [{"op": "providers"}])
        self.show({"stage": "providers", "providers": ["google", "apple", "evilcorp"]})
        buttons = self.page.buttons()
        self.assertIn("Continue with Google", buttons)
        self.assertIn("Continue with Apple", buttons)
        self.assertFalse(any("evilcorp" in b.lower() for b in buttons))
        self.page.set_value("#email", "bob@example.com")
        self.page.click("Continue with Google")
        self.assertEqual(self.page.posted(), [{"op": "social", "provider": "google", "email": "bob@example.com"}])

    def test_emailed_code_flow(self):
        self.show({"stage": "signed_out", "email": None})
        self.page.posted()
        self.show({"stage": "providers", "providers": ["google"]})
        self.page.set_value("#email", "ann@example.com")
        self.page.click("Email me a sign-in code")
        self.assertEqual(self.page.posted(), [{"op": "start", "email": "ann@example.com"}])
        self.assertTrue(self.page.run("[...document.querySelectorAll('#view button')].every(b => b.disabled)"),
                        "a user request disables every button until its answer")
        self.assertFalse(self.page.run("document.getElementById('spinner').classList.contains('hidden')"))
        self.show({"stage": "code", "email": "ann@example.com"})
        self.assertIn("Check your email", self.page.text())
        self.page.set_value("#code", "123456")
        self.page.click("Sign in")
        self.assertEqual(self.page.posted(), [{"op": "complete", "code": "123456"}])

    def test_browser_sign_in_polls_until_cancelled(self):
        self.show({"stage": "code", "email": None, "via": "Google"})
        self.assertIn("Finish in your browser", self.page.text())
        self.page.advance(2000)
        self.assertEqual(self.page.posted(), [{"op": "social_poll"}])
        self.page.advance(6000)
        self.assertEqual(self.page.posted(), [], "no second poll while the first is out")
        self.show({"stage": "code", "email": None, "via": "Google"})
        self.page.click("Cancel")
        self.assertEqual(self.page.posted(), [{"op": "state", "__user": True}])
        self.show({"stage": "signed_out", "email": None})
        self.page.posted()
        self.show({"stage": "providers", "providers": []})
        self.page.advance(10000)
        self.assertEqual(self.page.posted(), [], "the poll stops with the redraw")

    def test_repeated_background_answer_does_not_redraw(self):
        answer = pending_answer()
        self.show(answer)
        self.page.set_value("#reset-confirm", "start a new")
        self.page.advance(5000)
        self.assertEqual(self.page.posted(), [{"op": "state"}])
        self.show(answer)
        self.assertEqual(self.page.run("document.querySelector('#reset-confirm').value"), "start a new")
        self.page.advance(5000)
        self.page.posted()
        self.show(pending_answer(confirmed=True))
        self.assertEqual(self.page.run("document.querySelector('#reset-confirm').value"), "")
        self.assertIn("Confirmed here", self.page.text())

    def test_click_during_poll_is_queued_and_replaced(self):
        self.show(pending_answer())
        self.page.advance(5000)
        self.assertEqual(self.page.posted(), [{"op": "state"}])
        self.page.click("The other computer shows these same words")
        self.page.click("Cancel and sign out")
        self.assertEqual(self.page.posted(), [], "nothing goes out while the poll is unanswered")
        self.show(pending_answer())
        self.assertEqual(self.page.posted(), [{"op": "sign_out", "remove_device": True}],
                         "the second click replaced the first and goes out after the answer")

    def test_an_answer_that_never_comes_does_not_freeze_the_window(self):
        self.show(pending_answer())
        self.page.click("The other computer shows these same words")
        self.assertEqual(self.page.posted(), [{"op": "confirm_pairing"}])
        self.page.run("([...document.querySelectorAll('button')].forEach(b => b.disabled = false), null)")
        self.page.advance(89000)
        self.page.click("Cancel and sign out")
        self.assertEqual(self.page.posted(), [], "queued while the first request is younger than 90 s")
        self.page.advance(2000)
        self.page.click("Cancel and sign out")
        self.assertEqual(self.page.posted(), [{"op": "sign_out", "remove_device": True}])

    def test_pending_poll_stops_while_the_phrase_box_holds_text(self):
        self.show(pending_answer())
        self.page.set_value("#phrase", "abandon ability")
        self.page.advance(20000)
        self.assertEqual(self.page.posted(), [])
        self.page.set_value("#phrase", "")
        self.page.advance(5000)
        self.assertEqual(self.page.posted(), [{"op": "state"}])

    def test_blockers_and_lone_pending_views(self):
        self.show(pending_answer(blockers=[{"name": "laptop", "hours": 5}, {"name": "tablet"}]))
        self.assertIn("Still on this account: laptop (last seen 5 h ago), tablet. Approve from one of them, or start "
                      "a new vault once they have been quiet for 72 hours.", self.page.text())
        self.page.advance(5000)
        self.page.posted()
        self.show(pending_answer(blockers="the service is down"))
        self.assertIn("Could not check the account's other computers: the service is down", self.page.text())
        self.page.advance(5000)
        self.page.posted()
        self.show(pending_answer(others=[], code_sent=True))
        self.assertNotIn("Cancel and sign out", self.page.buttons())
        self.page.click("Erase synced data and start a new vault")
        self.assertFalse(self.page.run("!!document.getElementById('overlay')"), "a blank code asks nothing")
        self.page.set_value("#reset-code", "998877")
        self.page.click("Erase synced data and start a new vault")
        self.page.click("Erase and start again")
        self.assertEqual(self.page.posted(), [{"op": "reset_with_code", "code": "998877"}])

    def test_active_asks_details_at_most_once_a_minute(self):
        self.show(active_answer())
        self.assertEqual(self.page.posted(), [{"op": "details"}])
        self.show({"stage": "details", "sync": {"state": "off"}})
        self.assertIn("Sync is turned off on this computer.", self.page.text("#details"))
        self.page.advance(15000)
        self.assertEqual(self.page.posted(), [{"op": "state"}])
        self.show(active_answer(vault_version=4))
        self.assertEqual(self.page.posted(), [], "details arrived less than a minute ago")
        self.assertIn("Sync is turned off", self.page.text("#details"), "the last details are drawn again")
        self.page.click("Refresh")
        self.assertEqual(self.page.posted(), [{"op": "state", "__user": True}])
        self.show(active_answer(vault_version=5))
        self.assertEqual(self.page.posted(), [{"op": "details"}], "Refresh forces new details")

    def test_devices_approve_reject_and_remove(self):
        words = ["one", "two", "three", "four", "five", "six"]
        devices = [DEVICE_THIS,
                   {"id": "b" * 64, "name": "desk", "platform": "linux", "state": "pending", "pairing_words": words},
                   {"id": "c" * 64, "name": "laptop", "platform": "linux", "state": "pending", "pairing_words": words},
                   {"id": "d" * 64, "name": "old pc", "platform": "windows", "state": "active", "roster_ok": False}]
        self.show(active_answer(devices=devices))
        self.assertEqual(self.page.posted(), [{"op": "details"}])
        self.show({"stage": "details"})
        self.assertEqual(self.page.buttons().count("The words match: approve"), 1,
                         "a pending device named like this computer gets no approve button")
        self.assertIn("desk", self.page.text())
        self.assertIn("linux · active · this computer", self.page.text())
        self.assertIn("This device is not on the trusted roster. Remove it.", self.page.text())
        self.page.click("The words match: approve")
        self.assertEqual(self.page.posted(), [{"op": "approve", "id": "c" * 64, "words": words}])
        self.show(active_answer(devices=devices))
        self.page.click("Remove")
        self.assertEqual(self.page.text("#overlay p"), "Remove old pc? It will stop syncing and can't read anything new.")
        self.page.run("(document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})), null)")
        self.assertFalse(self.page.run("!!document.getElementById('overlay')"))
        self.assertEqual(self.page.posted(), [])
        self.page.click("Remove")
        self.page.click("Remove", 1)
        self.assertEqual(self.page.posted(), [{"op": "remove", "id": "d" * 64}])

    def test_an_unchecked_roster_is_no_reason_to_remove_a_device(self):
        devices = [dict(DEVICE_THIS, roster_ok=None),
                   {"id": "b" * 64, "name": "laptop", "platform": "linux", "state": "active", "roster_ok": None}]
        self.show(active_answer(devices=devices))
        self.assertNotIn("not on the trusted roster", self.page.text())
        self.assertIn("The trusted roster can't be checked until this computer holds the vault key.", self.page.text())

    def test_remove_this_computer_warns_about_the_last_one(self):
        self.show(active_answer(last_computer=True))
        self.page.posted()
        self.show({"stage": "details"})
        self.page.click("Remove this computer")
        self.assertIn("It is the only computer on this account", self.page.text("#overlay p"))
        self.page.click("Remove this computer", 1)
        self.assertEqual(self.page.posted(), [{"op": "sign_out", "remove_device": True}])

    def test_outside_text_is_drawn_as_text(self):
        markup = '<img src=x onerror="window.__pwned=1"><b>bold</b>'
        self.show(active_answer(email=markup, devices=[dict(DEVICE_THIS, name=markup)]))
        self.assertEqual(self.page.run("document.querySelectorAll('#view img, #view b').length"), 0)
        self.assertIn(markup, self.page.text())
        self.show({"stage": "details", "this_device": "a" * 64,
                   "apps": {"clients": [{"id": "r1", "client_name": markup, "approved": False, "device_id": "a" * 64,
                                         "connected_at": "2023-11-14T22:13:20Z", "redirect_hosts": ["127.0.0.1"]}]},
                   "teams": {"orgs": [{"summary": {"name": markup, "role": "owner", "state": "active"},
                                       "view": {"id": "o1", "members": []}}]}})
        self.assertEqual(self.page.run("document.querySelectorAll('img, b').length"), 0)
        # Even markup put in by a page bug runs no inline script: the policy
        # admits the page's own script only.
        self.page.run("(document.body.insertAdjacentHTML('beforeend', '<img src=x onerror=\"window.__pwned=1\">'), null)")
        self.page.advance(10)
        self.assertIsNone(self.page.run("window.__pwned === undefined ? null : window.__pwned"))

    def test_relay_approval_question(self):
        self.show(active_answer())
        self.page.posted()
        self.show({"stage": "details", "this_device": "a" * 64,
                   "partitions": {"partitions": [{"id": "p1", "name": "work"}, {"id": "p2", "name": "home"}]},
                   "apps": {"clients": [
                       {"id": "r1", "client_name": "Helper", "approved": False, "device_id": "a" * 64,
                        "connected_at": "2023-11-14T22:10:20Z", "redirect_hosts": ["chat.example.com", "localhost"]},
                       {"id": "r2", "client_name": "Other", "approved": False, "device_id": "f" * 64},
                       {"id": "r3", "client_name": "Old", "approved": True, "device_name": "desk", "calls_today": 1},
                       {"id": "r4", "client_name": "New", "approved": True, "read_only": True, "partitions": ["p1"],
                        "calls_today": 7}]}})
        details = self.page.text("#details")
        self.assertIn("Helper connected 3 minutes ago and is waiting for your OK. It sends you back to "
                      "chat.example.com, a program on some computer (localhost).", details)
        self.assertIn("Waiting to be allowed on another computer, from that computer", details)
        self.assertIn("desk · full access (approved before 0.6; disconnect and connect again to limit it) · 1 call today",
                      details)
        self.assertIn("a computer · read only · 1 partition · 7 calls today", details)
        self.page.run("(document.querySelectorAll('#details input[type=checkbox]')[2].click(), null)")  # "home"
        self.page.run("(document.querySelectorAll('#details input[type=checkbox]')[0].click(), null)")  # read only off
        self.page.click("Allow")
        self.assertEqual(self.page.text("#overlay p"),
                         'Allow "Helper" (chat.example.com, a program on some computer (localhost)) to read and change '
                         'your memories in home on this computer?')
        self.page.click("Allow", 1)
        self.assertEqual(self.page.posted(),
                         [{"op": "relay_approve", "id": "r1", "read_only": False, "partitions": ["p2"]}])

    def test_sync_card_lines(self):
        self.show(active_answer())
        self.page.posted()
        cases = [
            ({"state": "ok", "last_sync_unix": 1700000000, "report": {"pushed_ops": 1, "applied_ops": 4, "head_seq": 0},
              "local": {"enabled": True, "pending": 2}},
             ["Last round: sent 1 change, received 4. Nothing is stored on the server yet",
              "2 changes waiting on this computer. Press Sync now."]),
            ({"state": "ok", "last_sync_unix": 1700000000, "report": {"pushed_ops": 3, "applied_ops": 0, "head_seq": 12},
              "local": {"enabled": True, "kept_local": [{"id": "p9", "name": "diary"}], "pending": 5}},
             ["sent 3 changes, received 0. Server position 12.", "Kept on this computer only: diary."]),
            ({"state": "error", "message": "the service said no"}, ["Last sync failed: the service said no"]),
            ({"state": "idle"}, ["Waiting."]),
            ({"state": "booting"}, ["Starting…"]),
            ({"error": "the daemon is not running", "state": "ok"}, ["the daemon is not running"]),
        ]
        for sync, expected in cases:
            with self.subTest(sync=sync):
                self.show({"stage": "details", "sync": sync, "local_bytes": 5 * 1048576 + 1,
                           "snapshots": {"stored_bytes": 1536, "snapshots": []}})
                details = self.page.text("#details")
                for line in expected:
                    self.assertIn(line, details)
                self.assertIn("On this computer: 5.0 MB.", details)
                self.assertNotIn("On the server", self.card_text("Sync"), "the backups' size is not the sync's")
                self.assertIn("Space these backups take on the server (the stored size of their encrypted "
                              "snapshots): 1.5 KB.", self.card_text("Backups"))
                self.assertIn("No backups yet. They start once this computer has synced.", details)
        self.show({"stage": "details", "sync": cases[1][0]})
        self.page.click('Sync "diary"')
        self.assertEqual(self.page.posted(), [{"op": "sync_local_only", "id": "p9"}])

    def test_a_failed_sync_now_tells_the_round_and_a_failed_refresh_keeps_what_was_shown(self):
        # The answers the page operations give while the service fails (503).
        unavailable = ("The TavelQuorn service is unavailable right now. Try again in a few minutes. "
                       "(HTTP 503)")
        laptop = {"id": "b" * 64, "name": "laptop", "platform": "linux", "state": "active", "roster_ok": True}
        self.show(active_answer(devices=[DEVICE_THIS, laptop]))
        self.assertEqual(self.page.posted(), [{"op": "details"}])
        good = {"stage": "details", "sync": {"state": "ok", "last_sync_unix": 1700000000,
                                             "report": {"pushed_ops": 1, "applied_ops": 0, "head_seq": 4}},
                "snapshots": {"stored_bytes": 2048, "snapshots": [{"id": "s1", "state": "verified", "kind": "daily"}]},
                "apps": {"clients": [{"id": "r1", "client_name": "ChatGPT", "approved": True}]},
                "teams": {"orgs": [], "invites": []}, "partitions": {"partitions": []}}
        self.show(good)
        self.assertIn("Up to date as of", self.card_text("Sync"))

        self.page.click("Sync now")
        self.assertEqual(self.page.posted(), [{"op": "sync_now"}])
        self.show({"stage": "details", "sync": {"state": "error", "message": unavailable, "scheduled": False},
                   "snapshots": {"error": unavailable}, "apps": {"error": unavailable},
                   "teams": {"error": unavailable}, "partitions": {"partitions": []},
                   "message": "Sync failed: " + unavailable})
        sync = self.card_text("Sync")
        self.assertNotIn("Up to date", sync)
        self.assertIn("Last sync failed: " + unavailable, sync)
        self.assertIn("The last sync that worked: ", sync)
        backups = self.card_text("Backups")
        self.assertIn("daily · checked", backups, "the backups shown before stay")
        self.assertIn("Couldn't refresh this: " + unavailable + " What you see is from the last refresh that worked.",
                      backups)
        self.assertIn("ChatGPT", self.card_text("Connected apps"))
        self.assertIn("Couldn't refresh this", self.card_text("Connected apps"))

        # The next look cannot list the computers: they stay, and it says why.
        self.page.advance(15000)
        self.assertEqual(self.page.posted(), [{"op": "state"}])
        self.show(active_answer(devices=None, devices_error=unavailable, note=unavailable))
        self.assertIsNotNone(self.card_text("laptop"), "the computers shown before stay")
        self.assertIn("linux · active · this computer", self.page.text())
        self.assertIn("Couldn't refresh the list of computers: " + unavailable +
                      " The computers below are as they were last shown.", self.page.text())
        self.assertIn("Last sync failed: " + unavailable, self.card_text("Sync"))

        # Once the service answers again, the fresh answers replace it all.
        self.show(active_answer(devices=[DEVICE_THIS]))
        self.assertIsNone(self.card_text("laptop"))
        self.assertNotIn("Couldn't refresh the list of computers", self.page.text())
        self.show(good)
        self.assertNotIn("Couldn't refresh", self.page.text())
        self.assertNotIn("Last sync failed", self.page.text())

    def test_a_store_that_syncs_nothing_says_so_in_the_sync_card(self):
        self.show(active_answer())
        self.page.posted()
        note = "Nothing on this computer syncs: every partition is kept on this computer only."
        self.show({"stage": "details", "sync": {"state": "ok", "last_sync_unix": 1700000000,
                                                "local": {"enabled": True, "pending": 0, "note": note,
                                                          "kept_local": [{"id": "p0", "name": "unsorted"}]}}})
        self.assertIn("Kept on this computer only: unsorted.", self.card_text("Sync"))
        self.assertIn(note, self.card_text("Sync"))

    def test_a_mistyped_code_stays_on_the_code_step(self):
        self.show({"stage": "code", "email": "ann@example.com"})
        self.page.set_value("#code", "123465")
        self.page.click("Sign in")
        self.assertEqual(self.page.posted(), [{"op": "complete", "code": "123465"}])
        self.show({"stage": "code", "email": "ann@example.com",
                   "error": "That code isn't right. Check the e-mail and try again. (bad_code)"})
        self.assertIn("Check your email", self.page.text())
        self.assertEqual(self.page.text("#error"), "That code isn't right. Check the e-mail and try again. (bad_code)")
        self.page.set_value("#code", "123456")
        self.page.click("Sign in")
        self.assertEqual(self.page.posted(), [{"op": "complete", "code": "123456"}])

    def test_backup_rows_leave_out_the_parts_the_service_does_not_give(self):
        self.show(active_answer())
        self.page.posted()
        self.show({"stage": "details", "snapshots": {"snapshots": [
            {"id": "s1", "state": "verified"},
            {"id": "s2", "state": "pending", "kind": "daily"},
            {"id": "s3", "created_at": "2023-11-14T22:13:20Z", "kind": "daily", "state": "verified"}]}})
        rows = self.page.run("[...document.querySelectorAll('.card p')].map(p => (p.firstChild || {}).textContent || '')"
                             ".filter(t => t.endsWith(' '))")
        self.assertEqual(rows, ["checked ", "daily · pending ", "November 14, 2023 · daily · checked "])

    def test_error_stage_uses_the_fallback_view(self):
        self.show({"stage": "error", "error": "Couldn't open the account folder."})
        self.assertEqual(self.page.text("#error"), "Couldn't open the account folder.")
        self.assertIn("Add this computer back", self.page.buttons())
        for answer in (active_answer(), pending_answer(), {"stage": "first_device"}, {"stage": "removed"}):
            self.show(answer)
            self.assertNotIn("null", self.page.text(), "a missing note leaves nothing behind")

    def card_text(self, heading):
        """The text of the card whose heading is `heading`, or None."""
        return self.page.run("""(() => {
          const card = [...document.querySelectorAll('.card')].find(c => (c.querySelector('h2') || {}).textContent === %s);
          return card ? card.textContent : null; })()""" % json.dumps(heading))

    def keep_open_a_minute(self, answer):
        """The window stays open just over a minute, its polls answered
        with the same state, so its details are older than a minute."""
        for _ in range(4):
            self.page.advance(15000)
            self.assertEqual(self.page.posted(), [{"op": "state"}])
            self.show(answer)
        self.page.advance(1000)
        self.assertEqual(self.page.posted(), [])

    def test_a_failed_action_keeps_its_reason_in_its_card_past_the_details_refresh(self):
        reason = "couldn't reach the account service at https://account.example: connection refused"
        devices = [DEVICE_THIS, {"id": "d" * 64, "name": "old pc", "platform": "linux", "state": "active",
                                 "roster_ok": True}]
        details = {"stage": "details", "sync": {"state": "off"},
                   "snapshots": {"snapshots": [{"id": "s1", "state": "verified"}]}}
        state = active_answer(devices=devices)
        self.show(state)
        self.assertEqual(self.page.posted(), [{"op": "details"}])
        self.show(details)
        # (the click or clicks, what goes out, the card it was taken in)
        cases = [
            (["Sync now"], {"op": "sync_now"}, "Sync"),
            (["Restore", ("Restore", 1)], {"op": "restore", "id": "s1"}, "Backups"),
            (["Remove", ("Remove", 1)], {"op": "remove", "id": "d" * 64}, "old pc"),
        ]
        for clicks, request, heading in cases:
            with self.subTest(request=request):
                self.keep_open_a_minute(state)
                for click in clicks:
                    self.page.click(*(click if isinstance(click, tuple) else (click,)))
                self.assertEqual(self.page.posted(), [request])
                self.show(active_answer(devices=devices, error=reason))
                self.assertEqual(self.page.posted(), [{"op": "details"}], "the details are over a minute old")
                self.show(details)
                self.assertIn(reason, self.card_text(heading), "the reason stays in the card of the action")
                self.assertEqual(self.page.text("#error"), "", "and only there")
                self.assertEqual(self.page.run("document.querySelectorAll('[role=alert]:not(:empty)').length"), 1)
                # The next action clears it; its own result shows in its card.
                self.page.click("Back up now")
                self.assertEqual(self.page.posted(), [{"op": "snapshot"}])
                self.assertNotIn(reason, self.page.text("body"))
                self.show(dict(details, message="Backup taken. It's checked within a few minutes."))
                self.assertIn("Backup taken.", self.card_text("Backups"))
                self.assertEqual(self.page.text("#message"), "")

    def test_a_failure_with_no_card_is_told_below_the_view(self):
        self.show({"stage": "signed_out", "email": None})
        self.assertEqual(self.page.posted(), [{"op": "providers"}])
        self.show({"stage": "providers", "providers": []})
        self.page.set_value("#email", "ann@example.com")
        self.page.click("Email me a sign-in code")
        self.page.posted()
        reason = "couldn't reach the account service: connection refused"
        self.show({"stage": "signed_out", "email": "ann@example.com", "error": reason})
        self.assertEqual(self.page.posted(), [{"op": "providers"}])
        self.show({"stage": "providers", "providers": ["google"]})
        self.assertEqual(self.page.text("#error"), reason, "the providers' answer leaves the reason")

    def test_recovery_continue_needs_the_tick(self):
        words = ["w%d" % i for i in range(1, 25)]
        self.show({"stage": "recovery", "words": words, "layout": "numbered"})
        self.assertEqual(self.page.run("[...document.querySelectorAll('.phrase li')].map(li => li.textContent)")[:2],
                         [" 1. w1", " 2. w2"])
        self.assertEqual(self.page.run("document.querySelectorAll('.phrase li')[9].textContent"), "10. w10")
        self.assertEqual(self.page.run("getComputedStyle(document.querySelector('.phrase')).listStyleType"), "none",
                         "the words carry their numbers: the list adds none of its own")
        self.page.click("Continue")
        self.assertEqual(self.page.posted(), [])
        self.page.run("(document.getElementById('written').click(), null)")
        self.page.click("Continue")
        self.assertEqual(self.page.posted(), [{"op": "recovery_saved"}])

    def test_screenshot_of_the_active_view(self):
        out = os.environ.get("TQ_PAGE_SCREENSHOTS")
        if not out:
            self.skipTest("TQ_PAGE_SCREENSHOTS names no folder")
        self.show(active_answer())
        self.show({"stage": "details", "sync": {"state": "ok", "last_sync_unix": 1700000000,
                                                 "report": {"pushed_ops": 2, "applied_ops": 3, "head_seq": 40}},
                   "snapshots": {"stored_bytes": 123456, "snapshots": [
                       {"id": "s1", "created_at": "2023-11-14T22:13:20Z", "kind": "daily", "state": "verified"}]}})
        self.page.screenshot(os.path.join(out, "account-page.png"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: account_page_test.py PAGES_DIR [unittest arguments]")
    PAGE = os.path.join(sys.argv.pop(1), "account_page.html")
    if not page_harness.display_available():
        print("SKIP: no display for a web view (run under xvfb-run)")
        sys.exit(77)
    unittest.main()
