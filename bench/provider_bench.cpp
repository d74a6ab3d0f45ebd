// What the OpenSSL provider adds to the SKF call it makes, through a vkeyd
// of its own: in one process, EVP_PKEY_sign on a key loaded by its skf: URI
// (a fresh EVP_PKEY_CTX each time, as an application signs) against the
// SKF call of the same bytes, timed in alternating batches by compare():
// - RSA 2048, PKCS#1 v1.5 over a SHA-256 digest, against SKF_RSASignData of
//   its DigestInfo;
// - SM2 over a 32-byte e, against SKF_ECCSignData.
// ratio = the provider's time over the SKF call's (the bar: <= 1.05), and
// the commands each side sends to the key per signature (vkeyd's trace).
// Like the PKCS#11 benchmark it takes a private /dev/shm when it may.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/store.h>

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

namespace {

using zeph::bench::compare;
using zeph::bench::die;
using zeph::bench::kUserPin;
using zeph::bench::must_skf;

EVP_PKEY* load(const std::string& uri) {
    OSSL_STORE_CTX* store = OSSL_STORE_open(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
    EVP_PKEY* key = nullptr;
    while (store != nullptr && key == nullptr && !OSSL_STORE_eof(store)) {
        OSSL_STORE_INFO* info = OSSL_STORE_load(store);
        if (info == nullptr) break;
        if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) key = OSSL_STORE_INFO_get1_PKEY(info);
        OSSL_STORE_INFO_free(info);
    }
    OSSL_STORE_close(store);
    if (key == nullptr) die(uri.c_str(), 0);
    return key;
}

// The shared token, its two keys also loaded through the provider.
struct Fixture : zeph::bench::SkfToken {
    EVP_PKEY* rsa_key = nullptr;
    EVP_PKEY* sm2_key = nullptr;

    Fixture() : SkfToken("PROVBENCH1") {
        OSSL_PROVIDER_set_default_search_path(nullptr, ZEPH_PROVIDER_DIR);
        if (OSSL_PROVIDER_load(nullptr, "default") == nullptr ||
            OSSL_PROVIDER_load(nullptr, "zephskf-provider-virtual") == nullptr)
            die("OSSL_PROVIDER_load", 0);
        const std::string pin = daemon.socket() + ".pin";
        std::ofstream(pin) << kUserPin << "\n";
        rsa_key = load("skf:app=BENCH;container=rsa;pin-source=file:" + pin);
        sm2_key = load("skf:app=BENCH;container=sm2;pin-source=file:" + pin);
        std::remove(pin.c_str());
    }
    ~Fixture() {
        EVP_PKEY_free(rsa_key);
        EVP_PKEY_free(sm2_key);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void evp_sign(EVP_PKEY* key, const EVP_MD* md, const std::vector<unsigned char>& tbs) {
    unsigned char sig[512];
    size_t len = sizeof sig;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                    (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1) &&
                    EVP_PKEY_sign(ctx, sig, &len, tbs.data(), tbs.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) die("EVP_PKEY_sign", 0);
}

template <class Skf, class Prov>
void against(benchmark::State& state, Skf&& skf, Prov&& prov, int batch) {
    compare(state, "skf", skf, "provider", prov, batch);
    state.counters["skf_commands"] = fixture().commands_per(skf, 20);
    state.counters["provider_commands"] = fixture().commands_per(prov, 20);
}

std::vector<unsigned char> bytes(std::size_t n, int mul, int add) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(static_cast<int>(i) * mul + add);
    return v;
}

void BM_SignRsa2048(benchmark::State& state) {
    Fixture& f = fixture();
    const std::vector<unsigned char> digest = bytes(32, 13, 5);
    static const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    std::vector<unsigned char> info(sizeof prefix + digest.size());
    std::memcpy(info.data(), prefix, sizeof prefix);
    std::memcpy(info.data() + sizeof prefix, digest.data(), digest.size());
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    BYTE sig[260];
    against(
        state,
        [&] {
            ULONG len = sizeof sig;
            must_skf("SKF_RSASignData", SKF_RSASignData(f.rsa, info.data(), static_cast<ULONG>(info.size()), sig, &len));
        },
        [&] { evp_sign(f.rsa_key, sha256, digest); }, 2);
    EVP_MD_free(sha256);
}
BENCHMARK(BM_SignRsa2048)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_SignSm2(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<unsigned char> e = bytes(32, 7, 1);
    against(
        state,
        [&] {
            ECCSIGNATUREBLOB blob{};
            must_skf("SKF_ECCSignData", SKF_ECCSignData(f.sm2, e.data(), static_cast<ULONG>(e.size()), &blob));
        },
        [&] { evp_sign(f.sm2_key, nullptr, e); }, 2);
}
BENCHMARK(BM_SignSm2)->Iterations(600)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return zeph::bench::run(argc, argv); }
