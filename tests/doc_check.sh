#!/usr/bin/env bash
# The documentation's own references: every relative link of README.md and doc/*.md leads to a file of the
# tree, and every #anchor to a heading of its file (anchors made from headings as GitHub makes them); every
# chapter is linked from the README and named in the manual page, whose names of chapters are files of
# doc/; each block a document marks "<!-- copy-of FILE NAME -->" is the block FILE (relative to it) marks
# "<!-- test-block NAME ... -->". Reads files only. Skipped (77) without python3, except with CI=true.
#   tests/doc_check.sh SOURCE_DIR
set -euo pipefail
test_name="documentation check"
# shellcheck source=shell_support.sh
. "$(dirname "$0")/shell_support.sh"
require_tools python3
exec python3 - "$1" <<'EOF'
import os, re, sys

root = sys.argv[1]
faults = []

def read(rel):
    with open(os.path.join(root, rel), encoding='utf-8') as f:
        return f.read()

FENCE = re.compile(r'^(```|~~~)')

def prose_lines(text):
    """The lines outside fenced blocks, with their numbers."""
    inside = None
    for number, line in enumerate(text.split('\n'), 1):
        fence = FENCE.match(line)
        if inside:
            if fence and fence.group(1) == inside and line.strip() == inside:
                inside = None
            continue
        if fence:
            inside = fence.group(1)
            continue
        yield number, line

def slug(heading):
    """A heading's anchor as GitHub makes it: the text as rendered, lower case, without punctuation but
    hyphens and underscores, each blank a hyphen."""
    text = re.sub(r'!?\[([^\]]*)\]\([^)]*\)', r'\1', heading)
    text = text.replace('`', '').strip().lower()
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')

def anchors(text):
    found, seen = set(), {}
    for _, line in prose_lines(text):
        m = re.match(r'^#{1,6}\s+(.*?)\s*#*\s*$', line)
        if m:
            base = slug(m.group(1))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else '%s-%d' % (base, n))
        for name in re.findall(r'<a\s+(?:id|name)="([^"]+)"', line):
            found.add(name)
    return found

def blocks(text, kind):
    """NAME (and FILE for copy-of) -> the fenced block after each marker of that kind."""
    lines = text.split('\n')
    result = {}
    for i, line in enumerate(lines):
        m = re.match(r'^<!-- copy-of (\S+) ([a-z0-9-]+) -->$' if kind == 'copy-of' else
                     r'^<!-- test-block ([a-z0-9-]+)(?::| -->)', line)
        if not m:
            continue
        key = m.groups() if kind == 'copy-of' else m.group(1)
        if i + 1 >= len(lines) or not FENCE.match(lines[i + 1]):
            faults.append('%s marker %s: no fenced block follows it' % (kind, key))
            continue
        body = []
        for rest in lines[i + 2:]:
            if rest.strip() in ('```', '~~~'):
                break
            body.append(rest)
        result[key] = '\n'.join(body)
    return result

chapters = sorted(f for f in os.listdir(os.path.join(root, 'doc')) if f.endswith('.md'))
documents = ['README.md'] + ['doc/' + c for c in chapters]
texts = {d: read(d) for d in documents}
anchor_cache = {}

for document in documents:
    base = os.path.dirname(document)
    for number, line in prose_lines(texts[document]):
        line = re.sub(r'`[^`]*`', '', line)
        targets = re.findall(r'\]\(([^)\s]+)(?:\s+"[^"]*")?\)', line)
        targets += re.findall(r'^\s*\[[^\]]+\]:\s*(\S+)', line)
        for target in targets:
            if re.match(r'^[a-z][a-z0-9+.-]*:', target):
                continue  # an address elsewhere, not checked here
            path, _, anchor = target.partition('#')
            rel = os.path.normpath(os.path.join(base, path)) if path else document
            where = '%s:%d: %s' % (document, number, target)
            if not os.path.exists(os.path.join(root, rel)):
                faults.append(where + ': no such file')
                continue
            if anchor:
                if not rel.endswith('.md'):
                    faults.append(where + ': an anchor into a file that is not Markdown')
                    continue
                if rel not in anchor_cache:
                    anchor_cache[rel] = anchors(texts[rel] if rel in texts else read(rel))
                if anchor not in anchor_cache[rel]:
                    faults.append(where + ': no heading of %s makes #%s' % (rel, anchor))

readme_links = set(re.findall(r'\]\(doc/([^)#]+)', texts['README.md']))
manual = read('doc/eventlog.1')
named = set(re.findall(r'\b(\d\d-[a-z0-9-]+\.md)\b', manual))
for chapter in chapters:
    if chapter not in readme_links:
        faults.append('README.md does not link to doc/%s' % chapter)
    if chapter not in named:
        faults.append('doc/eventlog.1 does not name %s' % chapter)
for name in sorted(named - set(chapters)):
    faults.append('doc/eventlog.1 names %s, which is not in doc/' % name)

for document in documents:
    for (path, name), copy in blocks(texts[document], 'copy-of').items():
        path = os.path.normpath(os.path.join(os.path.dirname(document), path))
        if path not in texts:
            faults.append('%s copies a block of %s, which is not a chapter' % (document, path))
            continue
        original = blocks(texts[path], 'test-block').get(name)
        if original is None:
            faults.append('%s copies the block %s of %s, which has none of that name' % (document, name, path))
        elif original != copy:
            faults.append('%s\'s copy of the block %s of %s differs from it:\n%s\n----\n%s' % (document, name, path, copy, original))

for fault in faults:
    print('FAIL: ' + fault)
checked = sum(len(texts[d]) for d in documents)
print('%d documents (%d bytes), the manual page: %s' % (len(documents), checked, 'ok' if not faults else '%d faults' % len(faults)))
sys.exit(1 if faults else 0)
EOF
