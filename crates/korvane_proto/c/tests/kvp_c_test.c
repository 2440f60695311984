/* SPDX-License-Identifier: Apache-2.0 */
/* The C interface from C: every function's main path and its failures.
 * Built as C99 with every warning an error, by gcc and clang, and for
 * Windows against the DLL (run under Wine).
 *
 *   kvp_c_test SEED_HEX WORK_DIR
 * SEED_HEX: the test seed of the build's pinned ticket key; WORK_DIR: a
 * folder the test may write its vault into ("-": $TMPDIR, else "."). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <korvane_proto/korvane_proto.h>

static int failures = 0;
static int checks = 0;

#define CHECK(cond)                                                  \
  do {                                                               \
    ++checks;                                                        \
    if (!(cond)) {                                                   \
      ++failures;                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                \
  } while (0)

/* A string literal or array as (pointer, length). */
#define S(text) (text), strlen(text)

static kvp_error *err;

/* The last call failed with `status` and exactly `message`. */
static int failed_with(kvp_status got, kvp_status status, const char *message) {
  if (got != status || kvp_error_status(err) != status || strcmp(kvp_error_message(err), message) != 0) {
    fprintf(stderr, "  got status %d \"%s\", wanted %d \"%s\"\n", (int)got, kvp_error_message(err), (int)status,
            message);
    return 0;
  }
  return 1;
}

/* The last call failed with `status` and a message starting with `prefix`. */
static int failed_starting(kvp_status got, kvp_status status, const char *prefix) {
  if (got != status || strncmp(kvp_error_message(err), prefix, strlen(prefix)) != 0) {
    fprintf(stderr, "  got status %d \"%s\", wanted %d \"%s...\"\n", (int)got, kvp_error_message(err), (int)status,
            prefix);
    return 0;
  }
  return 1;
}

static int hex_to_bytes(const char *hex, uint8_t *out, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i) {
    unsigned v;
    if (sscanf(hex + 2 * i, "%2x", &v) != 1) return 0;
    out[i] = (uint8_t)v;
  }
  return 1;
}

static void to_hex(const uint8_t *bytes, size_t n, char *out) {
  size_t i;
  for (i = 0; i < n; ++i) sprintf(out + 2 * i, "%02x", bytes[i]);
  out[2 * n] = '\0';
}

static void test_library(void) {
  char buf[8];
  CHECK(kvp_abi_version() == KVP_ABI_VERSION);
  CHECK(strlen(kvp_version_string()) > 0 && strchr(kvp_version_string(), '.') != NULL);
  memset(buf, 'x', sizeof buf);
  kvp_wipe(buf, sizeof buf);
  CHECK(buf[0] == 0 && buf[7] == 0);
  kvp_wipe(NULL, 0);
  kvp_free(NULL);
  kvp_error_free(NULL);
  CHECK(kvp_error_status(NULL) == KVP_E_INVALID_ARGUMENT);
  CHECK(strcmp(kvp_error_message(NULL), "") == 0);
}

static const char *kPayload =
    "{\"kid\":\"lt-202612\",\"jti\":\"j-1\",\"did\":\"dev-1\",\"nonce\":\"n-secret\",\"chn\":\"release\","
    "\"lbld\":7,\"cver\":\"1.2.3\",\"cbld\":42,\"csha\":\"abc\",\"mfp\":\"fp\",\"iat\":1000,\"exp\":2000}";

