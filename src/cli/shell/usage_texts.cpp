// The usage texts of the commands. Each is the synopsis, what the command
// does and how it delivers, the flag lines of its flag set, examples and the
// exit codes it can return.
#include <string>

#include "cli/shell/command_flags.h"

namespace corv::cli {

namespace {

// Joins the parts of a usage text around the flag lines; tail carries no
// final newline.
std::string compose(std::string_view head, const FlagSet& fs, std::string_view tail,
                    std::string_view flagsTitle = "Flags:") {
  // Copies head into an owned string that the later appends grow. The head, the title and the tail
  // are only views, so the result holds no reference to them once compose returns.
  std::string out(head);
  // Two newlines end the last line of head and leave one blank line before the title, because
  // every head literal stops right at its last character with no newline of its own. Example: head
  // "usage: corv grants" with the default title becomes "usage: corv grants\n\nFlags:".
  out += "\n\n";
  // The title defaults to "Flags:". targetUsage and graphUsage pass their own title because their
  // synopses also list commands whose flags are not the ones printed below.
  out += flagsTitle;
  out += '\n';
  // The flag lines come from the FlagSet when the text is built. A flag added to or removed from
  // the set therefore shows up here without editing the prose. Any mention of a flag inside the
  // prose itself still has to be edited by hand.
  out += fs.helpLines();
  // Separates the flag lines from the tail. If helpLines already ends with a newline, this leaves
  // a blank line before the tail; otherwise it only ends the last flag line.
  out += '\n';
  // The tail goes last and, as the note above says, has no trailing newline. The returned text
  // therefore has none either, and the code that prints it decides how it ends.
  out += tail;
  return out;
}

}  // namespace

// Every usage function here has the same shape. A raw-string head (synopsis and description) and a
// raw-string tail (JSON shape, examples, exit codes) are joined by compose around the caller's
// flag lines. The exit-code lists are what users and agents script against, so keep them in step
// with the codes the command really returns.
std::string enrollUsage(const FlagSet& fs) {
  // The TXT delimiter lets the text hold quotes, parentheses and JSON braces freely. Text starts
  // right after the delimiter, so a newline placed after the opening delimiter would print an
  // empty first line.
  return compose(
      R"TXT(usage: corv enroll [--token <enrollment-token>]

Enroll this machine as an Agent of your human's corvane Tenant. The Agent's X25519
key pair is generated here first; its private half never leaves this machine, only
the public half is sent.

Without --token the device flow runs: corv prints a short code, the approval URL and
this Agent's Key Fingerprint, then waits while your human approves the code in a
browser. With --token a web-created Enrollment Token is redeemed instead: give the
token itself, @<file> (mode 0600) or - (one line on stdin). Either way the human
should compare the printed Key Fingerprint with the one on the approval page (device
flow) or on the Agents page (token flow).

The Agent Token and key are stored in the OS keychain, or in 0600 files in the
configuration directory when no keychain is available. Enrolling also pins the
Tenant's signing key and prints its fingerprint; from then on corv get and corv run
refuse secret versions that are unsigned or signed by another key (exit 10). When
the Tenant has not published a signing key yet, corv pin-signing-key pins it later.)TXT",
      fs,
      R"TXT(With --json the progress of the device flow is one JSON line on stderr
({"status":"awaiting_approval","user_code":…,"verification_uri":…,"fingerprint":…,
"expires_in":…}) and the result one object on stdout: {"agent":{…},"tenant":{…},
"storage":…,"key_storage":…,"fingerprint":…,"signing_key_fingerprint":… or null,
"tenant_key_version":…}.

Examples:
  corv enroll
  corv enroll --token …

Exit codes: 0 enrolled, 1 denied/expired/token invalid, 2 usage,
3 server unreachable.)TXT");
}

// The head contains the character pair right-parenthesis then quote ("…in this session)"). That
// pair would close a raw string with an empty delimiter early, so the TXT delimiter is required
// here, not a matter of style.
std::string whoamiUsage(const FlagSet& fs) {
  // whoami is presented as the health check of authentication. Exit 4 and exit 5 are explained in
  // the head and listed again in the tail, so a change to either code must be made in both places.
  return compose(
      R"TXT(usage: corv whoami

Ask the service who this machine's Agent Token belongs to and show the enrollment.
This is also the health check of authentication: exit 4 means there is no usable
token, exit 5 that the Agent is revoked or locked.

The report, one line each:
  agent:    the Agent's display name and id
  tenant:   the Tenant's display name
  storage:  where the token is kept: keychain, file or none; "keychain (not reachable
            in this session)" when the OS keychain that most likely holds the
            enrollment cannot be reached from here
  key:      this Agent's Key Fingerprint; MISSING when a token is stored but no key
            (this machine cannot open dispensed secrets: re-enroll as a new Agent and
            have the owner revoke this one); UNREADABLE when the key failed to load;
            "keychain (not reachable in this session)"
  signing:  the pinned Tenant signing key's fingerprint and tenant key version, "not
            pinned", or UNREADABLE
  server:   the API URL in use

whoami records the Tenant and Agent ids the service reports when an older enrollment
lacks them; a --token override (or CORVANE_TOKEN) is never used to fill them in.
Local problems are warnings on stderr: once the service has answered, whoami exits 0.)TXT",
      fs,
      R"TXT(JSON: {"agent":{…},"tenant":{"id":…,"display_name":…},"storage":…,"server":…,
"key_fingerprint":… or null,"signing_key_fingerprint":… or null}

