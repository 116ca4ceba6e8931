#!/usr/bin/env bash
# Drives the generated bash completion the way readline does: COMP_WORDS and
# COMP_CWORD set, the registered function called, COMPREPLY read back.
# usage: completion_bash_test.sh <corv> <share-dir>
set -uo pipefail
corv=$1
script=$2/bash-completion/completions/corv
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# shellcheck source=/dev/null
source "$script" || { echo "cannot source $script" >&2; exit 1; }

registered=$(complete -p corv) || fail "corv has no completion"
[[ $registered == *"-F _corv corv"* ]] || fail "unexpected registration: $registered"

# complete <words…>: the last word is the one under the cursor.
complete_words() {
  COMP_WORDS=(corv "$@")
  COMP_CWORD=$#
  COMP_LINE="corv $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _corv corv "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [[ $got == "$want" ]] || fail "corv $* <TAB>: want [$want] got [$got]"
}

expect_has() {
  local want=$1
  shift
  complete_words "$@" | grep -qxF -- "$want" || fail "corv $* <TAB>: $want missing"
}

expect_lacks() {
  local unwanted=$1
  shift
  if complete_words "$@" | grep -qxF -- "$unwanted"; then fail "corv $* <TAB>: $unwanted offered"; fi
}

# Every public command of the top usage, nothing else (no hidden word).
public=$("$corv" --help | awk '/^Commands:/{on=1; next} on && /^$/{exit} on && /^  [^ ]/{print $1}' | sort -u)
[[ $(wc -l <<<"$public") -ge 15 ]] || fail "could not read the top usage: $public"
expect "$public" ""
expect_lacks __reap ""
expect "$(printf 'get\ngit-credential\ngrants')" g

# Sub-words.
expect "$(printf 'delete\ndiscard\nflag\nlist\npromote\nset\nstage')" secret ""
expect "$(printf 'create\ndelete\nupdate')" auth-method ""
expect "$(printf 'create\ndelete')" target ""
expect set server ""

# Flags per command, with one or two dashes before them on the line.
expect "$(printf -- '--method\n--min-validity')" run github --m
expect_has --clear-env-name identity update idn_x --
expect_lacks --clear-env-name target create --
expect_has --matcher target create --name acme --
expect_has --approval-required secret set am_x --
expect "" secret --
expect_has --out get github --json -identity bot --
expect_has --json version --

# Values: --method and --type take the Auth Method types.
methods=$(printf '%s\n' password api-key totp ssh-key pgp-key password+totp | sort)
expect "$methods" get github --method ""
expect "$methods" run github --method ""
expect "$methods" target create --type ""
expect "$(printf 'password\npassword+totp')" get github -method pass
expect "$(printf 'alnum\nascii')" secret set --charset ""
expect "$(printf 'generate\nnone')" secret stage sec_x --passphrase ""
# secret stage --type takes the same Secret types as secret set --type.
expect "$(printf '%s\n' password api-key totp pgp-key ssh-key | sort)" secret stage sec_x --type ""
# A flag's value is not taken for the command's positional word.
expect "" get --identity bot ""
expect "$(printf 'set')" server --timeout 5 s

# --flag=value as bash splits it ("--method" "=" "pa"), and with nothing after "=".
expect "$(printf 'password\npassword+totp')" get --method = pa
expect "$(printf '=%s\n' password api-key totp ssh-key pgp-key password+totp | sort)" get --method =

# File paths for --out and --token @.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/keys"
touch "$tmp/keys/deploy.pem" "$tmp/token.txt"
cd "$tmp" || exit 1
expect "keys/deploy.pem" get github --out keys/d
expect "$(printf '@keys/\n@token.txt ')" get github --token @
expect "@keys/deploy.pem " whoami --token @keys/
expect "$(printf -- '-\n@')" get --token ""
expect "@" run --token ""
expect "token.txt" secret set --passphrase-file tok

# After "--" run completes the child's command, then leaves the rest to bash.
expect_has bash run github -- bas
expect "" get github -- ""

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "bash completion: ok"
