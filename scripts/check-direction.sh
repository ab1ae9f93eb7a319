#!/bin/bash
# Dependencies between the folders of src/ point one way: app -> channels -> signing -> key ->
# core -> platform. The table below names, for every folder, the folders it may use; every other
# pair is forbidden. The check reads every `#include "folder/..."` in src/ and every link edge that
# CMake knows between our libraries, and fails on each pair the table does not allow, naming the
# file and line (or the two targets). It also fails when a folder includes another whose library it
# does not link (so the build graph shows every dependency), and when a library below the window
# links Qt Widgets, directly or through another library.
# Usage: scripts/check-direction.sh [build folder, default build/]
#        scripts/check-direction.sh --table      prints the table as a matrix
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The header-only files at the top of src/platform/ are folders of their own here: each has its
# own INTERFACE target.
platform=(platform/codepage platform/eusign platform/registry platform/secret_store platform/http_client
  platform/http_server platform/SignatureLibrary.h platform/LibraryRecords.h platform/FileDescriptor.h
  platform/HeaderText.h platform/LoadedFunction.h platform/RevocationTransport.h)
channels=(http_endpoint server_exchange folder_exchange)
folders=(app app/shell "${channels[@]}" signing key core "${platform[@]}")

# folder: the folders it may use. A layer may use every layer below it; the window (app/shell) is
# used by app, never the other way. Among the platform's folders only the pairs listed are allowed.
declare -A allowed=(
  [app]="app/shell ${channels[*]} signing key core ${platform[*]}"
  [app/shell]="${channels[*]} signing key core ${platform[*]}"
  [http_endpoint]="signing key core ${platform[*]}"
  [server_exchange]="signing key core ${platform[*]}"
  [folder_exchange]="signing key core ${platform[*]}"
  [signing]="key core ${platform[*]}"
  [key]="core ${platform[*]}"
  [core]="${platform[*]}"
  [platform/codepage]=""
  [platform/eusign]="platform/codepage platform/SignatureLibrary.h platform/LibraryRecords.h platform/FileDescriptor.h platform/RevocationTransport.h"
  [platform/registry]="platform/codepage platform/FileDescriptor.h"
  [platform/secret_store]="platform/LoadedFunction.h"
  [platform/http_client]="platform/HeaderText.h platform/LoadedFunction.h platform/RevocationTransport.h"
  [platform/http_server]="platform/FileDescriptor.h platform/HeaderText.h"
  [platform/SignatureLibrary.h]="platform/LibraryRecords.h platform/RevocationTransport.h"
  [platform/LibraryRecords.h]=""
  [platform/FileDescriptor.h]=""
  [platform/HeaderText.h]=""
  [platform/LoadedFunction.h]=""
  [platform/RevocationTransport.h]=""
)

# The CMake targets of each folder.
declare -A targets=(
  [app]="quillmark_app quillmark_settings quillmark"
  [app/shell]="quillmark_shell"
  [http_endpoint]="quillmark_http_endpoint"
  [server_exchange]="quillmark_server_exchange"
  [folder_exchange]="quillmark_folder_exchange"
  [signing]="quillmark_signing"
  [key]="quillmark_key"
  [core]="quillmark_core"
  [platform/codepage]="quillmark_codepage"
  [platform/eusign]="quillmark_eusign"
  [platform/registry]="quillmark_registry"
  [platform/secret_store]="quillmark_secret_store"
  [platform/http_client]="quillmark_http_client"
  [platform/http_server]="quillmark_http_server"
  [platform/SignatureLibrary.h]="quillmark_signature_library"
  [platform/LibraryRecords.h]="quillmark_library_records"
  [platform/FileDescriptor.h]="quillmark_file_descriptor"
  [platform/HeaderText.h]="quillmark_header_text"
  [platform/LoadedFunction.h]="quillmark_loaded_function"
  [platform/RevocationTransport.h]="quillmark_revocation_transport"
)
declare -A folder_of_target=()
for folder in "${folders[@]}"; do
  for target in ${targets[$folder]}; do folder_of_target[$target]=$folder; done
done

may_use() { [[ " ${allowed[$1]} " == *" $2 "* ]]; }
# What a folder may use, for the messages: the whole platform as platform/*.
uses() {
  local list=${allowed[$1]:-nothing}
  echo "${list/"${platform[*]}"/platform/*}"
}

