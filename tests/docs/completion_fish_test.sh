#!/usr/bin/env bash
# The generated fish completion asked by fish itself (complete -C).
# usage: completion_fish_test.sh <corv> <share-dir>
set -uo pipefail
command -v fish >/dev/null 2>&1 || { echo "fish not installed: skipped"; exit 77; }
corv=$1
script=$2/fish/vendor_completions.d/corv.fish
failures=0

# offers <command line>: the candidates fish completes, sorted, without descriptions.
offers() {
  fish --no-config -c "source '$script'; complete -C '$1'" | cut -f1 | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {
  local got
  got=$(offers "$2")
  [[ $got == "$1" ]] || { echo "FAIL: [$2]: want [$1] got [$got]" >&2; failures=$((failures + 1)); }
}

public=$("$corv" --help | awk '/^Commands:/{on=1; next} on && /^$/{exit} on && /^  [^ ]/{print $1}' | sort | uniq | tr '\n' ' ' | sed 's/ $//')
expect "$public" "corv "
expect "delete discard flag list promote set stage" "corv secret "
expect "--method --min-validity" "corv run github --m"
expect "api-key password password+totp pgp-key ssh-key totp" "corv get github --method "
expect "alnum ascii" "corv secret set --charset "
expect "" "corv get --identity bot "
expect "--clear-env-name" "corv identity update idn_x --cl"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
touch "$tmp/token.txt"
cd "$tmp" || exit 1
expect "token.txt" "corv get github --out tok"
expect "@token.txt" "corv get --token @tok"

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "fish completion: ok"