static void test_tickets(const uint8_t seed[KVP_SEED_SIZE]) {
  char ticket[1024], payload[1024];
  size_t ticket_len = 0, len = 0;
  kvp_keyset *pinned = NULL, *given = NULL;
  uint8_t other_seed[KVP_SEED_SIZE], other_pk[KVP_PUBLIC_KEY_SIZE];
  char other_hex[65], other_ticket[1024];
  size_t other_len = 0;
  kvp_status st;

  /* Size query, then the ticket. */
  st = kvp_ticket_sign(seed, S(kPayload), NULL, 0, &ticket_len, err);
  CHECK(st == KVP_E_BUFFER_TOO_SMALL && ticket_len > 0);
  CHECK(failed_starting(st, KVP_E_BUFFER_TOO_SMALL, "buffer too small: "));
  CHECK(kvp_ticket_sign(seed, S(kPayload), ticket, ticket_len, &len, err) == KVP_E_BUFFER_TOO_SMALL);
  CHECK(kvp_ticket_sign(seed, S(kPayload), ticket, ticket_len + 1, &len, err) == KVP_OK && len == ticket_len);
  CHECK(ticket[len] == '\0' && strchr(ticket, '.') != NULL);
  CHECK(kvp_error_status(err) == KVP_OK && strcmp(kvp_error_message(err), "") == 0);

  CHECK(kvp_keyset_new_pinned(&pinned, err) == KVP_OK && kvp_keyset_count(pinned) == 1);
  CHECK(kvp_ticket_verify_signature_only(pinned, ticket, ticket_len, payload, sizeof payload, &len, err) == KVP_OK);
  CHECK(strcmp(payload, kPayload) == 0);
  /* NULL keys: the pinned key too. */
  CHECK(kvp_ticket_verify_signature_only(NULL, ticket, ticket_len, payload, sizeof payload, &len, err) == KVP_OK);
  CHECK(kvp_ticket_verify(NULL, ticket, ticket_len, 1500, 0, payload, sizeof payload, &len, err) == KVP_OK);
  CHECK(failed_with(kvp_ticket_verify(NULL, ticket, ticket_len, 2001, 0, payload, sizeof payload, &len, err),
                    KVP_E_TOKEN_EXPIRED, "token expired"));
  CHECK(kvp_ticket_verify(NULL, ticket, ticket_len, 2001, 1, payload, sizeof payload, &len, err) == KVP_OK);
  CHECK(failed_with(kvp_ticket_verify(NULL, ticket, ticket_len, 999, 0, payload, sizeof payload, &len, err),
                    KVP_E_TOKEN_NOT_YET_VALID, "token not yet valid"));

  /* Failures, each with the library's text. */
  CHECK(failed_with(kvp_ticket_verify_signature_only(pinned, S("abc"), payload, sizeof payload, &len, err),
                    KVP_E_INVALID_FORMAT, "invalid format: missing ticket signature"));
  CHECK(failed_with(kvp_ticket_verify_signature_only(pinned, S("a.b.c"), payload, sizeof payload, &len, err),
                    KVP_E_INVALID_FORMAT, "invalid format: launch ticket must have exactly 2 parts"));
  CHECK(failed_starting(kvp_ticket_verify_signature_only(pinned, S("a+.b"), payload, sizeof payload, &len, err),
                        KVP_E_BASE64, "base64 error: "));
  memcpy(other_ticket, ticket, ticket_len + 1);
  other_ticket[ticket_len - 2] = other_ticket[ticket_len - 2] == 'A' ? 'B' : 'A';
  CHECK(failed_with(kvp_ticket_verify_signature_only(pinned, other_ticket, ticket_len, payload, sizeof payload, &len,
                                                     err),
                    KVP_E_INVALID_SIGNATURE, "invalid signature"));
  CHECK(failed_with(kvp_ticket_sign(seed, S("{\"kid\":\"x\"}"), ticket, sizeof ticket, &len, err), KVP_E_JSON,
                    "json error: missing field `jti` at line 1 column 11"));

  /* Given keys: a key of its own signs a ticket the pinned set does not know. */
  CHECK(kvp_device_key_generate(other_seed, other_pk, err) == KVP_OK);
  to_hex(other_pk, sizeof other_pk, other_hex);
  CHECK(kvp_keyset_new(&given, err) == KVP_OK && kvp_keyset_count(given) == 0);
  CHECK(kvp_keyset_add(given, S("lt-202612"), S(other_hex), err) == KVP_OK && kvp_keyset_count(given) == 1);
  CHECK(failed_starting(kvp_keyset_add(given, S("lt-bad"), S("zz"), err), KVP_E_BASE64, "base64 error: "));
  CHECK(failed_with(kvp_keyset_add(given, S("lt-bad"), S("0200000000000000000000000000000000000000000000000000000000000000"), err),
                    KVP_E_CRYPTO, "crypto error: invalid ed25519 pubkey: signature error: Cannot decompress Edwards point"));
  CHECK(kvp_ticket_sign(other_seed, S(kPayload), other_ticket, sizeof other_ticket, &other_len, err) == KVP_OK);
  CHECK(kvp_ticket_verify_signature_only(given, other_ticket, other_len, payload, sizeof payload, &len, err) == KVP_OK);
  CHECK(failed_with(kvp_ticket_verify_signature_only(given, ticket, ticket_len, payload, sizeof payload, &len, err),
                    KVP_E_INVALID_SIGNATURE, "invalid signature"));
  CHECK(failed_with(kvp_ticket_verify_signature_only(pinned, other_ticket, other_len, payload, sizeof payload, &len,
                                                     err),
                    KVP_E_INVALID_SIGNATURE, "invalid signature"));
  CHECK(failed_with(kvp_ticket_verify_signature_only(kvp_keyset_count(given) ? given : NULL, NULL, 1, payload,
                                                     sizeof payload, &len, err),
                    KVP_E_INVALID_ARGUMENT, "invalid argument: ticket is NULL"));

  kvp_wipe(other_seed, sizeof other_seed);
  kvp_wipe(payload, sizeof payload);
  kvp_wipe(ticket, sizeof ticket);
  kvp_keyset_free(given);
  kvp_keyset_free(pinned);
  kvp_keyset_free(NULL);
}

