// Session keys, SM4, digests and MACs against the in-process virtual key,
// each result checked by OpenSSL on its own.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "e2e/symmetric_checks.h"
#include "frame/process.h"
#include "support/fake_platform.h"
#include "support/vk_inprocess.h"
#include "transport/transport.h"

namespace zeph {
namespace {

namespace sym = test::sym;
using sym::Bytes;
using sym::pattern;

// Each test here starts with a fresh one-key virtual bus behind the library and one open device,
// dev. The tests work through the SKF calls alone; key() reaches behind them to the virtual key's
// own state, either to look at what a call left there or to plant what a call will need. Results
// are then held against OpenSSL or against a second run of the same operation. The fixture owns
// the bus, while the platform fakes are given only a BusRef to it, so setup and teardown have to
// keep their order.
class SymmetricE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The bus has to exist before the BusRef made from it, and the fakes have to be in place
        // before open_by_index looks for a device. The lock covers the opening and is released
        // when SetUp returns, before the test body makes its SKF calls.
        bus = test::vk::make_bus(1);
        test::install_fakes_with(std::make_unique<test::vk::BusRef>(*bus));
        LockScope scope(process().lock());
        dev = transport::open_by_index(process(), 0);
        ASSERT_NE(dev, nullptr);
    }
    // GoogleTest runs this before it destroys the fixture, so the BusRef is replaced while the bus
    // it was made from is still there.
    void TearDown() override { test::install_fakes(); }

    vkey::VirtualKey& key() { return *bus->key_at(0); }

    std::unique_ptr<vkey::VirtualBus> bus;
    DevHandle dev = nullptr;
};

TEST_F(SymmetricE2E, Sm4InEveryModeMatchesOpenSsl) { sym::check_cipher_matrix(dev); }
TEST_F(SymmetricE2E, DigestsMatchOpenSsl) { sym::check_plain_digests(dev); }
TEST_F(SymmetricE2E, Sm3WithZVerifiesAsOpenSslSignature) { sym::check_sm3_with_z(dev); }
TEST_F(SymmetricE2E, CbcMacMatchesOpenSsl) { sym::check_mac(dev); }

TEST_F(SymmetricE2E, KeyRefusesWhatItDoesNotHave) {
    BYTE k[16] = {};
    // Used for every key in this test. The refused SM1 call comes first, the CBC key then lives
    // until the first SKF_CloseHandle, and the ECB key takes its place.
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(dev, k, SGD_SM1_ECB, &h), 0x0A000004u);
    ASSERT_EQ(SKF_SetSymmKey(dev, k, SGD_SM4_CBC, &h), 0u);
    BLOCKCIPHERPARAM p = sym::cipher_param(pattern(16, 1), 1);
    p.IVLen = 8;  // CBC needs a whole block of IV
    EXPECT_EQ(SKF_EncryptInit(h, p), 0x0A000006u);
    HANDLE hash = nullptr;
    // 8 is neither SGD_SM3 (1) nor SGD_SHA1 (2), and it gets the same answer as the SM1 key above.
    EXPECT_EQ(SKF_DigestInit(dev, 0x00000008, nullptr, nullptr, 0, &hash), 0x0A000004u);
    // A digest fed without a start, and an identity without the signer's key.
    ASSERT_EQ(SKF_DigestInit(dev, SGD_SHA1, nullptr, nullptr, 0, &hash), 0u);
    BYTE out[32];
    ULONG n = sizeof out;
    // Finishing ends the digest but leaves the handle open, so the update that follows meets a
    // handle with no operation running. The 32 bytes of out are ample for a SHA-1 value of 20.
    ASSERT_EQ(SKF_DigestFinal(hash, out, &n), 0u);
    EXPECT_EQ(SKF_DigestUpdate(hash, k, 16), 0x0A000013u);
    BYTE id[4] = {'u', 's', 'e', 'r'};
    EXPECT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, id, 4, &hash), 0x0A000006u);
    // A released key is gone for good.
    ASSERT_EQ(SKF_CloseHandle(h), 0u);
    ASSERT_EQ(SKF_SetSymmKey(dev, k, SGD_SM4_ECB, &h), 0u);
    // Read while the handle is still open, because h must not be followed once it is closed.
    const ULONG released_id = static_cast<const HandleRecord*>(h)->key_id;
    ASSERT_EQ(SKF_CloseHandle(h), 0u);
    // Looks into the key's own memory: a closed handle on the host side would not show that the
    // key dropped its copy too. An empty list passes as well.
    key().inspect([&](const vkey::State& s) {
        for (const auto& sk : s.ram.session_keys) EXPECT_NE(sk.id, released_id);
    });
}

