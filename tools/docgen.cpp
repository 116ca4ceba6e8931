#include "docgen.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "cli/commands/command_table.h"
#include "cli/shell/app.h"
#include "cli/shell/build_stamp.h"

namespace corv::docgen {

namespace {

using cli::Command;
using cli::FlagSet;
using cli::FlagValues;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// ---- the top usage, taken apart ------------------------------------------

struct TopUsage {
  // The paragraphs after the command list: "Delivery: …", "Output: …".
  std::vector<std::pair<std::string, std::string>> paragraphs;
  // The exit-code list: code and meaning.
  std::vector<std::pair<std::string, std::string>> exitCodes;
};

TopUsage parseTopUsage() {
  TopUsage u;
  const auto ls = lines(cli::topUsage(cli::commandTable()));
  // The command list comes from the table; skip to the blank line after it.
  std::size_t i = 0;
  while (i < ls.size() && ls[i] != "Commands:") ++i;
  while (i < ls.size() && !ls[i].empty()) ++i;
  // The rest: blank-line separated paragraphs, each "Title: text".
  std::vector<std::string> para;
  auto flush = [&] {
    if (para.empty()) return;
    const std::string first = para.front();
    const auto colon = first.find(':');
    const std::string title = first.substr(0, colon);
    if (title == "Exit codes") {
      for (std::size_t k = 1; k < para.size(); ++k) {
        const std::string t = trim(para[k]);
        const auto sp = t.find(' ');
        u.exitCodes.emplace_back(t.substr(0, sp), trim(t.substr(sp)));
      }
    } else {
      std::string body = trim(first.substr(colon + 1));
      for (std::size_t k = 1; k < para.size(); ++k) body += " " + trim(para[k]);
      u.paragraphs.emplace_back(title, body);
    }
    para.clear();
  };
  for (; i < ls.size(); ++i) {
    if (ls[i].empty()) {
      flush();
    } else {
      para.push_back(ls[i]);
    }
  }
  flush();
  return u;
}

// ---- roff ----------------------------------------------------------------

// Text for a roff line: the characters groff would otherwise turn into
// typographic ones are kept as typed, so copied commands still work.
std::string roff(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '\'':
        out += "\\(aq";
        break;
      case '`':
        out += "\\(ga";
        break;
      case '~':
        out += "\\(ti";
        break;
      case '^':
        out += "\\(ha";
        break;
      default:
        out += c;
    }
  }
  if (!out.empty() && (out[0] == '.')) out.insert(0, "\\&");
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// ---- the command table ---------------------------------------------------

// The rows the completions and the man page describe.
std::vector<const Command*> publicCommands() {
  std::vector<const Command*> out;
  for (const Command& c : cli::commandTable().rows) {
    if (!c.hidden()) out.push_back(&c);
  }
  return out;
}

// The public words in table order, each with its rows.
std::vector<std::vector<const Command*>> publicWords() {
  std::vector<std::vector<const Command*>> out;
  for (const Command* c : publicCommands()) {
    if (out.empty() || out.back().front()->path.word != c->path.word) out.emplace_back();
    out.back().push_back(c);
  }
  return out;
}

// Whether a word's rows are its sub-words.
bool hasSubwords(const std::vector<const Command*>& rows) {
  return !rows.front()->path.sub.empty();
}

std::string subwords(const std::vector<const Command*>& rows) {
  std::string out;
  for (const Command* c : rows) {
    if (!out.empty()) out += ' ';
    out += c->path.sub;
  }
  return out;
}

struct PathFlags {
  std::string path;
  std::unique_ptr<FlagSet> fs;
};

std::vector<PathFlags> allFlags() {
  std::vector<PathFlags> out;
  for (const Command* c : publicCommands()) {
    const std::string path = c->flagsPath();
    PathFlags pf{path, std::make_unique<FlagSet>(path)};
    c->defineFlags(*pf.fs);
    out.push_back(std::move(pf));
  }
  return out;
}

std::string words(const std::vector<std::string_view>& ws) {
  std::string out;
  for (auto w : ws) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Single quotes for the shells; the texts here never contain one, but the
// help lines might one day.
std::string shq(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string printed(const std::vector<std::string>& args) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  cli::App app;
  app.Stdin = &in;
  app.Stdout = &out;
  app.Stderr = &err;
  // No configuration directory can be resolved, so nothing on disk is read.
  app.Getenv = [](std::string_view) { return std::string(); };
  app.Sleep = [](base::Duration) {};
  app.Now = [] { return base::Time{}; };
  app.Environ = [] { return std::vector<std::string>{}; };
  const int code = cli::Run(app, args);
  if (code != 0) {
    throw std::runtime_error(
        fmt::format("corv {} exited {}: {}", join(args, " "), code, err.str()));
  }
  std::string text = out.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<HelpText> helpTexts() {
  std::vector<HelpText> out;
  std::map<std::string, std::size_t> byText;
  std::map<std::size_t, std::vector<std::string>> titles;  // path words per text
  auto add = [&](const std::string& path, const std::vector<std::string>& args) {
    std::string text = printed(args);
    auto [it, fresh] = byText.emplace(text, out.size());
    if (fresh) out.push_back({"", std::move(text)});
    titles[it->second].push_back(path);
  };
  for (const Command* c : publicCommands()) {
    std::vector<std::string> args{std::string(c->path.word)};
    if (!c->path.sub.empty()) args.emplace_back(c->path.sub);
    args.emplace_back("--help");
    add(c->name(), args);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // "secret stage", "secret promote" → "corv secret stage|promote".
    std::vector<std::string> parts;
    std::string lastWord;
    for (const auto& p : titles[i]) {
      const auto sp = p.find(' ');
      const std::string word = p.substr(0, sp);
      const std::string sub = sp == std::string::npos ? "" : p.substr(sp + 1);
      if (!parts.empty() && word == lastWord && !sub.empty()) {
        parts.back() += "|" + sub;
      } else {
        parts.push_back("corv " + p);
      }
      lastWord = word;
    }
    out[i].title = join(parts, ", ");
  }
  return out;
}

std::string manPage() {
  const TopUsage top = parseTopUsage();
  std::string m;
  m += ".\\\" Generated from corv's own usage texts; do not edit.\n";
  m += fmt::format(".TH CORV 1 \"\" \"corv {}\" \"User Commands\"\n", roff(cli::buildVersion()));
  // Left-aligned and unhyphenated: synopses and flags must read as typed.
  m += ".ad l\n.nh\n";
  m += ".SH NAME\ncorv \\- command-line client of the corvane credentials vault\n";
  m += ".SH SYNOPSIS\n\\fBcorv\\fR \\fIcommand\\fR [\\fIflags\\fR]\n";
  m += ".SH DESCRIPTION\n";
  m += "\\fBcorv\\fR takes credentials from a human owner\\(aqs end\\-to\\-end encrypted vault "
       "for agents, build jobs and scripts. Every value is decrypted on this machine and its "
       "writer signature verified against the pinned Tenant signing key before it is delivered "
       "to standard output, to a self\\-deleting file or into a child process with masked "
       "output.\n";
  m += ".PP\nFlags are \\fB\\-name\\fR or \\fB\\-\\-name\\fR, anywhere among the arguments; "
       "everything after \\fB\\-\\-\\fR is an argument. \\fBcorv\\fR \\fIcommand\\fR "
       "\\fB\\-\\-help\\fR prints the usage of each command shown under COMMAND USAGE.\n";
  m += ".SH COMMANDS\n";
  for (const Command* c : cli::listedCommands(cli::commandTable())) {
    m += ".TP\n\\fBcorv " + roff(c->synopsis) + "\\fR\n" + roff(c->summary) + "\n";
  }
  for (const auto& [title, body] : top.paragraphs) {
    m += ".SH " + upper(roff(title)) + "\n" + roff(body) + "\n";
  }
  m += ".SH EXIT STATUS\n";
  for (const auto& [code, meaning] : top.exitCodes) {
    m += ".TP\n.B " + code + "\n" + roff(meaning) + "\n";
  }
  m += ".SH COMMAND USAGE\n";
  for (const auto& h : helpTexts()) {
    m += ".SS \"" + roff(h.title) + "\"\n.nf\n";
    for (const auto& l : lines(h.text)) m += (l.empty() ? std::string() : roff(l)) + "\n";
    m += ".fi\n";
  }
  m += ".SH ENVIRONMENT\n";
  m += ".TP\n.B CORVANE_CONFIG_DIR\nthe configuration directory (an absolute path); by default "
       "\\fI\\(ti/.config/corvane\\fR\n";
  m += ".TP\n.B CORVANE_SERVER\nthe API URL to use instead of the built\\-in one\n";
  m += ".TP\n.B CORVANE_TOKEN\nan Agent Token to use instead of the stored one (CI); never "
       "persisted\n";
  m += ".TP\n.B CORVANE_NO_INPUT\nwhen set, never prompt for a confirmation\n";
  m += ".SH FILES\n";
  m += ".TP\n.I \\(ti/.config/corvane/\nthe configuration directory (mode 0700): the Agent Token "
       "and key when no keychain is available, the pins, and \\fIdeliveries/\\fR, the delivered "
       "files with their records\n";
  m += ".SH SEE ALSO\n\\fBgpg\\fR(1), \\fBssh\\-add\\fR(1)\n";
  return m;
}

// ---- bash and zsh ---------------------------------------------------------
//
// Both completions share one decision function written in the common subset
// of the two shells (positional parameters, case, [[ ]]): given the words
// after "corv" up to and including the current one, it sets _corv_kind
// (words, files, token, commands, default or none), _corv_cands, _corv_cur
// (the part of the current word to match) and _corv_pre (a "--flag=" part
// before it).

namespace {

std::string decisionFunctions() {
  const auto flags = allFlags();
  std::string s;

  // Command words and sub-words.
  std::vector<std::string> pub;
  for (const auto& w : publicWords()) pub.emplace_back(w.front()->path.word);
  s += "_corv_commands=" + shq(join(pub, " ")) + "\n\n";
  s += "_corv_subwords() {\n  case $1 in\n";
  for (const auto& w : publicWords()) {
    if (hasSubwords(w)) {
      s += fmt::format("    {}) REPLY={} ;;\n", w.front()->path.word, shq(subwords(w)));
    }
  }
  s += "    *) REPLY= ;;\n  esac\n}\n\n";

  // The path whose flags apply.
  std::vector<std::string> full;
  std::vector<std::string> single;
  for (const auto& p : flags) {
    (p.path.find(' ') == std::string::npos ? single : full).push_back(shq(p.path));
  }
  s += "_corv_path() {\n  REPLY=\n  case \"$1 $2\" in\n    " + join(full, "|") +
       ") REPLY=\"$1 $2\"; return ;;\n  esac\n  case $1 in\n    " + join(single, "|") +
       ") REPLY=$1 ;;\n  esac\n}\n\n";

  // Flags per path.
  s += "_corv_flags() {\n  case $1 in\n";
  for (const auto& p : flags) {
    std::vector<std::string> names;
    for (const auto& f : p.fs->flags()) names.push_back("--" + f->name);
    s += fmt::format("    {}) REPLY={} ;;\n", shq(p.path), shq(join(names, " ")));
  }
  s += "    *) REPLY= ;;\n  esac\n}\n\n";

  // Flags that take a value, and what the value completes to.
  std::vector<std::string> valued;
  std::map<std::string, std::vector<std::string>> byAction;
  for (const auto& p : flags) {
    for (const auto& f : p.fs->flags()) {
      if (f->isBool) continue;
      const std::string key = shq(p.path + " " + f->name);
      valued.push_back(key);
      const FlagValues v = cli::flagValues(p.path, *f);
      std::string action;
      switch (v.kind) {
        case FlagValues::Kind::kNone:
          continue;
        case FlagValues::Kind::kWords:
          action = "_corv_kind=words _corv_cands=" + shq(words(v.words));
          break;
        case FlagValues::Kind::kFile:
          action = "_corv_kind=files";
          break;
        case FlagValues::Kind::kTokenSource:
          action = "_corv_kind=token _corv_cands=" + shq(words(v.words));
          break;
      }
      byAction[action].push_back(key);
    }
  }
  s += "_corv_takes_value() {\n  case \"$1 $2\" in\n    " + join(valued, "|") +
       ") return 0 ;;\n  esac\n  return 1\n}\n\n";
  s += "_corv_values() {\n  case \"$1 $2\" in\n";
  for (const auto& [action, keys] : byAction) {
    s += "    " + join(keys, "|") + ")\n      " + action + " ;;\n";
  }
  s += "    *) _corv_kind=none ;;\n  esac\n}\n\n";

  s += R"SH(_corv_decide() {
  _corv_kind=none _corv_cands= _corv_cur= _corv_pre=
  local word= sub= cpath= vflag= flag= w=
  while (( $# > 1 )); do
    w=$1
    shift
    if [[ -n $vflag ]]; then
      vflag=
      continue
    fi
    if [[ $w == -- ]]; then
      # Everything after -- is an argument; for run, the child's command line.
      if [[ $word == run ]]; then
        if (( $# == 1 )); then _corv_kind=commands; else _corv_kind=default; fi
        _corv_cur=$1
      fi
      return 0
    fi
    if [[ $w == -* ]]; then
      [[ $w == *=* ]] && continue
      flag=${w#-}
      flag=${flag#-}
      _corv_takes_value "$cpath" "$flag" && vflag=$flag
      continue
    fi
    if [[ -z $word ]]; then
      word=$w
      _corv_path "$word" ""
      cpath=$REPLY
    elif [[ -z $sub ]]; then
      _corv_subwords "$word"
      if [[ -n $REPLY ]]; then
        sub=$w
        _corv_path "$word" "$sub"
        cpath=$REPLY
      fi
    fi
  done
  w=$1
  if [[ -n $vflag ]]; then
    _corv_values "$cpath" "$vflag"
    _corv_cur=$w
    return 0
  fi
  if [[ $w == -*=* ]]; then
    _corv_pre=${w%%=*}=
    flag=${w%%=*}
    flag=${flag#-}
    flag=${flag#-}
    _corv_values "$cpath" "$flag"
    _corv_cur=${w#*=}
    return 0
  fi
  _corv_cur=$w
  if [[ $w == -* ]]; then
    if [[ -n $cpath ]]; then
      _corv_flags "$cpath"
      _corv_kind=words _corv_cands=$REPLY
    fi
    return 0
  fi
  if [[ -z $word ]]; then
    _corv_kind=words _corv_cands=$_corv_commands
    return 0
  fi
  if [[ -z $sub ]]; then
    _corv_subwords "$word"
    [[ -n $REPLY ]] && _corv_kind=words _corv_cands=$REPLY
  fi
  return 0
}
)SH";
  return s;
}

}  // namespace

std::string bashCompletion() {
  std::string s =
      "# bash completion for corv; generated from corv's command table, do not edit.\n\n";
  s += decisionFunctions();
  s += R"SH(
_corv() {
  local _corv_kind _corv_cands _corv_cur _corv_pre REPLY
  local -a args=()
  local i w glue=0 pre
  # bash splits "--flag=value" at the "="; join the pieces back.
  for ((i = 1; i <= COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if [[ $w == = && ${#args[@]} -gt 0 && ${args[-1]} == -* && ${args[-1]} != *=* ]]; then
      args[-1]+="="
      glue=1
    elif ((glue)); then
      args[-1]+=$w
      glue=0
    else
      args+=("$w")
    fi
  done
  _corv_decide "${args[@]}"
  # What bash replaces is its own current word: "=" itself, the value after
  # it, or (when "=" is not a word break) the whole "--flag=value".
  pre=$_corv_pre
  if [[ -n $pre ]]; then
    if [[ ${COMP_WORDS[COMP_CWORD]} == = ]]; then
      pre="="
    elif ((COMP_CWORD > 0)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} == = ]]; then
      pre=
    fi
  fi
  local IFS=$'\n'
  COMPREPLY=()
  case $_corv_kind in
    words)
      IFS=$' \t\n'
      COMPREPLY=($(compgen -W "$_corv_cands" -- "$_corv_cur"))
      ;;
    files)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$_corv_cur"))
      ;;
    token)
      if [[ $_corv_cur == @* ]]; then
        compopt -o nospace 2>/dev/null
        local f
        for f in $(compgen -f -- "${_corv_cur#@}"); do
          if [[ -d $f ]]; then COMPREPLY+=("@$f/"); else COMPREPLY+=("@$f "); fi
        done
      else
        IFS=$' \t\n'
        COMPREPLY=($(compgen -W "@ $_corv_cands" -- "$_corv_cur"))
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == @ ]] && compopt -o nospace 2>/dev/null
      fi
      ;;
    commands)
      COMPREPLY=($(compgen -c -- "$_corv_cur"))
      ;;
    default)
      compopt -o default 2>/dev/null
      ;;
  esac
  if [[ -n $pre ]]; then
    for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$pre${COMPREPLY[i]}; done
  fi
  return 0
}
complete -F _corv corv
)SH";
  return s;
}

std::string zshCompletion() {
  std::string s =
      "#compdef corv\n# zsh completion for corv; generated from corv's command table, do "
      "not edit.\n\n";
  s += decisionFunctions();
  s += R"SH(
_corv() {
  local _corv_kind _corv_cands _corv_cur _corv_pre REPLY
  _corv_decide "${(@)words[2,CURRENT]}"
  [[ -n $_corv_pre ]] && compset -P '*='
  case $_corv_kind in
    words) compadd -- ${=_corv_cands} ;;
    files) _files ;;
    token)
      if compset -P '@'; then
        _files
      else
        compadd -S '' -- @
        [[ -n $_corv_cands ]] && compadd -- ${=_corv_cands}
      fi
      ;;
    commands) _command_names -e ;;
    default) _files ;;
  esac
}

if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
  _corv "$@"
else
  compdef _corv corv
fi
)SH";
  return s;
}

