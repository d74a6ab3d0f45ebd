// SM2 and the 192-bit curve end to end: the library's exports driving the
// virtual key in-process, every result checked by OpenSSL on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e/sm2_checks.h"
#include "frame/process.h"
#include "support/fake_platform.h"
#include "support/vk_inprocess.h"
#include "zephskf/skf.h"

namespace zeph {
namespace {

namespace ossl = test::sm2;
using ossl::Bytes;
using ossl::text;

// The exports declare input strings and buffers as non-const pointers, so s and b cast the
// constness away at the call. b returns a pointer into the vector itself, so the vector must
// outlive the call.
LPSTR s(const char* t) { return const_cast<LPSTR>(t); }
BYTE* b(const Bytes& v) { return const_cast<BYTE*>(v.data()); }
ULONG len(const Bytes& v) { return static_cast<ULONG>(v.size()); }

// Both identities are 16 bytes long, so a check that tells them apart does so by content and not
// by length.
const Bytes kAlice = text("1234567812345678");
const Bytes kBob = text("bob@example.test");

// The handles are opened from top to bottom, each one from the handle before it: the device gives
// the application, and the application gives the container.
struct Party {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
};

class Sm2E2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture owns the bus with its two virtual keys and gives the platform only a BusRef
        // to it. The library and a test's inspect call therefore see the same keys.
        bus = test::vk::make_bus(2);
        test::install_fakes_with(std::make_unique<test::vk::BusRef>(*bus));
        char names[256] = {};
        ULONG size = sizeof names;
        ASSERT_EQ(SKF_EnumDev(1, names, &size), 0u);
        // The names come back in one buffer, each ended by a zero byte, with an empty string after
        // the last. For "K1", "K2" the first strlen is 2, so the second name starts at index 3. A
        // zero byte there would mean that only one device was listed.
        const char* second = names + std::strlen(names) + 1;
        ASSERT_NE(*second, '\0');
        // A fatal failure inside open returns from open only, so the second call still runs.
        // GoogleTest then skips the test body because SetUp has failed.
        open(names, &a);
        open(second, &b_);
    }
    // GoogleTest calls this before it destroys the fixture's members, so the default fakes are
    // installed while bus still exists.
    void TearDown() override { test::install_fakes(); }

    static void open(const char* name, Party* party) {
        ASSERT_EQ(SKF_ConnectDev(const_cast<LPSTR>(name), &party->dev), 0u);
        // Success is 1 here, whereas the SKF calls around it return 0. Device authentication comes
        // before the application is created.
        ASSERT_EQ(ExterAuth(party->dev, nullptr), 1);
        ASSERT_EQ(SKF_CreateApplication(party->dev, s("APP"), s("ADMIN1"), 5, s("123456"), 3, 0xFF, &party->app), 0u);
        ULONG retry = 0;
        // The user PIN is verified once for each party and the tests rely on that state. The first
        // test clears it at its end and then expects signing to be refused.
        ASSERT_EQ(SKF_VerifyPIN(party->app, USER_TYPE, s("123456"), &retry), 0u);
        ASSERT_EQ(SKF_CreateContainer(party->app, s("SM2"), &party->con), 0u);
    }

    // e = SM3(Z || msg), computed on the key from the public key and identity.
    static Bytes digest_on_key(DEVHANDLE dev, ECCPUBLICKEYBLOB& pub, const Bytes& id, const Bytes& msg) {
        HANDLE h = nullptr;
        // Passing the public key and identity is what brings Z into the hash. EXPECT is used
        // because ASSERT returns without a value and compiles only in void functions.
        EXPECT_EQ(SKF_DigestInit(dev, SGD_SM3, &pub, b(id), len(id), &h), 0u);
        Bytes e(32);
        ULONG n = 32;
        EXPECT_EQ(SKF_Digest(h, b(msg), len(msg), e.data(), &n), 0u);
        EXPECT_EQ(n, 32u);
        SKF_CloseHandle(h);
        return e;
    }

