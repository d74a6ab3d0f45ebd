#include "tool.h"

#include "hidraw_access.h"

#include <iconv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace skftool {

namespace {

struct CodeName {
    ULONG code;
    const char* name;
};

constexpr CodeName kNames[] = {
    {SAR_OK, "SAR_OK"},
    {SAR_FAIL, "SAR_FAIL"},
    {SAR_UNKNOWNERR, "SAR_UNKNOWNERR"},
    {SAR_NOTSUPPORTYETERR, "SAR_NOTSUPPORTYETERR"},
    {SAR_FILEERR, "SAR_FILEERR"},
    {SAR_INVALIDHANDLEERR, "SAR_INVALIDHANDLEERR"},
    {SAR_INVALIDPARAMERR, "SAR_INVALIDPARAMERR"},
    {SAR_READFILEERR, "SAR_READFILEERR"},
    {SAR_WRITEFILEERR, "SAR_WRITEFILEERR"},
    {SAR_NAMELENERR, "SAR_NAMELENERR"},
    {SAR_KEYUSAGEERR, "SAR_KEYUSAGEERR"},
    {SAR_MODULUSLENERR, "SAR_MODULUSLENERR"},
    {SAR_NOTINITIALIZEERR, "SAR_NOTINITIALIZEERR"},
    {SAR_OBJERR, "SAR_OBJERR"},
    {SAR_MEMORYERR, "SAR_MEMORYERR"},
    {SAR_TIMEOUTERR, "SAR_TIMEOUTERR"},
    {SAR_INDATALENERR, "SAR_INDATALENERR"},
    {SAR_INDATAERR, "SAR_INDATAERR"},
    {SAR_GENRANDERR, "SAR_GENRANDERR"},
    {SAR_HASHOBJERR, "SAR_HASHOBJERR"},
    {SAR_HASHERR, "SAR_HASHERR"},
    {SAR_GENRSAKEYERR, "SAR_GENRSAKEYERR"},
    {SAR_RSAMODULUSLENERR, "SAR_RSAMODULUSLENERR"},
    {SAR_CSPIMPRTPUBKEYERR, "SAR_CSPIMPRTPUBKEYERR"},
    {SAR_RSAENCERR, "SAR_RSAENCERR"},
    {SAR_RSADECERR, "SAR_RSADECERR"},
    {SAR_HASHNOTEQUALERR, "SAR_HASHNOTEQUALERR"},
    {SAR_KEYNOTFOUNTERR, "SAR_KEYNOTFOUNTERR"},
    {SAR_CERTNOTFOUNTERR, "SAR_CERTNOTFOUNTERR"},
    {SAR_NOTEXPORTERR, "SAR_NOTEXPORTERR"},
    {SAR_DECRYPTPADERR, "SAR_DECRYPTPADERR"},
    {SAR_MACLENERR, "SAR_MACLENERR"},
    {SAR_BUFFER_TOO_SMALL, "SAR_BUFFER_TOO_SMALL"},
    {SAR_KEYINFOTYPEERR, "SAR_KEYINFOTYPEERR"},
    {SAR_NOT_EVENTERR, "SAR_NOT_EVENTERR"},
    {SAR_DEVICE_REMOVED, "SAR_DEVICE_REMOVED"},
    {SAR_PIN_INCORRECT, "SAR_PIN_INCORRECT"},
    {SAR_PIN_LOCKED, "SAR_PIN_LOCKED"},
    {SAR_PIN_INVALID, "SAR_PIN_INVALID"},
    {SAR_PIN_LEN_RANGE, "SAR_PIN_LEN_RANGE"},
    {SAR_USER_ALREADY_LOGGED_IN, "SAR_USER_ALREADY_LOGGED_IN"},
    {SAR_USER_PIN_NOT_INITIALIZED, "SAR_USER_PIN_NOT_INITIALIZED"},
    {SAR_USER_TYPE_INVALID, "SAR_USER_TYPE_INVALID"},
    {SAR_APPLICATION_NAME_INVALID, "SAR_APPLICATION_NAME_INVALID"},
    {SAR_APPLICATION_EXISTS, "SAR_APPLICATION_EXISTS"},
    {SAR_USER_NOT_LOGGED_IN, "SAR_USER_NOT_LOGGED_IN"},
    {SAR_APPLICATION_NOT_EXISTS, "SAR_APPLICATION_NOT_EXISTS"},
    {SAR_FILE_ALREADY_EXIST, "SAR_FILE_ALREADY_EXIST"},
    {SAR_NO_ROOM, "SAR_NO_ROOM"},
    {SAR_FILE_NOT_EXIST, "SAR_FILE_NOT_EXIST"},
    {SAR_REACH_MAX_CONTAINER_COUNT, "SAR_REACH_MAX_CONTAINER_COUNT"},
    {ZEPH_LOCK_ERR, "ZEPH_LOCK_ERR"},
};

std::string convert(const std::string& in, const char* to, const char* from, bool escape) {
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return in;
    std::string out;
    char buf[256];
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    while (src_left > 0) {
        char* dst = buf;
        std::size_t dst_left = sizeof buf;
        const std::size_t rc = ::iconv(cd, &src, &src_left, &dst, &dst_left);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        if (!escape) {
            ::iconv_close(cd);
            throw UsageError("text has no GBK form");
        }
        // A byte GBK does not decode (EILSEQ, or a cut-off pair): shown, not dropped.
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(*src));
        out += esc;
        ++src;
        --src_left;
    }
    ::iconv_close(cd);
    return out;
}

}  // namespace

