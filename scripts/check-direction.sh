#!/bin/bash
# The subsystems reach the window only through their own narrow views: no file of theirs (nor of
# core/) includes the window's headers, and no library of theirs links Qt Widgets, directly or
# through another library. Usage: scripts/check-direction.sh [build folder, default build/].
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
folders=(core key signing http_endpoint server_exchange folder_exchange)
targets=(quillmark_core quillmark_key quillmark_signing quillmark_http_endpoint quillmark_server_exchange
  quillmark_folder_exchange)
failed=0

for folder in "${folders[@]}"; do
  if grep -rnE '#include *[<"]app/' "$root/src/$folder"; then
    echo "check-direction: src/$folder includes the application's or the window's headers" >&2
    failed=1
  fi
done

# The link graph as CMake knows it; every edge line ends in "// from -> to".
graph=$(mktemp -d)
trap 'rm -rf "$graph"' EXIT
cmake --graphviz="$graph/links.dot" "$build" >/dev/null
edges=$(sed -n 's|.*// \(.*\) -> \(.*\)$|\1 \2|p' "$graph/links.dot")
for target in "${targets[@]}"; do
  seen=" $target "
  todo=("$target")
  while ((${#todo[@]})); do
    current=${todo[0]}
    todo=("${todo[@]:1}")
    for next in $(awk -v from="$current" '$1 == from { print $2 }' <<<"$edges"); do
      [[ $seen == *" $next "* ]] && continue
      seen+="$next "
      todo+=("$next")
    done
  done
  if [[ $seen == *" Qt6::Widgets "* ]]; then
    echo "check-direction: $target links Qt6::Widgets" >&2
    failed=1
  fi
done
exit $failed