Exit codes: 0 ok, 1 error, 2 usage error, 3 server unreachable,
4 not enrolled, 5 revoked or locked.)TXT");
}

// The text promises a result read only from the local key, with no network. This is why its exit
// codes list no 3 (server unreachable) and no 5, and why 4 here means no agent key rather than no
// token.
std::string fingerprintUsage(const FlagSet& fs) {
  // The JSON line in the tail names only "keychain" or "file" as storage. It is narrower than
  // whoami's storage values, which also allow none and an unreachable keychain.
  return compose(
      R"TXT(usage: corv fingerprint

Print this Agent's Key Fingerprint for a person to compare with the Agents page of
the web UI. It comes from the locally stored key, never from the server, needs no
network, and is stable for the life of the Agent.)TXT",
      fs,
      R"TXT(JSON: {"fingerprint":…,"storage":"keychain" or "file"}

Exit codes: 0 ok, 1 error, 2 usage error, 4 no agent key (run corv enroll).)TXT");
}

// The text describes two ways to confirm the fingerprint: an interactive y on a terminal, or an
// exact --fingerprint match when there is no terminal, with --json, or with CORVANE_NO_INPUT set.
// Exit 2 is documented to include the case of no terminal and no --fingerprint.
std::string pinSigningKeyUsage(const FlagSet& fs) {
  // Exit 0 is documented for both a new pin and an already pinned identical key, so a repeated run
  // reports success. Exit 1 gathers every case where nothing was pinned.
  return compose(
      R"TXT(usage: corv pin-signing-key [--fingerprint <expected>]

Pin the Tenant signing key on this machine. Every Secret version a browser writes is
signed with that key; once it is pinned, corv get and corv run refuse unsigned or
differently signed versions (exit 10), which stops a compromised server from handing
this Agent a secret it wrote itself.

Enrollment pins the key by itself, and get and run follow the owner's key rotations by
themselves. This command is for a machine enrolled before signing keys existed, for an
enrollment that reported no published key, and for a pinned key that does not vouch
for a newer one (for example after a password reset without a Backup Code).

The key is pinned only when a human confirms its fingerprint, which the web UI shows
under Settings → Security → Tenant Key while the vault is unlocked:
  - on a terminal, the command prints the fingerprint the server names and asks; the
    human answers y only after comparing the two;
  - with no terminal, with --json, or with CORVANE_NO_INPUT set, it requires
    --fingerprint with the value the human read and pins only on an exact match; when
    the fingerprints differ it does not show the server's.
An agent must never take the --fingerprint value from corv's own output: only the
human's reading of the web UI counts. A pin never moves back to an older key.
--token is not accepted and CORVANE_TOKEN must be unset: the command pins for the
stored enrollment.)TXT",
      fs,
      R"TXT(JSON: {"pinned":true,"signing_key_fingerprint":…,"tenant_key_version":…,
"previous":{"signing_key_fingerprint":…,"tenant_key_version":…} or null}

Examples:
  corv pin-signing-key
  corv pin-signing-key --fingerprint F67H-EL7H-N5CQ-R706-50NB-056R-6V

Exit codes: 0 pinned (or already pinned to this key), 1 not pinned (no key
published, the fingerprint did not match, declined, or the pin may not move
there), 2 usage error (incl. no terminal and no --fingerprint), 3 server
unreachable, 4 not enrolled, 5 revoked/locked.)TXT");
}

// The text states the https-only rule with a localhost exception for http. It also states that the
// pin moves only when the whoami answer names this machine's Agent and Tenant; an answer naming
// another Agent is listed under exit 1, not as a usage error.
std::string serverUsage(const FlagSet& fs) {
  // The quoted command corv server set "$CORVANE_SERVER" is shell syntax shown to the reader. The
  // raw string passes the dollar sign and quotes through unchanged.
  return compose(
      R"TXT(usage: corv server set <url>

Move this machine's API-origin pin. Enrollment pins the origin (scheme, host and
port) this machine enrolled against, and the stored Agent Token is sent to no other
origin, so a typo or a hostile CORVANE_SERVER cannot collect it. When the service
really has moved, corv server set <url> moves the pin: it proves that the new origin
knows this Agent with one authenticated whoami that asks the service not to rotate
the token, and moves the pin only when the answer names this machine's Agent and
Tenant. The URL must be https:// (http:// only for localhost).

The pin is a check, not where corv connects: afterwards CORVANE_SERVER must point at
the URL unless it is the default. A machine enrolled before the pin existed adopts
the default origin on its first run when CORVANE_SERVER is unset; while it is set,
such a machine is refused until this command has run once
(corv server set "$CORVANE_SERVER"). --token is not accepted and CORVANE_TOKEN must
be unset.)TXT",
      fs,
      R"TXT(JSON: {"server":"https://…","previous":"https://…" or null,"agent":{…}}

Example:
  corv server set https://vault.example.com/api

Exit codes: 0 moved, 1 error (including the new origin naming another Agent),
2 usage error, 3 server unreachable, 4 not enrolled, 5 revoked or locked.)TXT");
}

