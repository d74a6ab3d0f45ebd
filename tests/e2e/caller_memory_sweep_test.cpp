// Caller memory at its edges: every export that writes into a caller's
// buffer gets one sized exactly as stated, a guard page behind it; every
// blob a caller hands in ends exactly at a guard page. A byte past either is
// a SIGSEGV. The bar: nothing written past the stated capacity, nothing read
// past the stated length, every refusal an error code.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e/session.h"
#include "support/fake_platform.h"
#include "support/guarded.h"
#include "support/vk_inprocess.h"
#include "zephskf/skf.h"

namespace zeph {
namespace {

using Bytes = std::vector<std::uint8_t>;
LPSTR s(const char* t) { return const_cast<LPSTR>(t); }

constexpr ULONG kLarge = 8192;

// One call with an output buffer of `stated` bytes (null when query) and its length cell.
using OutCall = std::function<ULONG(BYTE* out, ULONG* len)>;

class CallerMemorySweep : public ::testing::Test {
protected:
    void SetUp() override {
        bus = test::vk::make_bus(1);
        auto clock = std::make_unique<test::FakeClock>();
        clock_ = clock.get();
        test::install_fakes_with(std::make_unique<test::vk::BusRef>(*bus), std::move(clock));
        test::open_logged_in_app(&dev, &app);
    }
    void TearDown() override { test::install_fakes(); }

    HCONTAINER container(const char* name) {
        HCONTAINER c = nullptr;
        EXPECT_EQ(SKF_CreateContainer(app, s(name), &c), 0u);
        return c;
    }

    // The length a generous buffer gets, then the stated lengths 0, 1,
    // needed - 1 and needed, each in a buffer of exactly that size. Also the
    // size query, which must promise at least what the call needs. A refused
    // call may have written the part that fitted (a one-call decryption
    // learns its last part from the key), never a byte past the stated size.
    void sweep(const char* what, const OutCall& call) {
        SCOPED_TRACE(what);
        ULONG needed = kLarge;
        {
            test::Guarded big(kLarge);
            ASSERT_EQ(call(big.get(), &needed), 0u);
            ASSERT_LE(needed, kLarge);
        }
        ULONG promised = 0;
        if (call(nullptr, &promised) == 0) {
            EXPECT_GE(promised, needed) << "size query";
        }
        for (const ULONG stated : {ULONG{0}, ULONG{1}, needed - 1, needed}) {
            if (stated > needed) continue;
            SCOPED_TRACE("stated " + std::to_string(stated) + " of " + std::to_string(needed));
            test::Guarded out(stated);
            ULONG len = stated;
            const ULONG rc = call(out.get(), &len);
            if (stated < needed) {
                // A refusal names a size that suffices; it may be a bound.
                EXPECT_EQ(rc, 0x0A000020u);
                EXPECT_GE(len, needed);
                EXPECT_LE(len, needed + 16);
            } else {
                EXPECT_EQ(rc, 0u);
                EXPECT_EQ(len, needed);
            }
        }
    }

