// SPDX-License-Identifier: Apache-2.0
#include "signer.hpp"

#include <p11-kit/pkcs11.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/secret.hpp>
#include <vector>

#include "key_file.hpp"
#include "pkcs11_uri.hpp"
#include "platform.hpp"

namespace korvane::signer {
namespace {

namespace crypto = korvane_proto::crypto;
using Bytes = std::vector<std::uint8_t>;

struct RvName {
  CK_RV rv;
  const char* name;
};
// Searched from the top by rv_name, so the order carries no meaning. A code that is not listed
// still gets a readable form there, as a hex number.
constexpr RvName kRvNames[] = {
    {CKR_OK, "CKR_OK"},
    {CKR_CANCEL, "CKR_CANCEL"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_NO_EVENT, "CKR_NO_EVENT"},
    {CKR_NEED_TO_CREATE_THREADS, "CKR_NEED_TO_CREATE_THREADS"},
    {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
    {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
    {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {CKR_ACTION_PROHIBITED, "CKR_ACTION_PROHIBITED"},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_ENCRYPTED_DATA_INVALID, "CKR_ENCRYPTED_DATA_INVALID"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
    {CKR_FUNCTION_NOT_PARALLEL, "CKR_FUNCTION_NOT_PARALLEL"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE"},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
    {CKR_KEY_NOT_NEEDED, "CKR_KEY_NOT_NEEDED"},
    {CKR_KEY_CHANGED, "CKR_KEY_CHANGED"},
    {CKR_KEY_NEEDED, "CKR_KEY_NEEDED"},
    {CKR_KEY_INDIGESTIBLE, "CKR_KEY_INDIGESTIBLE"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {CKR_KEY_NOT_WRAPPABLE, "CKR_KEY_NOT_WRAPPABLE"},
    {CKR_KEY_UNEXTRACTABLE, "CKR_KEY_UNEXTRACTABLE"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
    {CKR_SESSION_EXISTS, "CKR_SESSION_EXISTS"},
    {CKR_SESSION_READ_ONLY_EXISTS, "CKR_SESSION_READ_ONLY_EXISTS"},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID"},
    {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE"},
    {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
    {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
    {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {CKR_USER_TOO_MANY_TYPES, "CKR_USER_TOO_MANY_TYPES"},
    {CKR_WRAPPED_KEY_INVALID, "CKR_WRAPPED_KEY_INVALID"},
    {CKR_WRAPPED_KEY_LEN_RANGE, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {CKR_WRAPPING_KEY_SIZE_RANGE, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {CKR_RANDOM_NO_RNG, "CKR_RANDOM_NO_RNG"},
    {CKR_DOMAIN_PARAMS_INVALID, "CKR_DOMAIN_PARAMS_INVALID"},
    {CKR_CURVE_NOT_SUPPORTED, "CKR_CURVE_NOT_SUPPORTED"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_SAVED_STATE_INVALID, "CKR_SAVED_STATE_INVALID"},
    {CKR_INFORMATION_SENSITIVE, "CKR_INFORMATION_SENSITIVE"},
    {CKR_STATE_UNSAVEABLE, "CKR_STATE_UNSAVEABLE"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {CKR_MUTEX_BAD, "CKR_MUTEX_BAD"},
    {CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED"},
    {CKR_NEW_PIN_MODE, "CKR_NEW_PIN_MODE"},
    {CKR_NEXT_OTP, "CKR_NEXT_OTP"},
    {CKR_EXCEEDED_MAX_ITERATIONS, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {CKR_FIPS_SELF_TEST_FAILED, "CKR_FIPS_SELF_TEST_FAILED"},
    {CKR_LIBRARY_LOAD_FAILED, "CKR_LIBRARY_LOAD_FAILED"},
    {CKR_PIN_TOO_WEAK, "CKR_PIN_TOO_WEAK"},
    {CKR_PUBLIC_KEY_INVALID, "CKR_PUBLIC_KEY_INVALID"},
    {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED"},
};

// Gives the listed name, or a number when there is none. Vendor codes are shown relative to
// CKR_VENDOR_DEFINED: 0x80000005 becomes "CKR_VENDOR_DEFINED+0x5", while an unlisted 0x3ff becomes
// "CKR_0x3ff".
std::string rv_name(CK_RV rv) {
  for (const auto& n : kRvNames)
    if (n.rv == rv) return n.name;
  // The longest text is 21 characters of prefix, 16 hex digits of a 64-bit value and the
  // terminator, 38 in all.
  char text[40];
  std::snprintf(text, sizeof text, rv >= CKR_VENDOR_DEFINED ? "CKR_VENDOR_DEFINED+0x%lx" : "CKR_0x%lx",
                static_cast<unsigned long>(rv >= CKR_VENDOR_DEFINED ? rv - CKR_VENDOR_DEFINED : rv));
  return text;
}

// A fixed-width, blank-padded text field of the token and slot records.
std::string field(const unsigned char* p, std::size_t n) {
  // These fields have no terminator, so the length has to come from the caller's sizeof. Only the
  // end is trimmed: "My Token" followed by 24 blanks gives "My Token", and an all-blank field
  // gives an empty string.
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// The two forms of the edwards25519 parameters: the OID 1.3.101.112 and the
// printable string of PKCS#11 3.0.
constexpr std::uint8_t kEd25519Oid[] = {0x06, 0x03, 0x2B, 0x65, 0x70};
constexpr std::uint8_t kEd25519Name[] = {0x13, 0x0C, 'e', 'd', 'w', 'a', 'r', 'd', 's', '2', '5', '5', '1', '9'};

// Tokens may report either form, so both are accepted. The whole encoding is compared, so a
// different curve or any trailing byte fails the test.
bool is_ed25519_params(const Bytes& p) {
  return std::ranges::equal(p, kEd25519Oid) || std::ranges::equal(p, kEd25519Name);
}

// Serves the refusal message of find_key, which calls it only after the Ed25519 test has failed.
// That is why an EdDSA key type is described here as being on another curve.
const char* key_type_text(CK_KEY_TYPE t) {
  switch (t) {
    case CKK_RSA:
      return "an RSA key";
    case CKK_EC:
      return "an EC (ECDSA) key";
    case CKK_DSA:
      return "a DSA key";
    case CKK_EC_EDWARDS:
      return "an EdDSA key on another curve (Ed448)";
    default:
      return "a key of another type";
  }
}

// The module: loaded, its function list, initialised; finalised and
// unloaded when this goes out of scope.
class Module {
 public:
  // Loads the library, gets its function list, then initialises it. f_ and finalize_ are set only
  // after C_Initialize has been accepted, so an early return unloads the library without calling
  // C_Finalize.
  static std::expected<std::unique_ptr<Module>, std::string> open(const std::string& path) {
    auto lib = platform::Library::load(path);
    if (!lib) return std::unexpected("PKCS#11 module " + lib.error());
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(lib->symbol("C_GetFunctionList"));
    if (get_list == nullptr) return std::unexpected(path + " is not a PKCS#11 module (it has no C_GetFunctionList)");
    // The Module owns the library from here on, so the error returns below unload it.
    std::unique_ptr<Module> m(new Module(std::move(*lib)));
    CK_FUNCTION_LIST_PTR f = nullptr;
    // A module that reports success but hands back no list is treated as a failure too. It is
    // shown as CKR_GENERAL_ERROR, since "CKR_OK" in an error message would mislead.
    if (const CK_RV rv = get_list(&f); rv != CKR_OK || f == nullptr)
      return std::unexpected("PKCS#11 module " + path +
                             ": C_GetFunctionList: " + rv_name(rv == CKR_OK ? CKR_GENERAL_ERROR : rv));
    // With no mutex callbacks and CKF_OS_LOCKING_OK set, the module may use the operating system's
    // own locks for calls from several threads.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = f->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
      return std::unexpected("PKCS#11 module " + path + ": C_Initialize: " + rv_name(rv));
    m->f_ = f;
    m->finalize_ = rv == CKR_OK;  // someone else's initialisation is theirs to end
    return m;
  }
  // The body runs before the members are destroyed, so C_Finalize is called while its code is
  // still loaded. Each Session on this module must be gone by then; in_session sees to that by its
  // order of declarations.
  ~Module() {
    if (finalize_) f_->C_Finalize(nullptr);
  }
  // A copy would finalise the module a second time.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  [[nodiscard]] CK_FUNCTION_LIST_PTR f() const { return f_; }

 private:
  explicit Module(platform::Library lib) : lib_(std::move(lib)) {}
  platform::Library lib_;  // unloaded after C_Finalize
  CK_FUNCTION_LIST_PTR f_ = nullptr;
  bool finalize_ = false;
};

// An open session, closed (and so logged out) on destruction.
class Session {
 public:
  // Takes over an already open handle, which the destructor closes. The function list lies in the
  // loaded module, so the Module has to outlive the Session.
  Session(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h) : f_(f), h_(h) {}
  ~Session() {
    // Login state in PKCS#11 is shared by all of an application's sessions on a token. Logging out
    // is therefore left to the session whose own C_Login succeeded, and it must happen while the
    // handle is still open.
    if (logged_in_) f_->C_Logout(h_);
    f_->C_CloseSession(h_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  [[nodiscard]] CK_FUNCTION_LIST_PTR f() const { return f_; }
  [[nodiscard]] CK_SESSION_HANDLE h() const { return h_; }
  // To be called only after C_Login returned CKR_OK. After CKR_USER_ALREADY_LOGGED_IN the flag
  // stays false, so a login made elsewhere in the process is not ended here.
  void logged_in() { logged_in_ = true; }

 private:
  CK_FUNCTION_LIST_PTR f_;
  CK_SESSION_HANDLE h_;
  bool logged_in_ = false;
};

// The first source that is set wins: the settings, the URI's module-path, the environment
// variable, then the platform's proxy module. An empty result means none was found, and only then
// is error written.
std::string module_of(const Pkcs11Uri& uri, const TokenSettings& settings, std::string& error) {
  if (!settings.module.empty()) return settings.module;
  if (uri.module_path) return *uri.module_path;
  // A variable that is set but empty counts as not set, so the search goes on to the proxy module.
  if (const char* env = std::getenv("KORVANE_PKCS11_MODULE"); env != nullptr && *env != '\0') return env;
  if (auto proxy = platform::proxy_module()) return *proxy;
  error = "no PKCS#11 module: give --pkcs11-module PATH or set KORVANE_PKCS11_MODULE";
  return {};
}

// A PIN file's text up to its first line break, in a wiping container; an
// empty PIN is refused here, before it can cost the token a login attempt.
std::expected<crypto::SecretString, std::string> read_pin(const std::filesystem::path& path, std::string_view what) {
  // Only a line break ends the PIN; blanks are part of it. A file holding "1234\r\n" gives "1234",
  // while one that starts with a line break gives an empty PIN even if text follows.
  auto bytes = read_key_file(path, 4096);
  if (!bytes) return std::unexpected(std::string(what) + " " + bytes.error());
  const std::string shown = std::string(what) + " " + path.string();
  crypto::SecretString pin;
  // Room for the longest PIN is taken up front. Growing later would move the text and leave parts
  // of the PIN behind in freed memory.
  pin.storage().reserve(256);
  for (const std::uint8_t c : bytes->span()) {
    if (c == '\n' || c == '\r') break;
    // Checked before the byte is added, so 255 bytes are accepted and the 256th is refused.
    if (pin.size() >= 255) return std::unexpected(shown + ": not a PIN (longer than 255 bytes)");
    pin.storage().push_back(static_cast<char>(c));
  }
  if (pin.size() == 0) return std::unexpected(shown + ": the PIN is empty");
  return pin;
}

// Where the PIN comes from; it is fetched only when the token asks for one.
struct PinSource {
  // The three pointers are borrowed, usually from the fields of one TokenAccess, and must stay
  // valid for as long as this object is used.
  const Pkcs11Uri* uri;
  const TokenSettings* settings;
  // Belongs to the caller, so a PIN found once outlives this object and serves later sessions
  // without a second prompt or file read.
  std::optional<crypto::SecretString>* cache;
  // Looks only at which options are present and reads no PIN, so it can run before a module is
  // loaded. No source at all is allowed: get then falls back to the prompt.
  std::expected<void, std::string> check() const {
    // For example, --pin-file together with a pin-value counts 2 and is refused, rather than one
    // silently winning over the other.
    const int ways = (settings->pin_file ? 1 : 0) + (uri->pin_value ? 1 : 0) + (uri->pin_source ? 1 : 0);
    if (ways > 1)
      return std::unexpected(uri->shown +
                             ": the PIN is given twice (--pin-file and the URI's pin-value or pin-source)");
    // In a PKCS#11 URI a leading bar marks the rest as a command to run. It is refused here, so
    // get can treat the value as a file name.
    if (uri->pin_source && uri->pin_source->starts_with('|'))
      return std::unexpected(uri->shown + ": pin-source runs a command; give a file instead");
    return {};
  }
  // Returns a pointer into the cache, valid until the cache is changed, moved or destroyed. The
  // order of the branches does not decide between sources, because check has already refused more
  // than one. A failed read leaves the cache empty, so a later call tries again.
  std::expected<const crypto::SecretString*, std::string> get(const std::string& token_label) const {
    if (*cache) return &**cache;
    if (uri->pin_value) {
      cache->emplace(uri->pin_value->clone());
    } else if (settings->pin_file) {
      auto p = read_pin(*settings->pin_file, "--pin-file");
      if (!p) return std::unexpected(p.error());
      cache->emplace(std::move(*p));
    } else if (uri->pin_source) {
      std::string file = *uri->pin_source;
      // Strips the five characters of the scheme: "file:/run/pin" becomes "/run/pin", and a plain
      // path is used as it stands.
      if (file.starts_with("file:")) file.erase(0, 5);
      auto p = read_pin(file, "pin-source");
      if (!p) return std::unexpected(uri->shown + ": " + p.error());
      cache->emplace(std::move(*p));
    } else {
      auto p = platform::prompt_without_echo("PIN for token \"" + token_label + "\": ");
      if (!p)
        return std::unexpected(uri->shown + ": the token needs a PIN and " + p.error() + "; give --pin-file FILE");
      cache->emplace(std::move(*p));
    }
    return &**cache;
  }
};

// Finds the one token that fits the URI. No match and several matches are both errors, so a key is
// never used from a token picked by chance. On success label receives the token's name for the PIN
// prompt and login errors.
std::expected<CK_SLOT_ID, std::string> find_slot(CK_FUNCTION_LIST_PTR f, const Pkcs11Uri& uri, std::string& label) {
  // The first call, with a null list, only counts the slots; CK_TRUE leaves out slots without a
  // token.
  CK_ULONG n = 0;
  if (CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &n); rv != CKR_OK)
    return std::unexpected(uri.shown + ": C_GetSlotList: " + rv_name(rv));
  std::vector<CK_SLOT_ID> slots(n);
  if (CK_RV rv = f->C_GetSlotList(CK_TRUE, slots.data(), &n); rv != CKR_OK)
    return std::unexpected(uri.shown + ": C_GetSlotList: " + rv_name(rv));
  // The second call writes back how many slots it filled. If a token was removed in between there
  // are fewer, and the unused entries are dropped.
  slots.resize(n);
  std::vector<std::pair<CK_SLOT_ID, std::string>> matches;
  std::string present;
  for (CK_SLOT_ID s : slots) {
    CK_TOKEN_INFO t{};
    // One unreadable token is passed over, so it does not stop the others from being found.
    if (f->C_GetTokenInfo(s, &t) != CKR_OK) continue;
    const std::string tl = field(t.label, sizeof t.label);
    if (!(t.flags & CKF_TOKEN_INITIALIZED)) continue;
    // Collected before the URI's filters run, so the "no token matches" message can list what is
    // there. Tokens that are not initialised have been skipped already and do not appear.
    present += (present.empty() ? "\"" : ", \"") + tl + "\"";
    // Each attribute the URI gives must be equal; one it leaves out matches anything. The text
    // fields are compared without their padding, so token=Main matches a label stored as "Main"
    // plus blanks.
    if (uri.token && *uri.token != tl) continue;
    if (uri.manufacturer && *uri.manufacturer != field(t.manufacturerID, sizeof t.manufacturerID)) continue;
    if (uri.serial && *uri.serial != field(t.serialNumber, sizeof t.serialNumber)) continue;
    if (uri.model && *uri.model != field(t.model, sizeof t.model)) continue;
    if (uri.slot_id && *uri.slot_id != s) continue;
    matches.emplace_back(s, tl);
  }
  if (matches.empty())
    return std::unexpected(uri.shown + ": no token matches (CKR_TOKEN_NOT_PRESENT); tokens present: " +
                           (present.empty() ? "none" : present));
  if (matches.size() > 1)
    return std::unexpected(uri.shown + ": " + std::to_string(matches.size()) +
                           " tokens match; name one with token=, serial= or slot-id=");
  label = matches[0].second;
  return matches[0].first;
}

// Opens a session on the URI's token and logs in when the token wants it.
std::expected<std::unique_ptr<Session>, std::string> open_session(const Module& m, const Pkcs11Uri& uri,
                                                                  const PinSource& pin, bool read_write) {
  CK_FUNCTION_LIST_PTR f = m.f();
  std::string label;
  auto slot = find_slot(f, uri, label);
  if (!slot) return std::unexpected(slot.error());
  // find_slot gives only the slot and label, so the token's flags are read again to decide how to
  // log in.
  CK_TOKEN_INFO t{};
  if (CK_RV rv = f->C_GetTokenInfo(*slot, &t); rv != CKR_OK)
    return std::unexpected(uri.shown + ": C_GetTokenInfo: " + rv_name(rv));
  CK_SESSION_HANDLE h = 0;
  // PKCS#11 requires CKF_SERIAL_SESSION on every C_OpenSession call. Write access is asked for
  // only when a key pair is to be made.
  const CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
  if (CK_RV rv = f->C_OpenSession(*slot, flags, nullptr, nullptr, &h); rv != CKR_OK)
    return std::unexpected(uri.shown + ": C_OpenSession: " + rv_name(rv));
  // Wrapped at once, so that each return below closes the handle.
  auto session = std::make_unique<Session>(f, h);
  // A token that needs no login is used as it is, and no PIN is asked for.
  if (!(t.flags & CKF_LOGIN_REQUIRED)) return session;
  CK_RV rv = CKR_OK;
  // A PIN given by file or URI takes precedence over the reader's PIN pad. The pad is used only
  // when the token has one and no source was named.
  const bool pin_given = pin.settings->pin_file || pin.uri->pin_value || pin.uri->pin_source;
  if ((t.flags & CKF_PROTECTED_AUTHENTICATION_PATH) && !pin_given) {
    rv = f->C_Login(h, CKU_USER, nullptr, 0);  // the reader's own PIN pad
  } else {
    // read_pin refuses an empty file, but an empty pin-value or an empty answer at the prompt can
    // still get this far, hence the test below.
    auto p = pin.get(label);
    if (!p) return std::unexpected(p.error());
    // An empty PIN can only fail, and a failed login counts against the token.
    if ((*p)->empty()) return std::unexpected(uri.shown + ": the PIN is empty; nothing was sent to the token");
    rv = f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>((*p)->view().data())),
                    (*p)->size());
  }
  // An existing login is good enough to go on with, but the session is then not marked as logged
  // in, so its destructor leaves that login alone.
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
    return std::unexpected(uri.shown + ": C_Login to token \"" + label + "\": " + rv_name(rv));
  if (rv == CKR_OK) session->logged_in();
  return session;
}

std::expected<Bytes, std::string> attribute(const Session& s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                                            const Pkcs11Uri& uri) {
  // A null value pointer asks for the length only; the second call below fetches the bytes into a
  // buffer of that size.
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (CK_RV rv = s.f()->C_GetAttributeValue(s.h(), o, &a, 1); rv != CKR_OK)
    return std::unexpected(uri.shown + ": C_GetAttributeValue: " + rv_name(rv));
  // The module may answer CKR_OK and still mark the value as unavailable. That marker is the
  // largest CK_ULONG and must not reach the allocation below.
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return std::unexpected(uri.shown + ": C_GetAttributeValue: " + rv_name(CKR_ATTRIBUTE_TYPE_INVALID));
  Bytes v(a.ulValueLen);
  a.pValue = v.data();
  if (CK_RV rv = s.f()->C_GetAttributeValue(s.h(), o, &a, 1); rv != CKR_OK)
    return std::unexpected(uri.shown + ": C_GetAttributeValue: " + rv_name(rv));
  // The second call sets the length again, and that is the count of bytes really written.
  v.resize(a.ulValueLen);
  return v;
}

std::expected<std::vector<CK_OBJECT_HANDLE>, std::string> find_objects(const Session& s, CK_OBJECT_CLASS cls,
                                                                       const std::optional<std::string>& label,
                                                                       const std::optional<Bytes>& id,
                                                                       const Pkcs11Uri& uri) {
  // The template always holds the class; an absent label or id adds no condition, so with neither
  // every visible object of the class matches. The entries point straight at the parameters, which
  // live until the search has been set up.
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls}};
  if (label) t.push_back({CKA_LABEL, const_cast<char*>(label->data()), static_cast<CK_ULONG>(label->size())});
  if (id) t.push_back({CKA_ID, const_cast<std::uint8_t*>(id->data()), static_cast<CK_ULONG>(id->size())});
  if (CK_RV rv = s.f()->C_FindObjectsInit(s.h(), t.data(), t.size()); rv != CKR_OK)
    return std::unexpected(uri.shown + ": C_FindObjectsInit: " + rv_name(rv));
  // Callers only need to tell none, one and several apart, so a single batch of eight is enough.
  std::vector<CK_OBJECT_HANDLE> found(8);
  CK_ULONG n = 0;
  const CK_RV rv = s.f()->C_FindObjects(s.h(), found.data(), found.size(), &n);
  // Ends the search before the result is looked at. If it stayed open after a failure, the next
  // C_FindObjectsInit on this session would be refused with CKR_OPERATION_ACTIVE.
  s.f()->C_FindObjectsFinal(s.h());
  if (rv != CKR_OK) return std::unexpected(uri.shown + ": C_FindObjects: " + rv_name(rv));
  found.resize(n);
  return found;
}

// Used for messages only: object "a" with the id byte 01 gives "object=a, id=01", and a URI with
// neither gives "any".
std::string what_uri_names(const Pkcs11Uri& uri) {
  std::string s;
  if (uri.object) s += "object=" + *uri.object;
  if (uri.id) s += std::string(s.empty() ? "" : ", ") + "id=" + crypto::hex_encode(*uri.id);
  return s.empty() ? "any" : s;
}

// The 32 public key bytes of a CKA_EC_POINT: DER OCTET STRING or raw.
std::optional<Ed25519PublicKey> point_of(const Bytes& v) {
  std::span<const std::uint8_t> p(v);
  // A 32-byte value wrapped in its two header bytes is 34 long. The length is tested as well, so a
  // raw key that happens to begin with 04 20 keeps those bytes.
  if (p.size() == 34 && p[0] == 0x04 && p[1] == 0x20) p = p.subspan(2);
  if (p.size() != 32) return std::nullopt;
  Ed25519PublicKey k{};
  std::copy(p.begin(), p.end(), k.begin());
  return k;
}

// The handle means something only within the session that found it, so it is not stored between
// signatures; the public key is what identifies the key later on.
struct FoundKey {
  CK_OBJECT_HANDLE handle = 0;
  Ed25519PublicKey public_key{};
};

// The URI's private key, checked to be Ed25519, with its public half.
std::expected<FoundKey, std::string> find_key(const Session& s, const Pkcs11Uri& uri) {
  // Tested before the search, which looks at private key objects only and would otherwise ignore
  // what the URI asked for.
  if (uri.type && *uri.type != "private")
    return std::unexpected(uri.shown + ": type=" + *uri.type + " cannot sign; a signing key is type=private");
  auto keys = find_objects(s, CKO_PRIVATE_KEY, uri.object, uri.id, uri);
  if (!keys) return std::unexpected(keys.error());
  if (keys->empty())
    return std::unexpected(uri.shown + ": the token has no private key that matches (" + what_uri_names(uri) + ")");
  // Signing with whichever key came first could use the wrong one, so several matches are an
  // error.
  if (keys->size() > 1)
    return std::unexpected(uri.shown + ": " + std::to_string(keys->size()) +
                           " private keys match; name one with object= or id=");
  FoundKey out{(*keys)[0], {}};
  auto type = attribute(s, out.handle, CKA_KEY_TYPE, uri);
  if (!type) return std::unexpected(type.error());
  // An answer of the wrong size leaves this starting value in place, and the key is then refused
  // as "a key of another type".
  CK_KEY_TYPE kt = CKK_VENDOR_DEFINED;
  if (type->size() == sizeof kt) std::memcpy(&kt, type->data(), sizeof kt);
  // The key type alone does not settle it, because Ed448 keys share CKK_EC_EDWARDS. The curve
  // parameters decide, and if they cannot be read the key is refused.
  bool ed25519 = kt == CKK_EC_EDWARDS;
  if (ed25519) {
    auto params = attribute(s, out.handle, CKA_EC_PARAMS, uri);
    ed25519 = params && is_ed25519_params(*params);
  }
  if (!ed25519)
    return std::unexpected(uri.shown + ": the key is " + key_type_text(kt) +
                           ", not an Ed25519 key (CKR_KEY_TYPE_INCONSISTENT)");
  // The public half: the public key object of the same id, else label.
  auto id = attribute(s, out.handle, CKA_ID, uri);
  std::optional<Bytes> pub_id;
  std::optional<std::string> pub_label;
  // The id comes first because it is the usual link between the halves of a pair. The label is
  // tried only when the id is missing, unreadable or empty.
  if (id && !id->empty()) {
    pub_id = *id;
  } else if (auto l = attribute(s, out.handle, CKA_LABEL, uri); l && !l->empty()) {
    pub_label = std::string(l->begin(), l->end());
  }
  std::vector<CK_OBJECT_HANDLE> pubs;
  // With neither id nor label there is nothing to search by. The list then stays empty and the
  // test below reports it, where a search without conditions would return unrelated public keys.
  if (pub_id || pub_label) {
    auto found = find_objects(s, CKO_PUBLIC_KEY, pub_label, pub_id, uri);
    if (!found) return std::unexpected(found.error());
    pubs = std::move(*found);
  }
  // Two public keys with the same id or label are as bad as none: taking either could report a
  // public key that does not belong to the signing key.
  if (pubs.size() != 1)
    return std::unexpected(uri.shown +
                           ": the token has no single public key object beside the private key, so "
                           "its public key is unknown");
  auto point = attribute(s, pubs[0], CKA_EC_POINT, uri);
  if (!point) return std::unexpected(point.error());
  auto pk = point_of(*point);
  if (!pk) return std::unexpected(uri.shown + ": the public key object holds no 32-byte Ed25519 point");
  out.public_key = *pk;
  return out;
}

std::expected<Ed25519Signature, std::string> sign_in(const Session& s, CK_OBJECT_HANDLE key, const Pkcs11Uri& uri,
                                                     std::span<const std::uint8_t> message) {
  // CKM_EDDSA without a parameter is plain Ed25519, which signs the message itself and not a hash
  // of it.
  CK_MECHANISM mech{CKM_EDDSA, nullptr, 0};
  if (CK_RV rv = s.f()->C_SignInit(s.h(), &mech, key); rv != CKR_OK)
    return std::unexpected(uri.shown + ": C_SignInit (CKM_EDDSA): " + rv_name(rv));
  Ed25519Signature sig{};
  // Goes in as the size of the buffer and comes back as the number of bytes written.
  CK_ULONG len = sig.size();
  // A failed C_Sign ends the operation itself.
  if (CK_RV rv = s.f()->C_Sign(s.h(), const_cast<std::uint8_t*>(message.data()), message.size(), sig.data(), &len);
      rv != CKR_OK)
    return std::unexpected(uri.shown + ": C_Sign (CKM_EDDSA): " + rv_name(rv));
  // A shorter result would leave zero bytes at the end of the array and look like a full
  // signature, so the length has to match exactly.
  if (len != sig.size())
    return std::unexpected(uri.shown + ": C_Sign gave " + std::to_string(len) +
                           " bytes, not a 64-byte Ed25519 signature");
  return sig;
}

// What a token key needs for each of its sessions.
struct TokenAccess {
  // The URI and settings are held by value, so they stay usable after the caller's own copies are
  // gone.
  Pkcs11Uri uri;
  TokenSettings settings;
  std::string module;
  // Empty until the first login that needs a PIN from us, then kept for the sessions that follow.
  std::optional<crypto::SecretString> pin;

  // Does the checks that need no token: the URI's syntax, the PIN sources, the module path.
  // Mistakes in the arguments therefore show up before a library is loaded or a PIN is asked for.
  static std::expected<TokenAccess, std::string> of(std::string_view text, const TokenSettings& settings) {
    auto uri = parse_pkcs11_uri(text);
    if (!uri) return std::unexpected(uri.error());
    TokenAccess a{std::move(*uri), settings, {}, std::nullopt};
    // This PinSource lasts for the one call only. Keeping it would leave its pointers dangling
    // once the local value is moved out to the caller.
    if (auto r = PinSource{&a.uri, &a.settings, &a.pin}.check(); !r) return std::unexpected(r.error());
    // A relative module-path would load (and run) a library from the working folder.
    if (settings.module.empty() && a.uri.module_path && !std::filesystem::path(*a.uri.module_path).is_absolute())
      return std::unexpected(a.uri.shown + ": module-path " + *a.uri.module_path +
                             " is not an absolute path; a module is loaded only by its absolute path");
    std::string error;
    a.module = module_of(a.uri, settings, error);
    if (a.module.empty()) return std::unexpected(error);
    return a;
  }

  // `fn` in a fresh logged-in session; module and session end with it.
  template <class Fn>
  auto in_session(bool read_write, Fn&& fn) -> decltype(fn(std::declval<const Session&>())) {
    // The order of declaration matters: the session is destroyed first, logging out and closing,
    // and only then is the module finalised and unloaded. What fn returns must not refer to the
    // session or carry its handles.
    auto m = Module::open(module);
    if (!m) return std::unexpected(m.error());
    // The member pin is the cache, so the first session may prompt and later ones reuse the
    // answer.
    auto s = open_session(**m, uri, PinSource{&uri, &settings, &pin}, read_write);
    if (!s) return std::unexpected(s.error());
    return fn(**s);
  }
};

}  // namespace

// Signer holds this through a pointer. open_token fills in public_key after the first look at the
// token, and sign compares against it each time.
struct Signer::Token {
  TokenAccess access;
  Ed25519PublicKey public_key{};
};

bool is_token_key(std::string_view key) { return is_pkcs11_uri(key); }

// Returns the text and leaves printing to the caller. A URI that does not parse gives no warning,
// since opening it will report the error; option is the name shown to the user.
std::optional<std::string> command_line_pin_warning(std::string_view option, std::string_view key) {
  if (!is_token_key(key)) return std::nullopt;
  auto uri = parse_pkcs11_uri(key);
  if (!uri || !uri->pin_value) return std::nullopt;
  return "warning: the PIN in the pin-value of " + std::string(option) +
         " is visible to other local users while this runs (in the process list); give --pin-file FILE instead";
}

// These two constructors fix which alternative key_ holds, a seed key or a token, and the methods
// below branch on that.
Signer::Signer(Ed25519SigningKey seed_key) : key_(std::move(seed_key)) {}
Signer::Signer(std::unique_ptr<Token> token) : key_(std::move(token)) {}
// Defaulted here, below the definition of Token, because destroying a unique_ptr needs the
// complete type. After a move a token Signer holds a null pointer, so it may only be destroyed or
// assigned to.
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;
Signer::~Signer() = default;

// Visits the token once to find the key and read its public half. A wrong PIN or a missing key is
// therefore reported on opening, not at the first signature. The session is closed again before
// this returns.
std::expected<Signer, std::string> Signer::open_token(std::string_view uri, const TokenSettings& settings) {
  auto access = TokenAccess::of(uri, settings);
  if (!access) return std::unexpected(access.error());
  // Put in its final place before the visit, so the PIN cached during it stays with the Signer.
  auto token = std::make_unique<Token>(Token{std::move(*access), {}});
  auto found = token->access.in_session(false, [&](const Session& s) { return find_key(s, token->access.uri); });
  if (!found) return std::unexpected(found.error());
  token->public_key = found->public_key;
  return Signer(std::move(token));
}

// A PKCS#11 URI goes to the token; any other text is passed to load_seed unchanged, and the
// settings are then not used.
std::expected<Signer, std::string> Signer::open(std::string_view key, const TokenSettings& settings,
                                                const SeedLoader& load_seed) {
  if (is_token_key(key)) return open_token(key, settings);
  auto seed = load_seed(key);
  if (!seed) return std::unexpected(seed.error());
  return Signer(std::move(*seed));
}

// Answers from memory in both cases; the token is not contacted.
const Ed25519PublicKey& Signer::public_key() const noexcept {
  if (const auto* k = std::get_if<Ed25519SigningKey>(&key_)) return k->public_key();
  return std::get<std::unique_ptr<Token>>(key_)->public_key;
}

bool Signer::in_token() const noexcept { return std::holds_alternative<std::unique_ptr<Token>>(key_); }

// A seed key signs in memory. A token key goes through a whole new module, session and login for
// each call, so the token has to be present every time.
std::expected<Ed25519Signature, std::string> Signer::sign(std::span<const std::uint8_t> message) const {
  if (const auto* k = std::get_if<Ed25519SigningKey>(&key_)) return k->sign(message);
  // The pointer gives non-const access even in this const method; in_session needs it because it
  // may fill the PIN cache.
  Token& t = *std::get<std::unique_ptr<Token>>(key_);
  return t.access.in_session(false, [&](const Session& s) -> std::expected<Ed25519Signature, std::string> {
    // Handles from the earlier session are no longer valid, so the key is looked up again by its
    // URI.
    auto found = find_key(s, t.access.uri);
    if (!found) return std::unexpected(found.error());
    // The same key as when it was opened, or nothing is signed.
    if (found->public_key != t.public_key)
      return std::unexpected(t.access.uri.shown + ": the key on the token changed since it was opened");
    return sign_in(s, found->handle, t.access.uri, message);
  });
}

// Makes an Ed25519 key pair on the token and passes its public key to keep, which can still reject
// it. The pair stays on the token only if keep succeeds; after that no step can fail.
std::expected<Ed25519PublicKey, std::string> generate_token_key(
    std::string_view uri_text, const TokenSettings& settings,
    const std::function<std::expected<void, std::string>(const Ed25519PublicKey&)>& keep) {
  auto access = TokenAccess::of(uri_text, settings);
  if (!access) return std::unexpected(access.error());
  const Pkcs11Uri& uri = access->uri;
  // The label is required because it is written to both halves and is one of the two things the
  // duplicate check searches for.
  if (!uri.object || uri.object->empty()) return std::unexpected(uri.shown + ": a new key needs a label, object=NAME");
  if (uri.type && *uri.type != "private")
    return std::unexpected(uri.shown + ": type=" + *uri.type + " for a new key pair; leave it out");
  Bytes id;
  // Both halves get the same id, which is how find_key pairs them later. Without one in the URI,
  // 16 random bytes are used, so a clash with another key is very unlikely.
  if (uri.id) {
    id = *uri.id;
  } else {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) return std::unexpected(std::string("the random source is not available"));
    id.resize(16);
    randombytes_buf(id.data(), id.size());
  }
  // Objects that stay on the token can be created only in a read-write session.
  return access->in_session(true, [&](const Session& s) -> std::expected<Ed25519PublicKey, std::string> {
    // Four searches: private and public objects, each by label alone and by id alone. One search
    // with both conditions would miss a key that has the same label but another id, and find_key
    // could then meet two matches.
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      for (const auto& [label, with_id] : {std::pair{uri.object, std::optional<Bytes>()},
                                           std::pair{std::optional<std::string>(), std::optional<Bytes>(id)}}) {
        auto found = find_objects(s, cls, label, with_id, uri);
        if (!found) return std::unexpected(found.error());
        if (!found->empty())
          return std::unexpected(uri.shown + ": the token already has a key with this " + (label ? "label" : "id") +
                                 "; refusing to add another");
      }
    }
    // The templates hold pointers to these variables, so they must live until C_GenerateKeyPair
    // has returned.
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_MECHANISM mech{CKM_EC_EDWARDS_KEY_PAIR_GEN, nullptr, 0};
    std::string label = *uri.object;
    // The public half can be read without a login and is allowed to verify, but not to encrypt or
    // wrap.
    CK_ATTRIBUTE pub_t[] = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_ENCRYPT, &no, sizeof no},
        {CKA_WRAP, &no, sizeof no},
        {CKA_EC_PARAMS, const_cast<std::uint8_t*>(kEd25519Oid), sizeof kEd25519Oid},
        {CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())},
        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
    };
    // Sensitive and not extractable together mean that the private value cannot be read out of the
    // token in any form. Signing is the one use switched on. Label and id repeat those of the
    // public half.
    CK_ATTRIBUTE priv_t[] = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &no, sizeof no},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_DECRYPT, &no, sizeof no},
        {CKA_DERIVE, &no, sizeof no},
        {CKA_UNWRAP, &no, sizeof no},
        {CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())},
        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
    };
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    if (CK_RV rv =
            s.f()->C_GenerateKeyPair(s.h(), &mech, pub_t, std::size(pub_t), priv_t, std::size(priv_t), &pub, &priv);
        rv != CKR_OK)
      return std::unexpected(uri.shown + ": C_GenerateKeyPair (CKM_EC_EDWARDS_KEY_PAIR_GEN): " + rv_name(rv));
    // For failures after the pair exists: removes both halves, so that a retry with the same label
    // is not refused as a duplicate. The results are ignored because the first error is the one
    // worth reporting.
    auto undo = [&](const std::string& why) -> std::expected<Ed25519PublicKey, std::string> {
      s.f()->C_DestroyObject(s.h(), priv);
      s.f()->C_DestroyObject(s.h(), pub);
      return std::unexpected(why);
    };
    auto point = attribute(s, pub, CKA_EC_POINT, uri);
    if (!point) return undo(point.error());
    auto pk = point_of(*point);
    if (!pk) return undo(uri.shown + ": the new public key object holds no 32-byte Ed25519 point");
    // Runs while the session is still open, so a refusal, such as a failed write of the public
    // key, can still destroy the new pair.
    if (auto k = keep(*pk); !k) return undo(k.error());
    return *pk;
  });
}

}  // namespace korvane::signer
