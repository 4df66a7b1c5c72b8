#!/usr/bin/env python3
"""A person's click from a scheduler's web page to the event page, in headless Chromium driven by WebDriver.

Opens --url, takes a screenshot, clicks the link whose address ends in --link (as a pointer would: the
element is scrolled into view and clicked where it shows), follows it into the new tab it opens (or stays in
the same tab when it opens none), and requires of the page reached: the HTTP status 200 of its own load,
every --expect text in its body. With --escaped TEXT, the first page must show TEXT as text, in one element
with no link inside it (markup in the status line escaped by the interface).
Prints "screenshot: PATH" for each page and exits 1 with "FAIL: ..." on the first unmet requirement.

  click_through.py --url URL --link SUFFIX --expect TEXT... --shots DIR --name NAME [--escaped TEXT]
                   [--heading TEXT] [--frame CSS]
Only 127.0.0.1 is reached: every other host name fails to resolve inside the browser.
"""
import argparse
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

from selenium.webdriver.common.by import By

from browser import Browser, fail


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--link", required=True, help="the end of the link's resolved address")
    parser.add_argument("--expect", action="append", default=[], help="text the reached page must show")
    parser.add_argument("--heading", help="the reached page's h1")
    parser.add_argument("--escaped", help="text the first page must show as text, not as markup")
    parser.add_argument("--frame", help="CSS of a frame of the first page that holds the link")
    parser.add_argument("--shots", required=True)
    parser.add_argument("--name", required=True)
    args = parser.parse_args()

    with Browser(args.shots, args.name) as browser:
        driver = browser.driver
        driver.get(args.url)
        browser.wait_until(lambda d: browser.loaded(), 30, f"{args.url} did not load")
        if browser.load_status() != 200:
            fail(f"{args.url}: HTTP status {browser.load_status()}")
        browser.screenshot("service")
        if args.frame:
            driver.switch_to.frame(driver.find_element(By.CSS_SELECTOR, args.frame))

        if args.escaped is not None:
            # The innermost elements whose text holds the markup as characters; none may hold a link.
            cells = driver.execute_script(
                "const text = arguments[0];"
                "return [...document.querySelectorAll('body *')].filter(e => e.textContent.includes(text) &&"
                " ![...e.children].some(c => c.textContent.includes(text)));", args.escaped)
            if not cells:
                fail(f"the page does not show {args.escaped!r} as text (is its markup rendered?)")
            for cell in cells:
                if cell.find_elements(By.CSS_SELECTOR, "a"):
                    fail(f"the element showing {args.escaped!r} holds a link: {cell.get_attribute('outerHTML')}")
            print(f"shown as text: {cells[0].text}", flush=True)

        links = [a for a in driver.find_elements(By.CSS_SELECTOR, "a[href]")
                 if (a.get_attribute("href") or "").endswith(args.link) and a.is_displayed()]
        if not links:
            fail(f"no link to ...{args.link} shown on {args.url}")
        link = links[0]
        print(f"link: {link.get_attribute('href')} (target {link.get_attribute('target') or 'none'})", flush=True)
        if browser.new_tab(browser.click(link), 10):
            print("opened in a new tab", flush=True)
        else:
            driver.switch_to.default_content()
            print("opened in the same tab", flush=True)
        browser.wait_until(lambda d: d.current_url.endswith(args.link) and browser.loaded(), 30,
                           f"no page ...{args.link} loaded")
        print(f"reached: {driver.current_url}", flush=True)
        browser.screenshot("event-page")
        status, _, _ = browser.event_page(args.name, args.heading, args.expect)
        print(f"event page: HTTP {status}, {len(args.expect)} expected texts shown", flush=True)


if __name__ == "__main__":
    main()
