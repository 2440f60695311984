// korvane-publish entry: argument parsing and reporting. Errors are one line
// on stderr and exit status 1; nothing secret is ever printed.
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_proto/deployment.hpp>

#include <korvane_proto/result.hpp>

#include "publisher.hpp"

namespace {

namespace pub = korvane::publisher;

constexpr std::string_view kHelp = R"(korvane-publish: lay out, sign and check a static Korvane release tree.

Usage:
  korvane-publish keygen --out-seed FILE --out-pub FILE
      New Ed25519 key pair: the seed (64 hex digits) into FILE created 0600,
      the public key (64 hex digits) into the --out-pub file. Never overwrites.

  korvane-publish publish --tree DIR --root-launcher FILE --launcher FILE
                          --build N --release-seed FILE [--kid KID]
                          [--head-seed FILE --head-kid KID] [--revoke KID ...]
                          [--compression zstd|none] [--version TEXT]
                          [--context-hex HEX]
      Writes into DIR, each file atomically:
        download/KorvaneLauncher.exe               the root launcher, as is
        v1/blobs/sha256/{sha[0..2]}/{sha}          the launcher blob
        manifests/launcher/release/{N}.json        manifest, signed by --kid (default rel-202612)
        channels/release.json                      channel head, signed by --head-kid
                                                   (default: the release key), written last
      --revoke (repeatable, or several KIDs after one --revoke) lists key ids in
      the head's revoked_kids; they only take effect when the head's key may
      revoke. --compression defaults to zstd, --version to 1.0.0.N,
      --context-hex to this build's envelope context (40 hex digits ending 0a).

  korvane-publish verify --tree DIR [--build N]
      Checks DIR as this build's installer would (pinned keys, revocations,
      metadata, digests, decompression) and prints one summary line.

  korvane-publish --help
)";

struct OptionSpec {
  bool repeatable = false;
  bool multi_value = false;  // takes every following argument up to the next "--" option
};

using Parsed = std::map<std::string, std::vector<std::string>, std::less<>>;

std::expected<Parsed, std::string> parse(std::string_view command, const std::vector<std::string>& args,
                                         const std::map<std::string, OptionSpec, std::less<>>& specs) {
  Parsed out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto spec = specs.find(a);
    if (spec == specs.end()) {
      if (a.starts_with("--")) return std::unexpected("unknown option " + a + " for " + std::string(command));
      return std::unexpected("unexpected argument '" + a + "' for " + std::string(command));
    }
    if (out.contains(a) && !spec->second.repeatable) return std::unexpected(a + " given twice");
    if (i + 1 >= args.size() || args[i + 1].starts_with("--"))
      return std::unexpected(a + " needs a value");
    auto& values = out[a];
    values.push_back(args[++i]);
    while (spec->second.multi_value && i + 1 < args.size() && !args[i + 1].starts_with("--"))
      values.push_back(args[++i]);
  }
  return out;
}

std::expected<std::string, std::string> required(const Parsed& p, std::string_view command, std::string_view name) {
  auto it = p.find(name);
  if (it == p.end()) return std::unexpected(std::string(command) + " needs " + std::string(name));
  return it->second.front();
}

std::optional<std::string> optional_value(const Parsed& p, std::string_view name) {
  auto it = p.find(name);
  if (it == p.end()) return std::nullopt;
  return it->second.front();
}

std::expected<std::int32_t, std::string> parse_build(const std::string& text) {
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits_only || ec != std::errc{} || end != text.data() + text.size() || v < 1)
    return std::unexpected("--build must be a whole number from 1 to 2147483647, got '" + text + "'");
  return v;
}

std::expected<std::array<std::uint8_t, 20>, std::string> parse_context(const std::string& hex) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::array<std::uint8_t, 20> out{};
  bool ok = hex.size() == 40 && hex.find_first_not_of(kDigits) == std::string::npos;
  for (std::size_t i = 0; ok && i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(kDigits.find(hex[2 * i]) * 16 + kDigits.find(hex[2 * i + 1]));
  if (!ok || out[19] != 0x0A)
    return std::unexpected("--context-hex must be 40 lower-case hex digits ending in 0a (a line feed)");
  return out;
}

