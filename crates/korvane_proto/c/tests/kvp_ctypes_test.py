# SPDX-License-Identifier: Apache-2.0
"""The C interface from Python's ctypes, as a binding would use it: tickets,
frames, validators, device requests, records, the vault and accounts.

    python3 kvp_ctypes_test.py LIBRARY SEED_HEX
"""
import ctypes as C
import json
import os
import sys
import tempfile
import unittest

LIB = None
SEED = None

OK, E_JSON, E_INVALID_FORMAT, E_INVALID_SIGNATURE = 0, 2, 5, 6
E_TOKEN_EXPIRED, E_TOKEN_NOT_YET_VALID, E_PIPE_FRAME_TOO_LARGE = 9, 10, 11
E_BUFFER_TOO_SMALL, E_INVALID_ARGUMENT, E_NOT_FOUND = 64, 65, 66


class Request(C.Structure):
    _fields_ = [("part_a", C.c_char_p), ("part_a_len", C.c_size_t), ("part_b", C.c_char_p),
                ("part_b_len", C.c_size_t), ("timestamp", C.c_int64), ("part_c", C.c_char_p),
                ("part_c_len", C.c_size_t)]


def request(a, b, ts, c):
    return Request(a, len(a), b, len(b), ts, c, len(c))


class KvpError(Exception):
    def __init__(self, status, message):
        super().__init__(f"{status}: {message}")
        self.status, self.message = status, message


class Binding:
    """What a binding does: the size query, then the call; a failure raises."""

    def __init__(self, path):
        self.lib = C.CDLL(path)
        self.lib.kvp_version_string.restype = C.c_char_p
        self.lib.kvp_error_new.restype = C.c_void_p
        self.lib.kvp_error_message.restype = C.c_char_p
        self.lib.kvp_error_message.argtypes = [C.c_void_p]
        self.lib.kvp_error_status.argtypes = [C.c_void_p]
        self.lib.kvp_keyset_count.restype = C.c_size_t
        self.lib.kvp_accounts_count.restype = C.c_size_t
        self.err = C.c_void_p(self.lib.kvp_error_new())

    def check(self, status):
        if status != OK:
            raise KvpError(status, self.lib.kvp_error_message(self.err).decode())

    def sized(self, fn, *args, text=True):
        """fn(*args, out, out_size, out_len, err): query, then fill."""
        n = C.c_size_t(0)
        status = fn(*args, None, C.c_size_t(0), C.byref(n), self.err)
        if status != E_BUFFER_TOO_SMALL:
            self.check(status)
        buf = C.create_string_buffer(n.value + (1 if text else 0))
        self.check(fn(*args, buf, C.c_size_t(len(buf)), C.byref(n), self.err))
        out = buf.raw[:n.value]
        C.memset(buf, 0, len(buf))  # kvp_wipe's job in a binding that owns the buffer
        return out

    def fixed(self, fn, size, *args):
        buf = C.create_string_buffer(size)
        self.check(fn(*args, buf, self.err))
        return buf.value


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return b, C.c_size_t(len(b))


