#!/usr/bin/env bash
# The generated zsh completion run by zsh, with the completion system's
# builtins replaced by recorders: what _corv would offer for a command line.
# usage: completion_zsh_test.sh <corv> <share-dir>
set -uo pipefail
command -v zsh >/dev/null 2>&1 || { echo "zsh not installed: skipped"; exit 77; }
corv=$1
script=$2/zsh/vendor-completions/_corv
public=$("$corv" --help | awk '/^Commands:/{on=1; next} on && /^$/{exit} on && /^  [^ ]/{print $1}' | sort -u | tr '\n' ' ')

exec zsh -f -c '
script=$1 public=$2
failures=0
offered=()
compdef() { registered="$*" }
compadd() {
  local skip=0
  while (( $# )); do
    case $1 in
      --)
        shift
        # Like compadd, keep what matches the word typed so far.
        local c
        for c in "$@"; do [[ ${c[1,$#PREFIX]} == $PREFIX ]] && offered+=("$c"); done
        return 0 ;;
      -S|-P) shift 2 ;;
      *) shift ;;
    esac
  done
}
_files() { offered+=("<files>") }
_command_names() { offered+=("<commands>") }
compset() { [[ $1 == -P && $PREFIX == ${~2}* ]] && { PREFIX=${PREFIX#${~2}}; return 0 }; return 1 }
source $script
[[ $registered == "_corv corv" ]] || { print -u2 "FAIL: registered [$registered]"; failures=$((failures+1)) }

# expect <want (space separated, sorted)> <words…>; the last word is the current one.
expect() {
  local want=$1; shift
  words=(corv "$@"); CURRENT=$#words; PREFIX=$words[CURRENT]; offered=()
  _corv
  local got=${(j: :)${(o)offered}}
  [[ $got == $want ]] || { print -u2 "FAIL: corv $* <TAB>: want [$want] got [$got]"; failures=$((failures+1)) }
}
expect "${${(o)${=public}}[*]}" ""
expect "delete discard flag list promote set stage" secret ""
expect "--method --min-validity" run github --m
expect "api-key password password+totp pgp-key ssh-key totp" get github --method ""
expect "password password+totp" get github --method=pa
expect "alnum ascii" secret set --charset ""
expect "<files>" get github --out ""
expect "- @" get --token ""
expect "<files>" get --token @
expect "" get --identity bot ""
expect "<commands>" run github -- ""
(( failures == 0 )) || { print -u2 "$failures failure(s)"; exit 1 }
print "zsh completion: ok"
' zsh-test "$script" "$public"