// The output is four tab-separated columns per Auth Method. "-" stands in for an absent identity
// or absent secret types, and -(<method type>) marks a Method with no Secret.
std::string discoverUsage(const FlagSet& fs) {
  // "Nothing matched" is documented as exit 0 with empty stdout. Scripts therefore test for empty
  // output, not the exit code. URLs and wildcards are documented as exit 2, raised by the
  // service's validation.
  return compose(
      R"TXT(usage: corv discover <host[:port]>

List the Targets whose Matchers match a host, whether this Agent holds a Grant on
each, and for every granted Identity its Auth Methods as the set of Secret types they
dispense. The host is passed to the service as given.

Output, one line per Auth Method on stdout, separated by tabs:
  <target>  granted|not-granted  <identity or ->  <secret types joined by +, or ->
An Auth Method that holds no Secret shows -(<method type>). For a Target without a
Grant a note on stderr gives the corv request-grant command to file. When nothing
matches, stderr says so and stdout stays empty.)TXT",
      fs,
      R"TXT(JSON: {"matches":[{"target":{"id":…,"name":…},"granted":…,"hint":…,
"identities":[{"id":…,"name":…,"auth_methods":[{"id":…,"type":…,
"secret_types":[…]}]}]}]}

Examples:
  corv discover github.com
  corv discover db.internal:5432

Exit codes: 0 ok (nothing matched is data, not an error), 1 error, 2 usage
error (a URL or a wildcard is not a host, rejected by the service as a validation
error), 3 server unreachable, 4 not enrolled, 5 revoked or locked.)TXT");
}

// Grants print as five tab-separated columns. Status is one of active, revoked or expired, and
// access is one of read, supervised-write or write. An empty list is exit 0 with a hint on stderr.
std::string grantsUsage(const FlagSet& fs) {
  return compose(
      R"TXT(usage: corv grants

List this Agent's Grants, one per line on stdout, separated by tabs:
  <target>  <identity or ->  <status>  <expires_at or ->  <access>
The status is active, revoked or expired; the access is read, supervised-write or
write; expires_at is UTC (RFC 3339). With no Grants, stderr names the command that
files one.)TXT",
      fs,
      R"TXT(JSON: {"grants":[{"id":…,"target":…,"identity":…,"status":…,"expires_at":…,
"access":…}]}

Exit codes: 0 ok (an empty list is data), 1 error, 2 usage error, 3 server
unreachable, 4 not enrolled, 5 revoked or locked.)TXT");
}

// The synopsis is one long source line on purpose. A raw string prints line breaks exactly where
// the source has them, so wrapping it in the editor would wrap the printed usage.
std::string requestGrantUsage(const FlagSet& fs) {
  // Exit 6 covers both a denial and a request still pending when --wait runs out. Exit 9 covers
  // both key delivery still owed after the wait and a locked delivery reported at once. Exit 0
  // without --wait only means the request was filed.
  return compose(
      R"TXT(usage: corv request-grant <target> [--identity <name>] [--write] --note "<why>" [--wait <dur>]

File a Grant Request for <target> that your human approves or denies in the web UI.
The note says why the access is needed; it is required and shown to the human. The
ask is Read unless --write is given (write includes read), and the human may
downgrade it when approving. --identity narrows the request to one Identity. Filing
again while a matching request is open returns the open one.

Without --wait the command returns at once. With --wait it polls every 5s until the
Grant can dispense (approved with key delivery complete: exit 0), the request is
denied (exit 6), or the time is up (still pending: exit 6; approved but key delivery
still owed: exit 9, the owner must unlock corvane in a browser and confirm the
Grant). With --wait an approved request whose key delivery is locked exits 9 at
once: a Secret it covers is locked to a lost key, and only the owner can re-enter or
rotate it.

Output on stdout: the request id and its status separated by a tab; --json prints the
whole Grant Request record.)TXT",
      fs,
      R"TXT(Examples:
  corv request-grant github --note "push the release tag for issue 42"
  corv request-grant prod-db --identity migrations --write --note "apply schema 17" --wait 10m

Exit codes: 0 approved, or filed/pending (without --wait), 1 error, 2 usage error,
3 server unreachable, 4 not enrolled, 5 revoked or locked, 6 denied or still pending
after --wait, 8 no such target or identity, 9 approved but key delivery still pending
after --wait, or locked.)TXT");
}

// This is the fullest description of retrieval. runUsage refers back to it ("3 to 10 as for corv
// get"), and gitCredentialUsage and totpUsage repeat its exit codes. A renumbering here has to be
// carried into those three texts too.
std::string getUsage(const FlagSet& fs) {
  // The continuation lines of the synopsis are indented with spaces so they line up under "corv
  // get". Raw strings keep whitespace exactly, so re-indenting this source changes the printed
  // alignment.
  return compose(
      R"TXT(usage: corv get <target> [--identity <name>] [--method <type>] [--staged]
                [--out <path> | --stdout] [--ttl <duration>]
                [--no-wait] [--approval <rap>]

Retrieve every Secret of one Auth Method of one Identity of a Target, decrypt and
verify them on this machine, and deliver them. --identity and --method choose when
the Target has several Identities or the Identity several Auth Methods; an ambiguous
choice exits 2 and lists the possible selections. --method takes an Auth Method type
or an Auth Method id (am_…), which picks one of two Methods of the same type.

Delivery is per type:
  password, api-key, totp   printed on stdout (a totp entry prints its current code)
  ssh-key and other keys    written to a 0600 file in the deliveries directory;
                            stdout carries only the file's path
One Secret prints as the bare value or path; several print as one line each,
"<type><TAB><value>", in byte order of the type names. --json prints one object
{"secrets":{"<type>":…}}: a value as a string, a totp entry as
{"code":…,"expires_in":…}, a file as {"path":…,"expires_at":…} (a pgp-key also
with "fingerprint").

--out forces file delivery to that path for any type and exactly one Secret; an
existing file is never overwritten. --stdout forces printing for any type; printed
material is not tracked and never deleted for you.

File deliveries expire after the Delivery TTL: 15m unless --ttl says otherwise (a
duration such as 90s, 1h30m). The file is then deleted by a detached reaper, or by
the next corv command. --ttl 0 keeps the file, still recorded, until corv clean. The
absolute expiry is shown as expires_at on stderr and in --json.

When a Secret needs the owner's approval, get files a Retrieval Approval and polls it
every 5s until the owner decides. --no-wait files it and exits 0 printing its id
(with --json {"approval_id":…,"state":"pending","expires_at":…}); it cannot be
combined with --out. --approval <rap> resumes an approval filed by an earlier run.

Secrets are whole-Method: if one of them does not decrypt, or is not signed with the
pinned Tenant signing key, nothing is delivered.)TXT",
      fs,
      R"TXT(Examples:
  corv get github
  corv get github --identity ci-bot --method password+totp
  corv get build-host --method ssh-key --ttl 30m
  corv get -- --weird-name

Exit codes: 0 ok, 1 error, 2 usage or ambiguous selection, 3 server unreachable,
4 not enrolled or no agent key, 5 revoked or locked, 6 no grant, 7 approval denied,
timed out or Quiet Hours, 8 no such target, identity or method (with --staged also:
nothing staged), 9 wraps pending (the owner must unlock the vault in a browser and
confirm the Grant; never retried automatically), 10 decrypt failed or not signed with
the pinned signing key.)TXT");
}