SkfError::SkfError(std::string fn, ULONG c)
    : std::runtime_error(fn + ": " + code_hex(c)), function(std::move(fn)), code(c) {}

void check(const char* function, ULONG rc) {
    if (rc != SAR_OK) throw SkfError(function, rc);
}

std::string sar_name(ULONG code) {
    for (const CodeName& n : kNames)
        if (n.code == code) return n.name;
    return "";
}

std::string code_hex(ULONG code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
    return buf;
}

std::string gbk_to_utf8(const std::string& gbk) { return convert(gbk, "UTF-8", "GBK", true); }

std::string utf8_to_gbk(const std::string& utf8) { return convert(utf8, "GBK", "UTF-8", false); }

std::string error_text(ULONG code) {
    // The longest text is 21 bytes with its terminator.
    char text[64] = {};
    // Another maker's library has no texts of ours.
    if (!skf().ZEPH_GetErrorString.present() || skf().ZEPH_GetErrorString(code, text) != SAR_OK) return "";
    text[sizeof text - 1] = '\0';
    return gbk_to_utf8(text);
}

void Context::line(const std::string& text) const {
    if (!opt.json) std::cout << text << '\n';
}

void add_library_option(CLI::App* app, const std::string& group) {
    app->add_option_function<std::string>("--lib", set_library_path,
                                          "the SKF library to drive (default: $ZEPHSKF_SKFTOOL_LIB, else " +
                                              default_library() + ")")
        ->type_name("PATH")
        ->group(group);
}

void add_common(CLI::App* sub, Context& ctx, bool device) {
    const std::string g = "Common options";
    sub->add_flag("--json", ctx.opt.json, "write the result as JSON on standard output")->group(g);
    sub->add_flag("--no-progress", ctx.opt.no_progress, "never draw a progress bar")->group(g);
    add_library_option(sub, g);
    if (!device) return;
    sub->add_option("-d,--device", ctx.opt.device, "the key to use, by name (its serial number); default: the first key")
        ->type_name("NAME")
        ->group(g);
    sub->add_option("--device-label", ctx.opt.device_label,
                    "the key to use, by label name (its label followed by its position, from 1)")
        ->type_name("LABEL")
        ->group(g);
}

std::string devinfo_text(const CHAR* field, std::size_t size) {
    std::size_t n = 0;
    while (n < size && field[n] != '\0') ++n;
    return gbk_to_utf8(std::string(field, n));
}

std::vector<std::string> split_name_list(const char* list, std::size_t size) {
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < size && list[i] != '\0') {
        const std::size_t start = i;
        while (i < size && list[i] != '\0') ++i;
        names.emplace_back(list + start, i - start);
        ++i;
    }
    return names;
}

std::vector<std::string> attached_keys() {
    std::vector<char> list(256);
    ULONG size = static_cast<ULONG>(list.size());
    ULONG rc = skf().SKF_EnumDev(TRUE, list.data(), &size);
    if (rc == SAR_BUFFER_TOO_SMALL) {
        list.assign(size, '\0');
        rc = skf().SKF_EnumDev(TRUE, list.data(), &size);
    }
    if (rc == SAR_FAIL) return {};  // the library's answer for "none attached"
    check("SKF_EnumDev", rc);
    return split_name_list(list.data(), std::min<std::size_t>(size, list.size()));
}

bool virtual_library() {
    const std::string lib = library_path();
    return lib.substr(lib.find_last_of('/') + 1).find("virtual") != std::string::npos;
}