static void test_device_requests(void) {
  uint8_t seed[KVP_SEED_SIZE], pk[KVP_PUBLIC_KEY_SIZE], pk2[KVP_PUBLIC_KEY_SIZE];
  uint8_t bytes[256];
  char sig[KVP_SIGNATURE_TEXT_SIZE], sig2[KVP_SIGNATURE_TEXT_SIZE];
  size_t len = 0;
  const char *body = "{\"hello\":\"world\"}";
  const char *empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  kvp_device_request req;
  char hex16[KVP_HEX16_TEXT_SIZE], b64[KVP_B64URL32_TEXT_SIZE], uuid[KVP_UUID_TEXT_SIZE];

  req.part_a = "A";
  req.part_a_len = 1;
  req.part_b = "B";
  req.part_b_len = 1;
  req.timestamp = -5;
  req.part_c = "C";
  req.part_c_len = 1;

  CHECK(kvp_device_key_generate(seed, pk, err) == KVP_OK);
  CHECK(kvp_device_key_public(seed, pk2, err) == KVP_OK && memcmp(pk, pk2, sizeof pk) == 0);
  CHECK(failed_with(kvp_device_key_public(NULL, pk2, err), KVP_E_INVALID_ARGUMENT, "invalid argument: seed is NULL"));

  /* The signed bytes: context, then A LF B LF -5 LF C LF digest (88 bytes). */
  CHECK(kvp_device_request_bytes(&req, S(empty_sha), NULL, 0, &len, err) == KVP_E_BUFFER_TOO_SMALL && len == 88);
  CHECK(kvp_device_request_bytes(&req, S(empty_sha), bytes, sizeof bytes, &len, err) == KVP_OK && len == 88);
  CHECK(bytes[14] == ':' && memcmp(bytes + 15, "A\nB\n-5\nC\n", 9) == 0 && memcmp(bytes + 24, empty_sha, 64) == 0);

  CHECK(kvp_device_request_sign(seed, &req, NULL, 0, sig, err) == KVP_OK && strlen(sig) == 86);
  CHECK(kvp_device_request_sign_with_hash(seed, &req, S(empty_sha), sig2, err) == KVP_OK && strcmp(sig, sig2) == 0);
  CHECK(kvp_device_request_verify(pk, &req, NULL, 0, S(sig), err) == KVP_OK);
  CHECK(kvp_device_request_verify_with_hash(pk, &req, S(empty_sha), S(sig), err) == KVP_OK);
  CHECK(kvp_device_request_sign(seed, &req, (const uint8_t *)body, strlen(body), sig, err) == KVP_OK);
  CHECK(kvp_device_request_verify(pk, &req, (const uint8_t *)body, strlen(body), S(sig), err) == KVP_OK);
  CHECK(failed_with(kvp_device_request_verify(pk, &req, (const uint8_t *)body, strlen(body) - 1, S(sig), err),
                    KVP_E_INVALID_SIGNATURE, "invalid signature"));
  req.timestamp = -4;
  CHECK(failed_with(kvp_device_request_verify(pk, &req, (const uint8_t *)body, strlen(body), S(sig), err),
                    KVP_E_INVALID_SIGNATURE, "invalid signature"));
  CHECK(failed_with(kvp_device_request_verify(pk, &req, NULL, 0, S("not base64!"), err), KVP_E_INVALID_SIGNATURE,
                    "invalid signature"));
  req.part_b = NULL;
  CHECK(failed_with(kvp_device_request_sign(seed, &req, NULL, 0, sig, err), KVP_E_INVALID_ARGUMENT,
                    "invalid argument: request->part_b is NULL"));
  CHECK(failed_with(kvp_device_request_sign(seed, NULL, NULL, 0, sig, err), KVP_E_INVALID_ARGUMENT,
                    "invalid argument: request is NULL"));

  CHECK(kvp_random_hex16(hex16, err) == KVP_OK && strlen(hex16) == 32);
  CHECK(kvp_random_b64url32(b64, err) == KVP_OK && strlen(b64) == 43);
  CHECK(kvp_random_uuid(uuid, err) == KVP_OK && strlen(uuid) == 36 && uuid[14] == '4' && uuid[8] == '-');
  CHECK(failed_with(kvp_random_uuid(NULL, err), KVP_E_INVALID_ARGUMENT, "invalid argument: out is NULL"));
  kvp_wipe(seed, sizeof seed);
}

