"""Headless Chromium driven by WebDriver for the journey's walks from a scheduler's web page to the event page.

Only 127.0.0.1 is reached: every host name the browser is not told to map fails to resolve inside it.
Requirements that are not met end the walk with "FAIL: ..." on standard output and exit status 1.
"""
import os
import re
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


def start_chromedriver(log):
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


def browser_options(profile, window, hosts):
    """`hosts` maps a host name to the HOST:PORT of 127.0.0.1 the browser reaches for it instead."""
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    rules = [f"MAP {name} {target}" for name, target in hosts.items()] + ["MAP * ~NOTFOUND", "EXCLUDE 127.0.0.1"]
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--window-size={window}", f"--user-data-dir={profile}",
                 "--host-resolver-rules=" + ", ".join(rules)]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # the sandbox refuses to run as root
    return options


class Browser:
    """A browser session with its own chromedriver and profile, ended on leaving the `with` block.

    Screenshots go into `shots` as PREFIX-NAME.png, numbered in order when `numbered` is set. The profile
    and chromedriver's log are kept in `work` when given, else in a temporary directory removed at the end.
    """

    def __init__(self, shots, prefix, window="1280,900", hosts=None, numbered=False, work=None):
        self.shots, self.prefix, self.numbered, self.count = shots, prefix, numbered, 0
        self.own_work = work is None
        self.work = tempfile.mkdtemp(prefix="eventlog-browser.") if work is None else work
        self.proc, address = start_chromedriver(os.path.join(self.work, "chromedriver.log"))
        self.driver = None
        try:
            self.driver = webdriver.Remote(
                command_executor=address,
                options=browser_options(os.path.join(self.work, "profile"), window, hosts or {}))
        except BaseException:
            self.close()
            raise
        self.driver.set_page_load_timeout(30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.driver is not None:
            self.driver.quit()
            self.driver = None
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.own_work:
            shutil.rmtree(self.work, ignore_errors=True)

    def loaded(self):
        return self.driver.execute_script("return document.readyState") == "complete"

    def load_status(self):
        """The HTTP status of the current document's own load, as the browser recorded it."""
        return self.driver.execute_script(
            "const e = performance.getEntriesByType('navigation')[0]; return e ? e.responseStatus : null")

    def wait_until(self, condition, seconds, why):
        """Waits for `condition(driver)`; fails with `why` and the current address when it does not come."""
        try:
            return WebDriverWait(self.driver, seconds).until(condition)
        except WebDriverException:
            fail(f"{why} (the browser is at {self.driver.current_url})")

    def screenshot(self, name):
        self.count += 1
        stem = f"{self.prefix}-{self.count}-{name}" if self.numbered else f"{self.prefix}-{name}"
        path = os.path.join(self.shots, stem + ".png")
        if not self.driver.save_screenshot(path):
            fail(f"no screenshot {path}")
        print(f"screenshot: {path}", flush=True)

    def click(self, link):
        """Clicks `link` as a pointer would: scrolled into view, clicked where it shows. Returns the tabs
        that were open before, for new_tab."""
        before = set(self.driver.window_handles)
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", link)
        link.click()
        return before

    def new_tab(self, before, seconds):
        """Switches to a tab opened since `before`, waiting up to `seconds` for one; False if none opened."""
        def opened(d):
            return set(d.window_handles) - before
        if not opened(self.driver):
            try:
                WebDriverWait(self.driver, seconds).until(opened)
            except WebDriverException:
                return False
        self.driver.switch_to.window(opened(self.driver).pop())
        return True

    def event_page(self, how, heading, expect=()):
        """The current tab's own load answered HTTP 200, its first h1 is `heading` (unless None) and its text
        holds every `expect`; returns (status, first heading, text)."""
        url = self.driver.current_url
        status = self.load_status()
        if status != 200:
            fail(f"{how}: {url} answered HTTP {status}")
        headings = [h.text for h in self.driver.find_elements(By.TAG_NAME, "h1")] or [None]
        if heading is not None and headings[0] != heading:
            fail(f"{how}: {url}: headings {headings}, expected {heading!r} first")
        body = self.driver.find_element(By.TAG_NAME, "body").text
        for text in expect:
            if text not in body:
                fail(f"{how}: {url} does not show {text!r}; it shows:\n{body[:2000]}")
        return status, headings[0], body


# The view of one computer's blocks (computer.html): its state line, and each block shown as the page's text.
VIEW_BLOCKS = """
const blocks = [...document.querySelectorAll('#blocks > pre.block')];
return {state: (document.getElementById('state') || {}).textContent || null,
        heading: (document.querySelector('h1') || {}).textContent || null,
        blocks: blocks.map(p => p.textContent),
        text: (document.getElementById('blocks') || {}).textContent || '',
        topInView: blocks.length > 0 && blocks[0].getBoundingClientRect().top >= 0 &&
                   blocks[0].getBoundingClientRect().top < window.innerHeight};
"""


def computer_view(browser, how, cname, other, stamps=None):
    """The current tab is the view of `cname`'s blocks: the computer's newest block first and in view, a
    warning (stamped in one of `stamps`, when given), every block shown the computer's, and nothing of the
    computer `other`. Returns the number of blocks shown."""
    def done(d):
        v = d.execute_script(VIEW_BLOCKS)
        return v if browser.loaded() and not (v["state"] or "").startswith("Reading") else None
    view = browser.wait_until(done, 30, f"{how}: the view did not finish")
    url = browser.driver.current_url
    if view["state"] is None:
        fail(f"{how}: {url} is not the view of a computer (heading {view['heading']!r})")
    if not view["blocks"]:
        fail(f"{how}: {url} shows no block: {view['state']}")
    if (view["heading"] or "").lower() != f"eventlog messages of {cname}".lower():
        fail(f"{how}: {url}: heading {view['heading']!r}, expected the view of {cname}")
    for k, block in enumerate(view["blocks"]):
        lines = block.split("\n")
        if len(lines) < 2 or not lines[1].startswith("Computer:") or lines[1][9:].strip().lower() != cname.lower():
            fail(f"{how}: block {k + 1} shown is not {cname}'s:\n{block[:500]}")
    if other.lower() in view["text"].lower():
        fail(f"{how}: the view shows {other}'s text")
    newest = view["blocks"][0]
    stamp = re.match(r"\*{8} (\d\d\.\d\d\.\d{4} \d\d:\d\d) \*{8}\n", newest)
    if not stamp or (stamps and stamp.group(1) not in stamps):
        fail(f"{how}: the first block shown is from {stamp and stamp.group(1)}, not from this run ({stamps})")
    if not re.search(r"^Status: +warning$", newest, re.M):
        fail(f"{how}: the first block shown is no warning")
    if not view["topInView"]:
        fail(f"{how}: the computer's newest block is not in view")
    print(f"{how}: {url}: {view['state']} The newest, stamped {stamp.group(1)}, is in view; nothing of {other}",
          flush=True)
    return len(view["blocks"])


def page_blocks_above(text, cname):
    """The computers of the whole page's blocks (its text as shown) that stand above `cname`'s first block."""
    above = []
    for m in re.finditer(r"\*{8} \d\d\.\d\d\.\d{4} \d\d:\d\d \*{8}\nComputer: +(.*)", text):
        name = m.group(1).strip()
        if name.lower() == cname.lower():
            return above
        above.append(name)
    fail(f"the whole page holds no block of {cname}")
