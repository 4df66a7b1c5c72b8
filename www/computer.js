// One computer's blocks of the event page, newest first. The view reads the page beside it (eventlog.html),
// splits it at the page's own block markup, the bold stamp line that opens every block, and shows the blocks
// whose opening "Computer:" line names the computer. The check escapes every value it writes, so nothing a
// message holds is markup on the page: a message that looks like a stamp line or a "Computer:" line is text
// inside its block. Everything is shown as text; the view writes no HTML.
'use strict';

// A value wrapped in dollar signs is a macro that the web interface left unresolved, such as a custom
// variable that the host does not set.
const kUnresolved = /^\$[^$]*\$$/;

// The computer the address names: "name", the name the page shows, or where that is missing, empty or an
// unresolved macro, "host", the scheduler's name of the host. The first of each key counts; values are
// percent-decoded as they stand ("+" stays a plus sign, as the schedulers write names without encoding).
function wantedName(search) {
  const params = new Map();
  for (const part of search.replace(/^\?/, '').split('&')) {
    const eq = part.indexOf('=');
    const key = eq < 0 ? part : part.slice(0, eq);
    let value = eq < 0 ? '' : part.slice(eq + 1);
    try {
      value = decodeURIComponent(value);
    } catch (e) {
      // A stray "%": the value as written.
    }
    if (!params.has(key)) params.set(key, value.trim());
  }
  for (const key of ['name', 'host']) {
    const value = params.get(key);
    if (value && !kUnresolved.test(value)) return value;
  }
  return '';
}

// The event page beside the view, as {status, statusText, bytes}. It is read before the view's own load
// ends (the script runs as the view is parsed, and waits for the page), so that the view is complete once
// the browser reports it loaded: a print, a screenshot or a reader that waits for the load sees the blocks.
// The page is served by the same server and bounded by its budget. A failed request throws.
function readPage() {
  const request = new XMLHttpRequest();
  request.open('GET', 'eventlog.html', false);
  request.setRequestHeader('Cache-Control', 'no-cache');
  // The bytes as they are, one character each, for pageText to decode.
  request.overrideMimeType('text/plain; charset=x-user-defined');
  request.send();
  const text = request.responseText;
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
  return {status: request.status, statusText: request.statusText, bytes};
}

// The page's text: UTF-8, as the agents send it; a page whose bytes are not UTF-8 in the Windows code page.
// The history is cut at its budget in bytes, which can split a character just before the page's closing
// "</pre>": that one unfinished character is dropped rather than the page taken for another code page's.
function pageText(bytes) {
  const strict = new TextDecoder('utf-8', {fatal: true});
  try {
    return strict.decode(bytes);
  } catch (e) {
    try {
      return strict.decode(withoutCutCharacter(bytes));
    } catch (e2) {
      return new TextDecoder('windows-1252').decode(bytes);
    }
  }
}

// `bytes` without a UTF-8 character that ends unfinished right before the last "</pre>"; the bytes as
// they are where there is none.
function withoutCutCharacter(bytes) {
  const close = [0x3c, 0x2f, 0x70, 0x72, 0x65, 0x3e];  // "</pre>"
  let at = -1;
  for (let i = bytes.length - close.length; i >= 0 && at < 0; i--) {
    if (close.every((b, k) => bytes[i + k] === b)) at = i;
  }
  if (at < 0) return bytes;
  let lead = at - 1;  // back over at most two continuation bytes to the character's first byte
  while (lead >= 0 && at - lead <= 3 && (bytes[lead] & 0xc0) === 0x80) lead--;
  if (lead < 0 || (bytes[lead] & 0xc0) !== 0xc0) return bytes;
  const length = bytes[lead] >= 0xf0 ? 4 : bytes[lead] >= 0xe0 ? 3 : 2;
  if (at - lead >= length) return bytes;  // the character is whole
  const cut = new Uint8Array(bytes.length - (at - lead));
  cut.set(bytes.subarray(0, lead));
  cut.set(bytes.subarray(at), lead);
  return cut;
}

