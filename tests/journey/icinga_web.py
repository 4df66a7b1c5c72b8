#!/usr/bin/env python3
"""The walk through Icinga Web 2 in headless Chromium: the service's detail view, the link in its status line,
followed as a person clicks to the event page, which must hold this run's block, and its notes link, to the
view of the computer's own blocks, which must show this run's block first and in view and nothing of the
other computer (whose newer blocks stand above it on the whole page); the other computer's notes link, its
host naming the computer in a custom variable, to that computer's view; then, for comparison, what a
host-relative link in the status line does (printed, not required).

  icinga_web.py BASE HOST SERVICE URL CNAME SHOTS WORK STAMPS LINK_HOST OTHER_HOST OTHER_CNAME OTHER_RUNS
BASE is Icinga Web 2's server (http://127.0.0.1:PORT), URL the address the check's status line links to,
whose host LINK_HOST the browser maps to BASE; STAMPS the minutes (comma-separated) this run's block may
be stamped with. The browser's profile is kept in WORK, and the notes link's address in WORK/notes-url.
"""
import re
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

from selenium.webdriver.common.by import By

from browser import Browser, computer_view, fail, page_blocks_above


def main():
    base, host, service, url, cname, shots, work, stamps, link_host, other_host, other_cname, other_runs = sys.argv[1:13]
    stamps = stamps.split(",")
    other_runs = int(other_runs)
    with Browser(shots, "icingaweb", window="1400,1000", hosts={link_host: base.split("//")[1]},
                 numbered=True, work=work) as browser:
        driver = browser.driver

        def detail(svc):
            driver.get("%s/icingaweb2/monitoring/service/show?host=%s&service=%s" % (base, host, svc))
            return browser.wait_until(
                lambda d: [a for a in d.find_elements(By.CSS_SELECTOR, ".plugin-output a")
                           if a.text.strip() == "here"] or None, 30, f"{svc}: no link in the status line")[0]

        def event_page(how, expected):
            """The current tab holds the event page at `expected` with this run's block."""
            browser.wait_until(lambda d: "/icingaweb2/" not in d.current_url and d.current_url != "about:blank"
                               and browser.loaded(), 30, f"{how}: the browser stayed")
            if driver.current_url != expected:
                fail("%s: the browser went to %s, not %s" % (how, driver.current_url, expected))
            status, heading, text = browser.event_page(how, "Eventlog messages")
            # The computer's newest block: stamped within this run, with the warning.
            block = None
            for b in re.finditer(r"\*{8} (\d\d\.\d\d\.\d{4} \d\d:\d\d) \*{8}(.*?)(?=\*{8}|\Z)", text, re.S):
                m = re.search(r"^Computer: +(.*)$", b.group(2), re.M)
                if m and m.group(1).strip().lower() == cname.lower():
                    block = b
                    break
            if not block:
                fail("%s: no block of %s on the page" % (how, cname))
            if block.group(1) not in stamps:
                fail("%s: the newest block is from %s, not from this run (%s)" % (how, block.group(1), stamps[0]))
            m = re.search(r"^Computer: +(.*)$", block.group(2), re.M)
            if not m or m.group(1).strip().lower() != cname.lower():
                fail("%s: the newest block names the computer %s, expected %s" % (how, m and m.group(1), cname))
            if not re.search(r"^Status: +warning$", block.group(2), re.M):
                fail("%s: the newest block is no warning" % how)
            print("%s: %s, HTTP %d, '%s', block of %s for %s" % (how, driver.current_url, status, heading,
                                                                 block.group(1), m.group(1).strip()))
            browser.screenshot(how.replace(" ", "-"))

        # (a) The link in the status line, as the check wrote it.
        link = detail(service)
        browser.screenshot("service-detail")
        href = link.get_attribute("href")
        if href != url:
            fail("the status line's link is %s, expected %s" % (href, url))
        print("status line link: href=%s target=%s" % (href, link.get_attribute("target") or "(none)"))
        tabs = browser.click(link)
        first = driver.current_window_handle
        if browser.new_tab(tabs, 0):
            print("status line link: opened a new tab")
        event_page("status line link", url)

        # (b) The service's notes link, which opens a new tab on the computer's view; then the view's link to
        # the whole page, where the other computer's newer blocks stand above this one's.
        def notes_link(how, on, view_of, not_of):
            """The service's notes link (the service need not have been checked): any link to /eventlog/
            outside the status line, wherever it leads."""
            driver.switch_to.window(first)
            driver.get("%s/icingaweb2/monitoring/service/show?host=%s&service=%s" % (base, on, service))
            notes = browser.wait_until(
                lambda d: [a for a in d.find_elements(By.CSS_SELECTOR, "a[href*='/eventlog/']")
                           if not a.find_elements(By.XPATH, "ancestor::*[contains(@class, 'plugin-output')]")]
                or None, 30, "%s: the service's detail view shows no notes link" % how)
            note = notes[0]
            note_href = note.get_attribute("href")
            print("%s: href=%s target=%s" % (how, note_href, note.get_attribute("target") or "(none)"))
            if not browser.new_tab(browser.click(note), 10):
                fail("%s opened no new tab" % how)
            browser.wait_until(lambda d: d.current_url == note_href and browser.loaded(), 30,
                               "%s: nothing loaded" % how)
            browser.screenshot(how.replace(" ", "-"))
            computer_view(browser, how, view_of, not_of, stamps if view_of == cname else None)
            return note_href

        note_href = notes_link("notes link", host, cname, other_cname)
        with open("%s/notes-url" % work, "w") as f:
            f.write(note_href)
        browser.click(driver.find_element(By.ID, "whole"))
        browser.wait_until(lambda d: d.current_url.endswith("/eventlog/eventlog.html") and browser.loaded(), 30,
                           "the view's link to the whole page loaded nothing")
        _, _, text = browser.event_page("the whole page", "Eventlog messages")
        above = page_blocks_above(text, cname)
        if len(above) < other_runs or any(n != other_cname for n in above[:other_runs]):
            fail("the whole page holds %d blocks above %s's newest, not %d of %s" % (len(above), cname, other_runs,
                                                                                      other_cname))
        print("the whole page: %d blocks of others above %s's newest" % (len(above), cname))
        browser.screenshot("whole-page")
        driver.close()
        # The other computer's host names the computer in its custom variable.
        notes_link("custom variable notes link", other_host, other_cname, cname)
        driver.close()
        driver.switch_to.window(first)

        # What a host-relative link in the status line does, for comparison.
        link = detail("relative-link")
        tabs = browser.click(link)
        time.sleep(3)
        opened = browser.new_tab(tabs, 0)
        where = driver.current_url
        inside = driver.execute_script(
            "const c = document.getElementById('col2'); return c && c.offsetParent !== null ? c.innerText : ''")
        print("host-relative status line link: %s; the address is then %s; %s" % (
            "opened a new tab" if opened else "stayed in the tab", where,
            "Icinga Web 2's right-hand column shows the page's heading" if "Eventlog messages" in (inside or "")
            else "the page is not shown inside Icinga Web 2"))
        browser.screenshot("relative-status-line-link")


if __name__ == "__main__":
    main()
