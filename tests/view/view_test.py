#!/usr/bin/env python3
"""One computer's view of the event page (www/computer.html) under hostile pages, in headless Chromium.

Every case is an event page and the views opened on it. The pages are written by the built check from
replies of the stand-in agent on 127.0.0.1, one run per reply, oldest first, so they are exactly what the
page writer makes; the empty, cut and missing pages are the only ones laid out by hand. A server of this
test on 127.0.0.1 (an ephemeral port) serves each case's page with the view beside it, and each view
opened must show the blocks it names, and only those, as text: the state line, the blocks' count and
their text, and no element but the view's own.

  view_test.py BUILD_DIR SOURCE_DIR
Exits 77 (skipped) without chromium, chromedriver or python3-selenium, except with CI=true, where that fails.
"""
import functools
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree


def skip(why):
    if os.environ.get("CI") == "true":
        print(f"FAIL: {why} (CI=true: the view test must run)", flush=True)
        sys.exit(1)
    print(f"SKIP: {why}", flush=True)
    sys.exit(77)


for tool in ("chromium", "chromedriver"):
    if not shutil.which(tool):
        skip(f"{tool} is not installed (scripts/test installs it when run as root)")
try:
    import selenium  # noqa: F401
except ImportError:
    skip("python3-selenium is not installed")

BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.join(SOURCE, "tests", "journey"))
from browser import Browser, fail  # noqa: E402

CHECK = os.path.join(BUILD, "eventlog")
AGENT = os.path.join(BUILD, "eventlog-agent")


def reply(cname, message, status="warning"):
    """The agent's reply for one computer with one record holding `message`."""
    return f"cname={cname};stat={status};src=Disk;id=11;type=2;cnt=1;msg={message};;"


# Messages that pose as page structure, written into the reply as they stand; the check escapes them.
FAKE_BLOCK = ("Backup ended.\n******** 31.12.2030 23:59 ********\nComputer:      OTHER-PC\n"
              "Status:        error\nTEXT AFTER THE FAKE STAMP")
MARKUP = ('<script>window.hostile = 1</script><b>******** 31.12.2030 23:59 ********</b>\n'
          'Computer:      OTHER-PC <img src=x onerror="window.hostile = 2"> &amp; </pre><h1>fake</h1>')
LONG = " ".join(f"word{i}" for i in range(40000)) + " END-OF-LONG"
HEAD = ('<html>\n<head>\n<title>eventlog messages</title>\n</head>\n<body bgcolor="#FFFFFF">\n'
        '<h1>Eventlog messages</h1>\n<pre>\n')


def block(stamp, cname, message):
    """A block as the page writer writes it, for the pages laid out by hand."""
    return (f"<b>******** {stamp} ********</b>\nComputer:      {cname}\nPeriod:        60 minutes\n"
            f"Status:        warning\n\nSource:        Disk\nEvent id:      11\nEvent type:    warning\n"
            f"Message count: 1\nMessage:       {message}\n\n")


