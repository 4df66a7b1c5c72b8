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
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def fail(message):
    print(f"FAIL: {message}", flush=True)
    sys.exit(1)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_driver(log):
    """chromedriver on a port of 127.0.0.1, waited for by its status URL; returns (process, address)."""
    for _ in range(5):
        port = free_port()
        proc = subprocess.Popen(["chromedriver", f"--port={port}", f"--log-path={log}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        address = f"http://127.0.0.1:{port}"
        end = time.monotonic() + 20
        while time.monotonic() < end and proc.poll() is None:
            try:
                with urllib.request.urlopen(address + "/status", timeout=2):
                    return proc, address
            except OSError:
                time.sleep(0.1)
        proc.kill()
        proc.wait()
    fail(f"chromedriver did not start (log: {log})")


def browser_options(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1280,900", f"--user-data-dir={profile}",
                 "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # the sandbox refuses to run as root
    return options


def loaded(driver):
    return driver.execute_script("return document.readyState") == "complete"


def load_status(driver):
    """The HTTP status of the current document's own load, as the browser recorded it."""
    return driver.execute_script(
        "const e = performance.getEntriesByType('navigation')[0]; return e ? e.responseStatus : null")


def screenshot(driver, shots, name):
    path = os.path.join(shots, f"{name}.png")
    if not driver.save_screenshot(path):
        fail(f"no screenshot {path}")
    print(f"screenshot: {path}", flush=True)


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

    work = tempfile.mkdtemp(prefix="eventlog-browser.")
    proc, address = start_driver(os.path.join(work, "chromedriver.log"))
    driver = None
    try:
        driver = webdriver.Remote(command_executor=address, options=browser_options(os.path.join(work, "profile")))
        driver.set_page_load_timeout(30)
        driver.get(args.url)
        WebDriverWait(driver, 30).until(loaded)
        if load_status(driver) != 200:
            fail(f"{args.url}: HTTP status {load_status(driver)}")
        screenshot(driver, args.shots, f"{args.name}-service")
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
        before = set(driver.window_handles)
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", link)
        link.click()
        try:
            WebDriverWait(driver, 10).until(lambda d: len(set(d.window_handles) - before) > 0)
            driver.switch_to.window((set(driver.window_handles) - before).pop())
            print("opened in a new tab", flush=True)
        except WebDriverException:
            driver.switch_to.default_content()
            print("opened in the same tab", flush=True)
        WebDriverWait(driver, 30).until(lambda d: d.current_url.endswith(args.link) and loaded(d))
        print(f"reached: {driver.current_url}", flush=True)
        screenshot(driver, args.shots, f"{args.name}-event-page")
        status = load_status(driver)
        if status != 200:
            fail(f"{driver.current_url}: HTTP status {status}")
        if args.heading is not None:
            headings = [h.text for h in driver.find_elements(By.TAG_NAME, "h1")]
            if args.heading not in headings:
                fail(f"{driver.current_url}: headings {headings}, expected {args.heading!r}")
        body = driver.find_element(By.TAG_NAME, "body").text
        for text in args.expect:
            if text not in body:
                fail(f"{driver.current_url} does not show {text!r}; it shows:\n{body[:2000]}")
        print(f"event page: HTTP {status}, {len(args.expect)} expected texts shown", flush=True)
    finally:
        if driver is not None:
            driver.quit()
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
