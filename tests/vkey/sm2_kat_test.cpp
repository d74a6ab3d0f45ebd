// The key's SM2, SM3 and P-192 against published examples and against
// OpenSSL's own implementations, through the key's commands.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "support/vk_inprocess.h"
#include "vkey/crypto.h"
#include "vkey/ecc.h"
#include "vkey/status.h"
#include "vkey/virtual_key.h"

namespace {

using namespace zeph::test::vk;
using vkey::ecc::Curve;

// Named so that the comparisons read alike; the status word arrives as a plain number.
constexpr std::uint16_t kOk = 0;
std::uint16_t sw(vkey::Sw s) { return vkey::code(s); }

// The characters alone, without a terminating zero, which would change every digest.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Calls the key's own SM3 directly, as a vector for the tests that hash.
Bytes sm3(const Bytes& b) {
    auto d = vkey::crypto::sm3(b.data(), b.size());
    return Bytes(d.begin(), d.end());
}

// The recommended-curve examples published with SM2 (GM/T 0003.5-2012,
// reproduced in GB/T 32918.5): one key pair, a signature of "message digest"
// with the identity "1234567812345678", and a cipher of "encryption standard".
const Bytes kD = hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
const Bytes kX = hex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020");
const Bytes kY = hex("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
// Z is the digest that binds the identity and the public key; e, on the next line, is SM3 of Z
// followed by the message. Both are recomputed in the signature test before e is used.
const Bytes kZ = hex("B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3");
const Bytes kE = hex("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
const Bytes kR = hex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3");
const Bytes kS = hex("B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
// X and Y only, 64 bytes without the 04 that marks an uncompressed point.
const Bytes kC1 = hex("04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
                      "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0");
// The digest over the shared point and the plaintext. It is sent before the cipher bytes, in the
// order C1, C3, C2.
const Bytes kC3 = hex("59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766");
// 19 bytes, as long as "encryption standard": SM2 encryption adds no padding.
const Bytes kC2 = hex("21886CA989CA9C7D58087307CA93092D651EFA");

// Low byte first: 256 gives 00 01 and 192 gives c0 00.
Bytes u16le(std::uint16_t v) { return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

// The temporary-slot loads, as the library lays them out.
Bytes load_public(std::uint16_t bits, const Bytes& x, const Bytes& y) { return cat({u16le(bits), hex("0000"), x, y}); }
// The scalar's field is 32 bytes for both curves, so a 24-byte P-192 key is followed by eight
// zeros. With the four bytes in front a private load is 36 bytes long and the scalar lies at 4 to
// 35.
Bytes load_private(std::uint16_t bits, const Bytes& d) {
    Bytes field = d;
    field.resize(32, 0);
    return cat({u16le(bits), hex("4000"), field});
}

TEST(VkeySm3, PublishedExamples) {
    // GB/T 32905 examples.
    EXPECT_EQ(to_hex(sm3(text("abc"))), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    // 64 bytes, exactly one SM3 block, so the padding has to go into a second one; "abc" fits in a
    // single block with its padding.
    std::string m;
    for (int i = 0; i < 16; ++i) m += "abcd";
    EXPECT_EQ(to_hex(sm3(text(m))), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
}

TEST(VkeySm2, PublishedSignatureVerifiesOnTheKey) {
    // Holds the public half only, which is all that Z needs.
    vkey::KeyPair pub;
    pub.alg = vkey::KeyAlg::sm2;
    pub.bits = 256;
    pub.ec_x = kX;
    pub.ec_y = kY;
    EXPECT_EQ(vkey::ecc::sm2_z(text("1234567812345678"), pub), kZ);
    EXPECT_EQ(sm3(cat({kZ, text("message digest")})), kE);

    vkey::VirtualKey key;
    // Puts the public key in the temporary slot, where the verifications below find it. P2 selects
    // the curve here: 0 for SM2, 1 for P-192.
    ASSERT_EQ(transact(key, 0x80, 0x72, 0x80, 0x00, load_public(256, kX, kY), 0).sw, kOk);
    // The digest is signed as given: e, then r and s.
    EXPECT_EQ(transact(key, 0x80, 0x76, 0, 0, cat({kE, kR, kS}), 0).sw, kOk);
    Bytes bad_r = kR;
    // One bit in the last byte, so r stays 32 bytes long and the refusal is about the signature,
    // not the length.
    bad_r[31] ^= 1;
    EXPECT_EQ(transact(key, 0x80, 0x76, 0, 0, cat({kE, bad_r, kS}), 0).sw, sw(vkey::Sw::hash_mismatch));
    // A digest that is not 32 bytes is no SM2 e.
    EXPECT_EQ(transact(key, 0x80, 0x76, 0, 0, cat({kE, hex("00"), kR, kS}), 0).sw, sw(vkey::Sw::data_length));
}

TEST(VkeySm2, PublishedCipherDecryptsOnTheKey) {
    vkey::VirtualKey key;
    ASSERT_EQ(transact(key, 0x80, 0x72, 0x80, 0x00, load_private(256, kD), 0).sw, kOk);
    const Bytes& c1 = kC1;  // X then Y (X happens to begin with 04)
    // 64 + 32 + 19 bytes go in and the 19 of the plaintext are asked for.
    Reply r = transact(key, 0x80, 0x7C, 0, 0, cat({c1, kC3, kC2}), static_cast<std::uint16_t>(kC2.size()));
    ASSERT_EQ(r.sw, kOk);
    EXPECT_EQ(r.data, text("encryption standard"));
    // A private key in the slot is redacted from the history.
    const auto h = key.history();
    // Entry 0 is the load, the first command sent to this key.
    ASSERT_FALSE(h.empty());
    // Bytes 4 and 35 are the ends of the scalar's field, and byte 3 is the last of the header
    // before it, which stays readable.
    EXPECT_TRUE(h[0].redacted.at(4));
    EXPECT_TRUE(h[0].redacted.at(35));
    EXPECT_FALSE(h[0].redacted.at(3));

    Bytes bad = kC3;
    // The cipher bytes are untouched and would decrypt to the same text; only the comparison with
    // C3 fails.
    bad[0] ^= 1;
    EXPECT_EQ(transact(key, 0x80, 0x7C, 0, 0, cat({c1, bad, kC2}), 19).sw, sw(vkey::Sw::hash_mismatch));
}

// ------------------------------------------------------------ OpenSSL as the other side

struct PkeyFree {
    // EVP_PKEY_free accepts null, so a Pkey may hold the result of a failed import.
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// An OpenSSL key from a public point (X || Y) on the named group.
Pkey public_pkey(const char* group, const Bytes& x, const Bytes& y) {
    // OpenSSL wants the 04 prefix that the key leaves out. The builder keeps a reference to these
    // bytes until OSSL_PARAM_BLD_to_param, so they need a name and not a temporary.
    const Bytes point = cat({hex("04"), x, y});
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    // The key type decides the algorithm: as "SM2" OpenSSL verifies SM2 signatures, as "EC" it
    // would apply ECDSA to the same point.
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, std::string(group) == "SM2" ? "SM2" : "EC", nullptr));
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    // On failure k stays null and the caller gets an empty Pkey, as an ASSERT is not possible in a
    // function that returns a value.
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params), 1);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    return Pkey(k);
}

// OpenSSL's verification of r || s over a digest taken as given.
bool openssl_verifies(EVP_PKEY* k, const Bytes& digest, const Bytes& rs) {
    // Both halves have the curve's width: 32 bytes for SM2, 24 for P-192.
    const std::size_t n = rs.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature takes over both numbers, so freeing it below frees them too and they must not
    // be freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), static_cast<int>(n), nullptr),
                   BN_bin2bn(rs.data() + n, static_cast<int>(n), nullptr));
    unsigned char* der = nullptr;
    // With der null OpenSSL allocates the buffer itself, to be released with OPENSSL_free. The
    // conversion is needed because its verification takes DER, not r || s.
    const int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(k, nullptr));
    // EVP_PKEY_verify does no hashing, so for SM2 neither Z nor the identity enters here. The
    // comparison is with 1 because errors may be negative, and those would count as true.
    const bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 &&
                    EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len), digest.data(), digest.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

// A key with its signature and encryption pairs in a container of the
// given type, the user PIN verified.
class VkeyEcc : public ::testing::Test {
protected:
    // The ids 1 and 2 are the 0100 0200 at the front of the container commands below. The user is
    // logged in from the start; a test of the refusal has to undo that.
    void SetUp() override {
        key.modify([](vkey::State& s) {
            vkey::Application app;
            app.name = "APP";
            app.id = 1;
            vkey::Container c;
            c.name = "C";
            c.id = 2;
            app.containers.push_back(c);
            app.ram.logged_in[vkey::user_pin] = true;
            s.apps.push_back(app);
        });
    }
    // Edits the single container in place, for states that would otherwise take several commands
    // to reach.
    void with_container(const std::function<void(vkey::Container&)>& fn) {
        key.modify([&](vkey::State& s) { fn(s.apps[0].containers[0]); });
    }
    vkey::VirtualKey key;
};

TEST_F(VkeyEcc, ContainerSignaturesVerifyWithOpenSSL) {
    struct Case {
        std::uint8_t p2;
        const char* group;
        std::size_t n, answer;
    };
    // For P-192 the answer has four bytes more than the 48 of the point. Only the first 2n bytes
    // are read as X and Y.
    const Case cases[] = {{0, "SM2", 32, 64}, {1, "prime192v1", 24, 52}};
    const Bytes digest = sm3(text("to be signed"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        // Emptied for each curve: a container that has a key of one curve refuses the other, as
        // the end of the loop checks.
        with_container([](vkey::Container& con) { con = vkey::Container{"C", 2, 0, {}, {}, {}, {}}; });
        const Bytes bits = u16le(static_cast<std::uint16_t>(c.n * 8));
        Reply g = transact(key, 0x80, 0x70, 0x00, c.p2, cat({hex("01000200"), bits}), static_cast<std::uint16_t>(c.answer));
        ASSERT_EQ(g.sw, kOk);
        ASSERT_EQ(g.data.size(), c.answer);
        const Bytes x(g.data.begin(), g.data.begin() + c.n), y(g.data.begin() + c.n, g.data.begin() + 2 * c.n);
        // The length asked for, 68, is an upper limit for both curves; the answer is exactly 2n
        // bytes.
        Reply s = transact(key, 0x80, 0x74, 0, 0, cat({hex("01000200"), digest}), 68);
        ASSERT_EQ(s.sw, kOk);
        ASSERT_EQ(s.data.size(), 2 * c.n);
        Pkey pk = public_pkey(c.group, x, y);
        EXPECT_TRUE(openssl_verifies(pk.get(), digest, s.data));
        Bytes other = digest;
        // It has to be one of the first 24 bytes: ECDSA on P-192 uses only the leftmost 192 bits
        // of the digest, so a change in the last eight would go unnoticed.
        other[0] ^= 1;
        EXPECT_FALSE(openssl_verifies(pk.get(), other, s.data));
        // The other curve is not this container's.
        Reply again = transact(key, 0x80, 0x70, 0x00, c.p2 ^ 1, cat({hex("01000200"), u16le(c.n == 32 ? 192 : 256)}), 64);
        EXPECT_EQ(again.sw, sw(vkey::Sw::key_type));
    }
}

TEST_F(VkeyEcc, PrivateKeyUseNeedsTheUserPin) {
    // Both pairs are in place, so that a refusal cannot be put down to a missing key.
    with_container([](vkey::Container& con) {
        con.type = 2;
        con.sign = vkey::ecc::generate(Curve::sm2);
        con.enc = vkey::ecc::generate(Curve::sm2);
    });
    // Takes back the login from SetUp; everything else stays usable.
    key.modify([](vkey::State& s) { s.apps[0].ram.logged_in[vkey::user_pin] = false; });
    const Bytes ids = hex("01000200");
    EXPECT_EQ(transact(key, 0x80, 0x74, 0, 0, cat({ids, Bytes(32, 1)}), 68).sw, sw(vkey::Sw::not_logged_in));
    EXPECT_EQ(transact(key, 0x80, 0x70, 0, 0, cat({ids, u16le(256)}), 64).sw, sw(vkey::Sw::not_logged_in));
    EXPECT_EQ(transact(key, 0x80, 0x82, 0, 0, cat({ids, hex("01040000"), hex("00000000")}), 72).sw,
              sw(vkey::Sw::not_logged_in));
    // The temporary slot holds the caller's own key: no PIN.
    const vkey::KeyPair k = vkey::ecc::generate(Curve::sm2);
    ASSERT_EQ(transact(key, 0x80, 0x72, 0x80, 0, load_private(256, k.ec_private), 0).sw, kOk);
    // The same user is still logged out, and the private key just loaded is used all the same.
    EXPECT_EQ(transact(key, 0x80, 0x7E, 0, 0, Bytes(32, 1), 64).sw, kOk);
}

TEST_F(VkeyEcc, P192EncryptionFollowsTheDocumentedScheme) {
    const vkey::KeyPair k = vkey::ecc::generate(Curve::p192);
    ASSERT_EQ(transact(key, 0x80, 0x72, 0x80, 1, load_public(192, k.ec_x, k.ec_y), 0).sw, kOk);
    Bytes msg(48);
    // The bytes are all different, at most 47 * 3 = 141, so a shifted or repeated keystream would
    // show.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 3);
    // 96 bytes come back for 48: the point R as X and Y, 24 each, then a cipher as long as the
    // message. There is no digest as in SM2.
    Reply e = transact(key, 0x80, 0x7A, 0, 0, msg, 96);
    ASSERT_EQ(e.sw, kOk);
    ASSERT_EQ(e.data.size(), 96u);
    // One byte short of the length just accepted.
    EXPECT_EQ(transact(key, 0x80, 0x7A, 0, 0, Bytes(47, 0), 94).sw, sw(vkey::Sw::data_length));

    // R = kG; the keystream is the X9.63 SHA-256 KDF of the x-coordinate of dR,
    // computed here with OpenSSL's ECDH and KDF.
    const Bytes rx(e.data.begin(), e.data.begin() + 24), ry(e.data.begin() + 24, e.data.begin() + 48);
    Pkey peer = public_pkey("prime192v1", rx, ry);
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    BIGNUM* d = BN_bin2bn(k.ec_private.data(), 24, nullptr);
    // Given along with the private number so that OpenSSL gets a complete pair for the derivation.
    const Bytes pub = cat({hex("04"), k.ec_x, k.ec_y});
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "prime192v1", 0);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> fctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* mine = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(fctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(fctx.get(), &mine, EVP_PKEY_KEYPAIR, params), 1);
    // Owned from here on, so a failing ASSERT further down does not leak it.
    Pkey own(mine);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    // Only now, as the builder referred to the number until the parameters were made. The clearing
    // variant also wipes the private value.
    BN_clear_free(d);
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> dctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    // ECDH in OpenSSL gives the x-coordinate alone, 24 bytes on this curve, which is exactly the
    // input of the KDF.
    Bytes z(24);
    std::size_t zlen = z.size();
    ASSERT_EQ(EVP_PKEY_derive_init(dctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(dctx.get(), peer.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive(dctx.get(), z.data(), &zlen), 1);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    // No shared info is passed, so the stream depends on the x-coordinate only. The cast is there
    // because the constructor takes a non-const pointer.
    OSSL_PARAM kp[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                       OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, z.data(), z.size()),
                       OSSL_PARAM_construct_end()};
    // 48 bytes take two rounds of SHA-256: 32 from the first and 16 from the second.
    Bytes stream(48);
    ASSERT_EQ(EVP_KDF_derive(kctx, stream.data(), stream.size(), kp), 1);
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    Bytes plain(48);
    // The cipher starts at 48, behind R; XOR with the same stream undoes it.
    for (std::size_t i = 0; i < 48; ++i) plain[i] = static_cast<std::uint8_t>(e.data[48 + i] ^ stream[i]);
    EXPECT_EQ(plain, msg);

    // And the key decrypts its own cipher with the private key loaded.
    ASSERT_EQ(transact(key, 0x80, 0x72, 0x80, 1, load_private(192, k.ec_private), 0).sw, kOk);
    Reply back = transact(key, 0x80, 0x7C, 0, 0, e.data, 48);
    ASSERT_EQ(back.sw, kOk);
    EXPECT_EQ(back.data, msg);
}

TEST_F(VkeyEcc, EcdhGivesXAndYOfTheSharedPoint) {
    const vkey::KeyPair a = vkey::ecc::generate(Curve::p192), b = vkey::ecc::generate(Curve::p192);
    // 76 bytes: the size and the other side's point fill 0 to 49, the size again 50 and 51, the
    // private key 52 to 75. Swapping the roles must give the same point, as a times bG equals b
    // times aG.
    Reply ab = transact(key, 0x80, 0xA8, 0, 1, cat({u16le(192), b.ec_x, b.ec_y, u16le(192), a.ec_private}), 52);
    Reply ba = transact(key, 0x80, 0xA8, 0, 1, cat({u16le(192), a.ec_x, a.ec_y, u16le(192), b.ec_private}), 52);
    ASSERT_EQ(ab.sw, kOk);
    ASSERT_EQ(ab.data.size(), 48u);
    EXPECT_EQ(ab.data, ba.data);
    // The shared point lies on the curve.
    EXPECT_TRUE(vkey::ecc::on_curve(Curve::p192, Bytes(ab.data.begin(), ab.data.begin() + 24),
                                    Bytes(ab.data.begin() + 24, ab.data.end())));
    // A point off the curve, and the SM2 curve selector, are refused.
    Bytes off = b.ec_y;
    // Changes y alone. For a given x only y and its negative are on the curve, so the point is off
    // it.
    off[23] ^= 1;
    EXPECT_EQ(transact(key, 0x80, 0xA8, 0, 1, cat({u16le(192), b.ec_x, off, u16le(192), a.ec_private}), 52).sw,
              sw(vkey::Sw::import_public_key));
    // P2 is 0, the SM2 selector, while the sizes still say 192.
    EXPECT_EQ(transact(key, 0x80, 0xA8, 0, 0, cat({u16le(192), b.ec_x, b.ec_y, u16le(192), a.ec_private}), 52).sw,
              sw(vkey::Sw::bad_param));
    // The private key never reaches the history.
    const auto h = key.history();
    // The first and last byte of the private key in the layout above; 51, just before it, stays
    // readable.
    EXPECT_TRUE(h[0].redacted.at(52));
    EXPECT_TRUE(h[0].redacted.at(75));
    EXPECT_FALSE(h[0].redacted.at(51));
}

}  // namespace