static const char *kHello =
    "{\"type\":\"client_hello\",\"client_pid\":4242,\"client_version\":\"1.0.0\",\"client_build\":7,"
    "\"client_sha256\":\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\",\"client_nonce\":\"cn-1\"}";

static void test_frames(void) {
  uint8_t frame[20000];
  char json[20000], message[256];
  size_t len = 0, frame_len = 0, payload_len = 0;
  const char *grant_in =
      "{\"launch_config\":{\"assets_dir\":\"C:\\\\assets\"},\"type\":\"launch_grant\",\"echo_nonce\":\"cn-1\","
      "\"ticket\":\"T\",\"ticket_nonce\":\"N\",\"account\":{\"kind\":\"offline\",\"username\":\"Alex\"}}";
  static uint8_t big[4 + 16385];

  CHECK(kvp_frame_encode(S(kHello), NULL, 0, &frame_len, err) == KVP_E_BUFFER_TOO_SMALL);
  CHECK(frame_len == strlen(kHello) + 4);
  CHECK(kvp_frame_encode(S(kHello), frame, sizeof frame, &frame_len, err) == KVP_OK);
  CHECK(frame[0] == (uint8_t)strlen(kHello) && frame[1] == 0 && frame[2] == 0 && frame[3] == 0);
  CHECK(kvp_frame_payload_length(frame, &payload_len, err) == KVP_OK && payload_len == frame_len - 4);
  CHECK(kvp_frame_decode(frame, frame_len, json, sizeof json, &len, err) == KVP_OK && strcmp(json, kHello) == 0);

  /* Keys in any order in; the encoder's order out. */
  CHECK(kvp_frame_encode(S(grant_in), frame, sizeof frame, &frame_len, err) == KVP_OK);
  CHECK(kvp_frame_decode(frame, frame_len, json, sizeof json, &len, err) == KVP_OK);
  CHECK(strncmp(json, "{\"type\":\"launch_grant\",\"echo_nonce\":\"cn-1\",\"ticket\":\"T\"", 55) == 0);

  CHECK(failed_with(kvp_frame_encode(S("{\"type\":\"bogus\"}"), frame, sizeof frame, &frame_len, err), KVP_E_JSON,
                    "json error: unknown variant `bogus`, expected one of `client_hello`, `launch_grant`, "
                    "`client_ack`, `client_ready` at line 1 column 16"));
  CHECK(failed_with(kvp_frame_decode(frame, 3, json, sizeof json, &len, err), KVP_E_INVALID_FORMAT,
                    "invalid format: pipe frame shorter than 4-byte header"));
  sprintf(json, "invalid format: pipe frame length mismatch: header=%u, body=%u", (unsigned)(frame_len - 4),
          (unsigned)(frame_len - 5));
  CHECK(failed_with(kvp_frame_decode(frame, frame_len - 1, message, sizeof message, &len, err), KVP_E_INVALID_FORMAT,
                    json));
  memset(big, 'a', sizeof big);
  big[0] = 0x01;
  big[1] = 0x40;
  big[2] = 0;
  big[3] = 0;
  CHECK(failed_with(kvp_frame_decode(big, sizeof big, json, sizeof json, &len, err), KVP_E_PIPE_FRAME_TOO_LARGE,
                    "pipe frame too large: 16385"));
  CHECK(failed_with(kvp_frame_payload_length(big, &payload_len, err), KVP_E_PIPE_FRAME_TOO_LARGE,
                    "pipe frame too large: 16385"));
  big[0] = big[1] = 0;
  CHECK(failed_with(kvp_frame_payload_length(big, &payload_len, err), KVP_E_INVALID_FORMAT,
                    "invalid format: zero-length pipe frame"));
  kvp_wipe(json, sizeof json);
  kvp_wipe(frame, sizeof frame);
}

