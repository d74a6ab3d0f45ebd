// libzephskf.so, the library users install, finding and driving keys through
// the kernel's hidraw interface inside zephskf-sandbox: --key
// serial=A1,label=KEY2 --foreign 046d:c52b --key serial=B22,label=KEY.
// The tests run in order and leave the bus as they found it.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "e2e/rsa_checks.h"
#include "e2e/sm2_checks.h"
#include "e2e/symmetric_checks.h"
#include "sandbox/sandbox_control.h"
#include "zephskf/skf.h"

namespace zeph::test {
namespace {

using sandbox::control;
using sandbox::counter;
using sandbox::eventually;

// The SKF calls take a non-const LPSTR, so a literal needs the cast; it may only go to parameters
// the library reads, since writing through it would be undefined.
LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

// A failed call gives the text "error" instead of a test failure, because the unplug test expects
// exactly that from a dead handle.
std::string serial_of(DEVHANDLE h) {
    DEVINFO info{};
    if (SKF_GetDevInfo(h, &info) != 0) return "error";
    // strnlen stops at the size of the field, so a serial number that fills it without a
    // terminating NUL is still read within bounds.
    return std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber));
}

DEVHANDLE connect(const char* name) {
    DEVHANDLE h = nullptr;
    // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value and so cannot stand
    // in a function that returns one. Tests that cannot go on without the key check the handle
    // themselves.
    EXPECT_EQ(SKF_ConnectDev(s(name), &h), 0u) << name;
    return h;
}

// A new application on the key, made after device authentication.
HAPPLICATION create_app(DEVHANDLE dev, const char* name, ULONG create_file_rights) {
    HAPPLICATION app = nullptr;
    EXPECT_EQ(ExterAuth(dev, nullptr), 1);
    // The administrator's PIN gets 5 tries and the user's PIN 3; the PIN test below counts down
    // from that 3.
    EXPECT_EQ(SKF_CreateApplication(dev, s(name), s("ADMIN1"), 5, s("123456"), 3, create_file_rights, &app), 0u);
    return app;
}

TEST(SkfSandbox, FindsBothKeysAcrossTheForeignDevice) {
    char list[256];
    ULONG size = sizeof list;
    ASSERT_EQ(SKF_EnumDev(1, list, &size), 0u);
    // Each name ends in a NUL and one more NUL ends the list: 3 bytes for A1, 4 for B22 and 1 make
    // 8. The explicit length keeps std::string from stopping at the first NUL.
    EXPECT_EQ(std::string(list, size), std::string("A1\0B22\0\0", 8));

    DEVHANDLE h = nullptr;
    // A label is matched with the key's place among the keys appended, counted from 1 here. The
    // second key, labelled KEY, answers to KEY2, although KEY2 is also the bare label of the
    // first; that one is reached as KEY2 plus 1, KEY21.
    ASSERT_EQ(SKF_ConnectSpecLabelDev(s("KEY2"), &h), 0u) << "label KEY at position 1 is KEY2";
    EXPECT_EQ(serial_of(h), "B22");
    EXPECT_EQ(SKF_DisConnectDev(h), 0u);
    EXPECT_EQ(SKF_ConnectSpecLabelDev(s("KEY21"), &h), 0u);
    EXPECT_EQ(serial_of(h), "A1");
    EXPECT_EQ(SKF_DisConnectDev(h), 0u);

    // Starts at a value neither check expects, so the call must really have written the state.
    ULONG state = 9;
    ASSERT_EQ(SKF_GetDevState(s("B22"), &state), 0u);
    EXPECT_EQ(state, 1u);
    // A serial number that is not on the bus is no error: the call succeeds and the state drops
    // from 1 to 0.
    ASSERT_EQ(SKF_GetDevState(s("C333"), &state), 0u);
    EXPECT_EQ(state, 0u);
}