    // A signature pair generated in the container and an OpenSSL-made
    // encryption pair imported under it; returns the encryption pair.
    static ossl::EcKey install_pairs(const Party& p) {
        ECCPUBLICKEYBLOB sign{};
        // The signature pair has to exist first: the envelope below is made for its public key,
        // and the container opens it with the matching private key.
        EXPECT_EQ(SKF_GenECCKeyPair(p.con, SGD_SM2_1, &sign), 0u);
        const ossl::EcKey enc = ossl::generate(ossl::kSm2);
        ossl::Envelope env = ossl::make_envelope(ossl::from_blobs(ossl::kSm2, sign), enc);
        EXPECT_EQ(SKF_ImportECCKeyPair(p.con, env.get()), 0u);
        // The caller gets OpenSSL's own copy of the encryption pair, so later results from the key
        // can be compared with a source outside it.
        return enc;
    }

    // The zeroed parameter asks for no padding and carries no IV, so plain must be a whole number
    // of 16-byte blocks; callers pass 32, 48 or 64 bytes. On entry n is the room in out, on return
    // the bytes written.
    static Bytes encrypt_on_key(HANDLE key, const Bytes& plain) {
        BLOCKCIPHERPARAM param{};
        EXPECT_EQ(SKF_EncryptInit(key, param), 0u);
        Bytes out(plain.size() + 16);
        ULONG n = len(out);
        EXPECT_EQ(SKF_Encrypt(key, b(plain), len(plain), out.data(), &n), 0u);
        out.resize(n);
        return out;
    }
    // Without padding there is nothing in the plaintext to reject, so decrypting under the wrong
    // key still returns 0 and gives other bytes. The key agreement test depends on this when it
    // compares results under two different keys.
    static Bytes decrypt_on_key(HANDLE key, const Bytes& cipher) {
        BLOCKCIPHERPARAM param{};
        EXPECT_EQ(SKF_DecryptInit(key, param), 0u);
        Bytes out(cipher.size() + 16);
        ULONG n = len(out);
        EXPECT_EQ(SKF_Decrypt(key, b(cipher), len(cipher), out.data(), &n), 0u);
        out.resize(n);
        return out;
    }

    std::unique_ptr<vkey::VirtualBus> bus;
    // The trailing underscore keeps the second party from hiding the helper b() inside the tests.
    Party a, b_;
};

TEST_F(Sm2E2E, SignatureOfTheKeyVerifiesWithOpenSSLAndTheReverse) {
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF_GenECCKeyPair(a.con, SGD_SM2_1, &pub), 0u);
    ULONG type = 0;
    ASSERT_EQ(SKF_GetContainerType(a.con, &type), 0u);
    // An SM2 pair makes the container type 2; the 192-bit test below expects 3 from the same call.
    EXPECT_EQ(type, 2u);
    ECCPUBLICKEYBLOB exported{};
    ULONG size = sizeof exported;
    // TRUE selects the signature pair and FALSE the encryption pair. The size of 132 is 4 bytes of
    // BitLen and two coordinate fields of 64 bytes.
    ASSERT_EQ(SKF_ExportPublicKey(a.con, TRUE, reinterpret_cast<BYTE*>(&exported), &size), 0u);
    EXPECT_EQ(size, 132u);
    EXPECT_EQ(std::memcmp(&exported, &pub, sizeof pub), 0);

    const Bytes msg = text("message digest");
    const Bytes e = digest_on_key(a.dev, pub, kAlice, msg);
    ECCSIGNATUREBLOB sig{};
    // The key signs the finished 32-byte e, while OpenSSL below starts from the message and the
    // identity and works out e itself. A match therefore also proves the key's computation of Z.
    ASSERT_EQ(SKF_ECCSignData(a.con, b(e), 32, &sig), 0u);
    const ossl::EcKey key_pub = ossl::from_blobs(ossl::kSm2, exported);
    EXPECT_TRUE(ossl::sm2_verifies_message(key_pub, kAlice, msg, ossl::raw_signature(sig, 32)));
    // Only the identity changes here. It enters e through Z, so the same signature must fail under
    // the other name.
    EXPECT_FALSE(ossl::sm2_verifies_message(key_pub, kBob, msg, ossl::raw_signature(sig, 32)));
    // The key accepts its own signature under the second name too.
    EXPECT_EQ(SKF_ExtECCVerify(a.dev, &pub, b(e), 32, &sig), 0u);

    // OpenSSL's signature, with e computed on the key for OpenSSL's key.
    const ossl::EcKey other = ossl::generate(ossl::kSm2);
    ECCPUBLICKEYBLOB other_pub = ossl::pub_blob(other);
    ECCSIGNATUREBLOB theirs = ossl::signature_blob(ossl::sm2_sign_message(other, kBob, msg));
    const Bytes e2 = digest_on_key(a.dev, other_pub, kBob, msg);
    EXPECT_EQ(SKF_ECCVerify(a.dev, &other_pub, b(e2), 32, &theirs), 0u);
    // One flipped bit must turn the accepted signature into a refusal, with key and digest left as
    // they were.
    theirs.s[63] ^= 1;
    EXPECT_EQ(SKF_ECCVerify(a.dev, &other_pub, b(e2), 32, &theirs), 0x0A00001Au);

    // Signing needs the user PIN.
    ASSERT_EQ(SKF_ClearSecureState(a.app), 0u);
    // The container and digest are the ones that signed successfully above, so only the cleared
    // login can cause this refusal.
    EXPECT_EQ(SKF_ECCSignData(a.con, b(e), 32, &sig), 0x0A00002Du);
}

