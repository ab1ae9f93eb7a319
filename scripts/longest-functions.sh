#!/bin/bash
# Lists the longest function bodies in src/ (or the folders given), longest first. A function's
# length runs from the first line of its declaration (comments before it not counted) to its
# closing brace, both included; lambdas count as part of the function they are written in.
# The parser counts braces outside comments, strings, character literals and preprocessor lines,
# and tells a function body from a namespace, a class, an enum or an initializer by the text
# before its brace. Usage: scripts/longest-functions.sh [-n count, default 15] [folder...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=15
if [[ ${1:-} == -n ]]; then
  count=$2
  shift 2
fi
(($#)) || set -- "$root/src"

find "$@" -name '*.cpp' -o -name '*.h' | sort | while read -r file; do
  awk -v file="${file#"$root"/}" '
    function reset() { text = ""; textline = 0 }
    function add(c) {
      if (textline == 0 && c !~ /[ \t]/) textline = NR
      if (textline != 0) text = text c
    }
    # The name before the first parenthesis of a declaration.
    function name_of(t,    head, i, k, parts) {
      head = t
      gsub(/__attribute__[ \t]*\(\([^()]*(\([^()]*\))?[^()]*\)\)/, "", head)
      i = index(head, "(")
      if (i == 0) return "?"
      if (substr(head, 1, i - 1) ~ /operator[ \t]*$/) {
        head = substr(head, 1, i + 1)
        sub(/^.*[^A-Za-z0-9_:~<>]/, "", head)
        return head
      }
      head = substr(head, 1, i - 1)
      sub(/[ \t]+$/, "", head)
      k = split(head, parts, /[ \t*&]+/)
      return parts[k]
    }
    # Whether the text before a brace ends a declaration that opens a scope for more declarations.
    function opens_scope(t) {
      return t ~ /(^|[^A-Za-z0-9_])(namespace|class|struct|union)([^A-Za-z0-9_]|$)/ && t !~ /\)/ \
        || t ~ /^[ \t]*extern[ \t]*"/
    }
    # The text outside parentheses, and in open_parens how many are left open.
    function outside_parens(t,    i, c, d, out) {
      d = 0
      out = ""
      for (i = 1; i <= length(t); i++) {
        c = substr(t, i, 1)
        if (c == "(") d++
        else if (c == ")") d--
        else if (d == 0) out = out c
      }
      open_parens = d
      return out
    }
    function on_open(    t, last, top) {
      if (depth > scope_depth) { kind[++depth] = "inner"; return }
      t = text
      gsub(/[ \t]+$/, "", t)
      last = substr(t, length(t), 1)
      top = outside_parens(t)
      if (in_init && last ~ /[A-Za-z0-9_>]/ || open_parens > 0) {
        # A member initialised with braces inside a constructor'"'"'s initializer list, or a default
        # argument in braces: the declaration goes on.
        kind[++depth] = "init"
        return
      }
      if (t ~ /(^|[^A-Za-z0-9_])enum([^A-Za-z0-9_]|$)/) {
        kind[++depth] = "block"
      } else if (opens_scope(t)) {
        kind[++depth] = "scope"
        scope_depth = depth
      } else if (t ~ /\)/ && !(top ~ /[^=!<>]=[^=]/ && t !~ /operator/)) {
        kind[++depth] = "function"
        start = textline
        fname = name_of(t)
      } else {
        kind[++depth] = "block"
      }
      reset()
      in_init = 0
    }
    function on_close(    k, i) {
      if (depth == 0) return
      k = kind[depth]
      delete kind[depth]
      depth--
      if (k == "inner") return
      if (k == "init") { add("{}"); return }
      if (k == "scope") {
        # The enclosing scope is the nearest scope below.
        scope_depth = 0
        for (i = depth; i > 0; i--) if (kind[i] == "scope") { scope_depth = i; break }
      }
      if (k == "function") printf "%d\t%s:%d\t%s\n", NR - start + 1, file, start, fname
      reset()
      in_init = 0
    }
    BEGIN { depth = 0; scope_depth = 0; mode = ""; reset(); in_init = 0 }
    {
      line = $0
      if (mode == "" && line ~ /^[ \t]*#/) { pre = (line ~ /\\$/); next }
      if (pre) { pre = (line ~ /\\$/); next }
      n = length(line)
      for (p = 1; p <= n; p++) {
        c = substr(line, p, 1)
        if (mode == "comment") {
          if (c == "*" && substr(line, p + 1, 1) == "/") { mode = ""; p++ }
          continue
        }
        if (mode == "string" || mode == "char") {
          if (c == "\\") { p++; continue }
          if (mode == "string" && c == "\"" || mode == "char" && c == "'"'"'") mode = ""
          continue
        }
        if (mode == "raw") {
          if (index(substr(line, p), raw_end) == 1) { p += length(raw_end) - 1; mode = "" }
          continue
        }
        if (c == "/" && substr(line, p + 1, 1) == "/") break
        if (c == "/" && substr(line, p + 1, 1) == "*") { mode = "comment"; p++; continue }
        if (c == "\"") {
          if (p > 1 && substr(line, p - 1, 1) == "R") {
            rest = substr(line, p + 1)
            raw_end = ")" substr(rest, 1, index(rest, "(") - 1) "\""
            mode = "raw"
          } else mode = "string"
          if (depth == scope_depth) add("\"\"")
          continue
        }
        if (c == "'"'"'") { mode = "char"; if (depth == scope_depth) add("0"); continue }
        if (c == "{") { on_open(); continue }
        if (c == "}") { on_close(); continue }
        if (depth != scope_depth) continue
        if (c == ";") { reset(); in_init = 0; continue }
        add(c)
        if (c == ":") {
          t = text
          if (t ~ /^[ \t]*(public|private|protected|signals|slots|Q_SIGNALS|Q_SLOTS)([ \t]+slots)?[ \t]*:$/) { reset(); continue }
          if (t ~ /\)[ \t]*(noexcept[ \t]*)?:$/ && substr(line, p + 1, 1) != ":") in_init = 1
        }
      }
      if (depth == scope_depth && textline != 0) add(" ")
    }
  ' "$file"
done | sort -t$'\t' -k1,1nr -k2,2 | head -n "$count" | awk -F'\t' '{ printf "%5d  %-52s %s\n", $1, $2, $3 }'
