#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs every Debian package the project needs (the lists in scripts/packages/).
# Idempotent and quiet when everything is already present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here"/packages/*.txt | sed '/^$/d' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
  [[ "$status" == "installed" ]] || missing+=("$pkg")
done

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The locales the translation tests run under: gettext translates nothing in the C locale, so each
# language's tests need a real locale of that language.
locales=(de_DE.UTF-8 fr_FR.UTF-8 es_ES.UTF-8 pt_BR.UTF-8 pl_PL.UTF-8 ru_RU.UTF-8)
absent=()
# Matched on captured output: under pipefail, locale -a piped into a quiet grep fails whenever
# grep stops reading at its first match while locale is still writing (SIGPIPE).
generated="$(locale -a 2>/dev/null || true)"
for name in "${locales[@]}"; do
  grep -qix "${name/UTF-8/utf8}" <<<"$generated" || absent+=("$name")
done
if ((${#absent[@]} > 0)); then
  echo "setup: generating the locales ${absent[*]}" >&2
  for name in "${absent[@]}"; do
    if ! grep -qx "$name UTF-8" /etc/locale.gen; then
      if grep -qx "# $name UTF-8" /etc/locale.gen; then
        $sudo sed -i "s/^# $name UTF-8\$/$name UTF-8/" /etc/locale.gen
      else
        echo "$name UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
      fi
    fi
  done
  $sudo locale-gen >/dev/null
fi
