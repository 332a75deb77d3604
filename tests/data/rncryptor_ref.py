#!/usr/bin/env python3
"""Reference RNCryptor blobs made independently of the backend: PBKDF2 and HMAC from hashlib/hmac,
AES-256-CBC from the openssl command line.

  rncryptor_ref.py seal PASSWORD ENC_SALT_HEX HMAC_SALT_HEX IV_HEX PLAINTEXT_HEX  -> Base64 blob
  rncryptor_ref.py open PASSWORD BLOB                                               -> plaintext hex
"""
import base64, hashlib, hmac, subprocess, sys

KDF = {2: ("sha1", 10000, 8), 3: ("sha1", 10000, 8), 4: ("sha256", 600000, 16)}


def key(version, password, salt):
    digest, rounds, _ = KDF[version]
    return hashlib.pbkdf2_hmac(digest, password.encode("utf-8"), salt, rounds, 32)


def aes(decrypt, k, iv, data):
    args = ["openssl", "enc", "-aes-256-cbc", "-K", k.hex(), "-iv", iv.hex()]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def seal(password, esalt, hsalt, iv, plain):
    version = 4 if len(esalt) == 16 else 3
    head = bytes([version, 1]) + esalt + hsalt + iv
    body = head + aes(False, key(version, password, esalt), iv, plain)
    return base64.b64encode(body + hmac.new(key(version, password, hsalt), body, hashlib.sha256).digest()).decode()


def open_(password, blob):
    raw = base64.b64decode(blob)
    version = raw[0]
    s = KDF[version][2]
    esalt, hsalt, iv = raw[2:2 + s], raw[2 + s:2 + 2 * s], raw[2 + 2 * s:18 + 2 * s]
    mac = hmac.new(key(version, password, hsalt), raw[:-32], hashlib.sha256).digest()
    if not hmac.compare_digest(mac, raw[-32:]):
        sys.exit("bad hmac")
    return aes(True, key(version, password, esalt), iv, raw[18 + 2 * s:-32])


if __name__ == "__main__":
    if sys.argv[1] == "seal":
        pw, es, hs, iv, pt = sys.argv[2:7]
        print(seal(pw, bytes.fromhex(es), bytes.fromhex(hs), bytes.fromhex(iv), bytes.fromhex(pt)))
    else:
        print(open_(sys.argv[2], sys.argv[3]).hex())