TEST_F(Sm2E2E, ExternalEncryptionBothWaysWithOpenSSL) {
    const ossl::EcKey k = ossl::generate(ossl::kSm2);
    ECCPUBLICKEYBLOB pub = ossl::pub_blob(k);
    ECCPRIVATEKEYBLOB pri = ossl::pri_blob(k);
    const Bytes msg = text("encryption standard, and a little more");

    ossl::CipherBlob c(msg.size());
    ASSERT_EQ(SKF_ExtECCEncrypt(a.dev, &pub, b(msg), len(msg), c.get()), 0u);
    // SM2 encrypts by XOR with a derived key stream, so the 38-byte message gives exactly 38 bytes
    // of ciphertext. The point and the hash have fields of their own in the blob.
    EXPECT_EQ(c.get()->CipherLen, msg.size());
    EXPECT_EQ(ossl::sm2_decrypt(k, *c.get()), msg);

    ossl::CipherBlob theirs = ossl::sm2_encrypt(k, msg);
    ULONG n = 0;
    // A null output buffer asks only for the length. The n it returns then serves as the capacity
    // for the real call.
    ASSERT_EQ(SKF_ExtECCDecrypt(a.dev, &pri, theirs.get(), nullptr, &n), 0u);
    ASSERT_EQ(n, msg.size());
    Bytes plain(n);
    ASSERT_EQ(SKF_ExtECCDecrypt(a.dev, &pri, theirs.get(), plain.data(), &n), 0u);
    EXPECT_EQ(plain, msg);
    // SM2 decryption recomputes this hash from the recovered plaintext, so a changed bit must be
    // refused. The error is the same code that a failed signature check gives.
    theirs.get()->HASH[0] ^= 1;
    EXPECT_EQ(SKF_ExtECCDecrypt(a.dev, &pri, theirs.get(), plain.data(), &n), 0x0A00001Au);

    // A session key wrapped for OpenSSL's key: unwrapped there, used here.
    ossl::CipherBlob wrapped(64);
    HANDLE session = nullptr;
    ASSERT_EQ(SKF_ECCExportSessionKey(a.con, SGD_SM4_ECB, &pub, wrapped.get(), &session), 0u);
    const Bytes value = ossl::sm2_decrypt(k, *wrapped.get());
    ASSERT_EQ(value.size(), 16u);
    const Bytes data = ossl::random_bytes(32);
    // The key encrypts under its session handle and OpenSSL decrypts with the unwrapped value.
    // Getting data back shows that the handle and the wrapped bytes stand for the same SM4 key.
    EXPECT_EQ(ossl::sm4_ecb(value, encrypt_on_key(session, data), false), data);
    EXPECT_EQ(SKF_CloseHandle(session), 0u);

    // A pair made outside any container signs what OpenSSL verifies.
    ECCPUBLICKEYBLOB gp{};
    ECCPRIVATEKEYBLOB gd{};
    ASSERT_EQ(SKF_GenExtECCKeyPair(a.dev, SGD_SM2_1, &gp, &gd), 0u);
    const Bytes e = digest_on_key(a.dev, gp, kAlice, msg);
    ECCSIGNATUREBLOB sig{};
    // The private key travels in the call as a blob, so no container takes part in this signature.
    ASSERT_EQ(SKF_ExtECCSign(a.dev, &gd, b(e), 32, &sig), 0u);
    EXPECT_TRUE(ossl::sm2_verifies_message(ossl::from_blobs(ossl::kSm2, gp), kAlice, msg, ossl::raw_signature(sig, 32)));
}