static void test_validators(void) {
  static const struct {
    kvp_check check;
    const char *text;
    int result;
  } cases[] = {
      {KVP_CHECK_CAPE_ID, "red_cape_01", 1},        {KVP_CHECK_CAPE_ID, "Red_cape", 0},
      {KVP_CHECK_COSMETIC_3D_ID, "hat-v2_blue", 1}, {KVP_CHECK_COSMETIC_3D_ID, "", 0},
      {KVP_CHECK_ASSETS_ID, "Assets-1_20", 1},      {KVP_CHECK_ASSETS_ID, "Com7", 0},
      {KVP_CHECK_ASSET_PATH, "textures/block/stone.png", 1}, {KVP_CHECK_ASSET_PATH, "aux/file", 0},
      {KVP_CHECK_OFFLINE_USERNAME, "Steve_01", 1},  {KVP_CHECK_OFFLINE_USERNAME, "ab", 0},
      {KVP_CHECK_RESERVED_NAME, "con.txt", 1},      {KVP_CHECK_RESERVED_NAME, "COM10", 0},
      {KVP_CHECK_SESSION_SERVER_URL, "http://example.invalid", 0},
  };
  size_t i, len = 0;
  int result = -1;
  char host[256], url[256];

  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    result = -1;
    CHECK(kvp_validate(cases[i].check, S(cases[i].text), &result, err) == KVP_OK);
    if (result != cases[i].result) fprintf(stderr, "  case %u: %s\n", (unsigned)i, cases[i].text);
    CHECK(result == cases[i].result);
  }
  /* An embedded NUL is part of the text. */
  CHECK(kvp_validate(KVP_CHECK_CAPE_ID, "ab\0c", 4, &result, err) == KVP_OK && result == 0);
  CHECK(failed_with(kvp_validate(99, S("x"), &result, err), KVP_E_INVALID_ARGUMENT,
                    "invalid argument: unknown check 99"));

  CHECK(kvp_default_session_server_url(url, sizeof url, &len, err) == KVP_OK && strncmp(url, "https://", 8) == 0);
  CHECK(kvp_validate(KVP_CHECK_SESSION_SERVER_URL, url, len, &result, err) == KVP_OK && result == 1);

  CHECK(kvp_normalize_server_host(S("  Play.Example.NET:25565 "), host, sizeof host, &len, err) == KVP_OK);
  CHECK(strcmp(host, "play.example.net") == 0 && len == 16);
  CHECK(kvp_normalize_server_host(S("[::1]:19132"), host, sizeof host, &len, err) == KVP_OK &&
        strcmp(host, "[::1]:19132") == 0);
  CHECK(kvp_normalize_server_host(S("host:8080"), host, 9, &len, err) == KVP_E_BUFFER_TOO_SMALL && len == 9);
  CHECK(failed_with(kvp_normalize_server_host(S("host:80a"), host, sizeof host, &len, err), KVP_E_INVALID_FORMAT,
                    "invalid format: server address has a malformed port"));
  CHECK(failed_with(kvp_normalize_server_host(S("play example"), host, sizeof host, &len, err), KVP_E_INVALID_FORMAT,
                    "invalid format: server address holds a space or a control character"));
}

