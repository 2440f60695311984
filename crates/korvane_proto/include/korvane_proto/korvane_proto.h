/* SPDX-License-Identifier: Apache-2.0 */
/*
 * korvane_proto's C interface: launch tickets, device requests and keys, pipe
 * frames, validators, the device and accounts vault, machine identity, data
 * protection and the service records, for programs in any language.
 * C99; every name starts with kvp_ or KVP_. The shared library
 * (libkorvane_proto_c.so.1, korvane_proto.dll) exports nothing else, and its
 * ABI changes only with KVP_ABI_VERSION.
 *
 * Conventions of every function:
 *  - The result is a kvp_status: KVP_OK, or the reason of the failure.
 *    Failures of the library carry the kind of its error (KVP_E_IO ...
 *    KVP_E_LOCK_TIMEOUT) and its display text, e.g. "invalid format: missing
 *    ticket signature". Nothing partial is written on failure.
 *  - The last parameter `err` (may be NULL) receives the status and the
 *    display text of that call (kvp_error_message); it describes the last
 *    call that was given it, a success included. Control characters in the
 *    text (from a document it quotes) are written as \u00XX, so it holds no
 *    NUL and is one line, as the korvane-proto tool prints it.
 *  - Texts go in as a pointer and a length in bytes (UTF-8, no terminating
 *    NUL needed; a NULL pointer is allowed with length 0).
 *  - Results go into buffers of the caller: `out`, its size `out_size` and
 *    `out_len`, which receives the result's length. A text result is
 *    followed by a NUL, so it needs out_len + 1 bytes; a byte result needs
 *    out_len. When the buffer is NULL or too small the call returns
 *    KVP_E_BUFFER_TOO_SMALL with *out_len set to the length it needs (the
 *    size query: call with NULL, 0 first) and writes nothing (an empty
 *    byte result needs no buffer: KVP_OK with *out_len 0). The query
 *    repeats the work, so it is offered only where the result is the same
 *    every time; the other results have fixed sizes (KVP_*_SIZE).
 *  - Results marked SECRET (tickets, nonces, tokens, seeds, decrypted data)
 *    are bearer material: wipe the buffer with kvp_wipe() once it is used.
 *    The library wipes its own copies.
 *  - Thread safety is stated per function. "Thread-safe" functions may run
 *    on any threads at once; a handle (kvp_keyset, kvp_device_vault,
 *    kvp_accounts, kvp_error) is used by one thread at a time unless its
 *    functions say otherwise; distinct handles are independent.
 */
#ifndef KORVANE_PROTO_H
#define KORVANE_PROTO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(KVP_BUILDING_LIBRARY)
#define KVP_API __declspec(dllimport)
#elif defined(__GNUC__) && !defined(_WIN32)
#define KVP_API __attribute__((visibility("default")))
#else
#define KVP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The ABI generation of this header; kvp_abi_version() is the library's. */
#define KVP_ABI_VERSION 1

/* ---- Status codes --------------------------------------------------------
 * 1 to 14: the library's own error kinds, each with its display text
 * ("io error: ...", "json error: ...", ...). 64 and up: the C layer's. */
typedef enum kvp_status {
  KVP_OK = 0,
  KVP_E_IO = 1,                   /* "io error: ..." */
  KVP_E_JSON = 2,                 /* "json error: ..." */
  KVP_E_BASE64 = 3,               /* "base64 error: ..." */
  KVP_E_HEX = 4,                  /* "hex error: ..." */
  KVP_E_INVALID_FORMAT = 5,       /* "invalid format: ..." */
  KVP_E_INVALID_SIGNATURE = 6,    /* "invalid signature" */
  KVP_E_UNKNOWN_KEY_ID = 7,       /* "unknown key id: ..." */
  KVP_E_REVOKED_KEY_ID = 8,       /* "revoked key id: ..." */
  KVP_E_TOKEN_EXPIRED = 9,        /* "token expired" */
  KVP_E_TOKEN_NOT_YET_VALID = 10, /* "token not yet valid" */
  KVP_E_PIPE_FRAME_TOO_LARGE = 11, /* "pipe frame too large: ..." */
  KVP_E_CRYPTO = 12,              /* "crypto error: ..." */
  KVP_E_DPAPI = 13,               /* "dpapi error: ..." */
  KVP_E_LOCK_TIMEOUT = 14,        /* "lock timeout: ..." */
  KVP_E_BUFFER_TOO_SMALL = 64,    /* "buffer too small: {n} bytes needed" */
  KVP_E_INVALID_ARGUMENT = 65,    /* "invalid argument: ..." (a NULL pointer, an unknown name) */
  KVP_E_NOT_FOUND = 66,           /* nothing to return: "no vault at ...", "no active account", ... */
  KVP_E_NO_MEMORY = 67,           /* "out of memory" */
  KVP_E_INTERNAL = 68             /* "internal error: ..." (a fault of the library) */
} kvp_status;

