// What the provider knows of a key on a token: where it is, its public half
// as the host holds it, and the open handles its operations go through.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "uri.h"
#include "zephskf/skf.h"

namespace zeph::prov {

using Bytes = std::vector<std::uint8_t>;

enum class Kind { rsa, sm2, ec192 };

// One device and one application, opened once and shared by its keys.
struct AppSession {
    std::string serial, app;
    DEVHANDLE dev = nullptr;
    HAPPLICATION happ = nullptr;
    bool logged_in = false;
    ~AppSession();
};

struct ContainerRef {
    std::shared_ptr<AppSession> session;
    std::string name;
    HCONTAINER hc = nullptr;
    ~ContainerRef();
};

// The key management's key object. A key built from imported public
// parameters has no container and signs nothing.
struct Key {
    Kind kind = Kind::rsa;
    EVP_PKEY* pub = nullptr;  // owned; the default provider's public key
    std::shared_ptr<ContainerRef> where;
    bool sign_pair = true;
    // Set once a raw-operation result failed its check: no PSS or OAEP from then on.
    std::shared_ptr<std::atomic<bool>> raw_refused = std::make_shared<std::atomic<bool>>(false);

    ~Key();
    bool has_private() const { return where != nullptr; }
    std::size_t bytes() const;  // modulus or field size
    std::string uri() const;
};

// One thing the store yields: a key pair's private key or its certificate.
struct Found {
    std::shared_ptr<ContainerRef> where;
    Kind kind;
    bool sign_pair;
    EVP_PKEY* pub = nullptr;  // owned until taken
    Bytes cert;
    ~Found();
};

struct Search {
    bool keys = true, certs = true;
};

// The keys and certificates the URI names. A URI that names the key
// (any of serial, app, container) must name exactly one container's pair
// when keys are wanted alone; that and nothing found are errors, raised here.
bool find(const KeyUri& uri, Search what, std::vector<std::unique_ptr<Found>>& out);

// Logs the application in with the PIN, once. A wrong PIN is an error with
// the tries left, raised here; nothing retries.
bool login(AppSession& s, const std::string& pin);

EVP_PKEY* public_from_blob(Kind kind, const std::uint8_t* blob, std::size_t len);

// The private operations; each raises its own error.
bool rsa_sign_pkcs1(const Key& k, const Bytes& digest_info, Bytes& sig);
bool rsa_raw(const Key& k, bool decrypt, const Bytes& in, Bytes& out);
bool rsa_decrypt_pkcs1(const Key& k, const Bytes& in, Bytes& out);
bool ecc_sign(const Key& k, const Bytes& digest, Bytes& der_sig);

std::string sar_text(ULONG rc);

// Host algorithms come from the default provider, never from ours.
inline constexpr const char* kHostProps = "provider=default";

}  // namespace zeph::prov