TEST_F(SymmetricE2E, DecryptionWithTheWrongKeyFailsItsPaddingCheck) {
    // 40 bytes are two whole blocks and 8 bytes over, so padding adds 8 more and the ciphertext is
    // 48 bytes.
    const Bytes k1 = pattern(16, 1), k2 = pattern(16, 2), plain = pattern(40, 3);
    HANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(k1.data()), SGD_SM4_ECB, &a), 0u);
    ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(k2.data()), SGD_SM4_ECB, &b), 0u);
    Bytes cipher(48);
    ULONG n = 48;
    ASSERT_EQ(SKF_EncryptInit(a, sym::cipher_param({}, 1)), 0u);
    ASSERT_EQ(SKF_Encrypt(a, const_cast<BYTE*>(plain.data()), 40, cipher.data(), &n), 0u);
    ASSERT_EQ(n, 48u);
    // With a wrong key the last block is noise; the padding check catches
    // it unless the noise happens to end in a sound padding (a 1-in-256-ish
    // chance fixed by these inputs).
    ASSERT_EQ(SKF_DecryptInit(b, sym::cipher_param({}, 1)), 0u);
    Bytes back(48);
    ULONG m = 48;
    const ULONG rc = SKF_Decrypt(b, cipher.data(), 48, back.data(), &m);
    // The patterns are fixed, so every run takes the same branch. Both are kept so that other
    // inputs would still be judged rightly: if noise passes for padding, the text must at least
    // differ from the original.
    if (rc == 0) {
        EXPECT_NE(Bytes(back.begin(), back.begin() + m), plain);
    } else {
        EXPECT_EQ(rc, 0x0A000001u);
    }
}

