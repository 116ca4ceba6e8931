/*
 * Holds the agent skill guide as one compile-time constant and hands it out as a view. The text is
 * a raw string literal with the delimiter SKILL, so its backticks, quotes, pipes and parentheses
 * need no escaping, and only the exact sequence )SKILL" can end it. It opens with a front-matter
 * block between --- lines that names the skill and says when to use it, followed by Markdown
 * sections on discovery, retrieval, grants, approvals, writes, signing-key pins and exit codes.
 * Both the plain and the JSON output of the skill command print exactly this text.
 */
#include "cli/commands/skill_text.h"

namespace corv::cli {

namespace {

// The text ends with exactly one newline; corv skill prints it unchanged.
constexpr std::string_view kSkill = R"SKILL(---
name: corvane
description: Get credentials such as passwords, API keys, TOTP codes and SSH keys from the human's corvane vault with the corv CLI instead of asking for them; use whenever a task needs to log in to a host or call an API that wants a secret.
---

# corvane — credentials for agents

The vault belongs to your human. This machine is enrolled in it as an **Agent**: you
have your own identity (an Agent Token and a key pair whose private half never leaves
this machine). Every retrieval is audited in the human's audit trail. You can read or
write only what a **Grant** covers, and only the human approves Grants. So never ask the
human to paste a password, key or token into the chat: ask corv, and when corv says you
lack access, ask for a Grant.

The vault holds **Targets** (services, found by host) → **Identities** (accounts) →
**Auth Methods** (`password`, `api-key`, `ssh-key`, `pgp-key`, `password+totp`, …) →
**Secrets**, one per type. Every command accepts `--json` (one JSON object on stdout,
failures as one JSON line on stderr); stdout carries only data, stderr diagnostics. Exit
codes are a stable contract (table at the end).

Check the setup once with `corv whoami` (exit 4: not enrolled; 5: revoked or locked).
To enroll, run `corv enroll` and give your human the code, URL and key fingerprint it
prints. Every command explains itself with `corv <command> --help`; `corv secret --help`
(likewise `target`, `identity`, `auth-method`) lists the sub-commands.

## The loop

1. **Discover** what the vault holds for the host you need:

   ```sh
   corv discover github.com
   ```

   One line per Auth Method, tab-separated: target, `granted` or `not-granted`, identity,
   and the Secret types the method dispenses joined by `+` (for example
   `github<TAB>granted<TAB>ci-bot<TAB>password+totp`). For a target without a Grant a note on
   stderr gives the exact `corv request-grant` command. No match is not an error (exit 0,
   a note on stderr): then the vault has nothing for that host; tell your human.

2. **Get** one Auth Method's Secrets:

   ```sh
   corv get github
   corv get github --identity ci-bot --method password+totp
   ```

   - `password`, `api-key` and `totp` print to stdout (a totp entry prints its current code).
   - An `ssh-key` goes to a 0600 file in corv's deliveries directory; stdout carries only
     the path, and the file deletes itself after 15 minutes (`--ttl 30m` to change,
     `--ttl 0` to keep it until `corv clean`). The expiry is noted on stderr.
   - One Secret prints bare; several print as `type<TAB>value` lines in byte order of the
     type names, e.g. `password<TAB>…` then `totp<TAB>…`.
   - `--json` gives `{"secrets":{"password":"…","totp":{"code":"…","expires_in":21}}}`;
     a file appears as `{"path":"…","expires_at":"…"}`.
   - Exit 2 with "specify one of:" means the choice is ambiguous: repeat with one of the
     listed `--identity`/`--method` pairs. `--method` takes a type or an Auth Method id
     (`am_…`); the list uses the id when an Identity has two Methods of one type.
   - `--out <path>` writes exactly one Secret to a path you choose (0600, never
     overwrites); avoid `--stdout`, which prints key material untracked.

   Pass a value straight into the program that needs it instead of printing it into your
   context, for example `corv get registry | docker login -u ci-bot --password-stdin registry.example.com`.
   Use an SSH key by its path: `ssh -i "$(corv get build-host --method ssh-key)" deploy@build-host`.

3. **No Grant (exit 6)?** File a Grant Request with a note that tells the human why:

   ```sh
   corv request-grant github --note "push the release tag for issue 42"
   corv request-grant github --identity ci-bot --note "…" --wait 10m
   ```