TEST(SkfSandbox, ApplicationPinsAndALongFile) {
    DEVHANDLE dev = connect("A1");
    ASSERT_NE(dev, nullptr);
    HAPPLICATION app = create_app(dev, "APP", 0x10);
    ASSERT_NE(app, nullptr);
    ULONG retry = 0;
    // One wrong try out of the three set in create_app leaves two; the right PIN then logs in for
    // the file calls below.
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, s("000000"), &retry), 0x0A000024u);
    EXPECT_EQ(retry, 2u);
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, s("123456"), &retry), 0u);
    // Long enough for every report size and many chunks.
    std::vector<BYTE> data(10000);
    // Mixing in the high byte makes neighbouring 256-byte blocks differ: byte 0 is 0 but byte 256
    // is 1. With the low byte alone, a chunk written 256 bytes off its place would go unnoticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i ^ (i >> 8));
    ASSERT_EQ(SKF_CreateFile(app, s("DATA"), 10000, 0x10, 0x10), 0u);
    ASSERT_EQ(SKF_WriteFile(app, s("DATA"), 0, data.data(), 10000), 0u);
    std::vector<BYTE> back(10000);
    // Goes in as the room in the buffer and comes back as the number of bytes read.
    ULONG n = static_cast<ULONG>(back.size());
    ASSERT_EQ(SKF_ReadFile(app, s("DATA"), 0, 10000, back.data(), &n), 0u);
    EXPECT_EQ(n, 10000u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(SKF_CloseApplication(app), 0u);
    EXPECT_EQ(SKF_DisConnectDev(dev), 0u);
}

TEST(SkfSandbox, SymmetricServicesMatchOpenSsl) {
    DEVHANDLE dev = connect("B22");
    ASSERT_NE(dev, nullptr);
    // All four checks share one connection, so each later one also runs on whatever state the
    // earlier ones left in the device.
    sym::check_cipher_matrix(dev);
    sym::check_plain_digests(dev);
    sym::check_sm3_with_z(dev);
    sym::check_mac(dev);
    EXPECT_EQ(SKF_DisConnectDev(dev), 0u);
}

TEST(SkfSandbox, KeyPairsSignAndACertificateComesBackWhole) {
    DEVHANDLE dev = connect("B22");
    ASSERT_NE(dev, nullptr);
    HAPPLICATION app = create_app(dev, "KEYS", 0xFF);
    ASSERT_NE(app, nullptr);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, s("123456"), &retry), 0u);

    HCONTAINER rsa_con = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, s("RSA"), &rsa_con), 0u);
    RSAPUBLICKEYBLOB rsa_pub{};
    ASSERT_EQ(SKF_GenRSAKeyPair(rsa_con, 2048, &rsa_pub), 0u);
    // The host does the hashing: the key is handed the finished DigestInfo, while the check below
    // starts again from the text.
    const rsa::Bytes info = rsa::sha256_digest_info("order 4711");
    // A 2048-bit RSA signature has 256 bytes, so 260 leaves some room; len takes in the capacity,
    // and the resize after the call cuts the buffer to the length returned.
    rsa::Bytes sig(260);
    ULONG len = static_cast<ULONG>(sig.size());
    ASSERT_EQ(SKF_RSASignData(rsa_con, const_cast<BYTE*>(info.data()), static_cast<ULONG>(info.size()), sig.data(), &len), 0u);
    sig.resize(len);
    EXPECT_TRUE(rsa::verifies(rsa::from_public_blob(rsa_pub).get(), "order 4711", sig));
    // A certificate that travels in the largest report (32).
    const rsa::Bytes der = rsa::self_signed_der(rsa::generate(4096).get());
    // Modulus and signature of a 4096-bit certificate take 512 bytes each, which puts it above
    // 1000 bytes; the assertion guards the size this step depends on.
    ASSERT_GT(der.size(), 1000u);
    // The certificate belongs to a freshly generated key and not to the container's own pair; the
    // import is expected to succeed all the same.
    ASSERT_EQ(SKF_ImportCertificate(rsa_con, 1, const_cast<BYTE*>(der.data()), static_cast<ULONG>(der.size())), 0u);
    // With no buffer the call only reports the length, replacing the signature length still in
    // len; the second call then fills a buffer of just that size.
    ASSERT_EQ(SKF_ExportCertificate(rsa_con, 1, nullptr, &len), 0u);
    rsa::Bytes back(len);
    ASSERT_EQ(SKF_ExportCertificate(rsa_con, 1, back.data(), &len), 0u);
    EXPECT_EQ(back, der);
    EXPECT_EQ(SKF_CloseContainer(rsa_con), 0u);

    HCONTAINER sm2_con = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, s("SM2"), &sm2_con), 0u);
    ECCPUBLICKEYBLOB sm2_pub{};
    ASSERT_EQ(SKF_GenECCKeyPair(sm2_con, SGD_SM2_1, &sm2_pub), 0u);
    const sm2::Bytes id = sm2::text("1234567812345678"), msg = sm2::text("order 4711");
    HANDLE hash = nullptr;
    // Given a public key and an id, the SM3 hash begins with the Z value made from them, so the
    // digest is the one an SM2 signature is defined over. The verification must use the same id
    // and public key.
    ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, &sm2_pub, const_cast<BYTE*>(id.data()), static_cast<ULONG>(id.size()), &hash), 0u);
    BYTE digest[32];
    ULONG digest_len = sizeof digest;
    ASSERT_EQ(SKF_Digest(hash, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), digest, &digest_len), 0u);
    ECCSIGNATUREBLOB ecc_sig{};
    ASSERT_EQ(SKF_ECCSignData(sm2_con, digest, digest_len, &ecc_sig), 0u);
    EXPECT_TRUE(sm2::sm2_verifies_message(sm2::from_blobs(sm2::kSm2, sm2_pub), id, msg,
                                          sm2::raw_signature(ecc_sig, 32)));
    EXPECT_EQ(SKF_CloseContainer(sm2_con), 0u);
    EXPECT_EQ(SKF_CloseApplication(app), 0u);
    EXPECT_EQ(SKF_DisConnectDev(dev), 0u);
}