/* Fixed result sizes, text sizes including the terminating NUL. */
#define KVP_SEED_SIZE 32               /* device key seed (SECRET) */
#define KVP_PUBLIC_KEY_SIZE 32         /* Ed25519 public key */
#define KVP_SIGNATURE_TEXT_SIZE 87     /* device-request signature text, 86 characters */
#define KVP_HEX16_TEXT_SIZE 33         /* kvp_random_hex16 */
#define KVP_B64URL32_TEXT_SIZE 44      /* kvp_random_b64url32 */
#define KVP_UUID_TEXT_SIZE 37          /* kvp_random_uuid */
#define KVP_FP_TEXT_SIZE 65            /* machine fingerprint, 64 hex digits */
#define KVP_FRAME_HEADER_SIZE 4        /* pipe frame length prefix */
#define KVP_MAX_FRAME_PAYLOAD 16384    /* longest pipe frame payload */

/* ---- The library ---------------------------------------------------------- */

/* The library's ABI generation (KVP_ABI_VERSION of the header it was built
 * with): a program built against another one must not use it. Thread-safe. */
KVP_API uint32_t kvp_abi_version(void);
/* The library's version, e.g. "1.0.0.18"; static storage. Thread-safe. */
KVP_API const char *kvp_version_string(void);
/* Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
 * NULL with 0 is allowed. Thread-safe. */
KVP_API void kvp_wipe(void *data, size_t size);
/* Frees a block the library allocated (only kvp_protect does); NULL is
 * allowed. Thread-safe. */
KVP_API void kvp_free(void *block);

/* ---- Errors --------------------------------------------------------------- */

typedef struct kvp_error kvp_error;
/* A new error record (KVP_OK, message ""), or NULL without memory. */
KVP_API kvp_error *kvp_error_new(void);
/* NULL is allowed. */
KVP_API void kvp_error_free(kvp_error *err);
/* The status of the last call given `err`; KVP_E_INVALID_ARGUMENT for NULL. */
KVP_API kvp_status kvp_error_status(const kvp_error *err);
/* Its display text, "" after a success; valid until `err` is next used or
 * freed. Never NULL. */
KVP_API const char *kvp_error_message(const kvp_error *err);

/* ---- Launch tickets --------------------------------------------------------
 * A ticket is "P.S": the payload's compact JSON P and its Ed25519 signature S,
 * both in URL-safe Base64 without padding. Verification answers with the
 * payload as compact JSON (SECRET: it holds the nonce), its twelve members
 * in the order kid, jti, did, nonce, chn, lbld, cver, cbld, csha, mfp, iat,
 * exp. */

typedef struct kvp_keyset kvp_keyset;
/* An empty key set. Thread-safe. */
KVP_API kvp_status kvp_keyset_new(kvp_keyset **out, kvp_error *err);
/* The build's pinned ticket key (kid "lt-202612"). Thread-safe. */
KVP_API kvp_status kvp_keyset_new_pinned(kvp_keyset **out, kvp_error *err);
/* Adds a key: `key_text` is 64 hex digits or the Base64 form of 32 bytes
 * that decode to a curve point. The first key with a ticket's kid decides. */
KVP_API kvp_status kvp_keyset_add(kvp_keyset *keys, const char *kid, size_t kid_len, const char *key_text,
                                  size_t key_text_len, kvp_error *err);
/* The number of keys; 0 for NULL. */
KVP_API size_t kvp_keyset_count(const kvp_keyset *keys);
/* NULL is allowed. */
KVP_API void kvp_keyset_free(kvp_keyset *keys);