// A call refused with 0x0A000020 leaves its operation as it was: called again
// with the size the cell then holds, it gives what one right call gives.
TEST_F(SymmetricE2E, ACallRefusedForItsBufferGivesTheRightAnswerWhenCalledAgain) {
    // The 20-byte plain needs padding and grows to 32 bytes. The 32-byte blocks value is two whole
    // blocks, which the unpadded and MAC cases need.
    const Bytes k = pattern(16, 4), iv = pattern(16, 5), plain = pattern(20, 6), blocks = pattern(32, 7);
    HANDLE ecb = nullptr, cbc = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(k.data()), SGD_SM4_ECB, &ecb), 0u);
    ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(k.data()), SGD_SM4_CBC, &cbc), 0u);
    BYTE* in = const_cast<BYTE*>(plain.data());
    BYTE* in32 = const_cast<BYTE*>(blocks.data());
    // Encrypts in one call with room for a whole extra block of padding, then cuts the result to
    // the length reported: 20 bytes get 36 bytes of room and use 32. It checks with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    const auto cipher_of = [&](HANDLE key, ULONG padding, const Bytes& what) {
        Bytes out(what.size() + 16);
        ULONG n = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_EncryptInit(key, sym::cipher_param(iv, padding)), 0u);
        EXPECT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(what.data()), static_cast<ULONG>(what.size()), out.data(), &n), 0u);
        out.resize(n);
        return out;
    };
    const Bytes ecb_pad = cipher_of(ecb, 1, plain), cbc_pad = cipher_of(cbc, 1, plain), cbc_raw = cipher_of(cbc, 0, blocks);
    // These four are shared by the cases below: a start function sets the handle and the finish
    // function reads it later, both by reference. They must therefore outlive the loop that runs
    // the cases.
    HANDLE hash = nullptr, mac = nullptr;
    BYTE scratch[64];
    ULONG scratch_len = 0;

    // start and finish are separate so that the loop can run the same operation twice, and can
    // call finish a second time without a new start.
    struct Case {
        const char* name;
        std::function<void()> start;                 // begins the operation
        std::function<ULONG(BYTE*, ULONG*)> finish;  // the call under test
    };
    // Builds a decryption case. Its own parameters are captured by value, since they are gone once
    // it returns and the case runs later; iv and the scratch buffer belong to the test and are
    // taken by reference. The name stays null until the caller fills it in.
    const auto decrypt = [&](HANDLE key, ULONG padding, const Bytes& c, bool one_call) {
        return Case{nullptr,
                    [&, key, padding, c, one_call] {
                        ASSERT_EQ(SKF_DecryptInit(key, sym::cipher_param(iv, padding)), 0u);
                        if (one_call) return;
                        // The cell carries the room going in and the length coming out, so it is
                        // set again before each update. The scratch output is dropped, as the test
                        // looks at what the final call returns.
                        scratch_len = sizeof scratch;
                        ASSERT_EQ(SKF_DecryptUpdate(key, const_cast<BYTE*>(c.data()), static_cast<ULONG>(c.size()), scratch,
                                                    &scratch_len),
                                  0u);
                    },
                    [&, key, c, one_call](BYTE* out, ULONG* n) {
                        return one_call ? SKF_Decrypt(key, const_cast<BYTE*>(c.data()), static_cast<ULONG>(c.size()), out, n)
                                        : SKF_DecryptFinal(key, out, n);
                    }};
    };
    std::vector<Case> cases = {
        {"SKF_Digest", [&] { ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), 0u); },
         [&](BYTE* out, ULONG* n) { return SKF_Digest(hash, in, 20, out, n); }},
        {"SKF_DigestFinal",
         [&] {
             ASSERT_EQ(SKF_DigestInit(dev, SGD_SHA1, nullptr, nullptr, 0, &hash), 0u);
             ASSERT_EQ(SKF_DigestUpdate(hash, in, 20), 0u);
         },
         [&](BYTE* out, ULONG* n) { return SKF_DigestFinal(hash, out, n); }},
        {"SKF_Mac",
         [&] {
             // SKF_MacInit takes the parameters by pointer, and mp is gone when this function
             // returns. The later SKF_Mac therefore has to work without it.
             BLOCKCIPHERPARAM mp = sym::cipher_param(iv, 0);
             ASSERT_EQ(SKF_MacInit(cbc, &mp, &mac), 0u);
         },
         [&](BYTE* out, ULONG* n) { return SKF_Mac(mac, in32, 32, out, n); }},
        {"SKF_MacFinal",
         [&] {
             BLOCKCIPHERPARAM mp = sym::cipher_param(iv, 0);
             ASSERT_EQ(SKF_MacInit(cbc, &mp, &mac), 0u);
             ASSERT_EQ(SKF_MacUpdate(mac, in32, 32), 0u);
         },
         [&](BYTE* out, ULONG* n) { return SKF_MacFinal(mac, out, n); }},
        {"SKF_Encrypt CBC padding", [&] { ASSERT_EQ(SKF_EncryptInit(cbc, sym::cipher_param(iv, 1)), 0u); },
         [&](BYTE* out, ULONG* n) { return SKF_Encrypt(cbc, in, 20, out, n); }},
        {"SKF_EncryptFinal CBC padding",
         [&] {
             ASSERT_EQ(SKF_EncryptInit(cbc, sym::cipher_param(iv, 1)), 0u);
             // 20 bytes pad to 32, so an update that writes the one full block leaves 4 bytes
             // waiting, and the final call has the padded 16-byte block to give.
             scratch_len = sizeof scratch;
             ASSERT_EQ(SKF_EncryptUpdate(cbc, in, 20, scratch, &scratch_len), 0u);
         },
         [&](BYTE* out, ULONG* n) { return SKF_EncryptFinal(cbc, out, n); }},
    };
    // Adds six cases to the six above: ECB with padding and CBC with and without it, each finished
    // by one call and by update plus final.
    for (const bool one_call : {true, false}) {
        cases.push_back(decrypt(ecb, 1, ecb_pad, one_call));
        cases.back().name = one_call ? "SKF_Decrypt ECB padding" : "SKF_DecryptFinal ECB padding";
        cases.push_back(decrypt(cbc, 1, cbc_pad, one_call));
        cases.back().name = one_call ? "SKF_Decrypt CBC padding" : "SKF_DecryptFinal CBC padding";
        cases.push_back(decrypt(cbc, 0, cbc_raw, one_call));
        cases.back().name = one_call ? "SKF_Decrypt CBC no padding" : "SKF_DecryptFinal CBC no padding";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.start();
        Bytes once(64);
        ULONG n = static_cast<ULONG>(once.size());
        // The reference run, with 64 bytes of room, which is more than any of these results needs.
        ASSERT_EQ(c.finish(once.data(), &n), 0u);
        once.resize(n);
        // An empty result would make the size minus one below wrap round to a huge number. It also
        // means that SKF_DecryptFinal must return data even without padding, so SKF_DecryptUpdate
        // has to hold some back although it was given the whole ciphertext.
        ASSERT_FALSE(once.empty());

        c.start();
        // The first buffer starts as zeros and this one as 0xEE, so a byte that neither run writes
        // shows up as a difference instead of passing unnoticed.
        Bytes again(64, 0xEE);
        // One byte short of the real result: 31 for an SM3 digest, 19 for a SHA-1 digest or for
        // the 20-byte text decrypted in one call.
        ULONG small = static_cast<ULONG>(once.size() - 1);
        ASSERT_EQ(c.finish(again.data(), &small), 0x0A000020u);
        // The size asked for may be larger than the result, since the length before padding comes
        // off is an acceptable answer: 32 for a text of 20. It may not exceed the 64 bytes held
        // here, or the retry would be told of room that does not exist.
        ASSERT_GE(small, once.size()) << "the cell must say what is needed";
        ASSERT_LE(small, again.size());
        // No start in between: the refused call must have kept the data and chaining state it was
        // given. For one-call forms the same input is passed again and must not be counted twice.
        ASSERT_EQ(c.finish(again.data(), &small), 0u);
        again.resize(small);
        EXPECT_EQ(test::vk::to_hex(again), test::vk::to_hex(once));
    }
}