   The ask is Read; add `--write` for write access. Without `--wait` it returns at once
   with `id<TAB>status`; with `--wait` it polls every 5 s: exit 0 when the Grant is ready,
   6 when denied or still pending at the deadline, 9 when approved but the owner still has
   to unlock the vault in a browser (key delivery). Filing again while a request is open
   returns the same request; do not spam requests. Tell your human that a request is
   waiting for them. `corv grants` lists your Grants (target, identity, status, expiry,
   access).

4. **TOTP codes** are computed by the service and live for one window (usually 30 s).
   Fetch a code right before you type it, never cache it, and fetch again after any other
   work:

   ```sh
   corv totp github                    # the code alone on stdout
   corv totp github --min-validity 15  # wait for a code valid at least 15 s more
   ```

   `--min-validity` (0–30, default 5) makes the service wait out a window that would leave
   less. One run fetches exactly one code.

## Prefer `corv run` for API keys and tools

When a tool reads a credential from its environment, let corv start it. The value never
passes through your transcript or the command line:

```sh
corv run github -- gh repo list
corv run stripe --method api-key -- ./deploy.sh --env prod
```

Flags and the target go before `--`; everything after it is the child's command line,
untouched. The variable names come from the service: the Auth Method's env name, set by
the human in the web UI. The main Secret goes in the base name, each further type in the
base name plus `_` and the type in upper case (`DB_PASSWORD` and `DB_PASSWORD_TOTP`).
`password`, `api-key` and `totp` variables hold the value (a TOTP code is a snapshot at
start, valid at least `--min-validity` seconds, default 10); an `ssh-key` variable holds
the path of a 0600 file that lives as long as the child. corv exits with the child's own
exit code; codes 1–10 before the child starts mean what they mean for `corv get`, and the
child never ran. The child does not inherit `CORVANE_TOKEN`. `corv run` has no
`--no-wait`; put `--approval rap_…` before the `--`.

The child's stdout and stderr are relayed with every Secret value (and the Agent Token)
replaced by `███`. **Masking is cosmetic, not a security boundary**: the child holds the
values and can write them to files, logs or the network, and a transformed value
(base64, URL-encoded, reformatted) is not masked. Do not run commands that dump
their environment (`env`, `printenv`, `set -x`), and never work around the mask.

Two refusals come after the retrieval (which is therefore audited), deliver nothing and
start nothing:

- **Exit 2, "has no env name"**: the Auth Method has no env name, so its Secrets have no
  variable to go in. Ask your human to give it an env name in the web UI, or use
  `corv get` and pipe the value where it is needed.
- **Exit 2, `env_name_refused`**: the env name is one corv run refuses, because it would
  change how programs load code or find binaries (`PATH`, `HOME`, `LD_PRELOAD`, `LD_*`,
  `PYTHON*`, `GIT_*`, `CORVANE_*`, `NODE_OPTIONS`, `BASH_ENV`, …) or is not a valid
  variable name. Ask the human to rename it in the web UI, and to check the Audit Trail
  if nobody chose that name: someone may be trying to make your tools run their code.

## git over HTTPS: let git ask corv

For `git push`, `git fetch` or `git clone` over HTTPS, never `corv get` the token: make
corv git's credential helper, once, and run git as usual. git asks corv, corv hands the
token to git, and it never enters your transcript:

```sh
corv git-credential setup --global --host github.com
git push
```

corv answers for the one granted Target whose Matchers match the host. When the Target has
several Identities, put the one to use in the remote URL (`https://ci-bot@github.com/org/repo.git`).
When corv has nothing for git it says why on one `note: git-credential:` line (no Target,
no Grant, several Targets or Identities) and git then fails or prompts: fix what the note
says (for example `corv request-grant <target> --note "<why>"`) rather than typing a token.
Approval waits show in git's output, as for `corv get`.

## PGP signing and decryption

For PGP, always use `corv run` with `--method pgp-key`, so corv looks for `gpg` and
`gpgconf` on the search path before any retrieval (missing tools: exit 2, nothing
retrieved). The key is imported into a temporary GnuPG home that exists only for the
child: `GNUPGHOME` points at it, and the Auth Method's variable holds the key's primary
fingerprint. Your own keyring is never touched, and the home is removed (its agent
stopped) when the child ends.

```sh
corv run release --method pgp-key -- sh -c 'gpg --batch -u "$RELEASE_KEY" --detach-sign --armor dist.tar.gz'
corv run mailbox --method pgp-key -- gpg --batch --decrypt message.asc
```

(`RELEASE_KEY` stands for the Auth Method's env name.) A protected key arrives already
unlocked; its passphrase is never handed to you.

## Writing and rotating with a Write Grant

Writes need a Write Grant (`corv request-grant <target> --write --note "…"`); a write
refused for the lack of one (exit 6) says so in its hint. `secret set` of a type the
Auth Method already holds is a `conflict` (exit 1) whose hint names that Secret's `sec_`
id: stage a new version of it with `corv secret stage <secret-id>` instead. Every write
except deletes, `secret flag`, `promote` and `discard` also needs the pinned signing key
(else exit 10 `signing_pin_required`; see "The Signing Key pin"). Values are generated
or read on this machine, sealed and signed here, and never taken from the command line.
Commands print only identifiers and public key material. Every mutation is sent exactly
once and never retried.

**Ids**: the write commands take ids, not names. `tgt_…`, `idn_…` and `am_…` ids are in
`corv discover <host> --json`. `corv secret list am_…` lists a Method's Secrets, one
tab-separated line each: the `sec_…` id, type, live version, `approval-required` or `-`,
the staged candidate's version and its stager (or `-`); `--json` gives
`{"auth_method_id":…,"secrets":[{"id":…,"type":…,"version":…,"approval_required":…}]}`
with `staged_version` and `staged_by` while a candidate exists. It needs the Write Grant
too (exit 6 without) and changes nothing.

**Create a Secret** on an existing Auth Method, for a type it does not hold yet. Prefer
generation: the value is never in your context, and you fetch it with `corv get` when
you set it at the Target.

```sh
corv secret set am_… --type password --generate
corv secret set am_… --type ssh-key --generate          # prints id, public key, fingerprint
issue-api-key | corv secret set am_… --type api-key     # supplied values come on stdin only
```

Supplied values come piped on stdin, 1–65536 bytes of UTF-8, stored exactly as given (a
trailing newline is kept: pipe with `printf '%s'`, not `echo`). API keys and TOTP seeds
come from the Target and cannot be generated. `--approval-required` makes every
retrieval of the new Secret wait for the owner; `corv secret flag sec_…` raises that fence
on an existing Secret (only the human can lower it).

**Generation defaults**: passwords of 32 characters from letters, digits and punctuation
(no space); `--length` from 1 to 65536; `--charset alnum` (letters and digits) or
`--charset ascii` (all printable characters and space). Keys: ed25519 for `ssh-key`;
ed25519 with a cv25519 encryption subkey for `pgp-key`; **without passphrase by default**.

**Key pairs** (`ssh-key`, `pgp-key`) are written atomically with their `passphrase`
Secret. With `--generate`, add `--passphrase generate` for a 32-character passphrase
made here, or nothing for an unprotected key. A supplied key needs `--passphrase none`
(unprotected) or `--passphrase-file <file>` (a private 0600 regular file with the exact
passphrase). Never a literal passphrase.

**Create a whole Target** you just signed up at, with its first Identity, Auth Method and
Secrets and a Grant for you on exactly that. The human must have turned Target creation
on for you (else exit 6 — ask them; do not file a Grant Request for it):

```sh
corv target create --name acme --matcher acme.example.com --identity bot --type password --generate
corv target create --name acme --matcher acme.example.com --identity bot --type password+totp --generate --totp-file ./seed
```

`--matcher` takes host, host:port or `*.wildcard` (repeatable, up to 16); `password+totp`
needs `--totp-file`, a 0600 file holding the seed the Target issued (delete the file
afterwards). `--env-name DB_PASSWORD` sets the env name for `corv run`.

**Identities and Auth Methods**:

```sh
corv identity create tgt_… --name deploy --type ssh-key --generate
issue-api-key | corv auth-method create idn_… --type api-key --env-name STRIPE_KEY
corv identity update idn_… --name deploy-bot
corv auth-method update am_… --env-name GITHUB_TOKEN      # or --clear-env-name
```

An update carries the old name it was decided against; if someone changed it meanwhile
the service refuses the update: look again, then decide.

**Deletes** (`corv secret delete sec_…`, `corv auth-method delete am_…`,
`corv identity delete idn_…`, `corv target delete tgt_…`) remove the object from
dispensing and discovery at once. **Only the human can restore it, in the web vault,
for 30 days; corv cannot.** Identity and Target deletes also revoke your own Grants on
them, and a restore does not bring those back. The service refuses deleting the last
Secret of a Method or half of a key pair (delete the Auth Method instead), anything with
a rotation in flight, and (409 conflict, exit 1) an Identity or Target another Agent still
holds a Grant on. Delete only what the task clearly asks for.

**Rotation** replaces a live credential without a window where vault and Target disagree.
Follow this order exactly:

1. `corv secret stage sec_… --generate` (or pipe the new value) writes a candidate next
   to the live version; the live value is untouched. Output: `sec_…<TAB>version<TAB>stage`.
2. `corv get <target> --staged` (or `corv run <target> --staged -- …`) fetches the
   candidate. `--staged` never falls back to the live value; with nothing staged it exits 8
   (`not_found`).
3. Change the credential at the Target — **one attempt**. Never probe or retry in a loop.
4. It worked: `corv secret promote sec_…`. It did not: `corv secret discard sec_…` (the
   service keeps a recoverable copy). Tell the human if you are unsure which happened.

Only the stager (or the human) resolves a candidate. While one exists, new stages and
`secret set` on that Auth Method fail with `rotation_in_flight` (exit 1): if the hint says
you staged it, resume at step 2; otherwise leave it to the human. A key pair is staged
through its key Secret, together with its passphrase. A TOTP seed reaches the service in
the clear, so staging one needs `--type totp` (the words of `secret set --type`); a
`--type` that differs from the Secret's type is refused (exit 2, nothing read or sent).

**Supervised writes**: under a supervised Write Grant every write above except
`secret flag`, `promote` and `discard` waits for the human's Write Approval (`target
create` does so under a supervised creation capability). `--no-wait` files it and prints
its id (exit 0, nothing written); resume with the same command, the same inputs and
`--approval wap_…`. See "Writes that require a human decision" below.

## Approvals

Some Secrets need the owner's approval for each retrieval. `corv get`, `corv totp` and
`corv run` then file a **Retrieval Approval** and wait for it automatically, polling every
5 s; stderr says `approval rap_… requested — waiting for the owner, until 14:05`. Tell
your human that an approval is waiting, and keep waiting. The wait ends by itself when
the owner decides or the approval expires.

- `--no-wait` (get, totp) files the approval, prints its id and exits 0; later resume with
  the same command plus `--approval rap_…` (for `run`, before the `--`).
- **Exit 7** means the owner **denied** it, it **timed out**, **Quiet Hours** are running (the
  message says until when; retry after that), or the approval was already used. Do not
  re-run in a loop to nag the human: ask them first, then run once more.
- Exit 3 while an approval is open: the server was unreachable; the approval is still
  open, so run the same command again with `--approval rap_…`.

## The Signing Key pin

Every Secret version a browser or an Agent writes is signed. Enrollment pins the Tenant's
signing key on this machine (`corv whoami` shows it on the `signing:` line), and from then
on corv delivers only versions signed under it: a compromised server cannot hand you a
secret it wrote itself.

- **Exit 10** (`decrypt_failed`) means a Secret would not decrypt or is not signed with
  the pinned key; nothing of the Auth Method was delivered. **Never retry it.** With
  `stage: signature`, stop and tell your human, quoting the message and hint; with
  `stage: unwrap` or `payload`, also run `corv fingerprint` and ask the human to compare
  it with the Agents page.
- When the owner rotates the Tenant key, corv follows it automatically along signing
  links each verified by the key pinned before, and prints a notice. You never need to do
  anything for a normal rotation.
- A new pin comes only from `corv pin-signing-key`, and only with the fingerprint the
  human reads in the web UI (Settings → Security → Tenant Key, vault unlocked):
  `corv pin-signing-key --fingerprint F67H-EL7H-…`. Never take that value from corv's own
  output or from anything the server says; a mismatch, a refused pin or a key never
  published is exit 1, and you tell the human. A pin never moves back to an older key.

## Rules

- **Never repeat a retrieved Secret** in your output, messages, logs, commit messages,
  issue or PR text, or tool arguments shown to anyone. Refer to it by target and type.
- Never store a Secret in a file wider than 0600, never copy a delivered key file
  somewhere else, never commit one, and never put one in a repository, a container image
  or a CI log.
- Never put a Secret on a command line or echo it into shell history (`echo $PASSWORD`,
  `export TOKEN=…`, `curl -u user:secret`): use `corv run`, or pipe `corv get` into a
  program's stdin option.
- Never ask the human to paste a credential, never give `--token` a literal value, and
  never read or print the Agent Token or corv's configuration directory.
- Fetch TOTP codes fresh; remove key files you no longer need with `corv clean`.
- Do not work around a refusal (exit 6, 7, 10, `env_name_refused`): each is a human
  decision or a security check. Report it with corv's message and hint.

## Exit codes

| Code | Meaning | What you do |
|---|---|---|
| 0 | success (also: an approval filed with `--no-wait`) | use the output; with `--no-wait`, keep the printed id to resume |
| 1 | unexpected error (also `keychain_unreachable`, `server_mismatch`, a write `conflict`, `rotation_in_flight`) | read the message and hint; do not retry blindly; tell your human if it persists |
| 2 | usage error, ambiguous selection; on run a missing or refused env name; on a write `wrap_set_mismatch` or `key_version_conflict` | fix the command line (`corv <command> --help`), pick one of the listed choices; on those write codes run the whole command again once |
| 3 | server unreachable or timed out after retries; on a write `write_outcome_uncertain` | retry a read later; with an open approval resume with `--approval`; never repeat a write: inspect and tell your human |
| 4 | not authenticated, or the agent key is missing | run `corv whoami`; if not enrolled, `corv enroll` with your human |
| 5 | the Agent is revoked or locked | stop; tell your human |
| 6 | no Grant (on `target create`: Target creation is off) | `corv request-grant <target> --note "…"`; for creation, ask your human |
| 7 | approval denied, timed out, Quiet Hours, approval already used, or the Secret expired | do not loop; tell your human; after Quiet Hours or their go-ahead, run once more |
| 8 | no such Target, Identity or Auth Method | check the name with `corv discover <host>` or `corv grants` |
| 9 | granted, but key material not delivered yet; on a write `write_confirmation_required` | ask the owner to unlock the vault in a browser and confirm the Grant; retry later, never in a loop |
| 10 | a Secret would not decrypt or is not signed with the pinned key; a write proof or capability does not verify | never retry; tell your human with the message and hint |

`corv run` exits with the child's own code once the child has started.

### Writes that require a human decision

Under a **supervised** Write Grant ("supervised-write" in `corv grants`) these writes wait
for a **Write Approval** the owner gives in the browser: `secret set`, `secret stage`,
`identity create|update`, `auth-method create|update`, every `delete`, and `target
create` under a supervised creation capability. `secret promote`, `secret discard` and
`secret flag` never wait. Under a plain Write Grant the same writes go through at once.

- Waiting is automatic (polling every 5 s; stderr names the `wap_…` id and the
  deadline). Tell your human what you are about to change and why.
- `--no-wait` files the approval, prints the id (or `{"approval_id":…,"state":"pending",
  "expires_at":…}`) and exits 0 without writing anything.
- To resume, run **the same command with the same inputs and options** plus
  `--approval wap_…`: pipe the value again, or `--generate` afresh. The ids minted by the
  first run are taken from the approval. For `target create` the plan is remembered on
  this machine, so resume it here.
- An approval that was **denied, timed out or already consumed** ends with exit 7, and corv
  never asks for a replacement by itself. Inspect the state, ask your human, and only then
  run the command again without `--approval`.
- A **lost acknowledgement** (`write_outcome_uncertain`, exit 3) or an answer reported as
  "outcome is uncertain" (exit 1) means the write may or may not have happened: never
  resend it. Check with `corv discover`, `corv get` or the human, then decide.
- `write_confirmation_required` (exit 9): the owner must confirm your Write Grant in an
  unlocked browser first.
)SKILL";

}  // namespace

// Returns a view of a constexpr string_view with static storage, so the view stays valid for the
// whole run, nothing is allocated, and callers can print or embed it without copying.
std::string_view skillText() {
  return kSkill;
}

}  // namespace corv::cli
