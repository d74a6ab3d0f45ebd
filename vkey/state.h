// Everything a virtual key holds. The members outside a `ram` struct are the
// key's memory: they live in the state file and survive a restart. The `ram`
// structs are lost when the key loses power (unplug, restart): login state,
// the challenge, session keys, the temporary key slots and every operation in
// progress.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vkey/bytes.h"
#include "vkey/config.h"

namespace vkey {

inline constexpr std::size_t kCdSectorSize = 2048;

enum PinType : std::uint8_t { admin_pin = 0, user_pin = 1 };

struct Pin {
    Block16 hash{};                 // first 16 bytes of SHA-1 of the zero-padded PIN
    std::uint8_t max_retries = 0;   // 1..15
    std::uint8_t remaining = 0;     // 0: locked
    bool is_default = true;         // still the PIN the application was created with
};

struct File {
    std::string name;
    std::uint32_t read_rights = 0;   // 0x00 never, 0x01 administrator, 0x10 user, 0xFF anyone
    std::uint32_t write_rights = 0;
    Bytes content;                   // zero-filled at creation; its size is the file's fixed size
};

// The key's algorithms for a key pair, numbered as container types.
enum class KeyAlg : std::uint8_t { none = 0, rsa = 1, sm2 = 2, ecc192 = 3 };

// Where each component sits in the RSA key image (the layout the component
// reads and writes address by offset).
struct RsaImageLayout {
    std::size_t n, h;  // bits / 8 and bits / 16
    explicit RsaImageLayout(std::uint32_t bits) : n(bits / 8), h(bits / 16) {}
    std::size_t modulus() const { return 0; }
    std::size_t public_exponent() const { return n; }
    std::size_t private_exponent() const { return n + 4; }
    std::size_t prime1() const { return 2 * n + 4; }
    std::size_t prime2() const { return 2 * n + 4 + h; }
    std::size_t prime1_exponent() const { return 2 * n + 4 + 2 * h; }
    std::size_t prime2_exponent() const { return 2 * n + 4 + 3 * h; }
    std::size_t coefficient() const { return 2 * n + 4 + 4 * h; }
    std::size_t size() const { return 2 * n + 4 + 5 * h; }
};

// One key pair, or a public key alone, as raw big-endian components.
struct KeyPair {
    KeyAlg alg = KeyAlg::none;
    std::uint16_t bits = 0;
    Bytes rsa;               // RSA: the key image (RsaImageLayout); a public key fills modulus and exponent
    Bytes ec_private;        // EC: the private scalar, bits / 8 bytes; empty for a public key
    Bytes ec_x, ec_y;        // EC: the public point, bits / 8 bytes each
    bool empty() const { return alg == KeyAlg::none; }
};

struct Container {
    std::string name;
    std::uint16_t id = 0;
    std::uint8_t type = 0;   // 0 empty, 1 RSA, 2 SM2, 3 the 192-bit curve
    KeyPair sign, enc;
    std::optional<Bytes> sign_cert, enc_cert;

    KeyPair& pair(bool sign_flag) { return sign_flag ? sign : enc; }
    std::optional<Bytes>& cert(bool sign_flag) { return sign_flag ? sign_cert : enc_cert; }
};

struct Application {
    std::string name;
    std::uint16_t id = 0;
    std::array<Pin, 2> pins;              // indexed by PinType
    std::uint32_t create_file_rights = 0;
    std::vector<File> files;              // in creation order, the listing order
    std::vector<Container> containers;    // in creation order

    struct Ram {
        std::array<bool, 2> logged_in{};                    // by PinType
        std::array<std::optional<Block16>, 2> verified_hash; // hash of the PIN last verified, by PinType
        std::size_t container_cursor = 0;                    // next name of a container listing
        std::optional<std::size_t> file_cursor;             // the next file a listing gives
    } ram;