// Without padding, no data is no ciphertext and no ciphertext no data: the
// size queries say 0, the calls write 0, and nothing asks for room.
TEST_F(SymmetricE2E, NothingEncryptsToNothingAndBackWithoutPadding) {
    const Bytes k = pattern(16, 8);
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(k.data()), SGD_SM4_ECB, &key), 0u);
    // Gives the empty input a real address, so that the zero length is what is being tested and
    // not a null pointer.
    BYTE none[1] = {0};
    BYTE out[16];
    using Init = ULONG (*)(HANDLE, BLOCKCIPHERPARAM);
    using OneCall = ULONG (*)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
    using Final = ULONG (*)(HANDLE, BYTE*, ULONG*);
    // Encryption and decryption have matching signatures, so one loop body can serve both through
    // function pointers.
    struct Way {
        const char* name;
        Init init;
        OneCall one_call;
        Final final;
    };
    for (const Way& w : {Way{"encrypt", SKF_EncryptInit, SKF_Encrypt, SKF_EncryptFinal},
                         Way{"decrypt", SKF_DecryptInit, SKF_Decrypt, SKF_DecryptFinal}}) {
        for (const bool one_call : {false, true}) {
            SCOPED_TRACE(std::string(w.name) + (one_call ? ", one call" : ", final"));
            ASSERT_EQ(w.init(key, sym::cipher_param({}, 0)), 0u);
            const auto call = [&](BYTE* buf, ULONG* n) {
                return one_call ? w.one_call(key, none, 0, buf, n) : w.final(key, buf, n);
            };
            // Starts at a value that is not the answer, so a call that returns success without
            // writing the cell is caught.
            ULONG n = 99;
            EXPECT_EQ(call(nullptr, &n), 0u);
            EXPECT_EQ(n, 0u) << "size query";
            // Zero bytes of room must be enough for zero bytes of output, not a reason for
            // SAR_BUFFER_TOO_SMALL. There is no new init here, so the size query before it must
            // have left the operation open.
            n = 0;
            EXPECT_EQ(call(out, &n), 0u);
            EXPECT_EQ(n, 0u);
        }
    }
    // With padding an empty ciphertext is no ciphertext at all.
    ASSERT_EQ(SKF_DecryptInit(key, sym::cipher_param({}, 1)), 0u);
    ULONG n = sizeof out;
    EXPECT_EQ(SKF_DecryptFinal(key, out, &n), 0x0A000001u);
}

// ------------------------------------------------------------ imports