// Two synopsis lines share one text: get/store/erase for git itself, and setup for people. Exit 0
// is documented for "nothing fits", so git falls through to its next helper instead of failing the
// push.
std::string gitCredentialUsage(const FlagSet& fs) {
  // The exit codes from 3 to 10 copy the meanings given for corv get, because get here is
  // documented to retrieve as corv get does. Exit 2 additionally covers a malformed request from
  // git on stdin.
  return compose(
      R"TXT(usage: corv git-credential get|store|erase [--token @<file>] [--timeout <s>] [--json]
       corv git-credential setup [--host <host>] [--global] [--json]

git's credential helper: git pushes and fetches over HTTPS with a token from the
vault, and the token never passes through your transcript or the command line.
git runs the helper itself, with its request as key=value lines on stdin
(protocol, host, path, username; see gitcredentials(7)).

get answers for https, and for http to this machine only. It finds the Target
whose Matchers match git's host (as corv discover does) and needs exactly one
granted Target. The Identity is the one git names as the user (the user part of
the remote URL, or credential.username), else the only one. The Auth Method is an
api-key one, else password (or password+totp, whose password is used). The
Secrets are retrieved, decrypted and verified as corv get does, with the same
approval waits on stderr and the same exit codes; stdout carries only
"username=<identity>" and "password=<value>" for git. When nothing fits, stdout
stays empty, one note on stderr says why, and the exit code is 0: git then asks
its next helper or the terminal.

store and erase read git's request and change nothing: the vault is written only
by the write commands.

setup runs git config to register "!corv git-credential" as git's helper (for one
https host with --host; in the user's configuration with --global, else the
repository's) and prints the command it ran. Running it again changes nothing.

--json renders corv's own errors as one JSON line on stderr; what git reads stays
git's key=value lines.)TXT",
      fs,
      R"TXT(Examples:
  corv git-credential setup --global --host github.com
  git push   # git now asks the helper for the github.com token
  printf 'protocol=https\nhost=github.com\n\n' | corv git-credential get

Exit codes: 0 answered, nothing found (with a note), or store/erase, 1 error,
2 usage error or a malformed request, 3 server unreachable, 4 not enrolled or no
agent key, 5 revoked or locked, 6 no grant, 7 approval denied, timed out or Quiet
Hours, 8 no such target, identity or method, 9 wraps pending, 10 decrypt failed or
not signed with the pinned signing key.)TXT");
}

std::string gitCredentialSetupUsage(const FlagSet& fs) {
  // Exit 1 here is documented as git missing or git config failing. Running setup twice is
  // promised to change nothing, which the text states twice, once in each git-credential help.
  return compose(
      R"TXT(usage: corv git-credential setup [--host <host>] [--global] [--json]

Register corv as git's credential helper by running git config: the value
"!corv git-credential" under credential.helper, or under
credential.https://<host>.helper with --host. Without --global it writes the
configuration of the repository in the current directory. Other helpers stay as
they are, and running it again changes nothing. Stdout shows the git command it
ran.)TXT",
      fs,
      R"TXT(Examples:
  corv git-credential setup --global --host github.com
  corv git-credential setup

Exit codes: 0 registered, 1 error (git missing or git config failed), 2 usage
error.)TXT");
}