namespace {

// Where the virtual library looks for vkeyd, as it decides: ZEPHSKF_VBUS,
// the build's setting, else the per-user default.
std::string vbus_socket() {
    const char* env = std::getenv("ZEPHSKF_VBUS");
    if (env != nullptr && *env != '\0') return env;
    if (*SKFTOOL_VBUS_SOCKET != '\0') return SKFTOOL_VBUS_SOCKET;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/zephskf/vkeyd.sock";
    return "/tmp/zephskf-" + std::to_string(::getuid()) + "/vkeyd.sock";
}

// The socket the library in use reaches vkeyd by; only the virtual library
// reads ZEPHSKF_VBUS. Empty for other libraries.
std::string vkeyd_socket() { return virtual_library() ? vbus_socket() : ""; }

bool socket_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

NoKey no_key() {
    const std::string path = vkeyd_socket();
    if (path.empty()) {
        // A key present but not accessible is said as such, line by line.
        std::vector<InaccessibleKey> inaccessible = inaccessible_keys();
        std::string why = no_key_message(inaccessible);
        const std::string prefix = "skftool: ";
        for (std::size_t at = 0; (at = why.find(prefix, at)) != std::string::npos;) why.erase(at, prefix.size());
        while (!why.empty() && why.back() == '\n') why.pop_back();
        // vkeyd's keys are not on this library's bus: a user who started it
        // wants the virtual library.
        const std::string vbus = vbus_socket();
        if (inaccessible.empty() && socket_exists(vbus))
            why += " to " + library_path() + "; vkeyd is running at " + vbus +
                   ": its keys are reached with --lib libzephskf-virtual.so (or ZEPHSKF_SKFTOOL_LIB)";
        return {false, why, std::move(inaccessible)};
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return {true, "no key: " + path + " is too long for a socket path", {}};
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {false, "no key attached", {}};
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    const int e = errno;
    ::close(fd);
    if (up) return {false, "no key attached (vkeyd at " + path + " has none plugged in)", {}};
    return {true, "no key: the virtual library cannot reach vkeyd at " + path + " (" + std::strerror(e) +
                      "); start vkeyd, or point ZEPHSKF_VBUS at its socket",
            {}};
}

Device::Device(const Common& opt) {
    if (!opt.device_label.empty()) {
        std::string label = utf8_to_gbk(opt.device_label);
        check("SKF_ConnectSpecLabelDev", skf().SKF_ConnectSpecLabelDev(label.data(), &h_));
        name_ = opt.device_label;
        return;
    }
    std::string name = opt.device;
    if (name.empty()) {
        const auto names = attached_keys();
        if (names.empty()) throw ToolError(no_key().why);
        name = names.front();
    }
    const ULONG rc = skf().SKF_ConnectDev(name.data(), &h_);
    if (rc != SAR_OK) {
        h_ = nullptr;
        // The library's code for a name it does not know says nothing a user can act on.
        const auto names = attached_keys();
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            if (names.empty()) throw ToolError("no key named " + name + "; " + no_key().why);
            std::string list;
            for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
            throw ToolError("no key named " + name + " (attached: " + list + ")");
        }
        check("SKF_ConnectDev", rc);
    }
    name_ = name;
}

Device::~Device() {
    if (h_ != nullptr && skf().SKF_DisConnectDev.present()) skf().SKF_DisConnectDev(h_);
}

Application::Application(DEVHANDLE dev, const std::string& name) : name_(name) {
    if (name.empty()) throw UsageError("no application given (--app NAME)");
    std::string n = name;
    check("SKF_OpenApplication", skf().SKF_OpenApplication(dev, n.data(), &h_));
}

Application::~Application() {
    if (h_ != nullptr && skf().SKF_CloseApplication.present()) skf().SKF_CloseApplication(h_);
}

Container::Container(HAPPLICATION app, const std::string& name, bool create) : app_(app), name_(name) {
    if (name.empty()) throw UsageError("no container given (--container NAME)");
    std::string n = name;
    ULONG rc = skf().SKF_OpenContainer(app, n.data(), &h_);
    if (rc == SAR_FILE_NOT_EXIST && create) {
        h_ = nullptr;
        check("SKF_CreateContainer", skf().SKF_CreateContainer(app, n.data(), &h_));
        created_ = true;
        return;
    }
    if (rc != SAR_OK) {
        // A failed open may still have handed out a record; it holds nothing.
        h_ = nullptr;
        check("SKF_OpenContainer", rc);
    }
}

Container::~Container() {
    if (h_ != nullptr && skf().SKF_CloseContainer.present()) skf().SKF_CloseContainer(h_);
}

void Container::discard() {
    if (!created_) return;
    if (h_ != nullptr && skf().SKF_CloseContainer.present()) skf().SKF_CloseContainer(h_);
    h_ = nullptr;
    created_ = false;
    std::string n = name_;
    const ULONG rc = skf().SKF_DeleteContainer(app_, n.data());
    if (rc != SAR_OK)
        std::cerr << "skftool: the container " << name_ << " made for this command could not be removed: "
                  << code_hex(rc) << " " << sar_name(rc) << "\n";
}

ULONG Container::type() const {
    ULONG t = 0;
    check("SKF_GetContainerType", skf().SKF_GetContainerType(h_, &t));
    return t;
}

KeyHandle::~KeyHandle() {
    // A hash handle has no session key on the key: the key's refusal of that
    // release means nothing here.
    if (h_ != nullptr && skf().SKF_CloseHandle.present()) skf().SKF_CloseHandle(h_);
}

ULONG pin_type(const std::string& name) {
    if (name == "user") return USER_TYPE;
    if (name == "admin") return ADMIN_TYPE;
    throw UsageError("PIN type is user or admin");
}

void add_login_options(CLI::App* sub, LoginOptions& o) {
    const std::string g = "Login";
    sub->add_flag("--login", o.login, "verify a PIN first (asked on the terminal unless a PIN option says where)")
        ->group(g);
    sub->add_option("--login-type", o.type, "the PIN to log in with")
        ->check(CLI::IsMember({"user", "admin"}))
        ->default_str("user")
        ->group(g);
    add_secret_options(sub, o.pin, "pin", "PIN to log in with", g);
}

void verify_pin(HAPPLICATION app, ULONG type, const Secret& pin) {
    ULONG retries = 0;
    Secret copy(reinterpret_cast<const char*>(pin.bytes()), pin.size());
    const ULONG rc = skf().SKF_VerifyPIN(app, type, copy.c_str(), &retries);
    if (rc != SAR_OK) {
        SkfError e("SKF_VerifyPIN", rc);
        if (rc == SAR_PIN_INCORRECT || rc == SAR_PIN_LOCKED) e.retries = retries;
        throw e;
    }
}

void login_if_asked(HAPPLICATION app, const LoginOptions& o) {
    if (!o.login && !o.pin.given()) return;
    const ULONG type = pin_type(o.type);
    const Secret pin = o.pin.read(type == USER_TYPE ? "User PIN" : "Administrator PIN");
    verify_pin(app, type, pin);
}

void add_auth_options(CLI::App* sub, AuthOptions& o) {
    const std::string g = "Device authentication";
    sub->add_flag("--auth", o.auth, "authenticate to the key first (with the default key unless a key option is given)")
        ->group(g);
    add_secret_options(sub, o.key, "auth-key", "device-authentication key (32 hex digits)", g);
}

void device_auth(DEVHANDLE dev, const SecretSource& key, bool ask) {
    BYTE ok = 0;
    if (key.given() || ask) {
        Secret hex = key.read("Device-authentication key (hex)");
        Secret k = hex.hex_key();
        ok = skf().ExterAuth(dev, k.bytes());
    } else {
        ok = skf().ExterAuth(dev, nullptr);
    }
    if (ok != 1) throw ToolError("device authentication refused (ExterAuth): wrong device-authentication key?");
}

void add_where(CLI::App* sub, Where& w, bool container) {
    sub->add_option("-a,--app", w.app, "the application")->type_name("NAME")->required();
    if (container) sub->add_option("-c,--container", w.container, "the container")->type_name("NAME")->required();
    add_login_options(sub, w.login);
}

unsigned long long parse_number(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || text[0] == '-') throw UsageError(what + ": not a number: " + text);
    return v;
}

