#!/usr/bin/env bash
# Lists the functions of C++ files that run past a line limit, longest first, as
# "<lines> <file>:<first line> <signature>". A function runs from the first line of its signature
# to its closing brace. Functions at namespace scope and member functions defined inside a class
# are counted; type definitions and brace-initialised tables are not functions and are skipped.
# Usage: scripts/long_functions.sh [--check] <limit> <file or folder>...
# With --check the script fails when a listed function is not one of the data tables below.
set -euo pipefail
check=0
if [ "${1:-}" = "--check" ]; then check=1; shift; fi
limit="$1"; shift
# Data tables that may stay long: one option or setting per line.
tables="read_global_dedup_settings|build_default_options"
found=$(find "$@" \( -name '*.cpp' -o -name '*.hpp' \) -print | sort | while read -r file; do
  awk -v limit="$limit" -v file="$file" '
    # Drops comments, string and character literals so that braces inside them are not counted.
    function strip(s,   out, i, c, n, q) {
      out = ""; n = length(s)
      for (i = 1; i <= n; i++) {
        c = substr(s, i, 1)
        if (in_block) { if (c == "*" && substr(s, i + 1, 1) == "/") { in_block = 0; i++ } continue }
        if (c == "/" && substr(s, i + 1, 1) == "/") break
        if (c == "/" && substr(s, i + 1, 1) == "*") { in_block = 1; i++; continue }
        if (c == "\"" || c == "\047") {
          q = c
          for (i++; i <= n; i++) {
            c = substr(s, i, 1)
            if (c == "\\") { i++; continue }
            if (c == q) break
          }
          out = out "\"\""
          continue
        }
        out = out c
      }
      return out
    }
    # A namespace or a type opens a scope whose members are declarations again.
    function opens_scope(head, line) {
      return head ~ /^(inline )?namespace([ \t]|\{)/ || head ~ /^extern ""/ ||
             head ~ /^(template[ \t]*<.*>[ \t]*)?(struct|class|union)[ \t][^(]*$/ ||
             (head ~ /^template[ \t]*<.*>$/ && line ~ /^(struct|class|union)[ \t][^(]*$/)
    }
    # An enum, or a brace-initialised table: its "=" comes before any parenthesis (a default
    # argument comes after one).
    function is_table(head,   before_paren) {
      before_paren = head; sub(/\(.*/, "", before_paren)
      return head ~ /^(template[ \t]*<.*>[ \t]*)?enum[ \t]/ ||
             (before_paren ~ /[^=!<>]=([^=]|$)/ && before_paren !~ /operator/)
    }
    # scopes: the number of open namespace and class braces; body: the depth inside a function
    # or table opened at scope level (0 when none is open).
    BEGIN { scopes = 0; body = 0; ended = 1 }
    {
      code = strip($0)
      line = code; sub(/^[ \t]+/, "", line); sub(/[ \t]+$/, "", line)
      opens = gsub(/\{/, "{", code); closes = gsub(/\}/, "}", code)
      if (body == 0) {
        if (line == "") { ended = 1; next }
        if (ended) { first = NR; head = line }
        ended = (line ~ /[;{}:]$/ || line ~ /^#/)
        if (opens < closes) { scopes -= closes - opens; ended = 1; next }
        if (opens == closes) {
          # A body on one line, after a signature that may span several (a constructor with an initialiser list).
          if (opens > 0 && !opens_scope(head, line) && !is_table(head) && NR - first + 1 > limit)
            printf "%d %s:%d %s\n", NR - first + 1, file, first, head
          next
        }
        if (opens_scope(head, line)) { scopes += opens - closes; ended = 1; next }
        table = is_table(head)
        body = opens - closes
        next
      }
      body += opens - closes
      if (body <= 0) {
        if (!table && NR - first + 1 > limit) printf "%d %s:%d %s\n", NR - first + 1, file, first, head
        scopes += body; body = 0; ended = 1
      }
    }' "$file"
done | sort -rn)
[ -n "$found" ] && echo "$found"
if [ "$check" -eq 1 ]; then
  untabled=$(echo "$found" | grep -v -E "[ :]($tables)\(" | grep -v '^$' || true)
  if [ -n "$untabled" ]; then
    echo "functions over $limit lines:" >&2
    echo "$untabled" >&2
    exit 1
  fi
fi
exit 0