// Once the child has started, corv exits with the child's own code. The tail can therefore only
// enumerate codes from before the start, and on 3 to 10 the child is documented never to run.
std::string runUsage(const FlagSet& fs) {
  // The environment naming rule is a worked example: base name DB_PASSWORD with an extra totp
  // Secret gives DB_PASSWORD and DB_PASSWORD_TOTP, the type appended in upper case after "_".
  return compose(
      R"TXT(usage: corv run <target> [--identity <name>] [--method <type>] [--staged]
                [--min-validity <s>] [--approval <rap>] -- <cmd> [args…]

Retrieve the Secrets of one Auth Method and run <cmd> with each Secret in an
environment variable, so that the values never pass through your own transcript.
Flags and the target go before the --; everything after it is the child's command
line, taken literally. --method takes an Auth Method type or an Auth Method id (am_…),
which picks one of two Methods of the same type.

Variable names come from the service: the Auth Method's env name, set in the web UI.
The main Secret goes in the base name and every further type in the base name, "_"
and the type in upper case (DB_PASSWORD and DB_PASSWORD_TOTP). A variable holds:
  password, api-key, totp   the value itself (a totp code is a snapshot taken at
                            start, valid for at least --min-validity seconds)
  pgp-key                   the key's primary fingerprint; GNUPGHOME points at a
                            temporary keyring that holds the key
  ssh-key and other types   the path of a 0600 file holding the value
Key files and keyrings live as long as the child: renewed every 5 minutes while it
runs and removed when it ends (should corv die, within 15 minutes).

The child's stdout and stderr are relayed with every Secret value, and the Agent
Token, replaced by ███. Masking is cosmetic, not a security boundary: the child holds
the values and can write them anywhere. The child does not inherit CORVANE_TOKEN.

PGP needs gpg and gpgconf on the search path; with --method pgp-key this is checked
before any retrieval.

An Auth Method without env name, or with a name corv run refuses (PATH, HOME,
LD_PRELOAD and other names that change how programs load code or find binaries, or
text that is not a variable name), is refused after the retrieval, which the service
has audited already: nothing is delivered and the child does not start.

There is no --no-wait: running a child promises material. A Retrieval Approval is
waited for, polling every 5s; --approval <rap>, before the --, resumes one.)TXT",
      fs,
      R"TXT(Examples:
  corv run github -- gh repo list
  corv run stripe --method api-key -- ./deploy.sh --env prod
  corv run release --method pgp-key -- sh -c 'git tag -s -u "$RELEASE_KEY" v1.2.0 -m v1.2.0'
  (RELEASE_KEY stands for the Auth Method's env name)

Exit codes: the child's own, once it has started. Before that: 1 error, 2 usage /
ambiguous selection / no or reserved env name / command not found, 3 to 10 as for
corv get (see corv get --help); on 3–10 the child never runs.)TXT");
}

// The per-request timeout is documented as --timeout plus --min-validity. With the default 10 and
// --min-validity 15, one request may take up to 25 seconds while the service waits for a fresher
// window.
std::string totpUsage(const FlagSet& fs) {
  // Exit 2 also covers a --min-validity that the Target's period can never reach. No exit 10 is
  // listed, consistent with the text's statement that the service computes the code and nothing is
  // decrypted locally.
  return compose(
      R"TXT(usage: corv totp <target> [--identity <name>] [--min-validity <s>]
                 [--no-wait] [--approval <rap>]

Print the current TOTP code of a Target's totp Secret. The service computes the code:
the seed never leaves the vault and nothing is decrypted here. The code has 6 digits
unless the Secret was stored with 7 or 8.

Use the code immediately, and fetch it again after any other work: a code is valid for
one period only. --min-validity asks for a code that stays valid at least that many
seconds; the service waits out a window that would leave less and answers with the
next one. A --min-validity that the Target's own period can never reach is refused by
the service (exit 2). The per-request timeout is --timeout (default 10) plus
--min-validity for the service's wait. One run fetches exactly one code.

An approval-required Secret files a Retrieval Approval and polls it every 5s;
--no-wait exits 0 printing the approval id instead, and --approval <rap> resumes it.
After an approval the code is computed fresh, and the --min-validity wait also runs
before the approval is spent, so one approval is one code.)TXT",
      fs,
      R"TXT(JSON: {"code":"123456","expires_in":27,"grant_id":"grant_…"}

Examples:
  corv totp github
  corv totp github --identity ci-bot --min-validity 15

Exit codes: 0 ok, 1 error, 2 usage/ambiguous selection/unreachable threshold,
3 server unreachable, 4 not enrolled, 5 revoked or locked, 6 no grant, 7 approval
denied, timed out or Quiet Hours, 8 no such target, identity or method, 9 wraps
pending.)TXT");
}