// A DER SM2 ciphertext (SEQUENCE of x, y, C3, C2) read into an ECCCIPHERBLOB.
struct Der {
    // A reference, so the bytes must outlive the reader. pos moves forward through every read,
    // which makes the order of calls the order of the fields.
    const Bytes& b;
    std::size_t pos = 0;
    std::size_t len() {
        std::size_t n = b.at(pos++);
        // Below 0x80 the byte is the length itself. Otherwise its low seven bits say how many
        // big-endian length bytes follow: 82 01 00 means two bytes, giving 256.
        if (n & 0x80) {
            const std::size_t k = n & 0x7F;
            n = 0;
            for (std::size_t i = 0; i < k; ++i) n = n << 8 | b.at(pos++);
        }
        return n;
    }
    // Reads one tag, length and value, returns a copy of the value and leaves pos at the next
    // item. A wrong tag is recorded as a test failure but does not stop the reading.
    Bytes item(std::uint8_t tag) {
        EXPECT_EQ(b.at(pos++), tag);
        const std::size_t n = len();
        Bytes v(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        return v;
    }
};

// Turns a DER integer back into a field of fixed width. DER drops leading zeros and puts a 00
// before a set top bit, so a 32-byte coordinate may arrive as 33 bytes, which loses its first, or
// as 31, which gains a zero in front. The value must fit in n bytes once its leading zeros are
// gone.
Bytes right_aligned(Bytes v, std::size_t n) {
    while (v.size() > n && v.front() == 0) v.erase(v.begin());
    Bytes out(n - v.size(), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A bits value of 0 leaves the size alone, as for SM2, whose curve fixes it; any other value is
// set as the RSA modulus length. The context is freed on return, while the key passes to the
// caller.
Pkey generate(const char* type, unsigned bits) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    if (bits != 0) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)), 1);
    }
    EXPECT_EQ(EVP_PKEY_generate(ctx.get(), &k), 1);
    return Pkey(k, EVP_PKEY_free);
}

// Writes the number big-endian, padded with zeros on the left to exactly n bytes: 65537 in 4 bytes
// becomes 00 01 00 01. OpenSSL allocates the BIGNUM because v starts out null, so it is freed
// here, and wiped, since it may be a private value.
Bytes bn_param(EVP_PKEY* k, const char* name, std::size_t n) {
    BIGNUM* v = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &v), 1);
    Bytes out(n);
    EXPECT_EQ(BN_bn2binpad(v, out.data(), static_cast<int>(n)), static_cast<int>(n));
    BN_clear_free(v);
    return out;
}

Bytes encrypt_to(EVP_PKEY* k, const Bytes& msg, bool rsa) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    if (rsa) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    }
    std::size_t n = 0;
    // The first call only asks for the size, which may be an upper bound, as SM2's DER integers
    // vary in length. The second call encrypts and sets n to the true length, to which the result
    // is cut.
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &n, msg.data(), msg.size()), 1);
    Bytes out(n);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &n, msg.data(), msg.size()), 1);
    out.resize(n);
    return out;
}

// One key in three forms: for OpenSSL, for planting in the virtual key, and as the public blob
// that SKF calls take.
struct Sm2Pair {
    Pkey key{nullptr, EVP_PKEY_free};
    vkey::KeyPair pair;
    ECCPUBLICKEYBLOB blob{};
};

Sm2Pair sm2_pair() {
    Sm2Pair p;
    p.key = generate("SM2", 0);
    Bytes point(65);
    std::size_t plen = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(p.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), 65, &plen), 1);
    p.pair.alg = vkey::KeyAlg::sm2;
    p.pair.bits = 256;
    p.pair.ec_private = bn_param(p.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    // An uncompressed point is a 04 byte, then X in bytes 1 to 32 and Y in bytes 33 to 64, 65
    // bytes in all.
    p.pair.ec_x.assign(point.begin() + 1, point.begin() + 33);
    p.pair.ec_y.assign(point.begin() + 33, point.end());
    p.blob.BitLen = 256;
    // The blob's coordinate fields are 64 bytes wide, and a 256-bit value sits in the last 32. The
    // zeros in front come from the blob's initialiser.
    std::memcpy(p.blob.XCoordinate + 32, point.data() + 1, 32);
    std::memcpy(p.blob.YCoordinate + 32, point.data() + 33, 32);
    return p;
}

