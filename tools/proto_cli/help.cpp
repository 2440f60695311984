// SPDX-License-Identifier: Apache-2.0
// What each subcommand's --help says beyond its usage line: what it does,
// its arguments, one example. Kept apart from the command tables so that a
// command's options and its description are edited in one place each.
#include "cli_support.hpp"

namespace korvane::proto_cli {
namespace {

// REQ, the request every device-req command takes.
#define KV_REQUEST_ARGS                                                                 \
  "  --part-a A, --part-b B, --part-c C  the request's text parts\n"                    \
  "  --timestamp T                       the request's time stamp (signed 64-bit)\n"    \
  "  --body FILE                         the body's bytes (- for standard input)\n"     \
  "  --body-sha256 TEXT                  or the body's SHA-256 text, as given\n"

// Each entry holds the command words, a summary, the argument lines and an example. Adjacent
// literals are joined into one text, so every argument line carries its own line feed, and a
// forgotten one would run two lines together. A command without arguments has an empty third text.
// KV_REQUEST_ARGS is a macro because only literals join this way: device-req sign puts it directly
// after its --seed-file line, which a constant could not do. Descriptions are aligned by spaces
// within the literals, so a longer option name means realigning its neighbours.
constexpr CommandHelp kHelp[] = {
    {"ticket sign", "Signs a launch ticket payload (JSON) with a seed file or a token key and prints the ticket.",
     "  --seed-file FILE      64 hex digits of the signing seed (- for standard input)\n"
     "  --key KEY             a seed file, or a PKCS#11 URI (pkcs11:token=...;object=...) of a key in a token\n"
     "  --pkcs11-module PATH  the token's PKCS#11 module (else $KORVANE_PKCS11_MODULE, else p11-kit's proxy)\n"
     "  --pin-file FILE       the token's PIN, in an owner-only file (else the URI's, else a prompt)\n"
     "  --payload FILE        the LaunchTicketPayload document (- for standard input)\n",
     "korvane-proto ticket sign --seed-file lt.seed --payload payload.json"},
    {"ticket verify",
     "Verifies a launch ticket and prints its payload as compact JSON; without --key against the pinned keys.",
     "  --key KID=HEX     a key to verify with (repeatable), 64 hex digits\n"
     "  --now N --skew S  also check the ticket's times against N, allowing S seconds\n"
     "  --json            the payload as one line of JSON (as without it)\n"
     "  TICKET            the ticket text, or - to read it from standard input (one trailing line feed dropped)\n",
     "korvane-proto ticket sign --seed-file lt.seed --payload p.json | korvane-proto ticket verify -"},
    {"device-req bytes", "Prints the bytes a device request signature covers.", KV_REQUEST_ARGS,
     "korvane-proto device-req bytes --part-a POST --part-b /v1/x --timestamp 1700000000 --part-c d1 --body body.json"},
    {"device-req sign", "Signs a device request with a seed file and prints the signature text.",
     "  --seed-file FILE                   64 hex digits of the device seed\n" KV_REQUEST_ARGS,
     "korvane-proto device-req sign --seed-file dev.seed --part-a POST --part-b /v1/x --timestamp 1700000000 "
     "--part-c d1 --body body.json"},
    {"device-req verify", "Checks a device request signature against a public key; prints ok.",
     "  --pubkey HEX                        the device's public key, 64 hex digits\n"
     "  --signature TEXT                    the signature text\n" KV_REQUEST_ARGS,
     "korvane-proto device-req verify --pubkey 3b6a...ef --signature SIG --part-a POST --part-b /v1/x "
     "--timestamp 1700000000 --part-c d1 --body-sha256 e3b0...55"},
    {"device-key new", "Makes a new device key: the seed goes into a new owner-only file; prints the public key.",
     "  --out FILE  the seed file to create (never overwritten, never standard output)\n",
     "korvane-proto device-key new --out dev.seed"},
    {"device-key pubkey", "Prints the public key of a seed file.", "  --seed-file FILE  64 hex digits of the seed\n",
     "korvane-proto device-key pubkey --seed-file dev.seed"},
    {"random hex16", "Prints 16 random bytes as 32 hex digits.", "", "korvane-proto random hex16"},
    {"random b64url32", "Prints 32 random bytes as unpadded URL-safe Base64.", "", "korvane-proto random b64url32"},
    {"random uuid", "Prints a random version 4 UUID.", "", "korvane-proto random uuid"},
    {"machine data-dir", "Prints the product's per-user data folder.",
     "  --json  {\"data_dir\":...} on one line\n", "korvane-proto machine data-dir"},
    {"machine os-version", "Prints this system's version text, or formats the one given.",
     "  --product P --display D --build B  format these instead of reading the system's\n"
     "  --json                             {\"os_version\":...} on one line\n",
     "korvane-proto machine os-version --product \"Windows 10 Pro\" --display 22H2 --build 19045"},
    {"machine guid", "Prints the machine identifier; exit 1 when there is none.",
     "  --json  {\"machine_guid\":...} on one line\n", "korvane-proto machine guid"},
    {"machine fp", "Prints the machine fingerprint hash (64 hex digits).",
     "  --fallback TEXT  the fallback identifier used when the machine has none\n"
     "  --raw TEXT       hash this raw identifier text instead\n"
     "  --json           {\"machine_fp_hash\":...} on one line\n",
     "korvane-proto machine fp --fallback 5f0c3a2e-1111-4222-8333-444455556666"},
    {"protect", "Seals a file for the current user (DPAPI) and writes the result atomically.",
     "  --entropy-hex HEX  extra entropy the unsealing must give too\n"
     "  IN                 the file to seal (- for standard input)\n"
     "  OUT                the sealed file to write\n",
     "korvane-proto protect secret.txt secret.sealed"},
    {"unprotect", "Unseals a file sealed for the current user.",
     "  --entropy-hex HEX  the entropy it was sealed with\n"
     "  IN                 the sealed file (- for standard input)\n"
     "  OUT                the file to write, or - for standard output\n",
     "korvane-proto unprotect secret.sealed -"},
    {"lock", "Takes a named lock, prints acquired, holds it for a while and releases it.",
     "  --name NAME       the lock's name, e.g. Local\\KorvaneUpdaterLock\n"
     "  --timeout-ms N    how long to wait for it\n"
     "  --hold-ms M       how long to hold it (default 0)\n",
     "korvane-proto lock --name Local\\\\KorvaneUpdaterLock --timeout-ms 1000 --hold-ms 5000"},
    {"validate", "Checks a text with one of the library's validators; prints true (exit 0) or false (exit 1).",
     "  KIND  cape-id, cosmetic-3d-id, assets-id, asset-path, offline-username, reserved-name or\n"
     "        session-server-url\n"
     "  TEXT  the text to check\n",
     "korvane-proto validate offline-username Steve"},
    {"normalize-host", "Prints a server address in its normal form; exit 1 when it has none.",
     "  TEXT  the address as typed\n", "korvane-proto normalize-host Play.Example.NET:25565"},
    {"defaults", "Prints the service defaults this build was made with.",
     "  --json  the five values as one JSON object on one line\n", "korvane-proto defaults --json"},
    {"frame encode", "Reads a pipe message (JSON) and writes its frame (binary).",
     "  FILE  the message (standard input without one)\n",
     "korvane-proto frame encode hello.json > hello.frame"},
    {"frame decode", "Reads a pipe frame (binary) and prints its message as compact JSON.",
     "  FILE  the frame (standard input without one)\n", "korvane-proto frame decode hello.frame"},
    {"record", "Reads a JSON document as a record of the library; prints its diagnostic form, or ok.",
     "  NAME  the record's type name (listed below)\n"
     "  FILE  the document (standard input without one)\n",
     "korvane-proto record ChannelHead head.json"},
    {"vault init", "Loads the device vault, creating it if missing; prints it, key redacted.",
     "  PATH  the vault file (default: this user's)\n", "korvane-proto vault init"},
    {"vault show", "Prints the device vault, key redacted; exit 1 when there is none.",
     "  PATH    the vault file (default: this user's)\n"
     "  --json  version, device_id, install_id, pubkey and machine_fp_hash as one JSON object on one line\n",
     "korvane-proto vault show --json"},
    {"vault pubkey", "Prints the device vault's public key.", "  PATH  the vault file (default: this user's)\n",
     "korvane-proto vault pubkey"},
    {"vault fp", "Prints the machine fingerprint hash made with the vault's install id.",
     "  PATH  the vault file (default: this user's)\n", "korvane-proto vault fp"},
    {"accounts active", "Prints the active account of an accounts record; exit 1 when there is none.",
     "  FILE  the AccountsVaultData document (standard input without one)\n",
     "korvane-proto accounts active accounts.json"},
    {"accounts grant", "Prints the active account as the pipe protocol grants it.",
     "  FILE  the AccountsVaultData document (standard input without one)\n",
     "korvane-proto accounts grant accounts.json"},
    {"accounts upsert-microsoft", "Adds or replaces a Microsoft account; prints its index, then the record.",
     "  ACCOUNT  the StoredAccount document\n"
     "  FILE     the AccountsVaultData document (standard input without one)\n",
     "korvane-proto accounts upsert-microsoft steve.json accounts.json"},
    {"accounts remove-at", "Removes the account at an index; prints true or false, then the record.",
     "  N     the index, from 0\n"
     "  FILE  the AccountsVaultData document (standard input without one)\n",
     "korvane-proto accounts remove-at 0 accounts.json"},
};

}  // namespace

// Takes the full command words, such as "vault show", and gives the matching entry. The result
// points into the static table, so it stays valid for the whole run and the caller must not free
// it. It can be null, so it has to be tested before use.
const CommandHelp* help_for(std::string_view words) {
  // The loop variable must be a reference: with a copy, the returned address would belong to a
  // local that is gone after the return. The comparison covers the whole text and is
  // case-sensitive, so "vault" does not match "vault init". The first match is returned, which
  // means a second entry with the same words would never be reached. The search is linear through
  // a few dozen entries, so their order in the table has no effect on the result as long as the
  // words differ.
  for (const CommandHelp& h : kHelp)
    if (h.words == words) return &h;
  // Reached for a group name alone, such as "accounts", and for a command whose entry is missing
  // or spelled differently here. The compiler does not notice such a gap, so a new command needs
  // its entry added by hand.
  return nullptr;
}

}  // namespace korvane::proto_cli
