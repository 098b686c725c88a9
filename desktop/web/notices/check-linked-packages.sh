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

# The owner of each library is asked of dpkg once per program for all of its
# libraries together: one query per library took minutes for a program that
# loads GTK and WebKit. Each library is looked up under its own path, its
# real path, and both sides of the /lib and /usr/lib merge.
candidates_of() {
  local path=$1
  printf '%s\n' "$path" "$(realpath -m "$path")" "${path/#\/usr\/lib\//\/lib\/}" "${path/#\/lib\//\/usr\/lib\/}"
}

missing=0
checked=0
for program in "$dir"/*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  head -c 4 "$program" | grep -q 'ELF' || continue
  checked=$((checked + 1))
  mapfile -t libs < <(ldd "$program" | sed -n -e 's/.*=> \(\/[^ ]*\) (0x.*/\1/p' -e 's/^[[:space:]]*\(\/[^ ]*\) (0x.*/\1/p' | sort -u)
  declare -A owner=()
  mapfile -t all < <(for lib in "${libs[@]}"; do candidates_of "$lib"; done | sort -u)
  while IFS= read -r line; do
    # "package[:arch][, other]: path"
    owner["${line#*: }"]=$(echo "${line%%: *}" | sed -e 's/,.*//' -e 's/:.*//')
  done < <(dpkg-query -S -- "${all[@]}" 2>/dev/null || true)
  declare -A version=()
  mapfile -t owners < <(printf '%s\n' "${owner[@]}" | sort -u)
  while read -r pkg ver; do
    version["$pkg"]=$ver
  done < <(dpkg-query -W -f='${Package} ${Version}\n' -- "${owners[@]}" 2>/dev/null || true)
  for lib in "${libs[@]}"; do
    case "$(basename "$lib")" in
      libasan.so*|libubsan.so*|liblsan.so*|libtsan.so*) continue ;;
    esac
    pkg=""
    while IFS= read -r candidate; do
      if [ -n "${owner[$candidate]:-}" ]; then
        pkg=${owner[$candidate]}
        break
      fi
    done < <(candidates_of "$lib")
    if [ -z "$pkg" ]; then
      echo "$(basename "$program"): $lib belongs to no Debian package"
      missing=1
      continue
    fi
    if ! grep -qxF "Debian package $pkg ${version[$pkg]:-}" "$notices"; then
      echo "$(basename "$program"): $lib comes from $pkg, which the notices do not list"
      missing=1
    fi
  done
  unset owner version
done
if [ "$checked" -eq 0 ]; then
  echo "no program found in $dir"
  exit 1
fi
exit $missing