class CInterface(unittest.TestCase):
    def setUp(self):
        self.k = Binding(LIB)
        self.lib = self.k.lib

    def tearDown(self):
        self.lib.kvp_error_free(self.k.err)

    def failure(self, call):
        with self.assertRaises(KvpError) as cm:
            call()
        return cm.exception.status, cm.exception.message

    def test_version(self):
        self.assertEqual(self.lib.kvp_abi_version(), 1)
        self.assertRegex(self.lib.kvp_version_string().decode(), r"^\d+\.\d+\.\d+\.\d+$")

    def ticket(self, payload, seed=None):
        return self.k.sized(self.lib.kvp_ticket_sign, seed or SEED, *text(json.dumps(payload, separators=(",", ":"))))

    def test_tickets(self):
        payload = {"kid": "lt-202612", "jti": "j", "did": "d", "nonce": "n", "chn": "release", "lbld": 1,
                   "cver": "1", "cbld": 2, "csha": "s", "mfp": "m", "iat": 100, "exp": 200}
        t = self.ticket(payload)
        verify = lambda tk, now: self.k.sized(self.lib.kvp_ticket_verify, None, *text(tk), C.c_int64(now),
                                              C.c_int64(0))
        self.assertEqual(json.loads(verify(t, 150)), payload)
        cases = [
            (lambda: verify(t, 201), E_TOKEN_EXPIRED, "token expired"),
            (lambda: verify(t, 99), E_TOKEN_NOT_YET_VALID, "token not yet valid"),
            (lambda: verify(b"abc", 150), E_INVALID_FORMAT, "invalid format: missing ticket signature"),
            (lambda: verify(t[:-3] + (b"AAA" if t[-3:] != b"AAA" else b"BBB"), 150), E_INVALID_SIGNATURE,
             "invalid signature"),
            (lambda: self.ticket(dict(payload, kid="x")), E_INVALID_FORMAT,
             "invalid format: launch ticket kid must start with lt-"),
        ]
        for call, status, message in cases:
            self.assertEqual(self.failure(call), (status, message))
        # A key set of its own, by pointer, as a handle.
        keys = C.c_void_p()
        self.k.check(self.lib.kvp_keyset_new(C.byref(keys), self.k.err))
        seed, pk = C.create_string_buffer(32), C.create_string_buffer(32)
        self.k.check(self.lib.kvp_device_key_generate(seed, pk, self.k.err))
        self.k.check(self.lib.kvp_keyset_add(keys, *text("lt-202612"), *text(pk.raw.hex()), self.k.err))
        self.assertEqual(self.lib.kvp_keyset_count(keys), 1)
        own = self.ticket(payload, seed)
        self.assertEqual(json.loads(self.k.sized(self.lib.kvp_ticket_verify_signature_only, keys, *text(own))),
                         payload)
        self.assertEqual(self.failure(lambda: self.k.sized(self.lib.kvp_ticket_verify_signature_only, keys,
                                                           *text(t))), (E_INVALID_SIGNATURE, "invalid signature"))
        self.lib.kvp_keyset_free(keys)

    def test_a_shared_key_set_on_several_threads(self):
        # ctypes lets go of the interpreter lock during each call: the
        # verifications run at once, each thread with its own error record.
        import threading
        payload = {"kid": "lt-202612", "jti": "j", "did": "d", "nonce": "n", "chn": "c", "lbld": 1, "cver": "1",
                   "cbld": 2, "csha": "s", "mfp": "m", "iat": 1, "exp": 2}
        t = self.ticket(payload)
        keys = C.c_void_p()
        self.k.check(self.lib.kvp_keyset_new_pinned(C.byref(keys), self.k.err))
        results = []

        def work():
            k = Binding(LIB)
            for _ in range(200):
                results.append(k.sized(self.lib.kvp_ticket_verify_signature_only, keys, *text(t)))
            self.lib.kvp_error_free(k.err)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        self.lib.kvp_keyset_free(keys)
        self.assertEqual(len(results), 800)
        self.assertTrue(all(json.loads(r) == payload for r in results))

    def test_frames(self):
        hello = {"type": "client_hello", "client_pid": 1, "client_version": "v", "client_build": 2,
                 "client_sha256": "s", "client_nonce": "n"}
        frame = self.k.sized(self.lib.kvp_frame_encode, *text(json.dumps(hello)), text=False)
        self.assertEqual(int.from_bytes(frame[:4], "little"), len(frame) - 4)
        self.assertEqual(json.loads(self.k.sized(self.lib.kvp_frame_decode, frame, C.c_size_t(len(frame)))), hello)
        n = C.c_size_t()
        self.k.check(self.lib.kvp_frame_payload_length(frame[:4], C.byref(n), self.k.err))
        self.assertEqual(n.value, len(frame) - 4)
        decode = lambda f: self.k.sized(self.lib.kvp_frame_decode, f, C.c_size_t(len(f)))
        cases = [
            (b"\x01\x00", E_INVALID_FORMAT, "invalid format: pipe frame shorter than 4-byte header"),
            (b"\x00\x00\x00\x00", E_INVALID_FORMAT, "invalid format: zero-length pipe frame"),
            (b"\x01\x40\x00\x00", E_PIPE_FRAME_TOO_LARGE, "pipe frame too large: 16385"),
            (b"\x02\x00\x00\x00{}", E_JSON, "json error: missing field `type` at line 1 column 2"),
            (frame[:-1], E_INVALID_FORMAT,
             f"invalid format: pipe frame length mismatch: header={len(frame) - 4}, body={len(frame) - 5}"),
        ]
        for f, status, message in cases:
            self.assertEqual(self.failure(lambda: decode(f)), (status, message), f)

    def test_validators(self):
        cases = [(1, "red_cape_01", 1), (1, "Red_cape", 0), (2, "hat-v2_blue", 1), (3, "CON", 0),
                 (3, "Assets-1_20", 1), (4, "textures/a.png", 1), (4, "a//b", 0), (5, "Steve_01", 1),
                 (5, "St", 0), (6, "lpt9", 1), (6, "COM10", 0), (7, "http://x", 0)]
        for check, t, want in cases:
            got = C.c_int(-1)
            self.k.check(self.lib.kvp_validate(check, *text(t), C.byref(got), self.k.err))
            self.assertEqual(got.value, want, (check, t))
        self.assertEqual(self.failure(lambda: self.k.check(self.lib.kvp_validate(0, *text("x"), C.byref(C.c_int()),
                                                                                  self.k.err))),
                         (E_INVALID_ARGUMENT, "invalid argument: unknown check 0"))
        norm = lambda t: self.k.sized(self.lib.kvp_normalize_server_host, *text(t)).decode()
        self.assertEqual(norm(" Play.Example.NET. "), "play.example.net")
        self.assertEqual(norm("[::1]:25565"), "[::1]")
        self.assertEqual(self.failure(lambda: norm("host:")),
                         (E_INVALID_FORMAT, "invalid format: server address has a malformed port"))

    def test_device_requests(self):
        req = request(b"POST", b"/v1/x", -5, b"dev")
        body = b'{"a":1}'
        pk = C.create_string_buffer(32)
        self.k.check(self.lib.kvp_device_key_public(SEED, pk, self.k.err))
        sig = self.k.fixed(self.lib.kvp_device_request_sign, 87, SEED, C.byref(req), body, C.c_size_t(len(body)))
        self.assertEqual(len(sig), 86)
        self.k.check(self.lib.kvp_device_request_verify(pk, C.byref(req), body, C.c_size_t(len(body)), *text(sig),
                                                        self.k.err))
        signed = self.k.sized(self.lib.kvp_device_request_bytes, C.byref(req), *text("d" * 64), text=False)
        self.assertEqual(signed[15:], b"POST\n/v1/x\n-5\ndev\n" + b"d" * 64)
        other = request(b"POST", b"/v1/y", -5, b"dev")
        self.assertEqual(self.failure(lambda: self.k.check(self.lib.kvp_device_request_verify(
            pk, C.byref(other), body, C.c_size_t(len(body)), *text(sig), self.k.err))),
            (E_INVALID_SIGNATURE, "invalid signature"))

    def test_records(self):
        out = self.k.sized(self.lib.kvp_record_json, *text("HeartbeatRes"), *text('{"server_time":5,"x":1}'))
        self.assertEqual(json.loads(out), {"server_time": 5})
        self.assertEqual(self.failure(lambda: self.k.sized(self.lib.kvp_record_json, *text("Nope"), *text("{}"))),
                         (E_INVALID_ARGUMENT, "invalid argument: unknown record Nope"))

    def test_vault_and_accounts(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "v", "vault.dat")
            vault = C.c_void_p()
            self.assertEqual(self.failure(lambda: self.k.check(self.lib.kvp_device_vault_open(
                *text(path), 0, C.byref(vault), self.k.err))), (E_NOT_FOUND, f"no vault at {path}"))
            self.k.check(self.lib.kvp_device_vault_open(*text(path), 1, C.byref(vault), self.k.err))
            install_id = self.k.sized(self.lib.kvp_device_vault_install_id, vault)
            self.assertEqual(len(install_id), 36)
            self.k.check(self.lib.kvp_device_vault_set_device_id(vault, *text("dev-9"), self.k.err))
            self.k.check(self.lib.kvp_device_vault_save(vault, self.k.err))
            self.lib.kvp_device_vault_free(vault)
            again = C.c_void_p()
            self.k.check(self.lib.kvp_device_vault_open(*text(path), 0, C.byref(again), self.k.err))
            self.assertEqual(self.k.sized(self.lib.kvp_device_vault_device_id, again), b"dev-9")
            self.assertEqual(self.k.sized(self.lib.kvp_device_vault_install_id, again), install_id)
            self.lib.kvp_device_vault_free(again)

        acc = C.c_void_p()
        self.k.check(self.lib.kvp_accounts_from_json(*text("{}"), C.byref(acc), self.k.err))
        index = C.c_size_t()
        account = {"username": "Steve", "is_microsoft": True, "uuid": "U", "access_token": "a",
                   "msa_refresh_token": "r"}
        self.k.check(self.lib.kvp_accounts_upsert(acc, *text(json.dumps(account)), C.byref(index), self.k.err))
        self.assertEqual(json.loads(self.k.sized(self.lib.kvp_accounts_grant, acc)),
                         {"kind": "microsoft", "username": "Steve", "uuid": "U", "access_token": "a",
                          "msa_refresh_token": "r"})
        self.k.check(self.lib.kvp_accounts_remove(acc, C.c_size_t(0), self.k.err))
        self.assertEqual(self.lib.kvp_accounts_count(acc), 0)
        self.assertEqual(self.failure(lambda: self.k.sized(self.lib.kvp_accounts_grant, acc)),
                         (E_NOT_FOUND, "no active account"))
        self.lib.kvp_accounts_free(acc)


if __name__ == "__main__":
    LIB = sys.argv[1]
    SEED = bytes.fromhex(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=1)
