/*
 * Runs the library in one process against a virtual bus with a single key, and puts both back to a
 * known state between cases. setup() installs the fakes, creates the objects through the exported
 * calls in the order their handles need, and ends with save(); restore() copies that snapshot
 * back. The installed platform owns the recorder, lock, clock and debug objects, so the raw
 * pointers in Rig hold only while it stays installed. Guards works apart from this, on caller
 * buffers alone.
 */
#include "reliability/rig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "e2e/rsa_checks.h"
#include "e2e/sm2_checks.h"

namespace zeph::rel {

// For n = 16 the buffer has 144 bytes and the caller gets the address of byte 64. Earlier pointers
// survive later calls, since growing bufs_ moves the inner vectors without moving their storage;
// clear() ends them all.
BYTE* Guards::make(std::size_t n) {
    bufs_.emplace_back(n + 2 * kGuard, kFill);
    return bufs_.back().data() + kGuard;
}

// The index follows the order of make() calls since the last clear(), cells included, which tells
// a test which argument was overrun.
int Guards::broken() const {
    for (std::size_t i = 0; i < bufs_.size(); ++i) {
        const auto& b = bufs_[i];
        const auto head_ok = std::all_of(b.begin(), b.begin() + kGuard, [](std::uint8_t v) { return v == kFill; });
        const auto tail_ok = std::all_of(b.end() - kGuard, b.end(), [](std::uint8_t v) { return v == kFill; });
        if (!head_ok || !tail_ok) return static_cast<int>(i);
    }
    return -1;
}

std::string cd_image() {
    static const std::string path = [] {
        char name[] = "/tmp/zephskf-rel-cd-XXXXXX";
        const int fd = mkstemp(name);
        // One full 2048-byte sector and 952 bytes of the next.
        const std::string bytes(3000, 'c');
        if (fd >= 0) {
            (void)!write(fd, bytes.data(), bytes.size());
            close(fd);
        }
        return std::string(name);
    }();
    return path;
}

void Rig::setup() {
    bus = test::vk::make_bus(1);
    Platform p;
    auto rec = std::make_unique<RecordingBus>(*bus);
    // The raw pointer is taken before the move, as rec is null afterwards; the other fakes follow
    // the same pattern.
    recorder = rec.get();
    p.bus = std::move(rec);
    auto l = std::make_unique<test::FakeLock>();
    lock = l.get();
    p.lock = std::move(l);
    auto c = std::make_unique<test::FakeClock>();
    clock = c.get();
    p.clock = std::move(c);
    p.process = std::make_unique<test::FakeProcessInfo>();
    auto d = std::make_unique<test::CaptureDebug>();
    debug = d.get();
    p.debug = std::move(d);
    install_platform(std::move(p));

    char names[256] = {};
    ULONG size = sizeof names;
    // A failed ASSERT returns from setup() alone, before save(), so the caller has to check for a
    // fatal failure before using the handles or restore().
    ASSERT_EQ(SKF_EnumDev(1, names, &size), 0u);
    ASSERT_EQ(SKF_ConnectDev(names, &dev), 0u);
    ASSERT_EQ(ExterAuth(dev, nullptr), 1);
    ASSERT_EQ(SKF_CreateApplication(dev, s(kApp), s(kAdminPin), 5, s(kUserPin), 5, 0xFF, &app), 0u);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, 1, s(kUserPin), &retry), 0u);
    ASSERT_EQ(SKF_CreateFile(app, s(kFile), kFileSize, 0xFF, 0xFF), 0u);
    Bytes content(600, 0x61);
    ASSERT_EQ(SKF_WriteFile(app, s(kFile), 0, content.data(), static_cast<ULONG>(content.size())), 0u);

    // RSA: both pairs, a certificate in several chunks, session keys wrapped for each pair.
    ASSERT_EQ(SKF_CreateContainer(app, s("RSA"), &rsa), 0u);
    ASSERT_EQ(SKF_GenRSAKeyPair(rsa, 1024, &rsa_sign_pub), 0u);
    RSAPUBLICKEYBLOB enc_pub{};
    ASSERT_EQ(SKF_GenRSAKeyPairMORV(rsa, 1024, 0, &enc_pub), 0u);
    certificate.assign(3000, 0x30);
    // Cut to a byte, index 37 gives 259 and is stored as 3. The bytes form no real certificate;
    // the import is expected to take them as they are.
    for (std::size_t i = 0; i < certificate.size(); ++i) certificate[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(SKF_ImportCertificate(rsa, 1, certificate.data(), static_cast<ULONG>(certificate.size())), 0u);
    // One value serves both RSA wrappings, the SM2 cipher and the plain session key below.
    const Bytes session_value(16, 0x11);
    {
        test::rsa::Pkey sign = test::rsa::from_public_blob(rsa_sign_pub);
        rsa_wrapped_session = test::rsa::encrypt_pkcs1(sign.get(), session_value);
        test::rsa::Pkey encryption = test::rsa::from_public_blob(enc_pub);
        rsa_wrapped_enc_session = test::rsa::encrypt_pkcs1(encryption.get(), session_value);
    }
    test::rsa::Pkey outside = test::rsa::generate(1024);
    ext_rsa = test::rsa::private_blob(outside.get(), 1024);
    ext_rsa_pub = test::rsa::public_blob(outside.get(), 1024);

    // SM2: a signature pair made by the key, an encryption pair imported in an envelope.
    ASSERT_EQ(SKF_CreateContainer(app, s("SM2"), &sm2), 0u);
    ASSERT_EQ(SKF_GenECCKeyPair(sm2, SGD_SM2_1, &sm2_sign_pub), 0u);
    const test::sm2::EcKey sign_pub = test::sm2::from_blobs(test::sm2::kSm2, sm2_sign_pub);
    const test::sm2::EcKey enc = test::sm2::generate(test::sm2::kSm2);
    // The envelope is sealed to the container's signature public key, so that pair has to exist
    // before the encryption pair can be imported.
    test::sm2::Envelope env = test::sm2::make_envelope(sign_pub, enc);
    ASSERT_EQ(SKF_ImportECCKeyPair(sm2, env.get()), 0u);

    const test::sm2::EcKey outside_sm2 = test::sm2::generate(test::sm2::kSm2);
    ext_sm2_pub = test::sm2::pub_blob(outside_sm2);
    ext_sm2_pri = test::sm2::pri_blob(outside_sm2);
    ext_sm2_temp = test::sm2::pub_blob(test::sm2::generate(test::sm2::kSm2));
    test::sm2::CipherBlob cipher = test::sm2::sm2_encrypt(outside_sm2, session_value);
    sm2_cipher = cipher.mem;
    const test::sm2::EcKey outside_p192 = test::sm2::generate(test::sm2::kP192);
    ext_p192_pub = test::sm2::pub_blob(outside_p192);
    ext_p192_pri = test::sm2::pri_blob(outside_p192);

    BYTE value[16];
    std::memcpy(value, session_value.data(), 16);
    ASSERT_EQ(SKF_SetSymmKey(dev, value, SGD_SM4_ECB, &session), 0u);
    save();
}

// Key state and process tables are saved together because they describe the same open objects;
// putting back only one would leave the library and the key disagreeing.
void Rig::save() {
    key().inspect([&](const vkey::State& st) { saved_ = st; });
    Process& p = process();
    saved_sm_key_ = p.sm_key;
    saved_pins_ = p.pins;
    saved_cipher_ = p.cipher;
    saved_apps_ = p.apps;
    saved_type_ = p.last_container_type;
}

void Rig::restore() {
    // Faults armed by the last case must not fire in the next. The recorder's counters and
    // settings, the lock, the clock and the debug output are not reset here.
    key().set_faults(vkey::Faults{});
    key().modify([&](vkey::State& st) { st = saved_; });
    Process& p = process();
    p.sm_key = saved_sm_key_;
    p.pins = saved_pins_;
    p.cipher = saved_cipher_;
    p.apps = saved_apps_;
    p.last_container_type = saved_type_;
    key().clear_history();
}

// The body runs before the members are destroyed, so the RecordingBus, which refers to *bus, is
// replaced while the bus still exists.
Rig::~Rig() { test::install_fakes(); }

}  // namespace zeph::rel