TEST(SkfSandbox, BusyKeyIsWaitedFor) {
    DEVHANDLE dev = connect("A1");
    ASSERT_NE(dev, nullptr);
    // Set after connecting, so that the three refusals meet the device information call and not
    // the connection.
    control("fault 0 not_ready_reads=3");
    EXPECT_EQ(serial_of(dev), "A1") << "three 'not ready' reads, polled through";
    EXPECT_EQ(SKF_DisConnectDev(dev), 0u);
}

// A key pulled out while the library polls it for an answer: the call ends
// with an error at once, the old handle stays dead also once a key is back,
// and the key connects afresh. Replugged at once, or only after the error.
TEST(SkfSandbox, UnplugDuringATransfer) {
    // Each round ends with the key plugged in and the fault cleared, which the next round and the
    // later tests rely on.
    for (const bool replug_at_once : {false, true}) {
        SCOPED_TRACE(replug_at_once ? "unplugged and plugged in again at once" : "unplugged");
        DEVHANDLE dev = connect("A1");
        ASSERT_NE(dev, nullptr);
        // Read before the call starts, so any growth must come from that call.
        const long before = counter(0, "commands");
        // Far more refusals than will be polled before the unplug, so the call cannot finish by
        // itself.
        control("fault 0 not_ready_reads=1000000");
        auto call = std::async(std::launch::async, [dev] {
            DEVINFO info{};
            return SKF_GetDevInfo(dev, &info);
        });
        // The command is on the key once its history grew; the library is polling.
        ASSERT_TRUE(eventually([&] { return counter(0, "commands") > before; }));
        // The fault is cleared before the key is plugged in, or the fresh connection below would
        // meet it too. All three commands go out in one write, which keeps the gap without a key
        // short.
        control(replug_at_once ? "unplug 0\nfault 0 not_ready_reads=0\nplug 0" : "unplug 0");
        EXPECT_EQ(call.get(), 0x0A000003u);
        if (!replug_at_once) {
            char list[256];
            ULONG size = sizeof list;
            ASSERT_EQ(SKF_EnumDev(1, list, &size), 0u);
            EXPECT_EQ(std::string(list, size), std::string("B22\0\0", 5));
            control("fault 0 not_ready_reads=0\nplug 0");
        }
        EXPECT_EQ(serial_of(dev), "error") << "a handle from before the unplug";
        // Disconnecting still succeeds on a handle whose key has gone, so a caller can always give
        // it back.
        EXPECT_EQ(SKF_DisConnectDev(dev), 0u);
        DEVHANDLE again = connect("A1");
        EXPECT_EQ(serial_of(again), "A1");
        EXPECT_EQ(SKF_DisConnectDev(again), 0u);
    }
}

