#!/usr/bin/env bash
# check-linked-packages.sh PROGRAM_DIR NOTICES
#
# Runs ldd on every program in PROGRAM_DIR, finds the Debian package of each
# library it loads, and fails when a package is missing from the notices.
# The sanitizer runtimes are left out: only the sanitizer build loads them,
# and no shipped program carries them.
set -euo pipefail
dir=$1
notices=$2
[ -f "$notices" ] || { echo "no notices file at $notices"; exit 1; }

package_of() {
  local path=$1 owner
  for candidate in "$path" "$(realpath -m "$path")" "${path/#\/usr\/lib\//\/lib\/}" "${path/#\/lib\//\/usr\/lib\/}"; do
    if owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1); then
      echo "${owner%%:*}"
      return 0
    fi
  done
  return 1
}

missing=0
checked=0
for program in "$dir"/*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  head -c 4 "$program" | grep -q 'ELF' || continue
  checked=$((checked + 1))
  while read -r lib; do
    case "$(basename "$lib")" in
      libasan.so*|libubsan.so*|liblsan.so*|libtsan.so*) continue ;;
    esac
    if ! pkg=$(package_of "$lib"); then
      echo "$(basename "$program"): $lib belongs to no Debian package"
      missing=1
      continue
    fi
    if ! grep -qxF "Debian package $pkg $(dpkg-query -W -f='${Version}' "$pkg")" "$notices"; then
      echo "$(basename "$program"): $lib comes from $pkg, which the notices do not list"
      missing=1
    fi
  done < <(ldd "$program" | sed -n -e 's/.*=> \(\/[^ ]*\) (0x.*/\1/p' -e 's/^[[:space:]]*\(\/[^ ]*\) (0x.*/\1/p' | sort -u)
done
if [ "$checked" -eq 0 ]; then
  echo "no program found in $dir"
  exit 1
fi
exit $missing