std::expected<std::string, std::string> run_keygen(const std::vector<std::string>& args) {
  KV_TRY(auto p, parse("keygen", args, {{"--out-seed", {}}, {"--out-pub", {}}}));
  KV_TRY(auto seed, required(p, "keygen", "--out-seed"));
  KV_TRY(auto pubf, required(p, "keygen", "--out-pub"));
  KV_TRY(auto r, pub::keygen(seed, pubf));
  return "wrote seed " + seed + " (0600, keep it secret) and public key " + pubf + ": " + r.public_key_hex;
}

std::expected<std::string, std::string> run_publish(const std::vector<std::string>& args) {
  KV_TRY(auto p, parse("publish", args,
                       {{"--tree", {}},
                        {"--root-launcher", {}},
                        {"--launcher", {}},
                        {"--build", {}},
                        {"--release-seed", {}},
                        {"--kid", {}},
                        {"--head-seed", {}},
                        {"--head-kid", {}},
                        {"--revoke", {.repeatable = true, .multi_value = true}},
                        {"--compression", {}},
                        {"--version", {}},
                        {"--context-hex", {}}}));
  pub::PublishOptions o;
  KV_TRY(auto tree, required(p, "publish", "--tree"));
  KV_TRY(auto root, required(p, "publish", "--root-launcher"));
  KV_TRY(auto launcher, required(p, "publish", "--launcher"));
  KV_TRY(auto build_text, required(p, "publish", "--build"));
  KV_TRY(auto seed, required(p, "publish", "--release-seed"));
  KV_TRY(o.build, parse_build(build_text));
  o.tree = tree;
  o.root_launcher = root;
  o.launcher = launcher;
  o.release_seed = seed;
  if (auto kid = optional_value(p, "--kid")) o.kid = *kid;
  auto head_seed = optional_value(p, "--head-seed");
  auto head_kid = optional_value(p, "--head-kid");
  if (head_seed.has_value() != head_kid.has_value())
    return std::unexpected(std::string("--head-seed and --head-kid go together"));
  if (head_seed) {
    o.head_seed = *head_seed;
    o.head_kid = *head_kid;
  }
  if (auto it = p.find("--revoke"); it != p.end()) o.revoke = it->second;
  if (auto c = optional_value(p, "--compression")) {
    if (*c != "zstd" && *c != "none") return std::unexpected("--compression must be zstd or none, got '" + *c + "'");
    o.compression = *c;
  }
  if (auto v = optional_value(p, "--version")) o.version = *v;
  if (auto c = optional_value(p, "--context-hex")) {
    KV_TRY(o.context, parse_context(*c));
  } else {
    o.context = korvane_proto::deployment::kEnvelopeContext;
  }
  KV_TRY(auto r, pub::publish(o));
  return "published build " + std::to_string(o.build) + " into " + tree + " (manifest " + r.manifest_sha256 +
         ", blob " + r.blob_sha256 + ")";
}

std::expected<std::string, std::string> run_verify(const std::vector<std::string>& args) {
  KV_TRY(auto p, parse("verify", args, {{"--tree", {}}, {"--build", {}}}));
  KV_TRY(auto tree, required(p, "verify", "--tree"));
  std::optional<std::int32_t> build;
  if (auto b = optional_value(p, "--build")) {
    KV_TRY(build, parse_build(*b));
  }
  KV_TRY(auto r, pub::verify_tree(tree, build));
  return pub::summary(r);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      return 0;
    }
  }
  if (args.empty()) {
    std::fputs("korvane-publish: missing command (keygen, publish or verify); see --help\n", stderr);
    return 1;
  }
  const std::string command = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  std::expected<std::string, std::string> result;
  if (command == "keygen") result = run_keygen(rest);
  else if (command == "publish") result = run_publish(rest);
  else if (command == "verify") result = run_verify(rest);
  else result = std::unexpected("unknown command '" + command + "' (keygen, publish or verify); see --help");

  if (!result) {
    // One line: embedded line breaks (from a file's or a library's text) are flattened.
    std::string line = result.error();
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "korvane-publish: %s\n", line.c_str());
    return 1;
  }
  std::printf("%s\n", result->c_str());
  return 0;
}