// A thread cancelled while the library polls the key for its answer: the
// next calls, from another thread, get their own answers.
TEST(SkfSandbox, ACancelledCallLeavesTheNextCallsWorking) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not model pthread_cancel";
#endif
    DEVHANDLE dev = connect("A1");
    ASSERT_NE(dev, nullptr);
    const long before = counter(0, "commands");
    control("fault 0 not_ready_reads=1000000");
    pthread_t t{};
    // A plain pthread, because pthread_cancel needs its pthread_t.
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void* d) -> void* {
                      BYTE out[8];
                      SKF_GenRandom(static_cast<DEVHANDLE>(d), out, sizeof out);
                      return nullptr;
                  },
                  dev),
              0);
    // Cancelling earlier could hit the thread before its command reached the key, and nothing
    // would be left half done.
    ASSERT_TRUE(eventually([&] { return counter(0, "commands") > before; }));
    ASSERT_EQ(pthread_cancel(t), 0);
    void* res = nullptr;
    ASSERT_EQ(pthread_join(t, &res), 0);
    // The thread function returns nullptr when it runs to its end, so this value proves that it
    // was cancelled inside the call.
    EXPECT_EQ(res, PTHREAD_CANCELED);
    control("fault 0 not_ready_reads=0");
    // A lock still held by the cancelled thread would block this call. The device information
    // after it would show a leftover random answer, as its serial number would not be A1.
    auto next = std::async(std::launch::async, [dev] {
        BYTE out[8];
        return SKF_GenRandom(dev, out, sizeof out);
    });
    EXPECT_EQ(next.get(), 0u);
    EXPECT_EQ(serial_of(dev), "A1");
    EXPECT_EQ(SKF_DisConnectDev(dev), 0u);
}

struct Event {
    ULONG rc = 0, event = 0;
    std::string name;
};

// The wait blocks until a key comes or goes, so it runs on its own thread while the test moves the
// keys.
std::future<Event> wait_for_event() {
    return std::async(std::launch::async, [] {
        Event e;
        char name[256] = {};
        ULONG len = sizeof name;
        e.rc = SKF_WaitForDevEvent(name, &len, &e.event);
        // The tests compare this with "A1", so the length returned must leave out the terminating
        // NUL.
        e.name.assign(name, len);
        return e;
    });
}

TEST(SkfSandbox, WaitForDevEventSeesTheFirstKeyGoAndCome) {
    // Only position 0 is watched; with B22 away, A1 is all there is.
    control("unplug 2");

    // Removal: the wait's first look asked A1 for its name.
    const long before = counter(0, "commands");
    auto gone = wait_for_event();
    // Unplugging before the wait has seen A1 would leave it no removal to notice.
    ASSERT_TRUE(eventually([&] { return counter(0, "commands") > before; }));
    control("unplug 0");
    Event e = gone.get();
    EXPECT_EQ(e.rc, 0u);
    // Event 2 is a removal; the arrival further down is expected as 1.
    EXPECT_EQ(e.event, 2u);
    EXPECT_EQ(e.name, "A1");

    // Arrival: the node is there but will not open until the wait's first
    // look found no key.
    control("plug 0\nfault 0 refuse_open=1");
    const long refusals = counter(0, "open_refusals");
    auto arrived = wait_for_event();
    // A refused open shows that the wait has looked and found no usable key; only then does
    // letting the node open count as an arrival.
    ASSERT_TRUE(eventually([&] { return counter(0, "open_refusals") > refusals; }));
    control("fault 0 refuse_open=0");
    e = arrived.get();
    EXPECT_EQ(e.rc, 0u);
    EXPECT_EQ(e.event, 1u);
    EXPECT_EQ(e.name, "A1");

    // Puts B22 back and checks the whole list, so the bus is again as the first test found it.
    control("plug 2");
    char list[256];
    ULONG size = sizeof list;
    ASSERT_EQ(SKF_EnumDev(1, list, &size), 0u);
    EXPECT_EQ(std::string(list, size), std::string("A1\0B22\0\0", 8));
}

}  // namespace
}  // namespace zeph::test
