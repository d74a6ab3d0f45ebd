// SM2 signatures per second: SKF_ECCSignData through libzephskf-virtual.so
// and a real vkeyd, against OpenSSL's EVP SM2 signing of the same kind of
// digest in this process. The ratio is what a signature on the (virtual) key
// costs over a local one: the library, the socket and the key's checks.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

#include "bench/bench_support.h"
#include "bench/compare.h"
#include "zephskf/skf.h"

namespace {

// SKF entry points take mutable LPSTR, so literals need this cast; use it just for arguments the
// callee reads, since writing to a literal is undefined.
LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

void BM_Sm2Sign(benchmark::State& state) {
    // Declared first and therefore destroyed last: the daemon has to outlive the handles closed at
    // the end. Its socket goes into the environment before the first SKF call.
    zeph::bench::Vkeyd d({"--key", "serial=BENCH-SM2"});
    ::setenv("ZEPHSKF_VBUS", d.socket().c_str(), 1);
    DEVHANDLE h = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    ECCPUBLICKEYBLOB pub{};
    ULONG retry = 0;
    // Each step needs the handle the one before it filled in (h, then app, then con), and || stops
    // at the first failure. ExterAuth reports success as 1, the SKF calls as 0.
    if (SKF_ConnectDev(s("BENCH-SM2"), &h) != 0 || ExterAuth(h, nullptr) != 1 ||
        SKF_CreateApplication(h, s("BENCH"), s("ADMIN1"), 5, s("123456"), 5, 0xFF, &app) != 0 ||
        SKF_VerifyPIN(app, USER_TYPE, s("123456"), &retry) != 0 || SKF_CreateContainer(app, s("C"), &con) != 0 ||
        SKF_GenECCKeyPair(con, SGD_SM2_1, &pub) != 0)
        std::abort();

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> gen(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!gen || EVP_PKEY_keygen_init(gen.get()) <= 0 || EVP_PKEY_generate(gen.get(), &raw) <= 0) std::abort();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    // Set up once and reused for every signature, so key generation and sign_init stay out of the
    // timed work.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) std::abort();

    BYTE digest[32];
    if (RAND_bytes(digest, sizeof digest) != 1) std::abort();
    zeph::bench::compare(
        state, "openssl",
        [&] {
            unsigned char sig[80];
            // Reset on each call: EVP_PKEY_sign reads len as the capacity and overwrites it with
            // the real length. A DER signature of two 32-byte integers takes at most 72 bytes, so
            // 80 is enough.
            std::size_t len = sizeof sig;
            if (EVP_PKEY_sign(ctx.get(), sig, &len, digest, sizeof digest) <= 0) std::abort();
        },
        "skf",
        [&] {
            ECCSIGNATUREBLOB sig{};
            if (SKF_ECCSignData(con, digest, sizeof digest, &sig) != 0) std::abort();
        },
        20);
    // Must follow compare(), which sets the _ns counters read here. They hold nanoseconds per
    // signature: 250000 ns gives 4000 per second.
    state.counters["skf_per_s"] = 1e9 / state.counters["skf_ns"];
    state.counters["openssl_per_s"] = 1e9 / state.counters["openssl_ns"];
    SKF_CloseContainer(con);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(h);
}
BENCHMARK(BM_Sm2Sign)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