/* The signature alone. `keys` NULL: the pinned key. Thread-safe on distinct
 * outputs; `keys` may be shared between threads that only verify. */
KVP_API kvp_status kvp_ticket_verify_signature_only(const kvp_keyset *keys, const char *ticket, size_t ticket_len,
                                                    char *payload_json, size_t out_size, size_t *out_len,
                                                    kvp_error *err);
/* The signature, then the times: KVP_E_TOKEN_EXPIRED when now > exp + skew,
 * KVP_E_TOKEN_NOT_YET_VALID when iat > now + skew (same unit as the payload's
 * iat and exp). Thread-safe as above. */
KVP_API kvp_status kvp_ticket_verify(const kvp_keyset *keys, const char *ticket, size_t ticket_len, int64_t now,
                                     int64_t skew, char *payload_json, size_t out_size, size_t *out_len,
                                     kvp_error *err);
/* The ticket (SECRET) of a payload given as JSON (a LaunchTicketPayload, kid
 * starting with "lt-"), signed with the key of `seed`. Thread-safe. */
KVP_API kvp_status kvp_ticket_sign(const uint8_t seed[KVP_SEED_SIZE], const char *payload_json,
                                   size_t payload_json_len, char *ticket, size_t out_size, size_t *out_len,
                                   kvp_error *err);

/* ---- Device requests and keys ----------------------------------------------
 * A device request is signed over the build's device-request context, then
 * part_a LF part_b LF timestamp LF part_c LF and the body's SHA-256 as 64
 * lower-case hex digits. What the parts name is the service's contract. */

typedef struct kvp_device_request {
  const char *part_a;
  size_t part_a_len;
  const char *part_b;
  size_t part_b_len;
  int64_t timestamp;
  const char *part_c;
  size_t part_c_len;
} kvp_device_request;

/* A fresh device key pair from the OS random source: the seed (SECRET) and
 * its public key. Thread-safe. */
KVP_API kvp_status kvp_device_key_generate(uint8_t seed[KVP_SEED_SIZE], uint8_t public_key[KVP_PUBLIC_KEY_SIZE],
                                           kvp_error *err);
/* The public key of any 32-byte seed. Thread-safe. */
KVP_API kvp_status kvp_device_key_public(const uint8_t seed[KVP_SEED_SIZE], uint8_t public_key[KVP_PUBLIC_KEY_SIZE],
                                         kvp_error *err);
/* The signed bytes of a request whose body digest text is given. Thread-safe. */
KVP_API kvp_status kvp_device_request_bytes(const kvp_device_request *request, const char *body_sha256_hex,
                                            size_t body_sha256_hex_len, uint8_t *out, size_t out_size,
                                            size_t *out_len, kvp_error *err);
/* The signature text (86 characters) of a request and its body, signed with
 * the key of `seed`. `signature` holds KVP_SIGNATURE_TEXT_SIZE bytes.
 * Thread-safe. */
KVP_API kvp_status kvp_device_request_sign(const uint8_t seed[KVP_SEED_SIZE], const kvp_device_request *request,
                                           const uint8_t *body, size_t body_len,
                                           char signature[KVP_SIGNATURE_TEXT_SIZE], kvp_error *err);
/* The same with the body's digest text given instead of the body. */
KVP_API kvp_status kvp_device_request_sign_with_hash(const uint8_t seed[KVP_SEED_SIZE],
                                                     const kvp_device_request *request, const char *body_sha256_hex,
                                                     size_t body_sha256_hex_len,
                                                     char signature[KVP_SIGNATURE_TEXT_SIZE], kvp_error *err);
/* KVP_OK when `signature` (surrounding white space ignored) is the key's
 * signature of the request; every other answer is KVP_E_INVALID_SIGNATURE.
 * Thread-safe. */
KVP_API kvp_status kvp_device_request_verify(const uint8_t public_key[KVP_PUBLIC_KEY_SIZE],
                                             const kvp_device_request *request, const uint8_t *body, size_t body_len,
                                             const char *signature, size_t signature_len, kvp_error *err);