// The page's blocks in page order, newest first, as {stamp, text}: each opened by a <b> element that is a
// child of the page's <pre> and holding the text up to the next one. Only the page's own elements are
// looked at, never the text, so no message can open a block.
function pageBlocks(doc) {
  const pre = doc.querySelector('pre');
  const blocks = [];
  if (!pre) return blocks;
  let current = null;
  for (const node of pre.childNodes) {
    if (node.nodeType === Node.ELEMENT_NODE && node.localName === 'b') {
      current = {stamp: node.textContent, text: ''};
      blocks.push(current);
    } else if (current) {
      current.text += node.textContent;
    }
  }
  return blocks;
}

// The computer a block belongs to: the name on its first line, when that line is its "Computer:" line
// (the label in any case, the name trimmed); null for a block that opens otherwise.
function blockComputer(block) {
  const first = block.text.replace(/^\n/, '').split('\n', 1)[0];
  const match = /^computer:(.*)$/i.exec(first);
  return match ? match[1].trim() : null;
}

function sameName(a, b) {
  return a.toLowerCase() === b.toLowerCase();
}

function element(tag, text) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  return e;
}

function say(text) {
  document.getElementById('state').textContent = text;
}

// A link to this view for another computer of the page.
function viewLink(name) {
  const a = element('a', name);
  a.href = 'computer.html?name=' + encodeURIComponent(name);
  return a;
}

// Shows the blocks of `name`, each as the page shows it: the stamp line in bold, then its lines.
function showBlocks(name, blocks) {
  const list = document.getElementById('blocks');
  for (const block of blocks) {
    const pre = element('pre');
    pre.className = 'block';
    pre.appendChild(element('b', block.stamp));
    pre.appendChild(document.createTextNode(block.text.replace(/\n+$/, '')));
    list.appendChild(pre);
  }
  say(blocks.length === 1 ? `1 block of ${name} on the event page.`
                          : `${blocks.length} blocks of ${name} on the event page, newest first.`);
}

// Where the page holds no block of `name`: which computers it does hold, each a link to its own view.
function showOthers(name, computers) {
  say(`The event page holds no messages of ${name}.`);
  if (computers.length === 0) return;
  const p = element('p', 'It holds messages of: ');
  computers.forEach((c, i) => {
    if (i > 0) p.appendChild(document.createTextNode(', '));
    p.appendChild(viewLink(c));
  });
  p.appendChild(document.createTextNode(
      '. Where the computer is named otherwise than its host, give the host the name the page shows.'));
  document.getElementById('blocks').appendChild(p);
}

function main() {
  const name = wantedName(window.location.search);
  if (!name) {
    say('No computer is named: open this view as computer.html?name=NAME.');
    return;
  }
  document.title = `eventlog messages of ${name}`;
  document.getElementById('heading').textContent = `Eventlog messages of ${name}`;

  let page;
  try {
    page = readPage();
  } catch (e) {
    say(`The event page could not be read: ${e.message}.`);
    return;
  }
  if (page.status !== 200) {
    say(`The event page could not be read: HTTP ${page.status} ${page.statusText}`.trimEnd() + '.');
    return;
  }
  const doc = new DOMParser().parseFromString(pageText(page.bytes), 'text/html');
  const blocks = pageBlocks(doc);
  if (blocks.length === 0) {
    say('The event page holds no messages yet.');
    return;
  }
  const mine = blocks.filter(b => {
    const c = blockComputer(b);
    return c !== null && sameName(c, name);
  });
  if (mine.length > 0) {
    // Named as the page names it, which may differ in case from the address.
    const shown = blockComputer(mine[0]);
    document.title = `eventlog messages of ${shown}`;
    document.getElementById('heading').textContent = `Eventlog messages of ${shown}`;
    showBlocks(shown, mine);
    return;
  }
  const computers = [];
  for (const b of blocks) {
    const c = blockComputer(b);
    if (c && !computers.some(k => sameName(k, c))) computers.push(c);
  }
  showOthers(name, computers);
}

try {
  main();
} catch (e) {
  say(`The view failed: ${e.message}.`);
}