    std::unique_ptr<vkey::VirtualBus> bus;
    test::FakeClock* clock_ = nullptr;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
};

TEST_F(CallerMemorySweep, FileReadsStayInTheStatedBuffer) {
    ASSERT_EQ(SKF_CreateFile(app, s("F"), 1000, 0xFF, 0xFF), 0u);
    Bytes data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(SKF_WriteFile(app, s("F"), 0, data.data(), 1000), 0u);
    for (const ULONG want : {ULONG{1}, ULONG{256}, ULONG{600}, ULONG{1000}}) {
        sweep(("read " + std::to_string(want)).c_str(),
              [&](BYTE* out, ULONG* len) { return SKF_ReadFile(app, s("F"), 0, want, out, len); });
    }
    // The read reaches the file's end: 100 bytes are needed, whatever was asked.
    sweep("read past the end", [&](BYTE* out, ULONG* len) { return SKF_ReadFile(app, s("F"), 900, 600, out, len); });
}

TEST_F(CallerMemorySweep, ListsStayInTheStatedBuffer) {
    ASSERT_EQ(SKF_CreateFile(app, s("A"), 16, 0xFF, 0xFF), 0u);
    ASSERT_EQ(SKF_CreateFile(app, s("BC"), 16, 0xFF, 0xFF), 0u);
    container("CON");
    sweep("files", [&](BYTE* out, ULONG* len) { return SKF_EnumFiles(app, reinterpret_cast<LPSTR>(out), len); });
    sweep("applications",
          [&](BYTE* out, ULONG* len) { return SKF_EnumApplication(dev, reinterpret_cast<LPSTR>(out), len); });
    sweep("containers",
          [&](BYTE* out, ULONG* len) { return SKF_EnumContainer(app, reinterpret_cast<LPSTR>(out), len); });
    sweep("devices", [&](BYTE* out, ULONG* len) { return SKF_EnumDev(1, reinterpret_cast<LPSTR>(out), len); });
}

TEST_F(CallerMemorySweep, TransmitAnswersStayInTheStatedBuffer) {
    // Get device information: T = 0x011E in the record's last two bytes.
    const Bytes info = test::vk::hex("80 04 00 00 00 00 1E 01");
    sweep("transmit", [&](BYTE* out, ULONG* len) {
        test::Guarded cmd(info);
        return SKF_Transmit(dev, cmd.get(), static_cast<ULONG>(cmd.size()), out, len);
    });
}

TEST_F(CallerMemorySweep, SignaturesStayInTheStatedBuffer) {
    HCONTAINER c = container("RSA");
    RSAPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF_GenRSAKeyPair(c, 2048, &pub), 0u);
    Bytes digest(32, 0x11);
    sweep("RSA signature", [&](BYTE* out, ULONG* len) {
        test::Guarded in(digest);
        return SKF_RSASignData(c, in.get(), static_cast<ULONG>(in.size()), out, len);
    });
}

TEST_F(CallerMemorySweep, KeyOperationsOutsideContainersStayInTheStatedBuffer) {
    RSAPRIVATEKEYBLOB pri{};
    ASSERT_EQ(SKF_GenExtRSAKey(dev, 1024, &pri), 0u);
    RSAPUBLICKEYBLOB pub{};
    pub.AlgID = pri.AlgID;
    pub.BitLen = pri.BitLen;
    std::memcpy(pub.Modulus, pri.Modulus, sizeof pub.Modulus);
    std::memcpy(pub.PublicExponent, pri.PublicExponent, sizeof pub.PublicExponent);
    Bytes block(128, 0x01);
    block[0] = 0;  // below the modulus
    sweep("RSA private operation", [&](BYTE* out, ULONG* len) {
        test::Guarded in(block);
        return SKF_ExtRSAPriKeyOperation(dev, &pri, in.get(), 128, out, len);
    });
    sweep("RSA public operation", [&](BYTE* out, ULONG* len) {
        test::Guarded in(block);
        return SKF_ExtRSAPubKeyOperation(dev, &pub, in.get(), 128, out, len);
    });
    HCONTAINER c = container("RSA");
    RSAPUBLICKEYBLOB own{};
    ASSERT_EQ(SKF_GenRSAKeyPair(c, 1024, &own), 0u);
    sweep("RSA-wrapped session key", [&](BYTE* out, ULONG* len) {
        HANDLE key = nullptr;
        const ULONG rc = SKF_RSAExportSessionKey(c, SGD_SM4_ECB, &pub, out, len, &key);
        if (key != nullptr) SKF_CloseHandle(key);
        return rc;
    });

    ECCPUBLICKEYBLOB epub{};
    ECCPRIVATEKEYBLOB epri{};
    ASSERT_EQ(SKF_GenExtECCKeyPair(dev, SGD_SM2_1, &epub, &epri), 0u);
    Bytes plain(40, 0x61);
    Bytes cipher(sizeof(ECCCIPHERBLOB) + plain.size());
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
    ASSERT_EQ(SKF_ExtECCEncrypt(dev, &epub, plain.data(), static_cast<ULONG>(plain.size()), blob), 0u);
    sweep("SM2 decryption", [&](BYTE* out, ULONG* len) { return SKF_ExtECCDecrypt(dev, &epri, blob, out, len); });
}

TEST_F(CallerMemorySweep, DeviceEventNamesStayInTheStatedBuffer) {
    for (const ULONG stated : {ULONG{0}, ULONG{1}, ULONG{6}, ULONG{7}, ULONG{128}}) {
        SCOPED_TRACE("stated " + std::to_string(stated));
        ASSERT_TRUE(bus->plug(0) || bus->plugged(0));
        // The wait sees the key once, then the key goes.
        clock_->on_sleep = [&](std::uint32_t) { bus->unplug(0); };
        test::Guarded name(stated);
        ULONG len = stated;
        ULONG event = 0;
        const ULONG rc = SKF_WaitForDevEvent(name.str(), &len, &event);
        clock_->on_sleep = nullptr;
        EXPECT_EQ(event, 2u) << "the event is reported even when its name does not fit";
        if (stated < 7) {  // "VK0001" and its terminator
            EXPECT_EQ(rc, 0x0A000020u);
            EXPECT_EQ(len, 7u);
            EXPECT_TRUE(name.untouched());
        } else {
            EXPECT_EQ(rc, 0u);
            EXPECT_EQ(len, 6u);
            EXPECT_STREQ(name.str(), "VK0001");
        }
        bus->plug(0);
    }
}

// A wrapped session key: the fixed part of the blob, then CipherLen cipher bytes.
Bytes cipher_blob(std::uint32_t cipher_len, std::size_t cipher_bytes) {
    Bytes b(offsetof(ECCCIPHERBLOB, Cipher) + cipher_bytes, 0x33);
    std::memcpy(b.data() + offsetof(ECCCIPHERBLOB, CipherLen), &cipher_len, sizeof cipher_len);
    return b;
}

TEST_F(CallerMemorySweep, WrappedKeysAreReadNoFurtherThanStated) {
    HCONTAINER sm2 = container("SM2");
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF_GenECCKeyPair(sm2, SGD_SM2_1, &pub), 0u);
    HCONTAINER rsa = container("RSA");
    RSAPUBLICKEYBLOB rpub{};
    ASSERT_EQ(SKF_GenRSAKeyPair(rsa, 1024, &rpub), 0u);