KVP_API kvp_status kvp_device_request_verify_with_hash(const uint8_t public_key[KVP_PUBLIC_KEY_SIZE],
                                                       const kvp_device_request *request, const char *body_sha256_hex,
                                                       size_t body_sha256_hex_len, const char *signature,
                                                       size_t signature_len, kvp_error *err);

/* Random texts from the OS source, NUL-terminated: 32 hex digits, the
 * Base64 form of 32 bytes, a version 4 UUID. The buffers hold the
 * KVP_*_TEXT_SIZE of each. Thread-safe. */
KVP_API kvp_status kvp_random_hex16(char out[KVP_HEX16_TEXT_SIZE], kvp_error *err);
KVP_API kvp_status kvp_random_b64url32(char out[KVP_B64URL32_TEXT_SIZE], kvp_error *err);
KVP_API kvp_status kvp_random_uuid(char out[KVP_UUID_TEXT_SIZE], kvp_error *err);

/* ---- Pipe frames -------------------------------------------------------------
 * The launcher and the game client talk over a pipe in frames: a 4-byte
 * little-endian length N (1 to 16384), then N bytes of one message as compact
 * JSON, tagged by "type": "client_hello" (client -> launcher), "launch_grant"
 * (launcher -> client), "client_ack" and "client_ready" (client -> launcher).
 * Frames and messages may hold tickets and tokens: both are SECRET.
 * Reentrant: thread-safe on distinct buffers. */

/* The frame of a message given as JSON (read under the library's rules:
 * keys in any order, unknown keys skipped, duplicates refused). */
KVP_API kvp_status kvp_frame_encode(const char *message_json, size_t message_json_len, uint8_t *frame,
                                    size_t out_size, size_t *out_len, kvp_error *err);
/* The message of one whole frame (header included) in the encoder's compact
 * JSON. */
KVP_API kvp_status kvp_frame_decode(const uint8_t *frame, size_t frame_len, char *message_json, size_t out_size,
                                    size_t *out_len, kvp_error *err);
/* The payload length a frame header announces, checked as kvp_frame_decode
 * checks it (zero: KVP_E_INVALID_FORMAT; over 16384:
 * KVP_E_PIPE_FRAME_TOO_LARGE): read 4 bytes, then this many. */
KVP_API kvp_status kvp_frame_payload_length(const uint8_t header[KVP_FRAME_HEADER_SIZE], size_t *payload_len,
                                            kvp_error *err);

/* ---- Validators ------------------------------------------------------------ */

typedef enum kvp_check {
  KVP_CHECK_CAPE_ID = 1,            /* 1-48 bytes of a-z 0-9 _ */
  KVP_CHECK_COSMETIC_3D_ID = 2,     /* 1-64 bytes of a-z 0-9 _ - */
  KVP_CHECK_ASSETS_ID = 3,          /* 1-64 bytes of A-Z a-z 0-9 _ -, not a reserved name */
  KVP_CHECK_ASSET_PATH = 4,         /* a safe relative '/'-separated path */
  KVP_CHECK_OFFLINE_USERNAME = 5,   /* 3-16 bytes of A-Z a-z 0-9 _ */
  KVP_CHECK_RESERVED_NAME = 6,      /* a reserved Windows device name (CON, COM1, ...) */
  KVP_CHECK_SESSION_SERVER_URL = 7  /* the official session server */
} kvp_check;

/* *result = 1 when `text` passes `check` (a kvp_check), 0 when not (KVP_OK
 * either way); KVP_E_INVALID_ARGUMENT for any other number (an int, so that
 * any value a binding passes is well defined). Thread-safe. */
KVP_API kvp_status kvp_validate(int check, const char *text, size_t text_len, int *result, kvp_error *err);
/* The canonical form of a game-server address ("host", "host:port",
 * "[inner]", "[inner]:port"; default port dropped); a refused address is
 * KVP_E_INVALID_FORMAT "invalid format: server address {why}". Thread-safe. */
KVP_API kvp_status kvp_normalize_server_host(const char *text, size_t text_len, char *out, size_t out_size,
                                             size_t *out_len, kvp_error *err);
/* The official session server URL. Thread-safe. */
KVP_API kvp_status kvp_default_session_server_url(char *out, size_t out_size, size_t *out_len, kvp_error *err);

