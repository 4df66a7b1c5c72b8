# shellcheck shell=bash
# The commands a chapter in doc/ gives the reader, read from the chapter itself (sourced by the tests that
# run them). A chapter marks such a block with a comment line right before its opening fence:
#   <!-- test-block NAME: read and run by tests/... -->
# invisible where the Markdown is rendered.

# doc_block FILE NAME [FROM TO]...: prints the fenced block marked NAME in FILE, each FROM replaced by its TO
# everywhere (only where the text tells the reader to put a value of their own). Fails, naming the reason on
# standard error, when the marker is missing or given twice, when no fenced block follows it directly, or
# when a FROM is not in the block: a changed chapter is noticed rather than run with half its values.
doc_block() {
  local file=$1 name=$2 text from to
  shift 2
  [ -f "$file" ] || { echo "doc_block: no file $file" >&2; return 1; }
  text=$(awk -v name="$name" '
    index($0, "<!-- test-block " name ":") == 1 || $0 == "<!-- test-block " name " -->" { marks++; state = 1; next }
    state == 1 { if ($0 ~ /^```/) { state = 2; next } state = 0; unfenced = 1 }
    state == 2 { if ($0 ~ /^```[[:space:]]*$/) { state = 0; closed++ } else print; next }
    END { if (marks != 1 || closed != 1 || unfenced) exit 1 }' "$file") ||
    { echo "doc_block: $file has no single fenced block marked '$name'" >&2; return 1; }
  [ -n "$text" ] || { echo "doc_block: the block '$name' in $file is empty" >&2; return 1; }
  while [ $# -ge 2 ]; do
    from=$1 to=$2
    shift 2
    [[ $text == *"$from"* ]] || { echo "doc_block: the block '$name' in $file has no '$from' to put '$to' in" >&2; return 1; }
    text=${text//"$from"/"$to"}
  done
  [ $# = 0 ] || { echo "doc_block: '$1' has no replacement" >&2; return 1; }
  printf '%s\n' "$text"
}

# run_doc_block FILE NAME [FROM TO]...: shows the block marked NAME in FILE (as doc_block prints it) and runs it
# with bash, each line in turn, stopping at the first that fails (set -eu, pipefail), with this shell's
# standard input. Returns the block's status; 1 when there is no such block.
run_doc_block() {
  local text
  text=$(doc_block "$@") || return 1
  printf '%s\n' "$text" | sed "s|^|  $(basename "$1") $2\$ |"
  bash -euo pipefail -c "$text"
}