// The limits 1 to 65536 appear twice, for --length of a generated password and for the byte count
// of a value read from stdin. Keep them aligned with the checks that enforce them.
std::string secretSetUsage(const FlagSet& fs) {
  // Exit 2 is documented to include wrap_set_mismatch and key_version_conflict, where the whole
  // command must be run again. Exit 3 includes write_outcome_uncertain, which must not be retried.
  return compose(
      R"TXT(usage: corv secret set <auth-method-id> --type <type> [--generate] [--approval-required] [--no-wait] [--approval <wap>] [--json]

Add to an existing Auth Method a Secret of a type it does not hold yet. The value is
generated on this machine (--generate) or read from stdin, then sealed and signed
here: the service never sees it in the clear, and it is never taken from the command
line. --type is password, api-key, totp, pgp-key or ssh-key; a key's passphrase is
written together with the key, never alone. A type the Auth Method already holds is
refused: stage a new version with corv secret stage instead.

Where the value comes from:
  --generate      a password of 32 characters (--length 1 to 65536; --charset alnum
                  for letters and digits only, ascii for all printable characters and
                  space; by default letters, digits and punctuation), or an ed25519
                  SSH key, or a PGP key (ed25519 with a cv25519 encryption subkey);
                  keys have no passphrase unless --passphrase generate. API keys and
                  TOTP seeds come from the Target and cannot be generated.
  stdin           1 to 65536 bytes of UTF-8, piped (never a terminal), stored exactly
                  as given: nothing is trimmed, a trailing newline is kept.
  key pairs       a supplied key needs --passphrase none (unprotected) or
                  --passphrase-file <file>, a 0600 regular file holding the exact
                  passphrase; never a literal passphrase.

--approval-required makes every retrieval of the new Secret wait for the owner's
approval; corv secret flag raises that fence on an existing Secret.

Under a supervised Write Grant the write waits for the owner's Write Approval,
polling every 5s. --no-wait prints the pending approval id and exits 0 without
fetching Coverage or writing anything; the same command with the same inputs (pipe
the value again, or --generate afresh) plus --approval <wap> resumes it. Since stdin
carries the value, --token - is refused: use --token @<file> or CORVANE_TOKEN.

The write is sent once and never retried. Only identifiers are printed: the new
Secret id, and for a generated key also its public key and a "fingerprint" line,
after the write is acknowledged. --json prints {"secret_id":…} (for keys also
"passphrase_secret_id", "public_key" and "fingerprint").)TXT",
      fs,
      R"TXT(Examples:
  corv secret set am_… --type password --generate
  issue-api-key | corv secret set am_… --type api-key
  corv secret set am_… --type ssh-key --generate --no-wait

Exit codes: 0 written (or approval pending with --no-wait), 1 error (including a
rotation in flight and an uncertain acknowledgement), 2 usage error (also
wrap_set_mismatch and key_version_conflict: run the whole command again), 3 server
unreachable or write_outcome_uncertain (never retry), 4 not enrolled, 5 revoked or
locked, 6 no Write Grant, 7 approval denied, timed out or consumed, or Quiet Hours,
8 no such Auth Method, 9 write_confirmation_required (the owner must confirm the
Write Grant in a browser), 10 no pinned signing key or an invalid write proof.)TXT");
}

// Flagging needs no value, key, Tenant pin or approval. This is why the exit list omits 7, 9 and
// 10, which the other write commands document for approvals, write confirmation and signing keys.
std::string secretFlagUsage(const FlagSet& fs) {
  // Flagging a Secret that is already flagged is documented as success. Exit 0 therefore says only
  // that the fence is up, not that this run raised it.
  return compose(
      R"TXT(usage: corv secret flag <secret-id> [--json]

Raise the owner-approval fence of an existing Secret: from now on every retrieval of
it waits for the owner's Retrieval Approval. Use it when a Secret may have been
exposed. Agents cannot clear the flag; only the owner can, in the web UI. No value,
key, local Tenant pin or Retrieval Approval is needed, writes and staging remain
available, and flagging a Secret that is already flagged succeeds. The mutation is
sent once and never retried automatically.

Prints the Secret id; --json prints {"secret_id":…}.)TXT",
      fs,
      R"TXT(Example:
  corv secret flag sec_…

Exit codes: 0 flagged, 1 error (including an uncertain acknowledgement), 2 usage
error, 3 server unreachable, 4 not enrolled, 5 revoked or locked, 6 no Write Grant,
8 no such Secret.)TXT");
}

// The list is read from write Coverage, so a read-only Agent gets exit 6 even though nothing is
// changed. The six tab-separated columns use "-" for an absent approval flag, staged version or
// stager.
std::string secretListUsage(const FlagSet& fs) {
  // The JSON keys staged_* appear only while a candidate is staged, and staged_by_name only when
  // the service names the Agent. Consumers must treat these keys as optional.
  return compose(
      R"TXT(usage: corv secret list <auth-method-id> [--json]

List the Secrets an Auth Method holds, with the ids the other secret commands take:
each Secret's sec_… id (also of a Secret the owner or another Agent wrote), its type,
its live version, whether its retrievals wait for the owner's approval, and a staged
rotation candidate with the Agent that staged it. Auth Method ids (am_…) come from
corv discover <host> --json.

The list is read from the Auth Method's write Coverage, so it needs a Write Grant on
it; a read-only Agent gets exit 6 (no_grant). Nothing is decrypted, delivered or
changed.

Output, one line per Secret on stdout, in byte order of the type names, separated
by tabs:
  <secret-id>  <type>  <version>  approval-required|-  <staged version|->  <stager|->
The stager is the staging Agent's name, or its id when the service names none. An
Auth Method without Secrets prints nothing on stdout and a note on stderr.)TXT",
      fs,
      R"TXT(JSON: {"auth_method_id":…,"target_id":…,"identity_id":…,"secrets":[{"id":…,
"type":…,"version":…,"approval_required":…,"staged_version":…,"staged_by":…,
"staged_by_name":…,"staged_at":…}]}, the secrets in the same order; the staged_ keys
only while a candidate is staged, staged_by_name only when the service names the
Agent.

Examples:
  corv discover github.com --json
  corv secret list am_…
  corv secret stage sec_… --generate

Exit codes: 0 listed (also an Auth Method without Secrets), 1 error, 2 usage error,
3 server unreachable, 4 not enrolled, 5 revoked or locked, 6 no Write Grant, 8 no
such Auth Method, 9 write_confirmation_required (the owner must confirm the Write
Grant in a browser).)TXT");
}