/* ---- Service records ---------------------------------------------------------
 * Any record the library reads, by its type name ("LaunchTicketReq",
 * "HeartbeatRes", "BootstrapRes", "LaunchGrant", "StoredAccount", ...):
 * `json` is read under the library's rules and written back as the
 * library's compact JSON (defaults filled in, unknown keys dropped). SECRET
 * for the records that carry tokens. An unknown name is
 * KVP_E_INVALID_ARGUMENT. Thread-safe. */
KVP_API kvp_status kvp_record_json(const char *type_name, size_t type_name_len, const char *json, size_t json_len,
                                   char *out, size_t out_size, size_t *out_len, kvp_error *err);

/* ---- Device vault ------------------------------------------------------------
 * The installation's identity in "vault.dat" of the per-user data folder,
 * protected for this user: its device key, install id and the device id the
 * service gave it. The file functions may be called from any thread and any
 * process (writes replace the file atomically); a handle is used by one
 * thread at a time. */

typedef struct kvp_device_vault kvp_device_vault;
/* The default vault path (UTF-8). Thread-safe. */
KVP_API kvp_status kvp_device_vault_default_path(char *out, size_t out_size, size_t *out_len, kvp_error *err);
/* Opens the vault at `path` (UTF-8; NULL: the default path). `create` 0:
 * KVP_E_NOT_FOUND "no vault at {path}" when there is none; nonzero: a new
 * vault is made and saved when there is none (serialised between the
 * user's processes; may block up to 10 s). A file that exists but cannot be
 * opened is an error and is never replaced. */
KVP_API kvp_status kvp_device_vault_open(const char *path, size_t path_len, int create, kvp_device_vault **out,
                                         kvp_error *err);
/* NULL is allowed; the key is wiped. */
KVP_API void kvp_device_vault_free(kvp_device_vault *vault);
/* The install identifier (a UUID text). */
KVP_API kvp_status kvp_device_vault_install_id(const kvp_device_vault *vault, char *out, size_t out_size,
                                               size_t *out_len, kvp_error *err);
/* The device id; KVP_E_NOT_FOUND "no device id" while the service has given none. */
KVP_API kvp_status kvp_device_vault_device_id(const kvp_device_vault *vault, char *out, size_t out_size,
                                              size_t *out_len, kvp_error *err);
/* Sets the device id (in the handle; kvp_device_vault_save writes it). */
KVP_API kvp_status kvp_device_vault_set_device_id(kvp_device_vault *vault, const char *device_id,
                                                  size_t device_id_len, kvp_error *err);
/* Writes the handle's record to the path it was opened from. */
KVP_API kvp_status kvp_device_vault_save(const kvp_device_vault *vault, kvp_error *err);
/* The device public key. */
KVP_API kvp_status kvp_device_vault_public_key(const kvp_device_vault *vault, uint8_t public_key[KVP_PUBLIC_KEY_SIZE],
                                               kvp_error *err);
/* The device key's seed (SECRET). Prefer kvp_device_vault_sign_request. */
KVP_API kvp_status kvp_device_vault_seed(const kvp_device_vault *vault, uint8_t seed[KVP_SEED_SIZE], kvp_error *err);
/* The machine fingerprint with the install id as fallback identity (64 hex
 * digits; `out` holds KVP_FP_TEXT_SIZE bytes). */
KVP_API kvp_status kvp_device_vault_machine_fp(const kvp_device_vault *vault, char out[KVP_FP_TEXT_SIZE],
                                               kvp_error *err);
/* kvp_device_request_sign with the vault's device key. */
KVP_API kvp_status kvp_device_vault_sign_request(const kvp_device_vault *vault, const kvp_device_request *request,
                                                 const uint8_t *body, size_t body_len,
                                                 char signature[KVP_SIGNATURE_TEXT_SIZE], kvp_error *err);

/* ---- Accounts ----------------------------------------------------------------
 * The accounts a user signed in with and the one selected, as the JSON
 * record AccountsVaultData ({"version":1,"selected":0,"accounts":[...]};
 * every member has a default, "{}" is an empty record). Where it is kept is
 * the caller's choice (kvp_protect it). All JSON in and out is SECRET (it
 * holds tokens). A handle is used by one thread at a time. */

