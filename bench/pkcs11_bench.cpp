// What the PKCS#11 module adds to the SKF calls it makes, through a vkeyd of
// its own: in one process, the module (dlopened, as applications load it)
// and the SKF library it sits on, each timed in alternating batches by
// compare():
// - C_SignInit and C_Sign with RSA 2048 (CKM_RSA_PKCS over a SHA-256
//   DigestInfo) against SKF_RSASignData of the same bytes;
// - C_SignInit and C_Sign with raw SM2 (a 32-byte e) against SKF_ECCSignData;
// - C_GenerateRandom(32) against SKF_GenRandom(32);
// - for the record, SM2 with SM3 and the default ID (Z and the hash made on
//   the host) against SKF_ECCSignData alone.
// ratio = the module's time over the SKF call's (the bar: <= 1.05), and
// the commands each side sends to the key per operation (vkeyd's trace).
//
// The library's call lock is one per user, in /dev/shm, and so shared with
// every other process of the user that uses the library at the time (tests
// running alongside, say): when it may (as root), the benchmark runs in a
// mount namespace of its own with a private /dev/shm.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/compare.h"
#include "bench/skf_token.h"
#include "zephskf/pkcs11-sm.h"
#include "zephskf/skf.h"

namespace {

using zeph::bench::compare;
using zeph::bench::die;
using zeph::bench::kApp;
using zeph::bench::kUserPin;
using zeph::bench::must_skf;

void must(const char* what, CK_RV rv) {
    if (rv != CKR_OK) die(what, rv);
}

// The shared token; then the module logged in on it. Both stay open.
struct Fixture : zeph::bench::SkfToken {
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE rsa_key = 0, sm2_key = 0;

    Fixture() : SkfToken("P11BENCH01") {
        void* lib = dlopen(ZEPH_P11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            std::exit(1);
        }
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
        if (get == nullptr) die("dlsym C_GetFunctionList", 0);
        must("C_GetFunctionList", get(&p11));
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        must("C_Initialize", p11->C_Initialize(&args));
        session = open_token_session();
        must("C_Login", p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                                     std::strlen(kUserPin)));
        rsa_key = private_key("rsa");
        sm2_key = private_key("sm2");
    }
    ~Fixture() {
        p11->C_Logout(session);
        p11->C_CloseSession(session);
        p11->C_Finalize(nullptr);
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    CK_SESSION_HANDLE open_token_session() {
        CK_ULONG count = 0;
        must("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, nullptr, &count));
        std::vector<CK_SLOT_ID> slots(count);
        must("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, slots.data(), &count));
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info{};
            must("C_GetTokenInfo", p11->C_GetTokenInfo(slots[i], &info));
            const std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
            if (label.substr(0, label.find_last_not_of(' ') + 1) != kApp) continue;
            CK_SESSION_HANDLE h = 0;
            must("C_OpenSession", p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
            return h;
        }
        die("finding the token", 0);
    }
    CK_OBJECT_HANDLE private_key(const char* label) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                            {CKA_SIGN, &yes, sizeof yes}};
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG n = 0;
        must("C_FindObjectsInit", p11->C_FindObjectsInit(session, t, 3));
        must("C_FindObjects", p11->C_FindObjects(session, &h, 1, &n));
        must("C_FindObjectsFinal", p11->C_FindObjectsFinal(session));
        if (n != 1) die("finding a private key", n);
        return h;
    }
    void sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, std::vector<CK_BYTE>& data, CK_BYTE* sig,
              CK_ULONG cap) {
        CK_MECHANISM mech{type, nullptr, 0};
        CK_ULONG len = cap;
        must("C_SignInit", p11->C_SignInit(session, &mech, key));
        must("C_Sign", p11->C_Sign(session, data.data(), data.size(), sig, &len));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// A SHA-256 DigestInfo, as CKM_SHA256_RSA_PKCS would make on the host.
std::vector<CK_BYTE> digest_info() {
    std::vector<CK_BYTE> v = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    for (int i = 0; i < 32; ++i) v.push_back(static_cast<CK_BYTE>(i * 13 + 5));
    return v;
}

// Times both sides, then counts the commands each sends.
template <class Skf, class P11>
void against(benchmark::State& state, Skf&& skf, P11&& p11, int batch) {
    compare(state, "skf", skf, "p11", p11, batch);
    state.counters["skf_commands"] = fixture().commands_per(skf, 20);
    state.counters["p11_commands"] = fixture().commands_per(p11, 20);
}

void BM_SignRsa2048(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<CK_BYTE> data = digest_info();
    BYTE sig[256];
    against(
        state,
        [&] {
            ULONG len = sizeof sig;
            must_skf("SKF_RSASignData", SKF_RSASignData(f.rsa, data.data(), static_cast<ULONG>(data.size()), sig, &len));
        },
        [&] { f.sign(CKM_RSA_PKCS, f.rsa_key, data, sig, sizeof sig); }, 2);
}
BENCHMARK(BM_SignRsa2048)->Iterations(300)->Unit(benchmark::kMillisecond);

std::vector<CK_BYTE> sm2_e() {
    std::vector<CK_BYTE> e(32);
    for (int i = 0; i < 32; ++i) e[static_cast<std::size_t>(i)] = static_cast<CK_BYTE>(i * 7 + 1);
    return e;
}

// The module signs `input` with `mech`, SKF a 32-byte e, on the SM2 key.
void sign_sm2(benchmark::State& state, CK_MECHANISM_TYPE mech, std::vector<CK_BYTE> input) {
    Fixture& f = fixture();
    std::vector<CK_BYTE> e = sm2_e();
    CK_BYTE sig[64];
    against(
        state,
        [&] {
            ECCSIGNATUREBLOB blob{};
            must_skf("SKF_ECCSignData", SKF_ECCSignData(f.sm2, e.data(), static_cast<ULONG>(e.size()), &blob));
        },
        [&] { f.sign(mech, f.sm2_key, input, sig, sizeof sig); }, 2);
}
void BM_SignSm2(benchmark::State& state) { sign_sm2(state, CKM_ZEPH_SM2, sm2_e()); }
BENCHMARK(BM_SignSm2)->Iterations(600)->Unit(benchmark::kMillisecond);
void BM_SignSm2Sm3(benchmark::State& state) { sign_sm2(state, CKM_ZEPH_SM2_SM3, std::vector<CK_BYTE>(256, 0x5A)); }
BENCHMARK(BM_SignSm2Sm3)->Iterations(600)->Unit(benchmark::kMillisecond);

void BM_GenerateRandom32(benchmark::State& state) {
    Fixture& f = fixture();
    BYTE out[32];
    against(
        state, [&] { must_skf("SKF_GenRandom", SKF_GenRandom(f.dev, out, sizeof out)); },
        [&] { must("C_GenerateRandom", f.p11->C_GenerateRandom(f.session, out, sizeof out)); }, 4);
}
BENCHMARK(BM_GenerateRandom32)->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return zeph::bench::run(argc, argv); }
