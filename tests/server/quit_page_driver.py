"""Opens a page in a real WebKitGTK web view and waits for the quit attempts that the page makes.

Run under an X server: quit_page_driver.py URL. The page sets window.attempts to a list of
outcomes once its attempts are over; that list is printed as JSON on stdout.
"""

import json
import sys

from page_driver import Page, pump_until


def main():
    page = Page(sys.argv[1], with_bridge=False)
    pump_until(lambda: page.run("window.attempts || null") is not None, deadline=30)
    print(json.dumps(page.run("window.attempts")))


if __name__ == "__main__":
    main()