    File* find_file(std::string_view name);
    Container* find_container(std::uint16_t container_id);
    Container* find_container(std::string_view name);
};

struct SessionKey {
    std::uint16_t id = 0;
    std::uint32_t alg = 0;
    Block16 value{};
    std::uint16_t app_id = 0;        // 0 for a key set in plain
    std::uint16_t container_id = 0;  // 0 for a key set in plain
};

// The one digest in progress (its commands carry no identifier).
struct DigestOp {
    bool active = false;
    std::uint32_t alg = 0;
    Bytes input;  // what is hashed at the finish: Z first when an identity was given, then the data
};

// The one MAC in progress: SM4 CBC-MAC chained across updates.
struct MacOp {
    bool active = false;
    std::uint16_t key_id = 0;
    std::uint32_t alg = 0;
    Block16 chain{};
};

// The one block-cipher operation in progress.
struct CipherOp {
    enum class Dir : std::uint8_t { none, encrypt, decrypt } dir = Dir::none;
    std::uint16_t key_id = 0;
    std::uint32_t alg = 0;
    Block16 key{};
    Bytes iv;                  // the running chaining value
    std::uint32_t padding = 0;
    std::uint32_t feed_bits = 0;
};

// A started SM2 key agreement, on the sponsor's key.
struct Agreement {
    std::uint32_t id = 0;
    std::uint16_t app_id = 0, container_id = 0;
    std::uint32_t alg = 0;
    Bytes sponsor_id;
    KeyPair temp;  // the sponsor's temporary key pair
};

// A plain RSA key-pair import gathered component by component (one start
// per call of a separate import); the pair is stored once every byte of its
// image has arrived.
struct RsaImport {
    bool active = false;
    std::uint16_t app_id = 0, container_id = 0;
    bool sign = false;
    std::uint16_t bits = 0;
    Bytes image;
    std::vector<bool> written;
};

// A certificate being written chunk by chunk, in order; it replaces the
// stored one when its last byte arrives.
struct CertWrite {
    bool active = false;
    std::uint16_t app_id = 0, container_id = 0;
    bool sign = false;
    Bytes data;
    std::size_t received = 0;
};

// An enveloped key-pair import being gathered chunk by chunk.
struct EnvelopedImport {
    bool active = false;
    std::uint16_t total = 0;
    Bytes data;
};

struct DeviceState {
    std::string manufacturer, issuer, label, serial;
    Bytes chip_serial;
    Block16 sm_key{};        // the key's secure-messaging key
    Block16 dev_auth_key{};  // the key's device-authentication key
};

struct State {
    DeviceState device;
    std::vector<Application> apps;    // in creation order, the listing order
    std::map<std::uint16_t, Bytes> cd;  // CD sectors by index, kCdSectorSize bytes each
    std::uint16_t next_app_id = 1;
    std::uint16_t next_container_id = 1;

    struct Ram {
        std::optional<Block16> challenge;  // the first 16 bytes of the last get challenge, zero-padded
        bool dev_authenticated = false;
        std::optional<std::size_t> app_cursor;  // the next application a listing gives
        std::vector<SessionKey> session_keys;
        std::uint16_t next_session_key_id = 1;
        KeyPair tmp_rsa;   // the temporary RSA slot
        KeyPair tmp_ecc;   // the temporary ECC slot
        DigestOp digest;
        MacOp mac;
        CipherOp cipher;
        std::vector<Agreement> agreements;
        std::uint32_t next_agreement_id = 1;
        EnvelopedImport enveloped;
        RsaImport rsa_import;
        RsaImport tmp_rsa_import;  // which bytes of tmp_rsa have been loaded
        CertWrite cert_write;
    } ram;

    // A fresh key as it leaves the factory.
    static State factory(const Config& config);

    Application* find_app(std::uint16_t app_id);
    Application* find_app(std::string_view name);
    SessionKey* find_session_key(std::uint16_t key_id);

    // Unused non-zero identifiers, counting on from the last one handed out.
    std::uint16_t new_app_id();
    std::uint16_t new_container_id();  // unique across applications
    std::uint16_t new_session_key_id();

    // Forgets everything in RAM, as when the key loses power.
    void power_off();
};

// Space the key counts as used: each file's size, each certificate's length,
// 256 bytes per application and 512 per container (its key pairs included).
std::uint32_t used_space(const State& state);
std::uint32_t free_space(const State& state, const Config& config);

// The 286-byte DEVINFO image that get device information answers.
inline constexpr std::size_t kDevinfoSize = 286;
Bytes devinfo_image(const State& state, const Config& config);

}  // namespace vkey