static void test_records(void) {
  char out[2048];
  size_t len = 0;
  CHECK(kvp_record_json(S("ClientReady"), S(" { \"extra\": [1], \"init_ms\" : 120 } "), out, sizeof out, &len, err) ==
        KVP_OK);
  CHECK(strcmp(out, "{\"init_ms\":120}") == 0 && len == 15);
  CHECK(kvp_record_json(S("ErrorDetail"), S("{\"field\":\"f\",\"code\":\"c\"}"), out, sizeof out, &len, err) ==
        KVP_OK);
  CHECK(strcmp(out, "{\"field\":\"f\",\"code\":\"c\",\"message\":\"\"}") == 0);
  CHECK(failed_with(kvp_record_json(S("ClientReady"), S("{}"), out, sizeof out, &len, err), KVP_E_JSON,
                    "json error: missing field `init_ms` at line 1 column 2"));
  CHECK(failed_with(kvp_record_json(S("ClientReady"), S("{\"init_ms\":1,\"init_ms\":2}"), out, sizeof out, &len, err),
                    KVP_E_JSON, "json error: duplicate field `init_ms` at line 1 column 22"));
  /* A quoted value with a NUL and a line feed: escaped, so the message is one C string. */
  CHECK(failed_with(kvp_record_json(S("PipeMessage"), S("{\"type\":\"a\\u0000b\\nc\"}"), out, sizeof out, &len, err),
                    KVP_E_JSON,
                    "json error: unknown variant `a\\u0000b\\u000ac`, expected one of `client_hello`, `launch_grant`, "
                    "`client_ack`, `client_ready` at line 1 column 22"));
  CHECK(failed_with(kvp_record_json(S("DeviceVaultData"), S("{}"), out, sizeof out, &len, err),
                    KVP_E_INVALID_ARGUMENT, "invalid argument: unknown record DeviceVaultData"));
}

static void test_vault(const char *work_dir) {
  char path[1024], id[128], id2[128], fp[KVP_FP_TEXT_SIZE], fp2[KVP_FP_TEXT_SIZE], sig[KVP_SIGNATURE_TEXT_SIZE];
  size_t len = 0;
  kvp_device_vault *vault = NULL, *again = NULL;
  uint8_t pk[KVP_PUBLIC_KEY_SIZE], pk2[KVP_PUBLIC_KEY_SIZE], seed[KVP_SEED_SIZE];
  kvp_device_request req;
  char expected[1100];

  sprintf(path, "%s/c-test/vault.dat", work_dir);
  remove(path);
  CHECK(kvp_device_vault_default_path(id, sizeof id, &len, err) == KVP_OK && strstr(id, "vault.dat") != NULL);
  sprintf(expected, "no vault at %s", path);
  CHECK(failed_with(kvp_device_vault_open(S(path), 0, &vault, err), KVP_E_NOT_FOUND, expected));
  CHECK(vault == NULL);
  CHECK(kvp_device_vault_open(S(path), 1, &vault, err) == KVP_OK && vault != NULL);
  CHECK(kvp_device_vault_install_id(vault, id, sizeof id, &len, err) == KVP_OK && len == 36);
  CHECK(failed_with(kvp_device_vault_device_id(vault, id2, sizeof id2, &len, err), KVP_E_NOT_FOUND, "no device id"));
  CHECK(kvp_device_vault_set_device_id(vault, S("dev-77"), err) == KVP_OK);
  CHECK(kvp_device_vault_save(vault, err) == KVP_OK);
  CHECK(kvp_device_vault_public_key(vault, pk, err) == KVP_OK);
  CHECK(kvp_device_vault_seed(vault, seed, err) == KVP_OK);
  CHECK(kvp_device_key_public(seed, pk2, err) == KVP_OK && memcmp(pk, pk2, sizeof pk) == 0);
  CHECK(kvp_device_vault_machine_fp(vault, fp, err) == KVP_OK && strlen(fp) == 64);

  req.part_a = "POST";
  req.part_a_len = 4;
  req.part_b = "/v1/x";
  req.part_b_len = 5;
  req.timestamp = 1700000000;
  req.part_c = "dev-77";
  req.part_c_len = 6;
  CHECK(kvp_device_vault_sign_request(vault, &req, NULL, 0, sig, err) == KVP_OK);
  CHECK(kvp_device_request_verify(pk, &req, NULL, 0, S(sig), err) == KVP_OK);

  /* Opened again: the same identity, with its device id. */
  CHECK(kvp_device_vault_open(S(path), 0, &again, err) == KVP_OK);
  CHECK(kvp_device_vault_install_id(again, id2, sizeof id2, &len, err) == KVP_OK && strcmp(id, id2) == 0);
  CHECK(kvp_device_vault_device_id(again, id2, sizeof id2, &len, err) == KVP_OK && strcmp(id2, "dev-77") == 0);
  CHECK(kvp_device_vault_machine_fp(again, fp2, err) == KVP_OK && strcmp(fp, fp2) == 0);
  kvp_device_vault_free(again);
  again = NULL;

  /* A damaged file is an error and stays as it is. */
  {
    FILE *f = fopen(path, "wb");
    CHECK(f != NULL);
    if (f != NULL) {
      fputs("garbage", f);
      fclose(f);
    }
  }
  CHECK(failed_with(kvp_device_vault_open(S(path), 1, &again, err), KVP_E_DPAPI,
                    "dpapi error: CryptUnprotectData failed with Win32 error 13"));
  CHECK(again == NULL);
  CHECK(failed_with(kvp_device_vault_open(S(path), 1, NULL, err), KVP_E_INVALID_ARGUMENT,
                    "invalid argument: out is NULL"));
  CHECK(failed_with(kvp_device_vault_open(S("bad\xff/vault.dat"), 1, &again, err), KVP_E_INVALID_ARGUMENT,
                    "invalid argument: path is not valid UTF-8"));
  kvp_wipe(seed, sizeof seed);
  kvp_device_vault_free(vault);
  kvp_device_vault_free(NULL);
}