void der_item(Bytes& out, std::uint8_t tag, Bytes v) {
    // DER integers must be as short as possible and not look negative, so leading zeros go and a
    // 00 returns if the top bit is set: 00 00 9A becomes 00 9A.
    if (tag == 0x02) {
        while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
        if (v[0] & 0x80) v.insert(v.begin(), 0);
    }
    out.push_back(tag);
    // One length byte is written, after 0x81 once the size reaches 128, so a value may be at most
    // 255 bytes. For a wrapped 16-byte key the sequence is at most 35 + 35 + 34 + 18 = 122 bytes
    // and takes the short form.
    if (v.size() >= 0x80) out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
}

// OpenSSL's SM2 decryption of an ECCCIPHERBLOB (values at the end of their fields).
Bytes sm2_decrypt(EVP_PKEY* k, const ECCCIPHERBLOB& c) {
    Bytes body;
    der_item(body, 0x02, Bytes(c.XCoordinate + 32, c.XCoordinate + 64));
    der_item(body, 0x02, Bytes(c.YCoordinate + 32, c.YCoordinate + 64));
    der_item(body, 0x04, Bytes(c.HASH, c.HASH + 32));
    der_item(body, 0x04, Bytes(c.Cipher, c.Cipher + c.CipherLen));
    Bytes der;
    der_item(der, 0x30, body);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    // Enough for the session keys unwrapped here; n goes in as the room and comes back as the
    // length of the message.
    Bytes out(64);
    std::size_t n = out.size();
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &n, der.data(), der.size()), 1);
    out.resize(n);
    return out;
}

// Makes a 2048-bit key and writes its parts into the byte image the virtual key holds, at the
// offsets RsaImageLayout gives. The returned key is the same one for OpenSSL's use. blob may be
// null when no public blob is wanted.
Pkey rsa_key(vkey::KeyPair* kp, RSAPUBLICKEYBLOB* blob) {
    Pkey rsa = generate("RSA", 2048);
    kp->alg = vkey::KeyAlg::rsa;
    kp->bits = 2048;
    const vkey::RsaImageLayout l(2048);
    kp->rsa.resize(l.size());
    // Each part is padded to its full width, so a prime or exponent with leading zeros still ends
    // where the layout expects it to. The image must be resized before this copies into it.
    auto put = [&](std::size_t off, const char* name, std::size_t n) {
        const Bytes v = bn_param(rsa.get(), name, n);
        std::memcpy(kp->rsa.data() + off, v.data(), n);
    };
    put(l.modulus(), OSSL_PKEY_PARAM_RSA_N, l.n);
    put(l.public_exponent(), OSSL_PKEY_PARAM_RSA_E, 4);
    put(l.private_exponent(), OSSL_PKEY_PARAM_RSA_D, l.n);
    put(l.prime1(), OSSL_PKEY_PARAM_RSA_FACTOR1, l.h);
    put(l.prime2(), OSSL_PKEY_PARAM_RSA_FACTOR2, l.h);
    put(l.prime1_exponent(), OSSL_PKEY_PARAM_RSA_EXPONENT1, l.h);
    put(l.prime2_exponent(), OSSL_PKEY_PARAM_RSA_EXPONENT2, l.h);
    put(l.coefficient(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, l.h);
    if (blob != nullptr) {
        *blob = RSAPUBLICKEYBLOB{};
        blob->AlgID = SGD_RSA;
        blob->BitLen = 2048;
        std::memcpy(blob->Modulus, kp->rsa.data() + l.modulus(), l.n);
        std::memcpy(blob->PublicExponent, kp->rsa.data() + l.public_exponent(), 4);
    }
    return rsa;
}

class ContainerKeyE2E : public SymmetricE2E {
protected:
    // An application with one container holding the given encryption key
    // pair, its user logged in; the container's handle as the library makes it.
    HANDLE container(std::uint8_t type, const vkey::KeyPair& enc) {
        // Writes the key's state directly instead of creating the application and checking a PIN
        // through SKF. The push_back calls store copies, so the container and application must be
        // complete before they are added.
        key().modify([&](vkey::State& s) {
            vkey::Application app;
            app.id = s.new_app_id();
            // The id makes the name differ from call to call, as the agreement test plants two
            // applications on the same key.
            app.name = "SYMAPP" + std::to_string(app.id);
            vkey::Container c;
            c.name = "SYMCON";
            c.id = s.new_container_id();
            c.type = type;
            c.enc = enc;
            app.containers.push_back(c);
            app.ram.logged_in[vkey::user_pin] = true;
            s.apps.push_back(app);
            // A second call overwrites both ids, so they describe the container made last.
            app_id = app.id;
            container_id = c.id;
        });
        HandleRecord* r = process().handles.create(HandleKind::container);
        r->parent_id = app_id;
        r->object_id = container_id;
        r->dev = dev;
        return r;
    }

    // The imported key encrypts as OpenSSL does with the key value itself.
    void check_usable(HANDLE h, const Bytes& value) {
        const Bytes iv = pattern(16, 8), plain = pattern(100, 9);
        ASSERT_EQ(SKF_EncryptInit(h, sym::cipher_param(iv, 1)), 0u);
        Bytes cipher(128);
        ULONG n = 128;
        ASSERT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(plain.data()), 100, cipher.data(), &n), 0u);
        cipher.resize(n);
        // The 100 bytes pad to 112. OpenSSL decrypts them with the bare key value and the result
        // still has its padding, so it is compared with the padded text. This fits only handles
        // made for SGD_SM4_CBC.
        EXPECT_EQ(sym::ossl_sm4(SGD_SM4_CBC, value, iv, false, cipher), sym::pkcs7(plain));
    }

    std::uint16_t app_id = 0, container_id = 0;
};