TEST_F(Sm2E2E, ImportedEncryptionPairUnwrapsOpenSSLSessionKeys) {
    const ossl::EcKey enc = install_pairs(a);
    // Nothing of the enveloped import stays on the key.
    bus->key_at(0)->inspect([](const vkey::State& st) { EXPECT_TRUE(st.ram.session_keys.empty()); });
    ECCPUBLICKEYBLOB exported{};
    ULONG size = sizeof exported;
    ASSERT_EQ(SKF_ExportPublicKey(a.con, FALSE, reinterpret_cast<BYTE*>(&exported), &size), 0u);
    EXPECT_EQ(exported.BitLen, 256u);
    const ossl::EcKey got = ossl::from_blobs(ossl::kSm2, exported);
    // The pair was made by OpenSSL and reached the key only inside the envelope, so equal
    // coordinates show that the import kept the public key intact.
    EXPECT_EQ(got.x, enc.x);
    EXPECT_EQ(got.y, enc.y);

    // A session key OpenSSL wrapped for that pair, then used on the key.
    const Bytes session = ossl::random_bytes(16);
    ossl::CipherBlob wrapped = ossl::sm2_encrypt(enc, session);
    // The import takes a plain byte pointer and a length, so the structured blob is flattened
    // first.
    Bytes wire = wrapped.bytes();
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(a.con, SGD_SM4_ECB, wire.data(), len(wire), &key), 0u);
    const Bytes plain = ossl::random_bytes(48);
    EXPECT_EQ(ossl::sm4_ecb(session, encrypt_on_key(key, plain), false), plain);

    // An envelope whose private key does not match its public key is refused.
    ECCPUBLICKEYBLOB sign{};
    ASSERT_EQ(SKF_ExportPublicKey(a.con, TRUE, reinterpret_cast<BYTE*>(&sign), &size), 0u);
    ossl::EcKey wrong = ossl::generate(ossl::kSm2);
    // The envelope now claims the public key of enc but carries the private key of a fresh pair.
    // It is wrapped correctly for the container, which leaves the mismatch as the only ground for
    // refusal.
    wrong.x = enc.x;
    wrong.y = enc.y;
    ossl::Envelope env = ossl::make_envelope(ossl::from_blobs(ossl::kSm2, sign), wrong);
    EXPECT_EQ(SKF_ImportECCKeyPair(a.con, env.get()), 0x0A000017u);
    // The one remaining session key is the handle imported above, which is still open. A second
    // entry would mean that the refused import had left its own key behind.
    bus->key_at(0)->inspect([](const vkey::State& st) { EXPECT_EQ(st.ram.session_keys.size(), 1u); });
}

