#!/usr/bin/env bash
# On the first use (no settings of Квіллмарк yet) makes a demo key, trusts its demo CA and writes
# settings that name the key file and a key user with the demo password. Leaves existing settings
# alone. Prints where everything is.
#   scripts/demo-setup.sh BUILD-FOLDER
set -euo pipefail
build=${1:-build}
config=${XDG_CONFIG_HOME:-$HOME/.config}
data=${XDG_DATA_HOME:-$HOME/.local/share}
settings="$config/Vesk/User_Quillmark.reg"
[ -e "$settings" ] && exit 0

password=demo-2026
keys="$data/quillmark/demo-key"
trusted=${QUILLMARK_TRUSTED_CA:-$config/Vesk/trusted-ca}
mkdir -p "$keys" "$trusted"
chmod 700 "$keys"
[ -e "$keys/Key-6.dat" ] || "$build/tools/demo-key/demo-key" --password "$password" "$keys" >/dev/null
cp "$keys/demo-ca.pem" "$trusted/quillmark-demo-ca.pem"

# The key user's password, scrambled as the settings keep it when no secret store can be reached:
# 101 little-endian 32-bit entries, each character's code combined with 0x1B. The program moves
# it to the desktop's secret store at its first save where there is one.
cache=()
for ((i = 0; i < ${#password}; i++)); do
  code=$(( $(printf '%d' "'${password:i:1}") ^ 0x1B ))
  cache+=("$(printf '%02x' $((code & 0xFF)))" "$(printf '%02x' $((code >> 8)))" 00 00)
done
while [ ${#cache[@]} -lt 404 ]; do cache+=(00); done

mkdir -p "$config/Vesk"
chmod 700 "$config/Vesk"
umask 077
{
  printf 'Windows Registry Editor Version 5.00\n\n'
  printf '[HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark]\n'
  printf '"Key Type Index"="Файл"\n'
  printf '"Key File Name"="%s"\n' "$(printf '%s' "$keys/Key-6.dat" | sed 's/\\/\\\\/g; s/"/\\"/g')"
  printf '"Current Device"=dword:00000000\n'
  printf '"User Name 1"="Демонстраційний користувач"\n'
  printf '"User Cache Data 1"=hex:%s\n' "$(IFS=,; echo "${cache[*]}")"
} >"$settings"

echo "Створено демонстраційний ключ: $keys/Key-6.dat (пароль: $password)"
echo "Сертифікат демонстраційного ЦСК додано до довірених: $trusted/quillmark-demo-ca.pem"