ULONG parse_rights(const std::string& text) {
    if (text == "never") return SECURE_NEVER_ACCOUNT;
    if (text == "admin") return SECURE_ADM_ACCOUNT;
    if (text == "user") return SECURE_USER_ACCOUNT;
    if (text == "either") return SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT;
    if (text == "anyone") return SECURE_ANYONE_ACCOUNT;
    const unsigned long long v = parse_number(text, "rights (never, admin, user, either, anyone or a number)");
    if (v > 0xFFFFFFFFull) throw UsageError("rights out of range");
    return static_cast<ULONG>(v);
}

std::string rights_name(ULONG rights) {
    switch (rights) {
    case SECURE_NEVER_ACCOUNT: return "never";
    case SECURE_ADM_ACCOUNT: return "admin";
    case SECURE_USER_ACCOUNT: return "user";
    case SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT: return "either";
    case SECURE_ANYONE_ACCOUNT: return "anyone";
    default: return code_hex(rights);
    }
}

BOOL sign_flag(const std::string& usage) { return usage == "enc" ? FALSE : TRUE; }

void add_usage_option(CLI::App* sub, std::string& usage) {
    sub->add_option("--usage", usage, "which key pair: the signature pair or the encryption pair")
        ->check(CLI::IsMember({"sign", "enc"}))
        ->default_str("sign");
}

}  // namespace skftool