// One text serves stage, promote and discard, so one flag set is printed for all three. Only the
// prose tells the reader that promote and discard refuse the approval, generation and passphrase
// options.
std::string secretRotationUsage(const FlagSet& fs) {
  // The numbered steps are aligned with spaces inside the raw string, so their layout prints
  // exactly as written here. The promote and discard lines share step 4 on purpose, as
  // alternatives.
  return compose(
      R"TXT(usage: corv secret stage|promote|discard <secret-id> [--json]

Rotate a Secret without a window in which the vault and the Target disagree:
  1. corv secret stage <secret-id>    writes a candidate version next to the live
                                      one, from stdin or --generate; the live value
                                      is unchanged and nothing is delivered
  2. corv get <target> --staged       fetches the candidate (or corv run --staged)
  3. change the credential at the Target, once
  4. corv secret promote <secret-id>  makes the candidate live when the change worked
     corv secret discard <secret-id>  drops it when it did not (the service keeps a
                                      recoverable copy)

Only the Agent that staged a candidate, or the owner in the browser, resolves it;
while it exists, every new stage and every secret set on the Auth Method is refused
(rotation_in_flight). promote and discard name the candidate version they observed,
so a candidate that changed in between is refused (conflict). A key pair is staged
and resolved through its key Secret, with its passphrase staged atomically beside it
(--passphrase none, --passphrase generate with --generate, or --passphrase-file). The
candidate's value follows the rules of corv secret set; since stage reads it on
stdin, --token - is refused.

--type names the type the candidate must have, in the words of corv secret set. A
TOTP seed goes to the service in the clear, so a Secret the service calls a TOTP seed
is staged only with --type totp; a --type that differs from the Secret's type is
refused. Both are usage errors, before stdin is read or anything is sent. Other
types need no --type.

stage is a supervised write: under a supervised Write Grant it waits for a Write
Approval; --no-wait prints the pending approval id and exits 0, and the same command
plus --approval <wap> resumes it. promote and discard need no approval and accept
neither the approval options nor the generation and passphrase options. Mutations are
sent once and never retried.

Prints the Secret id, the candidate's version and the word, separated by tabs; --json
prints {"secret_id":…,"version":…,"action":"stage"|"promote"|"discard"}.)TXT",
      fs,
      R"TXT(Examples:
  corv secret stage sec_… --generate
  corv get github --staged
  corv secret promote sec_…

Exit codes: 0 done (or approval pending with --no-wait), 1 error (a rotation in
flight, a conflict, an uncertain acknowledgement), 2 usage error (also
wrap_set_mismatch and key_version_conflict: run the whole command again), 3 server
unreachable or write_outcome_uncertain (never retry), 4 not enrolled, 5 revoked or
locked, 6 no Write Grant, 7 approval denied, timed out or consumed, or Quiet Hours,
8 no such Secret or no active candidate, 9 write_confirmation_required, 10 no pinned
signing key or an invalid write proof.)TXT");
}

// Four delete commands share this text and its exit codes. targetUsage and graphUsage send readers
// to "corv target delete --help" and "corv identity delete --help" for the same synopsis lines.
std::string deleteUsage(const FlagSet& fs) {
  // The text maps a 409 conflict to exit 1, and a lost answer to exit 3 with the delete possibly
  // done. Restores are described as a human-only action within 30 days.
  return compose(
      R"TXT(usage: corv secret delete <secret-id> [--json]
       corv auth-method delete <auth-method-id> [--json]
       corv identity delete <identity-id> [--json]
       corv target delete <target-id> [--json]

Delete one Secret, one Auth Method with its Secrets, one Identity with its Auth
Methods, or one Target with everything under it, inside this Agent's write scope; a
Target delete needs a Write Grant on the whole Target. The object disappears from
dispensing, discovery and the vault at once. Your human can restore it in the web
vault for 30 days, after which it is purged; corv itself cannot restore.

The service refuses to delete a Secret that is the only one of its Auth Method or one
half of a key pair (delete the Auth Method instead), and anything with an unresolved
rotation. Identity and Target deletes revoke this Agent's own Grants on the object,
and a restore does not bring them back; they are refused (409 conflict, exit 1) while
another Agent holds a live Grant on the object or a Grant Request for it is pending.

Under supervised write the delete waits for one Write Approval; --no-wait prints the
pending approval id and exits 0, and the same command plus --approval <wap> resumes
it. A delete is sent once and never retried; a lost answer is exit 3 (the delete may
have happened).

Output: "<kind>_id<TAB><id>" and "restorable_until<TAB><time>", for Identity and
Target deletes also "grants_revoked<TAB><n>". --json prints {"<kind>_id":…,
"deleted_at":…,"restorable_until":…,"restore":"human"}, for Identity and Target
deletes with "grants_revoked" and "grants_restored_on_restore":false.)TXT",
      fs,
      R"TXT(Exit codes: 0 deleted (or approval pending with --no-wait), 1 error (including a
conflict and an uncertain acknowledgement), 2 usage error, 3 server unreachable or
write_outcome_uncertain (never retry), 4 not enrolled, 5 revoked or locked, 6 no
Write Grant, 7 approval denied, timed out or consumed, or Quiet Hours, 8 no such
object.)TXT");
}