static void test_accounts(void) {
  kvp_accounts *acc = NULL;
  char out[4096];
  size_t len = 0, index = 99;
  const char *ms = "{\"username\":\"Steve\",\"is_microsoft\":true,\"uuid\":\"AbC\",\"access_token\":\"at-1\","
                   "\"msa_refresh_token\":\"rt-1\",\"token_expires_at\":5}";
  const char *ms_again = "{\"username\":\"Steve2\",\"is_microsoft\":true,\"uuid\":\"abc\",\"access_token\":\"at-2\"}";
  const char *offline = "{\"username\":\"Alex\",\"is_microsoft\":false}";

  CHECK(kvp_accounts_from_json(NULL, 0, &acc, err) == KVP_OK && kvp_accounts_count(acc) == 0);
  CHECK(failed_with(kvp_accounts_active(acc, out, sizeof out, &len, err), KVP_E_NOT_FOUND, "no active account"));
  CHECK(failed_with(kvp_accounts_grant(acc, out, sizeof out, &len, err), KVP_E_NOT_FOUND, "no active account"));
  CHECK(kvp_accounts_upsert(acc, S(ms), &index, err) == KVP_OK && index == 0);
  CHECK(kvp_accounts_upsert(acc, S(offline), &index, err) == KVP_OK && index == 1);
  CHECK(kvp_accounts_upsert(acc, S(ms_again), &index, err) == KVP_OK && index == 0 && kvp_accounts_count(acc) == 2);
  CHECK(kvp_accounts_grant(acc, out, sizeof out, &len, err) == KVP_OK);
  CHECK(strcmp(out, "{\"kind\":\"microsoft\",\"username\":\"Steve2\",\"uuid\":\"abc\",\"access_token\":\"at-2\","
                    "\"msa_refresh_token\":\"\"}") == 0);
  CHECK(kvp_accounts_select(acc, 1, err) == KVP_OK);
  CHECK(kvp_accounts_grant(acc, out, sizeof out, &len, err) == KVP_OK &&
        strcmp(out, "{\"kind\":\"offline\",\"username\":\"Alex\"}") == 0);
  CHECK(kvp_accounts_active(acc, out, sizeof out, &len, err) == KVP_OK && strstr(out, "\"username\":\"Alex\"") != NULL);
  CHECK(failed_with(kvp_accounts_select(acc, 2, err), KVP_E_NOT_FOUND, "no account at index 2"));
  CHECK(kvp_accounts_to_json(acc, out, sizeof out, &len, err) == KVP_OK);
  CHECK(strncmp(out, "{\"version\":1,\"selected\":1,\"accounts\":[{\"username\":\"Steve2\"", 57) == 0);
  CHECK(kvp_accounts_remove(acc, 0, err) == KVP_OK && kvp_accounts_count(acc) == 1);
  CHECK(kvp_accounts_to_json(acc, out, sizeof out, &len, err) == KVP_OK);
  CHECK(strcmp(out, "{\"version\":1,\"selected\":0,\"accounts\":[{\"username\":\"Alex\",\"is_microsoft\":false,"
                    "\"uuid\":\"\",\"access_token\":\"\",\"msa_refresh_token\":\"\",\"token_expires_at\":0}]}") == 0);
  CHECK(failed_with(kvp_accounts_remove(acc, 5, err), KVP_E_NOT_FOUND, "no account at index 5"));
  CHECK(failed_with(kvp_accounts_upsert(acc, S("{\"username\":\"x\"}"), &index, err), KVP_E_JSON,
                    "json error: missing field `is_microsoft` at line 1 column 16"));
  kvp_accounts_free(acc);
  acc = NULL;
  CHECK(failed_starting(kvp_accounts_from_json(S("[1]"), &acc, err), KVP_E_JSON, "json error: ") && acc == NULL);
  kvp_wipe(out, sizeof out);
  kvp_accounts_free(NULL);
}

