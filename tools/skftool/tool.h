// skftool's shared pieces: options every subcommand takes, the handles it
// opens, errors, output. Each subcommand lives in its own cmd_<name>.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "hidraw_access.h"
#include "secrets.h"
#include "skf_api.h"
#include "zephskf/skf.h"

namespace skftool {

using Bytes = std::vector<std::uint8_t>;
using json = nlohmann::ordered_json;

// Throws SkfError when rc is not SAR_OK.
void check(const char* function, ULONG rc);

// The standard's name for a code ("SAR_PIN_INCORRECT"), or "" when it has none.
std::string sar_name(ULONG code);
// The key's message for a code, converted from GBK to UTF-8.
std::string error_text(ULONG code);
// "0x0A000024".
std::string code_hex(ULONG code);
// GBK text from the key (labels, messages) as UTF-8; undecodable bytes as \xNN.
std::string gbk_to_utf8(const std::string& gbk);
// UTF-8 from the user as GBK for the key; throws ToolError if it has no GBK form.
std::string utf8_to_gbk(const std::string& utf8);

// Options every subcommand takes.
struct Common {
    bool json = false;
    bool no_progress = false;
    std::string device;        // the key's name (serial number)
    std::string device_label;  // the key's label name (label and position)
};

struct Context {
    Common opt;
    json result = json::object();
    // A line of the human-readable output (not written under --json).
    void line(const std::string& text) const;
};

// Adds --json and --no-progress to a subcommand, and --device and
// --device-label to one that talks to a key.
void add_common(CLI::App* sub, Context& ctx, bool device = true);
// Adds --lib, which picks the SKF library (see skf_api.h).
void add_library_option(CLI::App* app, const std::string& group);

// A zero-terminated text field of DEVINFO, as UTF-8.
std::string devinfo_text(const CHAR* field, std::size_t size);

// A connected key, disconnected when it goes.
class Device {
public:
    explicit Device(const Common& opt);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    DEVHANDLE get() const { return h_; }
    const std::string& name() const { return name_; }

private:
    DEVHANDLE h_ = nullptr;
    std::string name_;
};

class Application {
public:
    Application(DEVHANDLE dev, const std::string& name);
    // Takes over a handle that SKF_CreateApplication gave.
    struct Adopt {};
    Application(Adopt, HAPPLICATION h, std::string name) : h_(h), name_(std::move(name)) {}
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    HAPPLICATION get() const { return h_; }

private:
    HAPPLICATION h_ = nullptr;
    std::string name_;
};

class Container {
public:
    // create: make it when it does not exist yet.
    Container(HAPPLICATION app, const std::string& name, bool create = false);
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    HCONTAINER get() const { return h_; }
    ULONG type() const;  // 1 RSA, 2 SM2, 3 the 192-bit curve, 0 empty
    // Whether this object made it (rather than opened one that was there).
    bool created() const { return created_; }
    // Closes and deletes a container this object made, after a failure in it;
    // a delete the key refuses is said on stderr, not thrown over the failure.
    void discard();

private:
    HAPPLICATION app_ = nullptr;
    std::string name_;
    HCONTAINER h_ = nullptr;
    bool created_ = false;
};

// A session-key, hash or MAC handle, given back to the key when it goes.
class KeyHandle {
public:
    KeyHandle() = default;
    ~KeyHandle();
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    HANDLE* out() { return &h_; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_ = nullptr;
};

// --login and the user (or administrator) PIN it verifies.
struct LoginOptions {
    bool login = false;
    std::string type = "user";
    SecretSource pin;
};
void add_login_options(CLI::App* sub, LoginOptions& o);
// Verifies the PIN when --login or a PIN source was given.
void login_if_asked(HAPPLICATION app, const LoginOptions& o);
// Verifies a PIN of the given type; throws SkfError with the tries left.
void verify_pin(HAPPLICATION app, ULONG type, const Secret& pin);
ULONG pin_type(const std::string& name);

// --auth and its key: device authentication before administration.
struct AuthOptions {
    bool auth = false;
    SecretSource key;
};
void add_auth_options(CLI::App* sub, AuthOptions& o);
// Authenticates with the given key, or the library's default key.
void device_auth(DEVHANDLE dev, const SecretSource& key, bool ask);

// The application and container a key command works in.
struct Where {
    std::string app;
    std::string container;
    LoginOptions login;
};
void add_where(CLI::App* sub, Where& w, bool container);

// Sign flag from --usage sign|enc.
BOOL sign_flag(const std::string& usage);
void add_usage_option(CLI::App* sub, std::string& usage);

// The names of the keys attached, in bus order (SKF_EnumDev).
std::vector<std::string> attached_keys();
// Why no key is there, said as the user needs it: none attached, or the
// virtual library's vkeyd out of reach (a failure, not an empty bus).
struct NoKey {
    bool unreachable = false;
    std::string why;
    std::vector<InaccessibleKey> inaccessible;  // keys present that this user may not open
};
NoKey no_key();
// Whether the library in use is a virtual-bus one (vkeyd's keys, no nodes).
bool virtual_library();

// Names in a list of zero-terminated strings ended by an empty one.
std::vector<std::string> split_name_list(const char* list, std::size_t size);

// Access rights by name (never, admin, user, either, anyone) or number.
ULONG parse_rights(const std::string& text);
std::string rights_name(ULONG rights);
// A number in decimal or 0x-hex; throws ToolError.
unsigned long long parse_number(const std::string& text, const std::string& what);

// Reads a name list through an enumeration that follows the size
// convention: a null buffer asks for the size, a short one is refused.
template <typename Enum>
std::vector<std::string> read_name_list(const char* function, Enum&& call) {
    ULONG size = 0;
    check(function, call(nullptr, &size));
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<char> buf(size + 2, '\0');
        ULONG got = static_cast<ULONG>(buf.size());
        const ULONG rc = call(buf.data(), &got);
        if (rc == SAR_BUFFER_TOO_SMALL) {  // it grew in between
            size = got;
            continue;
        }
        check(function, rc);
        return split_name_list(buf.data(), std::min<std::size_t>(got, buf.size()));
    }
    throw ToolError(std::string(function) + ": the list keeps changing");
}


// Every subcommand, registered from main.
void register_list(CLI::App& app, Context& ctx);
void register_info(CLI::App& app, Context& ctx);
void register_label(CLI::App& app, Context& ctx);
void register_wait(CLI::App& app, Context& ctx);
void register_auth(CLI::App& app, Context& ctx);
void register_change_auth_key(CLI::App& app, Context& ctx);
void register_app(CLI::App& app, Context& ctx);
void register_pin(CLI::App& app, Context& ctx);
void register_file(CLI::App& app, Context& ctx);
void register_container(CLI::App& app, Context& ctx);
void register_keygen(CLI::App& app, Context& ctx);
void register_pubkey(CLI::App& app, Context& ctx);
void register_cert(CLI::App& app, Context& ctx);
// cert request and cert selfsign, inside the cert group.
void register_cert_provisioning(CLI::App* cert, Context& ctx);
void register_key(CLI::App& app, Context& ctx);
void register_sign(CLI::App& app, Context& ctx);
void register_verify(CLI::App& app, Context& ctx);
void register_encrypt(CLI::App& app, Context& ctx);
void register_decrypt(CLI::App& app, Context& ctx);
void register_digest(CLI::App& app, Context& ctx);
void register_mac(CLI::App& app, Context& ctx);
void register_random(CLI::App& app, Context& ctx);
void register_transmit(CLI::App& app, Context& ctx);
void register_cd(CLI::App& app, Context& ctx);
void register_errstr(CLI::App& app, Context& ctx);

}  // namespace skftool