// The parameter holds the flags of target create only, while the synopsis also lists target
// delete. That is why the title passed below names create, and the delete line points to its own
// help.
std::string targetUsage(const FlagSet& createFlags) {
  // Exit 7 here also covers creation switched to free under a pending approval. Exit 1 covers a
  // plan this machine no longer holds for --approval, because the plan is documented to be
  // remembered locally.
  return compose(
      R"TXT(usage: corv target create --name <target-name> [--matcher <host>]... --identity <identity-name>
                          --type <method-type> [--env-name <name>] [--generate] [--json]
       corv target delete <target-id> [--json]

target create records a service the vault does not know yet in one act: a new
Target with its host Matchers, one Identity, one Auth Method with its complete
initial Secrets, and a Grant for this Agent on exactly what it made. The owner must
have enabled Target creation for this Agent in the browser; when it is off, the
command exits 6.

--type and the Secrets it creates:
  password        password
  password+totp   password and totp: the Target-issued seed comes from --totp-file,
                  a 0600 regular file (only this type accepts --totp-file)
  api-key         api-key
  ssh-key         ssh-key and its passphrase
  pgp-key         pgp-key and its passphrase
The value comes from stdin or --generate as for corv secret set: passwords of 32
characters by default (--length 1 to 65536, --charset alnum|ascii), ed25519/cv25519
keys without passphrase unless --passphrase generate, a supplied key with
--passphrase none or --passphrase-file. --approval-required makes retrievals of the
new Secrets wait for the owner. --matcher takes host, host:port or *.wildcard, up to
16 distinct values. Names, Matchers and the env name are normalised on this machine
before they are signed into the creation plan.

Under a supervised capability one Write Approval covers the whole creation.
--no-wait prints the pending approval id and exits 0; this machine remembers the
plan, and the same command with the same names and options plus --approval <wap>
resumes it (on this machine). If the Tenant key or the capability changed under a
pending approval, corv plans again once and asks for a new approval. The creation is
sent once and never retried; after a lost answer (exit 3) inspect the vault instead of
repeating.

Only identifiers and public key material are printed, one "<key><TAB><value>" line
each: target_id, grant_id, identity_id, auth_method_id, <type>_secret_id for each
Secret, and public_key and fingerprint for a generated key. --json prints them as one
object.

For target delete see corv target delete --help.)TXT",
      createFlags,
      R"TXT(Examples:
  corv target create --name acme --matcher acme.example.com --identity bot --type password --generate
  issue-api-key | corv target create --name acme-api --matcher api.acme.example.com --identity bot --type api-key

Exit codes: 0 created (or approval pending with --no-wait), 1 error (including a plan
this machine no longer holds for --approval, and an uncertain acknowledgement),
2 usage error, 3 server unreachable or write_outcome_uncertain (never retry), 4 not
enrolled, 5 revoked or locked, 6 Target creation is off for this Agent, 7 approval
denied, timed out or consumed, Quiet Hours, or creation switched to free under a
pending approval, 10 no pinned signing key, an invalid capability or an invalid
creation proof.)TXT",
      "Flags of target create:");
}

// Six command lines share one text. The flag lines cover create and update only, as the title
// says, and the delete lines refer to the delete help instead.
std::string graphUsage(const FlagSet& fs) {
  // The env-name rule stated here is 1 to 128 ASCII letters, digits and _, not starting with a
  // digit. The run text relies on that name as the base of its variable names.
  return compose(
      R"TXT(usage: corv identity create <target-id> --name <name> --type <method-type> [--generate] [--json]
       corv identity update <identity-id> --name <name> [--json]
       corv auth-method create <identity-id> --type <method-type> [--env-name <name>] [--generate] [--json]
       corv auth-method update <auth-method-id> (--env-name <name> | --clear-env-name) [--json]
       corv identity delete <identity-id> [--json]
       corv auth-method delete <auth-method-id> [--json]

identity create adds an Identity (an account) to a Target together with its Auth
Method and the Method's complete initial Secrets, in one transaction. auth-method
create adds an Auth Method with its Secrets to an existing Identity. identity update
renames an Identity. auth-method update sets (--env-name) or clears
(--clear-env-name) an Auth Method's env name, the base name of the variables that
corv run fills; an env name is 1 to 128 ASCII letters, digits and _, not starting
with a digit.

--type and the Secrets created: password; password+totp (the password and the
Target-issued TOTP seed from --totp-file, a 0600 regular file); api-key; ssh-key or
pgp-key (the key and its passphrase). Values come from stdin or --generate as for
corv secret set: passwords of 32 characters by default (--length 1 to 65536,
--charset alnum|ascii), ed25519/cv25519 keys without passphrase unless --passphrase
generate, a supplied key with --passphrase none or --passphrase-file.
--approval-required makes retrievals of the new Secrets wait for the owner. Updates
refuse the creation options.

Every act is a supervised write: under a supervised Write Grant it waits for a Write
Approval; --no-wait prints the pending approval id and exits 0, and the same command
with the same inputs plus --approval <wap> resumes it, keeping the ids minted by the
first run. An update carries the name or env name it was decided against, so a
change made meanwhile makes the service refuse it: inspect and decide again. Nothing
is retried automatically. Only identifiers and public key material are printed, one
"<key><TAB><value>" line each (identity_id, auth_method_id, <type>_secret_id,
public_key, fingerprint); --json prints them as one object.

For the delete lines see corv identity delete --help.)TXT",
      fs,
      R"TXT(Examples:
  corv identity create tgt_… --name deploy --type ssh-key --generate
  corv auth-method create idn_… --type password --env-name DB_PASSWORD --generate
  corv auth-method update am_… --env-name GITHUB_TOKEN

Exit codes: 0 done (or approval pending with --no-wait), 1 error (including a refused
update and an uncertain acknowledgement), 2 usage error, 3 server unreachable or
write_outcome_uncertain (never retry), 4 not enrolled, 5 revoked or locked, 6 no
Write Grant, 7 approval denied, timed out or consumed, or Quiet Hours, 8 no such
object, 9 write_confirmation_required, 10 no pinned signing key or an invalid write
proof.)TXT",
      "Flags of create and update:");
}

}  // namespace corv::cli