typedef struct kvp_accounts kvp_accounts;
/* Reads the record; json NULL with length 0 is the empty record. */
KVP_API kvp_status kvp_accounts_from_json(const char *json, size_t json_len, kvp_accounts **out, kvp_error *err);
/* NULL is allowed; the tokens are wiped. */
KVP_API void kvp_accounts_free(kvp_accounts *accounts);
/* The record as compact JSON. */
KVP_API kvp_status kvp_accounts_to_json(const kvp_accounts *accounts, char *out, size_t out_size, size_t *out_len,
                                        kvp_error *err);
/* The number of accounts; 0 for NULL. */
KVP_API size_t kvp_accounts_count(const kvp_accounts *accounts);
/* Adds a StoredAccount given as JSON, or replaces the Microsoft account
 * with the same uuid (letters compared regardless of case), and selects it;
 * *index (may be NULL) receives its position. */
KVP_API kvp_status kvp_accounts_upsert(kvp_accounts *accounts, const char *account_json, size_t account_json_len,
                                       size_t *index, kvp_error *err);
/* Removes the account at `index`, keeping the selection on the same account
 * where it can; KVP_E_NOT_FOUND "no account at index {index}" past the end. */
KVP_API kvp_status kvp_accounts_remove(kvp_accounts *accounts, size_t index, kvp_error *err);
/* Selects the account at `index`; KVP_E_NOT_FOUND past the end. */
KVP_API kvp_status kvp_accounts_select(kvp_accounts *accounts, size_t index, kvp_error *err);
/* The active account (the selected one, else the first) as StoredAccount
 * JSON; KVP_E_NOT_FOUND "no active account" when there is none. */
KVP_API kvp_status kvp_accounts_active(const kvp_accounts *accounts, char *out, size_t out_size, size_t *out_len,
                                       kvp_error *err);
/* The active account as the pipe protocol hands it to the game client
 * (AccountGrant JSON, "kind" first); KVP_E_NOT_FOUND as above. */
KVP_API kvp_status kvp_accounts_grant(const kvp_accounts *accounts, char *out, size_t out_size, size_t *out_len,
                                      kvp_error *err);

/* ---- Machine identity --------------------------------------------------------
 * Thread-safe. None of these fails except for its buffer. */

/* The per-user data folder of the product (UTF-8; not created). */
KVP_API kvp_status kvp_machine_data_dir(char *out, size_t out_size, size_t *out_len, kvp_error *err);
/* A readable description of the operating system. */
KVP_API kvp_status kvp_machine_os_version(char *out, size_t out_size, size_t *out_len, kvp_error *err);
/* The machine's installation identifier; KVP_E_NOT_FOUND "machine id
 * unavailable" when there is none. */
KVP_API kvp_status kvp_machine_guid(char *out, size_t out_size, size_t *out_len, kvp_error *err);
/* The machine fingerprint (64 hex digits) of this machine's identifier, or
 * of `fallback` when it has none. */
KVP_API kvp_status kvp_machine_fp(const char *fallback, size_t fallback_len, char out[KVP_FP_TEXT_SIZE],
                                  kvp_error *err);
/* The fingerprint of a given identifier. */
KVP_API kvp_status kvp_machine_fp_from_raw(const char *raw, size_t raw_len, char out[KVP_FP_TEXT_SIZE],
                                           kvp_error *err);

/* ---- Data protection ---------------------------------------------------------
 * Protection for the current user (DPAPI on Windows; on POSIX an
 * authenticated cipher under a key only this user can read). `entropy` (may
 * be empty) must be given again to unprotect. Thread-safe. */

/* The protected form of `plaintext`, allocated by the library: free it with
 * kvp_free(). */
KVP_API kvp_status kvp_protect(const uint8_t *plaintext, size_t plaintext_len, const uint8_t *entropy,
                               size_t entropy_len, uint8_t **blob, size_t *blob_len, kvp_error *err);
/* The plaintext (SECRET) of a blob of kvp_protect; a buffer of blob_len
 * bytes always suffices. */
KVP_API kvp_status kvp_unprotect(const uint8_t *blob, size_t blob_len, const uint8_t *entropy, size_t entropy_len,
                                 uint8_t *out, size_t out_size, size_t *out_len, kvp_error *err);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_PROTO_H */
