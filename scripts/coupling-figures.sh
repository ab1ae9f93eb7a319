#!/bin/bash
# Prints how much of the program still leans on the shared state and on the window, counted the
# same way each time so that a change can be measured against the figures before it:
# the declarations in ServiceState, the classes holding ServiceState& or TMainForm&, the settings
# read back from the window's controls (by the application through the form, or by a subsystem
# through a view whose implementation in app/shell/WindowViews.cpp reads a control rather than the
# settings model), the assignments to LastLibraryResult and the places that take SigningLock.
set -euo pipefail
cd "$(dirname "$0")/../src"

figure() { printf '%-68s %s\n' "$1" "$2"; }
count() { { grep -rhoE "$@" . || true; } | wc -l; }

state=core/ServiceState.h
members=0
if [[ -f $state ]]; then
  members=$(sed -n '/^struct ServiceState {/,/^};/p' "$state" | grep -cE '^    [^/ ][^(]*;( *//.*)?$' || true)
fi
figure "ServiceState: declarations (data members and constants)" "$members"
figure "classes holding ServiceState&" "$(count --include='*.h' 'ServiceState& *[A-Za-z_]+;')"
figure "classes holding TMainForm&" "$(count --include='*.h' 'TMainForm& *[A-Za-z_]+;')"

# The controls that hold settings: the exchange folder and its switch, the company exchange's
# switch, proxy, interval and address, the verbose and developer switches, the key location, the
# key users and their passwords.
controls='ActivateDataExchange|ActivateFileExchange|CheckIntervalEdit|ConnectStringEdit|DebugCheckBox'
controls+='|DeveloperModeCheckBox|ExchangeCatalogEdit|KeyFileNameEdit|PasswordEdit|ProxyServerNameEdit'
controls+='|ProxyServerPortEdit|TypeIndexComboBox|UseProxyServer|UserComboBox'
form_reads=$({ grep -rhoE --exclude-dir=shell \
  "\bform\.($controls)->(text|isChecked|currentText|currentIndex|itemText)\(" . || true; } | wc -l)
figure "settings read from the controls through form. (outside app/shell)" "$form_reads"
getters='SwitchOn|Folder|ExchangeSwitchOn|DeveloperMode|Verbose|Proxy|CheckIntervalText|SelectedLocation'
getters+='|PasswordText|UserName|PasswordGiven'
# A getter counts only where WindowViews answers it from a control: its body there reads one of the
# controls above (a getter that reads the settings model touches no widget).
views=app/shell/WindowViews.cpp
widget_getters=()
for getter in ${getters//|/ }; do
  if [[ -f $views ]] && awk -v name="WindowViews::$getter(" '
      index($0, name) && $0 !~ /^ / { inside = 1; next }
      inside && /^}/ { exit }
      inside { print }' "$views" | grep -qE "form\.($controls)->"; then
    widget_getters+=("$getter")
  fi
done
view_reads=0
if ((${#widget_getters[@]})); then
  pattern=$(IFS='|'; echo "${widget_getters[*]}")
  view_reads=$({ grep -rhoE --exclude-dir=app "\b[A-Za-z]*[vV]iews?(\.|->)($pattern)\(\)" . || true; } | wc -l)
fi
figure "settings read from the controls through a subsystem's view" "$view_reads"
# (its declaration with its initial value is not an assignment)
figure "assignments to LastLibraryResult" \
  "$({ grep -rhE 'LastLibraryResult *= *[^=]' . || true; } | { grep -vE '\bint +LastLibraryResult\b' || true; } | wc -l)"
figure "places that take SigningLock" "$(count '(lock_guard|unique_lock|scoped_lock)[^;]*SigningLock')"
figure "files that take SigningLock" \
  "$({ grep -rlE '(lock_guard|unique_lock|scoped_lock)[^;]*SigningLock' . || true; } | wc -l)"
# The signing lock now belongs to the key session, taken through its Lock() or TryLock().
session_lock='(session|Session\(\))\.(Try)?Lock\(\)'
figure "places that take the key session's lock" "$(count "$session_lock")"
figure "files that take the key session's lock" "$({ grep -rlE "$session_lock" . || true; } | wc -l)"