TEST_F(ContainerKeyE2E, RsaWrappedSessionKeyIsUsable) {
    vkey::KeyPair kp;
    Pkey rsa = rsa_key(&kp, nullptr);
    HANDLE c = container(1, kp);

    const Bytes value = pattern(16, 10);
    Bytes wrapped = encrypt_to(rsa.get(), value, true);
    ASSERT_EQ(wrapped.size(), 256u);
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(c, SGD_SM4_CBC, wrapped.data(), 256, &h), 0u);
    check_usable(h, value);
    const auto* r = static_cast<const HandleRecord*>(h);
    // A session key's record keeps the container in container_id and the application in object_id,
    // whereas the container's own record above has the container in object_id.
    EXPECT_EQ(r->container_id, container_id);
    EXPECT_EQ(r->object_id, app_id);

    // A wrapping the key cannot undo is refused, and nothing is handed out.
    wrapped[0] ^= 0xFF;
    HANDLE bad = nullptr;
    EXPECT_EQ(SKF_ImportSessionKey(c, SGD_SM4_CBC, wrapped.data(), 256, &bad), 0x0A00001Eu);
    EXPECT_EQ(bad, nullptr);
    // Without the user's PIN the private key is not used.
    key().modify([&](vkey::State& s) { s.find_app(app_id)->ram.logged_in[vkey::user_pin] = false; });
    // The second XOR restores the byte, so the wrapping is good again and the missing login is the
    // one thing left to refuse: 0x0A00002D is SAR_USER_NOT_LOGGED_IN.
    wrapped[0] ^= 0xFF;
    EXPECT_EQ(SKF_ImportSessionKey(c, SGD_SM4_CBC, wrapped.data(), 256, &bad), 0x0A00002Du);
}

TEST_F(ContainerKeyE2E, Sm2WrappedSessionKeyIsUsable) {
    Sm2Pair p = sm2_pair();
    Pkey& sm2 = p.key;
    const vkey::KeyPair& kp = p.pair;
    HANDLE c = container(2, kp);

    const Bytes value = pattern(16, 11);
    const Bytes der = encrypt_to(sm2.get(), value, false);
    Der d{der};
    // Steps over the SEQUENCE tag and length, leaving pos at the first integer. The items must
    // then be read as x, y, C3 and C2, the order in which they are stored.
    EXPECT_EQ(der.at(d.pos++), 0x30);
    d.len();
    const Bytes x = right_aligned(d.item(0x02), 32), y = right_aligned(d.item(0x02), 32);
    const Bytes hash = d.item(0x04), c2 = d.item(0x04);
    ASSERT_EQ(c2.size(), 16u);
    // The blob is 64 bytes of X, 64 of Y, 32 of hash and 4 of length, then the ciphertext at
    // offset 164: 180 bytes for a 16-byte key.
    Bytes blob(offsetof(ECCCIPHERBLOB, Cipher) + 16, 0);
    std::memcpy(blob.data() + 32, x.data(), 32);
    std::memcpy(blob.data() + 64 + 32, y.data(), 32);
    std::memcpy(blob.data() + 128, hash.data(), 32);
    const std::uint32_t len = 16;
    std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), &len, 4);
    std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, Cipher), c2.data(), 16);

    HANDLE h = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(c, SGD_SM4_CBC, blob.data(), static_cast<ULONG>(blob.size()), &h), 0u);
    check_usable(h, value);
    blob[128] ^= 1;  // C3 no longer matches
    HANDLE bad = nullptr;
    EXPECT_NE(SKF_ImportSessionKey(c, SGD_SM4_CBC, blob.data(), static_cast<ULONG>(blob.size()), &bad), 0u);
    EXPECT_EQ(bad, nullptr);
}

