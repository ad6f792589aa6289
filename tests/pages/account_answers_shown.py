"""The Account page in a real WebKitGTK view, shown the answers another
test got from the page's operations, in order: prints, as one JSON object
on a line of its own after "SHOWN ", the text of the view and of every
card by its heading, once the last answer is drawn. A test of the
operations runs it to see what a person would see of its answers.

    account_answers_shown.py PAGE_HTML ANSWERS_JSON

Exits 77 when no display can be opened.
"""
import json
import sys

import page_harness


def main():
    if not page_harness.display_available():
        print("no display", file=sys.stderr)
        return 77
    page_path, answers_path = sys.argv[1:3]
    with open(answers_path, encoding="utf-8") as f:
        answers = json.load(f)
    page = page_harness.Page(page_path)
    for answer in answers:
        page.answer("tqAccount", answer)
    shown = page.run("""({
      view: document.body.textContent,
      cards: Object.fromEntries([...document.querySelectorAll('.card')]
        .filter(c => c.querySelector('h2'))
        .map(c => [c.querySelector('h2').textContent, c.textContent])),
    })""")
    page.close()
    # The view writes its console lines to standard output too.
    print("SHOWN " + json.dumps(shown))
    return 0


if __name__ == "__main__":
    sys.exit(main())