# Each case: its page (replies for the check, oldest first; or "page": the text laid out by hand, None for
# no page at all) and its views: the address's query, the state line expected (a regular expression), the
# number of blocks shown, texts that must show and texts that must not.
CASES = [
    dict(name="fake-stamp-and-computer-lines",
         replies=[reply("OTHER-PC", "the other computer's own block"), reply("WEBUI-PC", FAKE_BLOCK)],
         views=[
             dict(query="name=WEBUI-PC", state=r"1 block of WEBUI-PC on the event page\.", blocks=1,
                  shows=["Backup ended.", "******** 31.12.2030 23:59 ********", "TEXT AFTER THE FAKE STAMP"],
                  hides=["the other computer's own block"]),
             dict(query="name=OTHER-PC", state=r"1 block of OTHER-PC on the event page\.", blocks=1,
                  shows=["the other computer's own block"], hides=["Backup ended.", "TEXT AFTER THE FAKE STAMP"]),
         ]),
    dict(name="markup",
         replies=[reply("OTHER-PC", "other"), reply("WEBUI-PC", MARKUP)],
         views=[
             dict(query="name=WEBUI-PC", state=r"1 block of WEBUI-PC on the event page\.", blocks=1,
                  shows=["<script>window.hostile = 1</script><b>******** 31.12.2030 23:59 ********</b>",
                         'OTHER-PC <img src=x onerror="window.hostile = 2"> &amp; </pre><h1>fake</h1>'],
                  hides=["Message:       other"]),
             dict(query="name=OTHER-PC", state=r"1 block of OTHER-PC on the event page\.", blocks=1,
                  shows=["Message:       other"], hides=["window.hostile"]),
         ]),
    dict(name="long-message",
         replies=[reply("WEBUI-PC", "an older block"), reply("OTHER-PC", "other"), reply("WEBUI-PC", LONG)],
         views=[
             dict(query="name=WEBUI-PC", state=r"2 blocks of WEBUI-PC on the event page, newest first\.",
                  blocks=2, shows=["word0 word1", "word39999", "END-OF-LONG", "an older block"], hides=["other"],
                  first="END-OF-LONG"),
         ]),
    dict(name="names", replies=[reply("web-ui.example.org", "dotted"), reply("WebUI-PC", "mixed case"),
                                reply("WEBUI-PC2", "a longer name")],
         views=[
             dict(query="name=webui-pc", state=r"1 block of WebUI-PC on", blocks=1, shows=["mixed case"],
                  hides=["a longer name", "dotted"]),
             dict(query="name=WEB-UI.EXAMPLE.ORG", state=r"1 block of web-ui\.example\.org on", blocks=1,
                  shows=["dotted"], hides=["mixed case"]),
             dict(query="name=%20WEBUI%2DPC2%20", state=r"1 block of WEBUI-PC2 on", blocks=1,
                  shows=["a longer name"], hides=["mixed case"]),
             # The schedulers' templates: the page's name where the host gives one, else the host's name.
             dict(query="host=web-ui.example.org&name=WEBUI-PC", state=r"1 block of WebUI-PC on", blocks=1,
                  shows=["mixed case"], hides=["dotted"]),
             dict(query="host=web-ui.example.org&name=$_HOSTEVENTLOG_NAME$", state=r"1 block of web-ui\.example\.org",
                  blocks=1, shows=["dotted"], hides=["mixed case"]),
             dict(query="host=webui-pc&name=%24_host_eventlog_name%24", state=r"1 block of WebUI-PC on", blocks=1,
                  shows=["mixed case"], hides=["dotted"]),
             dict(query="", state=r"No computer is named", blocks=0, hides=["dotted", "mixed case"]),
         ]),
    # Message text as the Windows agent sends it (UTF-8), and from an agent that sends its code page's bytes.
    dict(name="utf-8", replies=[reply("WEBUI-PC", "Zürich: Überlauf – 100 %")],
         views=[dict(query="name=WEBUI-PC", state=r"1 block of WEBUI-PC on", blocks=1,
                     shows=["Zürich: Überlauf – 100 %"])]),
    dict(name="code-page", replies=[reply("WEBUI-PC", "caf\xe9 \x80 5").encode("latin-1")],
         views=[dict(query="name=WEBUI-PC", state=r"1 block of WEBUI-PC on", blocks=1, shows=["café € 5"])]),
    dict(name="no-block-of-the-computer",
         replies=[reply("OTHER-PC", "other"), reply("THIRD-PC", "third")],
         views=[
             dict(query="name=WEBUI-PC", state=r"The event page holds no messages of WEBUI-PC\.", blocks=0,
                  shows=["It holds messages of: THIRD-PC, OTHER-PC."], hides=["Message:"]),
         ]),
    dict(name="empty-page", page="",
         views=[dict(query="name=WEBUI-PC", state=r"The event page holds no messages yet\.", blocks=0)]),
    dict(name="missing-page", page=None,
         views=[dict(query="name=WEBUI-PC", state=r"The event page could not be read: HTTP 404\b", blocks=0)]),
    # The page cut at its budget in the middle of an older block's stamp line, as the history writes it.
    dict(name="cut-page",
         page=HEAD + block("26.12.2026 08:00", "WEBUI-PC", "the newest") + "<b>*****</pre>\n</body>\n</html>\n",
         views=[dict(query="name=WEBUI-PC", state=r"1 block of WEBUI-PC on", blocks=1, shows=["the newest"])]),
    # The budget's cut in the middle of a two- and of a three-byte character (the block's two line feeds and
    # the character's last byte cut off): the rest stays UTF-8.
    *[dict(name=f"cut-inside-{name}",
           page=(HEAD + block("26.12.2026 08:00", "ZÜRICH-PC", "Überlauf") +
                 block("26.12.2026 07:00", "ZÜRICH-PC", "grün " + char)).encode()[:-3] +
           b"</pre>\n</body>\n</html>\n",
           views=[dict(query="name=z%C3%BCrich-pc", state=r"2 blocks of ZÜRICH-PC on", blocks=2,
                       shows=["Überlauf", "grün"])])
      for name, char in (("two-bytes", "ü"), ("three-bytes", "€"))],
]


