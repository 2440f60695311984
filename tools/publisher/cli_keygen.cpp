// SPDX-License-Identifier: Apache-2.0
// korvane-publish keygen: a seed file and its public key, or a key on a token.
#include "cli_commands.hpp"

#include <korvane_proto/result.hpp>

namespace korvane::publish_cli {

// Implements the keygen subcommand: it scans the arguments, picks one of two ways to make a key
// pair and turns the result into a Report or a Failure. With --pkcs11 the work goes to
// pub::keygen_token, otherwise to pub::keygen with a seed file. Wrong combinations of options end
// as usage failures before either generator is called.
constexpr std::string_view kKeygenHelp = R"(Usage: korvane-publish keygen --out-seed FILE --out-pub FILE
       korvane-publish keygen --pkcs11 URI --out-pub FILE [token options]

A new Ed25519 key pair: the seed (64 hex digits) into the --out-seed file,
created owner-only (0600), and the public key (64 hex digits) into the
--out-pub file. Never overwrites either; the seed is never printed.

With --pkcs11 the key pair is generated on the PKCS#11 token that URI
(pkcs11:token=...;object=LABEL[;id=...]) names, the private key sensitive and
never extractable; only the public key is written and printed. A label or id
already on the token is refused.
)";

Outcome run_keygen(const std::vector<std::string>& args) {
  KV_TRY(auto p, parse("keygen", args,
                       {{"--out-seed", {}},
                        {"--out-pub", {}},
                        {"--pkcs11", {}},
                        {"--pkcs11-module", {}},
                        {"--pin-file", {}}}));
  // Runs ahead of the other checks, so the warning appears even when the command is then refused.
  warn_of_pin_arguments(p, {"--pkcs11"});
  if (auto uri = optional_value(p, "--pkcs11")) {
    if (has(p, "--out-seed")) return std::unexpected(usage("keygen takes --out-seed or --pkcs11, not both"));
    KV_TRY(auto pubf, required(p, "keygen", "--out-pub"));
    auto r = pub::keygen_token(*uri, token_settings(p), pubf);
    if (!r) return std::unexpected(refused(r.error()));
    return Report{"generated an Ed25519 key pair on the token (the private key stays there) and wrote public key " +
                      pubf + ": " + r->public_key_hex,
                  {}};
  }
  // Reached only without --pkcs11, where a module or PIN file would have no effect; refusing them
  // shows the user that the token was not selected.
  if (has(p, "--pkcs11-module") || has(p, "--pin-file"))
    return std::unexpected(usage("--pkcs11-module and --pin-file go with --pkcs11"));
  // Both names are required before anything is generated, so a forgotten --out-pub cannot leave a
  // lone seed file.
  KV_TRY(auto seed, required(p, "keygen", "--out-seed"));
  KV_TRY(auto pubf, required(p, "keygen", "--out-pub"));
  auto r = pub::keygen(seed, pubf);
  if (!r) return std::unexpected(refused(r.error()));
  return Report{"wrote seed " + seed + " (0600, keep it secret) and public key " + pubf + ": " + r->public_key_hex,
                {}};
}

}  // namespace korvane::publish_cli