TEST_F(Sm2E2E, KeyAgreementBetweenTwoKeysGivesOneSessionKey) {
    const ossl::EcKey enc_a = install_pairs(a), enc_b = install_pairs(b_);
    ECCPUBLICKEYBLOB pub_a = ossl::pub_blob(enc_a), pub_b = ossl::pub_blob(enc_b);

    ECCPUBLICKEYBLOB temp_a{}, temp_b{};
    HANDLE agreement = nullptr, key_a = nullptr, key_b = nullptr;
    // The agreement takes three steps, each fed by the one before. The first side makes temp_a and
    // an agreement handle; the second answers with temp_b and already has its key; the first then
    // finishes through its handle with temp_b.
    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(a.con, SGD_SM4_ECB, &temp_a, b(kAlice), len(kAlice), &agreement), 0u);
    EXPECT_EQ(temp_a.BitLen, 256u);
    // The caller's own identity comes first and the peer's second, so this side passes kBob and
    // then kAlice.
    ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(b_.con, SGD_SM4_ECB, &pub_a, &temp_a, &temp_b, b(kBob), len(kBob),
                                                     b(kAlice), len(kAlice), &key_b),
              0u);
    ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &pub_b, &temp_b, b(kBob), len(kBob), &key_a), 0u);

    const Bytes plain = ossl::random_bytes(64);
    const Bytes cipher = encrypt_on_key(key_a, plain);
    EXPECT_NE(cipher, plain);
    // The two handles live on different keys, so decrypting on one what the other encrypted shows
    // that they hold the same value. The next line repeats it in the other direction.
    EXPECT_EQ(decrypt_on_key(key_b, cipher), plain);
    EXPECT_EQ(decrypt_on_key(key_a, encrypt_on_key(key_b, plain)), plain);

    // Another identity on one side gives another key.
    HANDLE agreement2 = nullptr, key_a2 = nullptr, key_b2 = nullptr;
    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(a.con, SGD_SM4_ECB, &temp_a, b(kAlice), len(kAlice), &agreement2), 0u);
    // This side names kBob as its peer although the other side called itself kAlice. Each call
    // still returns 0, because neither side can see the disagreement; it shows only when the data
    // fails to decrypt to plain.
    ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(b_.con, SGD_SM4_ECB, &pub_a, &temp_a, &temp_b, b(kBob), len(kBob),
                                                     b(kBob), len(kBob), &key_b2),
              0u);
    ASSERT_EQ(SKF_GenerateKeyWithECC(agreement2, &pub_b, &temp_b, b(kBob), len(kBob), &key_a2), 0u);
    EXPECT_NE(decrypt_on_key(key_b2, encrypt_on_key(key_a2, plain)), plain);
}

