#!/usr/bin/env python3
"""PyKCS11 signs and decrypts with the token's RSA key of a given label.

    sign_decrypt.py MODULE TOKEN LABEL   (the user PIN on standard input)

The signature is checked and the ciphertext made here, with the public key's
numbers and no PKCS#11, so the token is held to RSA itself, not to itself.
"""
import hashlib
import os
import sys

import PyKCS11
from PyKCS11 import LowLevel as ll

SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")


def pkcs1_type1(digest, k):
    t = SHA256_DIGEST_INFO + digest
    return b"\x00\x01" + b"\xff" * (k - len(t) - 3) + b"\x00" + t


def pkcs1_type2(message, k):
    pad = b""
    while len(pad) < k - len(message) - 3:
        pad += bytes(b for b in os.urandom(k) if b)
    return b"\x00\x02" + pad[: k - len(message) - 3] + b"\x00" + message


def main():
    module, token, label = sys.argv[1:4]
    pin = sys.stdin.readline().rstrip("\n")
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slots = [s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == token]
    if not slots:
        sys.exit(f"no token {token}")
    session = lib.openSession(slots[0], PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(pin)
    try:
        def one(cls, usage):
            found = session.findObjects([(ll.CKA_CLASS, cls), (ll.CKA_LABEL, label), (usage, True)])
            if not found:
                sys.exit(f"no {usage:#x} key labelled {label}")
            return found[0]

        def numbers(priv):
            key_id = bytes(session.getAttributeValue(priv, [ll.CKA_ID])[0])
            pubs = session.findObjects([(ll.CKA_CLASS, ll.CKO_PUBLIC_KEY), (ll.CKA_ID, key_id)])
            if not pubs:
                sys.exit(f"no public key with the ID {key_id.hex()}")
            n, e = session.getAttributeValue(pubs[0], [ll.CKA_MODULUS, ll.CKA_PUBLIC_EXPONENT])
            return int.from_bytes(bytes(n), "big"), int.from_bytes(bytes(e), "big")

        signer = one(ll.CKO_PRIVATE_KEY, ll.CKA_SIGN)
        n, e = numbers(signer)
        k = (n.bit_length() + 7) // 8
        data = os.urandom(700)
        sig = bytes(session.sign(signer, data, PyKCS11.Mechanism(ll.CKM_SHA256_RSA_PKCS)))
        if len(sig) != k or pow(int.from_bytes(sig, "big"), e, n) != int.from_bytes(
            pkcs1_type1(hashlib.sha256(data).digest(), k), "big"
        ):
            sys.exit("the signature does not verify")
        print(f"signed {len(data)} bytes, a {len(sig)}-byte signature that verifies")

        decrypter = one(ll.CKO_PRIVATE_KEY, ll.CKA_DECRYPT)
        n, e = numbers(decrypter)
        k = (n.bit_length() + 7) // 8
        plain = os.urandom(32)
        cipher = pow(int.from_bytes(pkcs1_type2(plain, k), "big"), e, n).to_bytes(k, "big")
        back = bytes(session.decrypt(decrypter, cipher, PyKCS11.Mechanism(ll.CKM_RSA_PKCS)))
        if back != plain:
            sys.exit("decryption gave other bytes")
        print(f"decrypted {len(plain)} bytes encrypted here")
    finally:
        session.logout()
        session.closeSession()


if __name__ == "__main__":
    main()