def write_page(root, replies):
    """The page the check writes in `root`/share after one run per reply, oldest first."""
    for d in ("bin", "etc", "share", "agent"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(os.path.join(root, "etc", "ntpasswd"), "w") as f:
        f.write("secret\n")
    for k, text in enumerate(replies):
        reply_file, port_file = os.path.join(root, "agent", f"reply{k}"), os.path.join(root, "agent", f"port{k}")
        with open(reply_file, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        agent = subprocess.Popen([AGENT, "--port", "0", "--port-file", port_file, "--reply", reply_file,
                                  "--timeout", "20"], stdout=subprocess.DEVNULL)
        ran = False
        try:
            end = time.monotonic() + 10
            while not (os.path.exists(port_file) and open(port_file).read().strip()):
                if time.monotonic() > end or agent.poll() is not None:
                    fail("the stand-in agent did not start")
                time.sleep(0.05)
            port = open(port_file).read().strip()
            with open(os.path.join(root, "etc", "eventlog.conf"), "w") as f:
                f.write("url=http://monitor.example/eventlog/eventlog.html\nlogsize=1024\n[pc]\nip=127.0.0.1\n"
                        f"port={port}\nperiod=60\napplicationlog=1\nsystemlog=1\nsecuritylog=0\nauditFailure=0\n"
                        "auditSuccess=0\nerror=1/5\nwarning=1/50\ninformation=0\n")
            run = subprocess.run([CHECK, "pc"], cwd=os.path.join(root, "bin"), capture_output=True, timeout=30)
            if run.returncode != 1 or run.stderr:
                fail(f"the check's run {k}: status {run.returncode}, output {run.stdout!r}, errors {run.stderr!r}")
            ran = True
        finally:
            if not ran:
                agent.kill()
            agent.wait(timeout=20)
    with open(os.path.join(root, "share", "eventlog.html"), "rb") as f:
        return f.read()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


# Everything in the view's own list that is neither a block (<pre class="block"> holding one <b>) nor the
# view's list of other computers (<p> of <a>): what the page's text would add where the view wrote it as HTML.
FOREIGN = """
return [...document.querySelectorAll('#blocks *')].filter(e =>
  !(e.localName === 'pre' && e.className === 'block' && e.parentElement.id === 'blocks') &&
  !(e.localName === 'b' && e.parentElement.className === 'block' && e === e.parentElement.firstElementChild) &&
  !(e.localName === 'p' && e.parentElement.id === 'blocks') &&
  !(e.localName === 'a' && e.parentElement.localName === 'p')).map(e => e.outerHTML.slice(0, 200));
"""


def check_view(browser, base, case, view):
    driver = browser.driver
    url = f"{base}/{case['name']}/computer.html" + (f"?{view['query']}" if view["query"] else "")
    how = f"{case['name']} ?{view['query']}"
    driver.get(url)
    browser.wait_until(lambda d: browser.loaded() and not d.find_element("id", "state").text.startswith("Reading"),
                       20, f"{how}: the view did not finish")
    state = driver.find_element("id", "state").text
    if not re.search(view["state"], state):
        fail(f"{how}: the view says {state!r}, expected /{view['state']}/")
    foreign = driver.execute_script(FOREIGN)
    if foreign:
        fail(f"{how}: the view holds elements made from the page's text: {foreign}")
    hostile = driver.execute_script("return window.hostile === undefined ? null : window.hostile")
    if hostile is not None:
        fail(f"{how}: a script from the page's text ran (window.hostile = {hostile})")
    blocks = driver.execute_script(
        "return [...document.querySelectorAll('#blocks > pre.block')].map(p => p.textContent)")
    if len(blocks) != view["blocks"]:
        fail(f"{how}: {len(blocks)} blocks shown, expected {view['blocks']}: {[b[:300] for b in blocks]}")
    shown = driver.execute_script("return document.getElementById('blocks').textContent")
    for text in view.get("shows", []):
        if text not in shown:
            fail(f"{how}: the view does not show {text!r}; it shows {shown[:1500]!r}")
    for text in view.get("hides", []):
        if text in shown:
            fail(f"{how}: the view shows {text!r}, which is not this computer's")
    if "first" in view and view["first"] not in blocks[0]:
        fail(f"{how}: the first block shown is not the newest")
    if view["blocks"]:
        top = driver.execute_script(
            "const r = document.querySelector('#blocks > pre.block').getBoundingClientRect();"
            "return r.top >= 0 && r.top < window.innerHeight")
        if not top:
            fail(f"{how}: the newest block is not in view")
    print(f"ok  {how}: {state} ({len(blocks)} blocks)", flush=True)


def main():
    work = tempfile.mkdtemp(prefix="eventlog-view.")
    server = None
    try:
        served = os.path.join(work, "served")
        for case in CASES:
            d = os.path.join(served, case["name"])
            os.makedirs(d)
            for f in ("computer.html", "computer.js"):
                shutil.copy(os.path.join(SOURCE, "www", f), d)
            if "replies" in case:
                page = write_page(os.path.join(work, "roots", case["name"]), case["replies"])
            elif case["page"] is not None:
                page = case["page"] if isinstance(case["page"], bytes) else case["page"].encode()
            else:
                continue
            with open(os.path.join(d, "eventlog.html"), "wb") as f:
                f.write(page)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                 functools.partial(QuietHandler, directory=served))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{server.server_address[1]}"
        with Browser(work, "view") as browser:
            for case in CASES:
                for view in case["views"]:
                    check_view(browser, base, case, view)
        print(f"the view under {len(CASES)} pages: ok", flush=True)
    finally:
        if server is not None:
            server.shutdown()
        if os.environ.get("KEEP") == "1":
            print(f"kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
