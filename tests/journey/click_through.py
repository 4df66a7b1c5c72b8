#!/usr/bin/env python3
"""A person's click from a scheduler's web page to the event page, in headless Chromium driven by WebDriver.

Opens --url, takes a screenshot, clicks the link whose address ends in --link (as a pointer would: the
element is scrolled into view and clicked where it shows), follows it into the new tab it opens (or stays in
the same tab when it opens none), and requires of the page reached: the HTTP status 200 of its own load,
every --expect text in its body. With --escaped TEXT, the first page must show TEXT as text, in one element
with no link inside it (markup in the status line escaped by the interface).
With --view CNAME the page reached is the view of one computer's blocks: it must show CNAME's blocks alone,
the newest first and in view, and nothing of --other; its link to the whole page is then followed too,
where at least --above blocks of the other computer must stand above CNAME's newest.
Prints "screenshot: PATH" for each page and exits 1 with "FAIL: ..." on the first unmet requirement.

  click_through.py --url URL --link SUFFIX --expect TEXT... --shots DIR --name NAME [--escaped TEXT]
                   [--heading TEXT] [--frame CSS] [--view CNAME --other NAME --above N]
Only 127.0.0.1 is reached: every other host name fails to resolve inside the browser.
"""
import argparse
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

from selenium.webdriver.common.by import By

from browser import Browser, computer_view, fail, page_blocks_above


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
    parser.add_argument("--view", help="the computer whose view the link opens")
    parser.add_argument("--other", help="the computer the view must show nothing of")
    parser.add_argument("--above", type=int, default=0, help="the other's blocks above the computer's newest")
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

        # The link to the view is taken wherever it leads under /eventlog/ (what it must be is checked once
        # the landing is), so that a link to another place fails by where it lands.
        links = [a for a in driver.find_elements(By.CSS_SELECTOR, "a[href]")
                 if (("/eventlog/" in (a.get_attribute("href") or "")) if args.view else
                     (a.get_attribute("href") or "").endswith(args.link)) and a.is_displayed()]
        if not links:
            fail(f"no link to ...{args.link} shown on {args.url}")
        link = links[0]
        href = link.get_attribute("href")
        print(f"link: {href} (target {link.get_attribute('target') or 'none'})", flush=True)
        if browser.new_tab(browser.click(link), 10):
            print("opened in a new tab", flush=True)
        else:
            driver.switch_to.default_content()
            print("opened in the same tab", flush=True)
        browser.wait_until(lambda d: d.current_url == href and browser.loaded(), 30, f"no page {href} loaded")
        print(f"reached: {driver.current_url}", flush=True)
        if args.view:
            browser.screenshot("view")
            computer_view(browser, args.name, args.view, args.other)
            if not href.endswith(args.link):
                fail(f"the link is {href}, expected ...{args.link}")
            whole_page(browser, args)
            return
        browser.screenshot("event-page")
        status, _, _ = browser.event_page(args.name, args.heading, args.expect)
        print(f"event page: HTTP {status}, {len(args.expect)} expected texts shown", flush=True)


def whole_page(browser, args):
    """The view's link to the whole page: the page as every computer's runs left it, where the other
    computer's newer blocks stand above this one's."""
    driver = browser.driver
    link = driver.find_element(By.ID, "whole")
    browser.click(link)
    browser.wait_until(lambda d: d.current_url.endswith("/eventlog/eventlog.html") and browser.loaded(), 30,
                       "the view's link to the whole page loaded nothing")
    browser.screenshot("whole-page")
    _, _, text = browser.event_page(args.name + " whole page", args.heading, args.expect)
    above = page_blocks_above(text, args.view)
    if len(above) < args.above or any(n.lower() != args.other.lower() for n in above[:args.above]):
        fail(f"the whole page holds {len(above)} blocks above {args.view}'s newest, not {args.above} of {args.other}")
    # How far down the page the computer's newest block starts: its stamp element, the one before the first
    # text that opens with its Computer line.
    down = driver.execute_script(
        "const want = arguments[0].toLowerCase();"
        "for (const b of document.querySelectorAll('pre > b')) {"
        "  const t = b.nextSibling && b.nextSibling.textContent || '';"
        "  const m = /^\\n?Computer:(.*)/.exec(t);"
        "  if (m && m[1].trim().toLowerCase() === want) return Math.round(b.getBoundingClientRect().top + scrollY);"
        "} return null;", args.view)
    print(f"the whole page: {len(above)} blocks of others above {args.view}'s newest, which starts {down} px down",
          flush=True)


if __name__ == "__main__":
    main()
