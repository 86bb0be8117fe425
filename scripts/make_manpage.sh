#!/usr/bin/env bash
# Writes the manual page sonotrim(1) from the executable's own --help text, so the page never
# drifts from the program: make_manpage.sh <sonotrim> <version> <out.1>
# The help text's layout is read as: a "Usage:" line, description paragraphs, blocks headed
# "Commands:" and "Environment:" (items at two blanks of indent, their text deeper), the
# --help/--version lines, and a closing "Read more:" line.
set -euo pipefail
binary=$1
version=$2
out=$3

"$binary" --help | LC_ALL=C.UTF-8 awk -v version="$version" '
function esc(s) {
  gsub(/\\/, "\\e", s)
  gsub(/-/, "\\-", s)
  if (s ~ /^[.\x27]/) s = "\\&" s
  return s
}
function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
BEGIN {
  print ".TH SONOTRIM 1 \"\" \"sonotrim " version "\" \"User Commands\""
  print ".SH NAME"
  print "sonotrim \\- offline analysis runtime for trimming video edits"
  section = ""
}
/^Usage: / {
  sub(/^Usage: /, "")
  print ".SH SYNOPSIS"
  print ".B sonotrim"
  rest = $0; sub(/^sonotrim ?/, "", rest)
  print ".I " esc(rest)
  print ".SH DESCRIPTION"
  section = "description"; next
}
/^Commands:$/ { print ".SH COMMANDS"; section = "items"; next }
/^Environment:$/ { print ".SH ENVIRONMENT"; section = "items"; next }
/^Read more: / { sub(/^Read more: /, ""); print ".SH SEE ALSO"; print esc($0); section = ""; next }
/^$/ {
  if (section == "items") section = "after-items"
  else if (section != "") print ".PP"
  next
}
/^  sonotrim / {
  if (!options_started) { print ".SH OPTIONS"; options_started = 1 }
  line = trim($0); sub(/^sonotrim /, "", line)
  n = split(line, parts, /  +/)
  print ".TP"; print ".B " esc(parts[1])
  text = ""; for (i = 2; i <= n; i++) text = text (i > 2 ? " " : "") parts[i]
  print esc(text)
  section = "options"; next
}
section == "items" && /^  [^ ]/ {
  line = trim($0)
  n = split(line, parts, /  +/)
  print ".TP"; print ".B " esc(parts[1])
  for (i = 2; i <= n; i++) print esc(parts[i])
  next
}
section == "items" { print esc(trim($0)); next }
section == "options" || section == "after-items" { print ".SH PROGRESS"; section = "description" }
{ print esc(trim($0)) }
' > "$out"