TEST_F(ContainerKeyE2E, RsaExportedSessionKeyIsUsable) {
    vkey::KeyPair kp;
    Pkey own = rsa_key(&kp, nullptr);
    HANDLE c = container(1, kp);
    // The session key is wrapped for this second pair and not for the container's own, so OpenSSL
    // can unwrap it with peer_key and learn the value behind the handle.
    vkey::KeyPair peer;
    RSAPUBLICKEYBLOB pub;
    Pkey peer_key = rsa_key(&peer, &pub);
    Bytes wrapped(256);
    ULONG n = static_cast<ULONG>(wrapped.size());
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_RSAExportSessionKey(c, SGD_SM4_CBC, &pub, wrapped.data(), &n, &h), 0u);
    ASSERT_EQ(n, 256u);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(peer_key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    Bytes value(256);
    std::size_t vn = value.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), value.data(), &vn, wrapped.data(), n), 1);
    value.resize(vn);
    ASSERT_EQ(value.size(), 16u);
    check_usable(h, value);
}

TEST_F(ContainerKeyE2E, EccExportedSessionKeyIsUsable) {
    Sm2Pair own = sm2_pair(), peer = sm2_pair();
    HANDLE c = container(2, own.pair);
    // The struct declares just the first byte of Cipher, and the 16 bytes of wrapped key run on
    // past its end, into the extra room.
    Bytes room(sizeof(ECCCIPHERBLOB) + 64, 0);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(room.data());
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_ECCExportSessionKey(c, SGD_SM4_CBC, &peer.blob, blob, &h), 0u);
    ASSERT_EQ(blob->CipherLen, 16u);
    check_usable(h, sm2_decrypt(peer.key.get(), *blob));
}

TEST_F(ContainerKeyE2E, AgreedSessionKeysAgree) {
    // Side a opens the agreement and sends temp_a. Side b answers with temp_b and already has its
    // key. Side a then completes its own from the agreement handle and temp_b, so the three calls
    // cannot change places.
    Sm2Pair a = sm2_pair(), b = sm2_pair();
    HANDLE ca = container(2, a.pair), cb = container(2, b.pair);
    BYTE ida[] = {'a', 'l', 'i', 'c', 'e'}, idb[] = {'b', 'o', 'b'};
    ECCPUBLICKEYBLOB temp_a{}, temp_b{};
    HANDLE agreement = nullptr, key_b = nullptr, key_a = nullptr;
    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(ca, SGD_SM4_CBC, &temp_a, ida, sizeof ida, &agreement), 0u);
    ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(cb, SGD_SM4_CBC, &a.blob, &temp_a, &temp_b, idb, sizeof idb, ida,
                                                     sizeof ida, &key_b), 0u);
    ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &b.blob, &temp_b, idb, sizeof idb, &key_a), 0u);
    // What one side encrypts, the other decrypts.
    const Bytes iv = pattern(16, 12), plain = pattern(77, 13);
    ASSERT_EQ(SKF_EncryptInit(key_a, sym::cipher_param(iv, 1)), 0u);
    Bytes cipher(96);
    ULONG n = 96;
    ASSERT_EQ(SKF_Encrypt(key_a, const_cast<BYTE*>(plain.data()), 77, cipher.data(), &n), 0u);
    // 77 bytes take 3 bytes of padding, which makes 80.
    ASSERT_EQ(n, 80u);
    ASSERT_EQ(SKF_DecryptInit(key_b, sym::cipher_param(iv, 1)), 0u);
    Bytes back(80);
    ULONG m = 80;
    ASSERT_EQ(SKF_Decrypt(key_b, cipher.data(), 80, back.data(), &m), 0u);
    back.resize(m);
    EXPECT_EQ(back, plain);
}

}  // namespace
}  // namespace zeph