// ---- fish -----------------------------------------------------------------

std::string fishCompletion() {
  const auto flags = allFlags();
  std::string s =
      "# fish completion for corv; generated from corv's command table, do not edit.\n\n";

  // The flags that take a value, so that their values are not read as words.
  std::vector<std::string> valued;
  for (const auto& p : flags) {
    for (const auto& f : p.fs->flags()) {
      if (!f->isBool) valued.push_back(shq(p.path + " " + f->name));
    }
  }
  std::vector<std::string> subs;
  for (const auto& w : publicWords()) {
    if (hasSubwords(w)) subs.emplace_back(w.front()->path.word);
  }
  std::vector<std::string> full;
  for (const auto& p : flags) {
    if (p.path.find(' ') != std::string::npos) full.push_back(shq(p.path));
  }
  s += "# Prints the command word, its sub-word and the path whose flags apply,\n"
       "# or \"--\" after the end of the flags.\n";
  s += "function __corv_state\n"
       "    set -l toks (commandline -opc)\n"
       "    set -e toks[1]\n"
       "    set -l word _\n"
       "    set -l sub _\n"
       "    set -l cpath _\n"
       "    set -l skip 0\n"
       "    for t in $toks\n"
       "        if test $skip = 1\n"
       "            set skip 0\n"
       "            continue\n"
       "        end\n"
       "        if test \"$t\" = --\n"
       "            printf '%s\\n' $word $sub --\n"
       "            return\n"
       "        end\n"
       "        if string match -q -- '-*' $t\n"
       "            string match -q -- '*=*' $t; and continue\n"
       "            set -l flag (string replace -r -- '^--?' '' $t)\n"
       "            switch \"$cpath $flag\"\n"
       "                case " +
       join(valued, " ") +
       "\n"
       "                    set skip 1\n"
       "            end\n"
       "            continue\n"
       "        end\n"
       "        if test $word = _\n"
       "            set word $t\n"
       "            set cpath $t\n"
       "        else if test $sub = _; and contains -- $word " +
       join(subs, " ") +
       "\n"
       "            set sub $t\n"
       "            switch \"$word $sub\"\n"
       "                case " +
       join(full, " ") +
       "\n"
       "                    set cpath \"$word $sub\"\n"
       "            end\n"
       "        end\n"
       "    end\n"
       "    printf '%s\\n' $word $sub $cpath\n"
       "end\n\n"
       "function __corv_needs_command\n"
       "    set -l st (__corv_state)\n"
       "    test $st[1] = _\n"
       "end\n\n"
       "function __corv_needs_sub\n"
       "    set -l st (__corv_state)\n"
       "    test $st[1] = $argv[1]; and test $st[2] = _\n"
       "end\n\n"
       "function __corv_is\n"
       "    set -l st (__corv_state)\n"
       "    test \"$st[3]\" = \"$argv[1]\"\n"
       "end\n\n"
       "function __corv_after_dashdash\n"
       "    set -l st (__corv_state)\n"
       "    test $st[1] = run; and test $st[3] = --\n"
       "end\n\n"
       "# @<file> for --token, and the other accepted words.\n"
       "function __corv_token\n"
       "    set -l cur (commandline -ct | string replace -r -- '^--?token=' '')\n"
       "    if string match -q -- '@*' $cur\n"
       "        for f in (__fish_complete_path (string sub -s 2 -- $cur))\n"
       "            echo @$f\n"
       "        end\n"
       "    else\n"
       "        echo @\n"
       "        for w in $argv\n"
       "            echo $w\n"
       "        end\n"
       "    end\n"
       "end\n\n";
  s += "complete -c corv -f\n";
  // Commands with their summaries; a word dispatched on its sub-word shows
  // the sub-words instead, and each sub-word has the summary of the top-usage
  // line that lists it.
  for (const auto& w : publicWords()) {
    const Command& first = *w.front();
    const std::string word(first.path.word);
    const bool withSubs = hasSubwords(w);
    const std::string d =
        withSubs && !first.subAfterFlags() ? subwords(w) : std::string(first.summary);
    s += fmt::format("complete -c corv -n __corv_needs_command -a {} -d {}\n", word, shq(d));
    if (!withSubs) continue;
    std::string_view summary;
    for (const Command* c : w) {
      if (!c->synopsis.empty()) summary = c->summary;
      s += fmt::format("complete -c corv -n {} -a {} -d {}\n", shq("__corv_needs_sub " + word),
                       c->path.sub, shq(summary));
    }
  }
  for (const auto& p : flags) {
    for (const auto& f : p.fs->flags()) {
      std::string line =
          fmt::format("complete -c corv -n \"__corv_is '{}'\" -l {}", p.path, f->name);
      if (!f->isBool) {
        const FlagValues v = cli::flagValues(p.path, *f);
        switch (v.kind) {
          case FlagValues::Kind::kNone:
            line += " -x";
            break;
          case FlagValues::Kind::kWords:
            line += " -x -a " + shq(words(v.words));
            break;
          case FlagValues::Kind::kFile:
            line += " -r -F";
            break;
          case FlagValues::Kind::kTokenSource:
            line += " -x -a " + shq("(__corv_token " + words(v.words) + ")");
            break;
        }
      }
      s += line + " -d " + shq(f->usage) + "\n";
    }
  }
  s += "complete -c corv -n __corv_after_dashdash -F\n";
  return s;
}

std::vector<File> files() {
  return {
      {"man/man1/corv.1", manPage()},
      {"bash-completion/completions/corv", bashCompletion()},
      {"zsh/vendor-completions/_corv", zshCompletion()},
      {"fish/vendor_completions.d/corv.fish", fishCompletion()},
  };
}

}  // namespace corv::docgen