    struct Row {
        const char* what;
        std::uint32_t cipher_len;
        std::size_t cipher_bytes;
        std::size_t stated_cut;  // bytes of the blob the stated length leaves out
    };
    const Row rows[] = {
        {"CipherLen far past the blob", 1000, 16, 0},
        {"CipherLen one past the blob", 17, 16, 0},
        {"stated length short of CipherLen", 16, 16, 1},
        {"stated length short of the fixed part", 0, 0, 1},
        {"no blob at all", 16, 16, offsetof(ECCCIPHERBLOB, Cipher) + 16},
    };
    for (HCONTAINER c : {sm2, rsa}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            const Bytes blob = cipher_blob(row.cipher_len, row.cipher_bytes);
            // The blob the call may read ends at the guard page.
            test::Guarded in(Bytes(blob.begin(), blob.end() - static_cast<std::ptrdiff_t>(row.stated_cut)));
            HANDLE key = nullptr;
            const ULONG rc = SKF_ImportSessionKey(c, SGD_SM4_ECB, in.get(), static_cast<ULONG>(in.size()), &key);
            if (c == sm2) {
                EXPECT_EQ(rc, 0x0A000006u);
            } else {
                EXPECT_NE(rc, 0u);
            }
            EXPECT_EQ(key, nullptr);
        }
    }
}

TEST_F(CallerMemorySweep, PublicKeysAndDigestsStayInTheStatedBuffer) {
    HCONTAINER c = container("SM2");
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), 0u);
    sweep("ECC public key", [&](BYTE* out, ULONG* len) { return SKF_ExportPublicKey(c, 1, out, len); });
    sweep("SM3 digest", [&](BYTE* out, ULONG* len) {
        HANDLE h = nullptr;
        EXPECT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h), 0u);
        BYTE msg[3] = {'a', 'b', 'c'};
        const ULONG rc = SKF_Digest(h, msg, sizeof msg, out, len);
        SKF_CloseHandle(h);
        return rc;
    });
}

TEST_F(CallerMemorySweep, CipherAndMacResultsStayInTheStatedBuffer) {
    BYTE raw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev, raw, SGD_SM4_CBC, &key), 0u);
    BLOCKCIPHERPARAM padded{};
    padded.PaddingType = 1;
    padded.IVLen = 16;
    const Bytes plain(40, 0x42);
    Bytes cipher(48);
    {
        ASSERT_EQ(SKF_EncryptInit(key, padded), 0u);
        ULONG n = static_cast<ULONG>(cipher.size());
        ASSERT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(plain.data()), 40, cipher.data(), &n), 0u);
        ASSERT_EQ(n, 48u);
    }
    sweep("encrypt", [&](BYTE* out, ULONG* len) {
        EXPECT_EQ(SKF_EncryptInit(key, padded), 0u);
        test::Guarded in(plain);
        return SKF_Encrypt(key, in.get(), static_cast<ULONG>(in.size()), out, len);
    });
    sweep("decrypt", [&](BYTE* out, ULONG* len) {
        EXPECT_EQ(SKF_DecryptInit(key, padded), 0u);
        test::Guarded in(cipher);
        return SKF_Decrypt(key, in.get(), static_cast<ULONG>(in.size()), out, len);
    });
    sweep("MAC", [&](BYTE* out, ULONG* len) {
        // Closing a MAC lets go of its key on the key, so each MAC has its own.
        HANDLE mac_key = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(dev, raw, SGD_SM4_CBC, &mac_key), 0u);
        BLOCKCIPHERPARAM p{};
        p.IVLen = 16;
        HANDLE mac = nullptr;
        EXPECT_EQ(SKF_MacInit(mac_key, &p, &mac), 0u);
        test::Guarded in(Bytes(32, 0x17));
        const ULONG rc = SKF_Mac(mac, in.get(), 32, out, len);
        SKF_CloseHandle(mac);
        return rc;
    });
}

}  // namespace
}  // namespace zeph