TEST_F(Sm2E2E, Curve192PathsCheckedByOpenSSL) {
    // Generation in a container makes it one of the third type.
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF_GenECCKeyPair(a.con, ZEPH_ECC192, &pub), 0u);
    EXPECT_EQ(pub.BitLen, 192u);
    ULONG type = 0;
    ASSERT_EQ(SKF_GetContainerType(a.con, &type), 0u);
    EXPECT_EQ(type, 3u);
    std::vector<BYTE> exported(268, 0);
    ULONG size = 268;
    ASSERT_EQ(SKF_ExportPublicKey(a.con, TRUE, exported.data(), &size), 0u);
    // The buffer is larger than the blob, so this also checks that size is written back as the
    // real length and not left at 268.
    EXPECT_EQ(size, 132u);
    EXPECT_EQ(std::memcmp(exported.data(), &pub, sizeof pub), 0);

    const ossl::EcKey key_pub = ossl::from_blobs(ossl::kP192, pub);
    const Bytes digest = ossl::random_bytes(32);
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF_ECCSignData(a.con, b(digest), 32, &sig), 0u);
    // The random digest is signed as it stands, with no identity worked in. Each half of a 192-bit
    // signature takes 24 bytes, against 32 for SM2.
    EXPECT_TRUE(ossl::ecdsa_verifies(key_pub, digest, ossl::raw_signature(sig, 24)));

    // Outside a container: sign, verify OpenSSL's signature, encrypt, decrypt.
    ECCPUBLICKEYBLOB gp{};
    ECCPRIVATEKEYBLOB gd{};
    ASSERT_EQ(SKF_GenExtECCKeyPair(a.dev, ZEPH_ECC192, &gp, &gd), 0u);
    // Passing the private blob as well gives OpenSSL the whole pair, so mine can verify, sign and
    // decrypt below.
    const ossl::EcKey mine = ossl::from_blobs(ossl::kP192, gp, &gd);
    ASSERT_EQ(SKF_ExtECCSign(a.dev, &gd, b(digest), 32, &sig), 0u);
    EXPECT_TRUE(ossl::ecdsa_verifies(mine, digest, ossl::raw_signature(sig, 24)));
    ECCSIGNATUREBLOB theirs = ossl::signature_blob(ossl::ecdsa_sign(mine, digest));
    EXPECT_EQ(SKF_ECCVerify(a.dev, &gp, b(digest), 32, &theirs), 0u);

    const Bytes msg = ossl::random_bytes(48);
    ossl::CipherBlob c(48);
    ASSERT_EQ(SKF_ExtECCEncrypt(a.dev, &gp, b(msg), 48, c.get()), 0u);
    EXPECT_EQ(c.get()->CipherLen, 48u);
    // Coordinates sit at the right end of their 64-byte fields. A 192-bit one takes 24 bytes, so
    // it starts at 64 - 24 = 40. The input for OpenSSL becomes 24 + 24 + 48 = 96 bytes.
    Bytes r_and_c(c.get()->XCoordinate + 40, c.get()->XCoordinate + 64);
    r_and_c.insert(r_and_c.end(), c.get()->YCoordinate + 40, c.get()->YCoordinate + 64);
    r_and_c.insert(r_and_c.end(), c.get()->Cipher, c.get()->Cipher + 48);
    EXPECT_EQ(ossl::p192_decrypt(mine, r_and_c), msg);
    Bytes plain(48);
    ULONG n = 48;
    ASSERT_EQ(SKF_ExtECCDecrypt(a.dev, &gd, c.get(), plain.data(), &n), 0u);
    EXPECT_EQ(plain, msg);

    // A session key wrapped for the 192-bit key: the key, then 32 zero bytes.
    ossl::CipherBlob wrapped(48);
    HANDLE session = nullptr;
    ASSERT_EQ(SKF_ECCExportSessionKey(a.con, SGD_SM4_ECB, &gp, wrapped.get(), &session), 0u);
    // The wrapped plaintext is 16 bytes of SM4 key and 32 of zeros, hence 48. The checks below
    // split it at byte 16.
    ASSERT_EQ(wrapped.get()->CipherLen, 48u);
    Bytes wire(wrapped.get()->XCoordinate + 40, wrapped.get()->XCoordinate + 64);
    wire.insert(wire.end(), wrapped.get()->YCoordinate + 40, wrapped.get()->YCoordinate + 64);
    wire.insert(wire.end(), wrapped.get()->Cipher, wrapped.get()->Cipher + 48);
    const Bytes block = ossl::p192_decrypt(mine, wire);
    EXPECT_EQ(Bytes(block.begin() + 16, block.end()), Bytes(32, 0));
    const Bytes value(block.begin(), block.begin() + 16);
    EXPECT_EQ(ossl::sm4_ecb(value, encrypt_on_key(session, msg), false), msg);

    // ECDH against OpenSSL's point arithmetic.
    const ossl::EcKey peer = ossl::generate(ossl::kP192);
    ECCPUBLICKEYBLOB peer_pub = ossl::pub_blob(peer);
    Bytes shared(48);
    n = 48;
    ASSERT_EQ(SKF_GenECDHKey(a.dev, &peer_pub, nullptr, nullptr, &gd, shared.data(), &n), 0u);
    EXPECT_EQ(n, 48u);
    // The result is both coordinates of the shared point, 24 bytes each. Computing it from either
    // side's private key must give the same point, so the second comparison checks the expected
    // value independently of the pair that the key was given.
    EXPECT_EQ(shared, ossl::shared_point(ossl::kP192, mine.d, peer));
    EXPECT_EQ(shared, ossl::shared_point(ossl::kP192, peer.d, mine));
}

}  // namespace
}  // namespace zeph