if [[ ${1:-} == --table ]]; then
  printf '%-31s' "may use ->"
  for i in "${!folders[@]}"; do printf ' %2d' "$i"; done
  echo
  for i in "${!folders[@]}"; do
    printf '%2d %-28s' "$i" "${folders[$i]}"
    for to in "${folders[@]}"; do
      if [[ ${folders[$i]} == "$to" ]]; then printf '  .'; elif may_use "${folders[$i]}" "$to"; then printf '  x'; else printf '  -'; fi
    done
    echo
  done
  exit 0
fi
build=${1:-$root/build}
failed=0
fail() {
  echo "check-direction: $*" >&2
  failed=1
}

# The folder a path under src/ belongs to, into $folder_found.
folder_of() {
  case $1 in
    app/shell/*) folder_found=app/shell ;;
    platform/*/*)
      folder_found=${1#platform/}
      folder_found=platform/${folder_found%%/*}
      ;;
    platform/*) folder_found=$1 ;;
    */*) folder_found=${1%%/*} ;;
    *) folder_found="" ;;
  esac
}

# Every include of a file under src/ from a file under src/, as "file line included-path".
includes=$(cd "$root/src" && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' --include='*.h' --include='*.cpp' . |
  sed -E 's|^\./([^:]+):([0-9]+):[^"]*"([^"]+)".*|\1 \2 \3|')
declare -A used=() # "from to" pairs that an include needs, with the first file and line that does
while read -r file line path; do
  [[ -n $file && $path == */* && -f $root/src/$path ]] || continue
  folder_of "$file"
  from=$folder_found
  folder_of "$path"
  to=$folder_found
  [[ -n $from && -n $to ]] || continue
  for folder in "$from" "$to"; do
    if [[ -z ${allowed[$folder]+set} ]]; then
      fail "src/$file:$line: src/$folder is not in the table of folders; add it with the folders it may use"
      continue 2
    fi
  done
  [[ $from == "$to" ]] && continue
  if ! may_use "$from" "$to"; then
    fail "src/$file:$line: $from must not include $to (\"$path\"); $from may use: $(uses "$from")"
  fi
  [[ -n ${used["$from $to"]+set} ]] || used["$from $to"]="src/$file:$line"
done <<<"$includes"

# The link graph as CMake knows it; every edge line ends in "// from -> to".
graph=$(mktemp -d)
trap 'rm -rf "$graph"' EXIT
cmake --graphviz="$graph/links.dot" "$build" >/dev/null
edges=$(sed -n 's|.*// \(.*\) -> \(.*\)$|\1 \2|p' "$graph/links.dot" | sort -u)

while read -r from_target to_target; do
  from=${folder_of_target[$from_target]:-}
  to=${folder_of_target[$to_target]:-}
  [[ -n $from && -n $to && $from != "$to" ]] || continue
  may_use "$from" "$to" || fail "$from_target links $to_target: $from must not depend on $to; $from may use: $(uses "$from")"
done <<<"$edges"

# Everything a target links, directly or through other targets.
reachable() {
  local seen=" $1 " todo=("$1") current next
  while ((${#todo[@]})); do
    current=${todo[0]}
    todo=("${todo[@]:1}")
    for next in $(awk -v from="$current" '$1 == from { print $2 }' <<<"$edges"); do
      [[ $seen == *" $next "* ]] && continue
      seen+="$next "
      todo+=("$next")
    done
  done
  echo "$seen"
}
declare -A reach=()
for folder in "${folders[@]}"; do
  reach[$folder]=""
  for target in ${targets[$folder]}; do
    if ! awk -v t="$target" '$1 == t || $2 == t { found = 1 } END { exit !found }' <<<"$edges"; then
      fail "$target ($folder) is not a target of the build in $build"
      continue
    fi
    reach[$folder]+=$(reachable "$target")
  done
done

for pair in "${!used[@]}"; do
  read -r from to <<<"$pair"
  may_use "$from" "$to" || continue
  linked=0
  for target in ${targets[$to]}; do [[ ${reach[$from]} == *" $target "* ]] && linked=1; done
  ((linked)) || fail "${used[$pair]}: $from includes $to but links none of its targets (${targets[$to]})"
done

for folder in "${folders[@]}"; do
  [[ $folder == app || $folder == app/shell ]] && continue
  [[ ${reach[$folder]} == *" Qt6::Widgets "* ]] && fail "${targets[$folder]} ($folder) links Qt6::Widgets"
done
exit $failed