static void test_machine_and_protection(void) {
  char out[1024], fp[KVP_FP_TEXT_SIZE], fp2[KVP_FP_TEXT_SIZE];
  size_t len = 0, blob_len = 0;
  uint8_t *blob = NULL;
  uint8_t plain[64];
  kvp_status st;
  const uint8_t entropy[3] = {1, 2, 3};

  CHECK(kvp_machine_data_dir(out, sizeof out, &len, err) == KVP_OK && len > 0 && strlen(out) == len);
  CHECK(kvp_machine_os_version(out, sizeof out, &len, err) == KVP_OK && len > 0);
  st = kvp_machine_guid(out, sizeof out, &len, err);
  CHECK(st == KVP_OK || failed_with(st, KVP_E_NOT_FOUND, "machine id unavailable"));
  CHECK(kvp_machine_fp_from_raw(S("  ABC  "), fp, err) == KVP_OK && strlen(fp) == 64);
  CHECK(kvp_machine_fp_from_raw(S("abc"), fp2, err) == KVP_OK && strcmp(fp, fp2) == 0);
  CHECK(kvp_machine_fp(S("fallback"), fp, err) == KVP_OK && strlen(fp) == 64);

  CHECK(kvp_protect((const uint8_t *)"secret", 6, entropy, sizeof entropy, &blob, &blob_len, err) == KVP_OK);
  CHECK(blob != NULL && blob_len > 6);
  CHECK(kvp_unprotect(blob, blob_len, entropy, sizeof entropy, NULL, 0, &len, err) == KVP_E_BUFFER_TOO_SMALL &&
        len == 6);
  CHECK(kvp_unprotect(blob, blob_len, entropy, sizeof entropy, plain, sizeof plain, &len, err) == KVP_OK && len == 6 &&
        memcmp(plain, "secret", 6) == 0);
  CHECK(failed_with(kvp_unprotect(blob, blob_len, entropy, 2, plain, sizeof plain, &len, err), KVP_E_DPAPI,
                    "dpapi error: CryptUnprotectData failed with Win32 error 13"));
  CHECK(failed_with(kvp_unprotect(blob, 0, NULL, 0, plain, sizeof plain, &len, err), KVP_E_DPAPI,
                    "dpapi error: empty dpapi ciphertext"));
  kvp_wipe(plain, sizeof plain);
  kvp_free(blob);
}

int main(int argc, char **argv) {
  uint8_t seed[KVP_SEED_SIZE];
  const char *work_dir;
  if (argc != 3 || strlen(argv[1]) < 64 || !hex_to_bytes(argv[1], seed, sizeof seed)) {
    fprintf(stderr, "usage: kvp_c_test SEED_HEX WORK_DIR\n");
    return 2;
  }
  work_dir = argv[2];
  if (strcmp(work_dir, "-") == 0) work_dir = getenv("TMPDIR") != NULL ? getenv("TMPDIR") : ".";
  err = kvp_error_new();
  if (err == NULL) return 1;
  test_library();
  test_tickets(seed);
  test_device_requests();
  test_frames();
  test_validators();
  test_records();
  test_vault(work_dir);
  test_accounts();
  test_machine_and_protection();
  kvp_wipe(seed, sizeof seed);
  kvp_error_free(err);
  printf("%d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
