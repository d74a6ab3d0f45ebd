#include "vkey/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <mutex>
#include <set>
#include <utility>

namespace vkey {
namespace {

using Json = nlohmann::ordered_json;

// A fault in the file's content; `where` is the JSON path of the bad value.
struct Bad {
    std::string what;
};

[[noreturn]] void bad(const std::string& where, const std::string& what) { throw Bad{where + ": " + what}; }

// Text the key holds is bytes of any encoding: printable ASCII stays readable,
// anything else is kept as {"hex": ...} so that no byte is lost.
Json text_json(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return Json{{"hex", to_hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())}};
    return s;
}

const Json& member(const Json& obj, const char* key, const std::string& where) {
    if (!obj.is_object()) bad(where, "not an object");
    auto it = obj.find(key);
    if (it == obj.end()) bad(where, std::string("missing \"") + key + "\"");
    return *it;
}

std::string path_of(const std::string& where, const char* key) { return where + "." + key; }

std::uint64_t uint_of(const Json& obj, const char* key, std::uint64_t max, const std::string& where) {
    const Json& v = member(obj, key, where);
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
        bad(path_of(where, key), "not a number from 0 to " + std::to_string(max));
    return v.get<std::uint64_t>();
}

bool bool_of(const Json& obj, const char* key, const std::string& where) {
    const Json& v = member(obj, key, where);
    if (!v.is_boolean()) bad(path_of(where, key), "not true or false");
    return v.get<bool>();
}

Bytes hex_value(const Json& v, const std::string& where) {
    if (!v.is_string()) bad(where, "not a hex string");
    auto b = from_hex(v.get_ref<const std::string&>());
    if (!b) bad(where, "not a hex string");
    return *b;
}

Bytes hex_of(const Json& obj, const char* key, const std::string& where) {
    return hex_value(member(obj, key, where), path_of(where, key));
}

Block16 block_of(const Json& obj, const char* key, const std::string& where) {
    Bytes b = hex_of(obj, key, where);
    if (b.size() != 16) bad(path_of(where, key), "not 16 bytes");
    Block16 out{};
    std::memcpy(out.data(), b.data(), 16);
    return out;
}

std::string text_of(const Json& obj, const char* key, const std::string& where) {
    const Json& v = member(obj, key, where);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object() && v.size() == 1 && v.contains("hex")) {
        Bytes b = hex_value(v["hex"], path_of(where, key));
        return std::string(b.begin(), b.end());
    }
    bad(path_of(where, key), "not a text");
}

const Json& array_of(const Json& obj, const char* key, const std::string& where) {
    const Json& v = member(obj, key, where);
    if (!v.is_array()) bad(path_of(where, key), "not an array");
    return v;
}

const char* alg_name(KeyAlg a) {
    switch (a) {
        case KeyAlg::rsa: return "rsa";
        case KeyAlg::sm2: return "sm2";
        case KeyAlg::ecc192: return "ecc192";
        case KeyAlg::none: break;
    }
    return "none";
}

Json pair_json(const KeyPair& k) {
    if (k.empty()) return nullptr;
    return Json{{"alg", alg_name(k.alg)}, {"bits", k.bits}, {"rsa", to_hex(k.rsa)},
                {"ec_private", to_hex(k.ec_private)}, {"ec_x", to_hex(k.ec_x)}, {"ec_y", to_hex(k.ec_y)}};
}

KeyPair pair_of(const Json& obj, const char* key, const std::string& where) {
    const Json& v = member(obj, key, where);
    KeyPair k;
    if (v.is_null()) return k;
    std::string w = path_of(where, key);
    const Json& alg = member(v, "alg", w);
    if (alg == "rsa") k.alg = KeyAlg::rsa;
    else if (alg == "sm2") k.alg = KeyAlg::sm2;
    else if (alg == "ecc192") k.alg = KeyAlg::ecc192;
    else bad(w + ".alg", "not rsa, sm2 or ecc192");
    k.bits = static_cast<std::uint16_t>(uint_of(v, "bits", 0xFFFF, w));
    k.rsa = hex_of(v, "rsa", w);
    k.ec_private = hex_of(v, "ec_private", w);
    k.ec_x = hex_of(v, "ec_x", w);
    k.ec_y = hex_of(v, "ec_y", w);
    return k;
}

// The key's commands index a pair's fields by its alg and bits without
// looking again, so a file whose fields disagree is refused here.
void check_pair(const KeyPair& k, std::uint8_t container_type, const std::string& w, const std::string& key) {
    if (k.empty()) return;
    if (container_type != static_cast<std::uint8_t>(k.alg))
        bad(w + ".alg", key + ": " + alg_name(k.alg) + " in a container of type " + std::to_string(container_type));
    auto size_is = [&](const Bytes& b, std::size_t n, const char* field, bool may_be_empty) {
        if (b.size() == n || (may_be_empty && b.empty())) return;
        bad(w + "." + field, key + ": " + std::to_string(b.size()) + " bytes, not the " + std::to_string(n) + " a " +
                                 std::to_string(k.bits) + "-bit " + alg_name(k.alg) + " key has");
    };
    if (k.alg == KeyAlg::rsa) {
        if (k.bits != 1024 && k.bits != 2048) bad(w + ".bits", key + ": not 1024 or 2048 for rsa");
        size_is(k.rsa, RsaImageLayout(k.bits).size(), "rsa", false);
        size_is(k.ec_private, 0, "ec_private", false);
        size_is(k.ec_x, 0, "ec_x", false);
        size_is(k.ec_y, 0, "ec_y", false);
        return;
    }
    const std::uint16_t bits = k.alg == KeyAlg::sm2 ? 256 : 192;
    if (k.bits != bits) bad(w + ".bits", key + ": not " + std::to_string(bits) + " for " + alg_name(k.alg));
    size_is(k.rsa, 0, "rsa", false);
    size_is(k.ec_private, bits / 8u, "ec_private", true);
    size_is(k.ec_x, bits / 8u, "ec_x", false);
    size_is(k.ec_y, bits / 8u, "ec_y", false);
}

Json cert_json(const std::optional<Bytes>& c) { return c ? Json(to_hex(*c)) : Json(nullptr); }

std::optional<Bytes> cert_of(const Json& obj, const char* key, const std::string& where) {
    const Json& v = member(obj, key, where);
    if (v.is_null()) return std::nullopt;
    Bytes b = hex_value(v, path_of(where, key));
    if (b.size() > 0xFFFF) bad(path_of(where, key), "longer than 65535 bytes");
    return b;
}

Json to_json(const State& s) {
    Json apps = Json::array();
    for (const auto& a : s.apps) {
        Json pins = Json::array();
        for (const auto& p : a.pins)
            pins.push_back(Json{{"hash", to_hex(p.hash)}, {"max_retries", p.max_retries},
                                {"remaining", p.remaining}, {"default", p.is_default}});
        Json files = Json::array();
        for (const auto& f : a.files)
            files.push_back(Json{{"name", text_json(f.name)}, {"read_rights", f.read_rights},
                                 {"write_rights", f.write_rights}, {"content", to_hex(f.content)}});
        Json containers = Json::array();
        for (const auto& c : a.containers)
            containers.push_back(Json{{"name", text_json(c.name)}, {"id", c.id}, {"type", c.type},
                                      {"sign", pair_json(c.sign)}, {"enc", pair_json(c.enc)},
                                      {"sign_cert", cert_json(c.sign_cert)}, {"enc_cert", cert_json(c.enc_cert)}});
        apps.push_back(Json{{"name", text_json(a.name)}, {"id", a.id}, {"pins", pins},
                            {"create_file_rights", a.create_file_rights}, {"files", files},
                            {"containers", containers}});
    }
    Json cd = Json::array();
    for (const auto& [index, sector] : s.cd) cd.push_back(Json{{"index", index}, {"data", to_hex(sector)}});
    return Json{
        {"format", kStateFormat},
        {"version", kStateVersion},
        {"device",
         {{"manufacturer", text_json(s.device.manufacturer)},
          {"issuer", text_json(s.device.issuer)},
          {"label", text_json(s.device.label)},
          {"serial", text_json(s.device.serial)},
          {"chip_serial", to_hex(s.device.chip_serial)},
          {"sm_key", to_hex(s.device.sm_key)},
          {"dev_auth_key", to_hex(s.device.dev_auth_key)}}},
        {"next_ids", {{"application", s.next_app_id}, {"container", s.next_container_id}}},
        {"applications", apps},
        {"cd", cd},
    };
}

State from_json(const Json& j) {
    if (!j.is_object() || !j.contains("format") || j["format"] != kStateFormat)
        throw Bad{"not a virtual key state file (no \"format\": \"" + std::string(kStateFormat) + "\")"};
    if (!j.contains("version") || j["version"] != kStateVersion)
        throw Bad{"unsupported state file version " + (j.contains("version") ? j["version"].dump() : "(none)") +
                  " (this key reads version " + std::to_string(kStateVersion) + ")"};
    State s;
    const Json& dev = member(j, "device", "$");
    s.device.manufacturer = text_of(dev, "manufacturer", "$.device");
    s.device.issuer = text_of(dev, "issuer", "$.device");
    s.device.label = text_of(dev, "label", "$.device");
    s.device.serial = text_of(dev, "serial", "$.device");
    s.device.chip_serial = hex_of(dev, "chip_serial", "$.device");
    s.device.sm_key = block_of(dev, "sm_key", "$.device");
    s.device.dev_auth_key = block_of(dev, "dev_auth_key", "$.device");
    const Json& next = member(j, "next_ids", "$");
    s.next_app_id = static_cast<std::uint16_t>(uint_of(next, "application", 0xFFFF, "$.next_ids"));
    s.next_container_id = static_cast<std::uint16_t>(uint_of(next, "container", 0xFFFF, "$.next_ids"));

    std::set<std::uint16_t> app_ids, container_ids;
    std::set<std::string> app_names;
    const Json& apps = array_of(j, "applications", "$");
    for (std::size_t i = 0; i < apps.size(); ++i) {
        std::string w = "$.applications[" + std::to_string(i) + "]";
        const Json& ja = apps[i];
        Application a;
        a.name = text_of(ja, "name", w);
        a.id = static_cast<std::uint16_t>(uint_of(ja, "id", 0xFFFF, w));
        if (a.id == 0 || !app_ids.insert(a.id).second) bad(w + ".id", "zero or used twice");
        if (!app_names.insert(a.name).second) bad(w + ".name", "used twice");
        const Json& pins = array_of(ja, "pins", w);
        if (pins.size() != 2) bad(w + ".pins", "not two PINs (administrator, user)");
        for (std::size_t t = 0; t < 2; ++t) {
            std::string wp = w + ".pins[" + std::to_string(t) + "]";
            Pin& p = a.pins[t];
            p.hash = block_of(pins[t], "hash", wp);
            p.max_retries = static_cast<std::uint8_t>(uint_of(pins[t], "max_retries", 15, wp));
            p.remaining = static_cast<std::uint8_t>(uint_of(pins[t], "remaining", p.max_retries, wp));
            p.is_default = bool_of(pins[t], "default", wp);
        }
        a.create_file_rights = static_cast<std::uint32_t>(uint_of(ja, "create_file_rights", 0xFFFFFFFF, w));
        const Json& files = array_of(ja, "files", w);
        std::set<std::string> file_names;
        for (std::size_t k = 0; k < files.size(); ++k) {
            std::string wf = w + ".files[" + std::to_string(k) + "]";
            File f;
            f.name = text_of(files[k], "name", wf);
            if (!file_names.insert(f.name).second) bad(wf + ".name", "used twice");
            f.read_rights = static_cast<std::uint32_t>(uint_of(files[k], "read_rights", 0xFFFFFFFF, wf));
            f.write_rights = static_cast<std::uint32_t>(uint_of(files[k], "write_rights", 0xFFFFFFFF, wf));
            f.content = hex_of(files[k], "content", wf);
            a.files.push_back(std::move(f));
        }
        const Json& containers = array_of(ja, "containers", w);
        std::set<std::string> container_names;
        for (std::size_t k = 0; k < containers.size(); ++k) {
            std::string wc = w + ".containers[" + std::to_string(k) + "]";
            const Json& jc = containers[k];
            Container c;
            c.name = text_of(jc, "name", wc);
            if (!container_names.insert(c.name).second) bad(wc + ".name", "used twice");
            c.id = static_cast<std::uint16_t>(uint_of(jc, "id", 0xFFFF, wc));
            if (c.id == 0 || !container_ids.insert(c.id).second) bad(wc + ".id", "zero or used twice");
            c.type = static_cast<std::uint8_t>(uint_of(jc, "type", 3, wc));
            c.sign = pair_of(jc, "sign", wc);
            c.enc = pair_of(jc, "enc", wc);
            const std::string shown = "container " + text_json(c.name).dump();
            check_pair(c.sign, c.type, wc + ".sign", "the signature key of " + shown);
            check_pair(c.enc, c.type, wc + ".enc", "the encryption key of " + shown);
            c.sign_cert = cert_of(jc, "sign_cert", wc);
            c.enc_cert = cert_of(jc, "enc_cert", wc);
            a.containers.push_back(std::move(c));
        }
        s.apps.push_back(std::move(a));
    }

    const Json& cd = array_of(j, "cd", "$");
    for (std::size_t i = 0; i < cd.size(); ++i) {
        std::string w = "$.cd[" + std::to_string(i) + "]";
        auto index = static_cast<std::uint16_t>(uint_of(cd[i], "index", 0xFFFF, w));
        Bytes sector = hex_of(cd[i], "data", w);
        if (sector.size() != kCdSectorSize) bad(w + ".data", "not " + std::to_string(kCdSectorSize) + " bytes");
        if (!s.cd.emplace(index, std::move(sector)).second) bad(w + ".index", "used twice");
    }
    return s;
}

std::string errno_text() { return std::strerror(errno); }

std::string directory_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::string serialize_state(const State& state) { return to_json(state).dump(1) + "\n"; }

State parse_state(const std::string& text, const std::string& origin) {
    Json j;
    try {
        j = Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw StateFileError(origin + ": not valid JSON (" + e.what() + ")");
    }
    try {
        return from_json(j);
    } catch (const Bad& b) {
        throw StateFileError(origin + ": " + b.what);
    } catch (const nlohmann::json::exception& e) {
        throw StateFileError(origin + ": " + e.what());
    }
}

void hold_state_file(const std::string& path) {
    // Held until the process exits; the lock goes with it, however it ends.
    struct Held {
        std::mutex m;
        std::set<std::pair<dev_t, ino_t>> files;
    };
    static Held* held = new Held;
    const std::string lock_path = path + ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw StateFileError(lock_path + ": cannot open the lock file: " + errno_text());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw StateFileError(lock_path + ": not a regular file");
    }
    std::lock_guard<std::mutex> g(held->m);
    if (held->files.count({st.st_dev, st.st_ino}) != 0) {
        ::close(fd);
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        char pid[32] = {};
        const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        ::close(fd);
        if (e == EWOULDBLOCK)
            throw StateFileError(path + ": the state file is in use by another vkeyd" +
                                 (n > 0 ? std::string(" (pid ") + std::string(pid, static_cast<std::size_t>(n)) + ")" : "") +
                                 "; two daemons on one file would lose each other's changes");
        errno = e;
        throw StateFileError(lock_path + ": cannot lock the state file: " + errno_text());
    }
    // Who holds it, for the message a second daemon gives.
    const std::string me = std::to_string(::getpid());
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, me.data(), me.size(), 0);
    held->files.insert({st.st_dev, st.st_ino});
}

bool load_state_file(const std::string& path, State& out) {
    hold_state_file(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw StateFileError(path + ": cannot open the state file: " + errno_text());
    }
    std::string text;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) {
        ::close(fd);
        throw StateFileError(path + ": not a regular file");
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string e = errno_text();
            ::close(fd);
            throw StateFileError(path + ": cannot read the state file: " + e);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out = parse_state(text, path);
    return true;
}

void write_state_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    auto fail = [&](const std::string& step) {
        std::string e = errno_text();
        ::unlink(tmp.c_str());
        throw StateFileError(path + ": cannot write the state file (" + step + "): " + e);
    };
    auto fail_open = [&](int fd, const std::string& step) {
        int e = errno;
        ::close(fd);
        errno = e;
        fail(step);
    };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail("create " + tmp);
    // The umask may only remove bits; an old file left with more must lose them.
    if (::fchmod(fd, 0600) != 0) fail_open(fd, "chmod");
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_open(fd, "write");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail_open(fd, "fsync");
    if (::close(fd) != 0) fail("close");
    // The rename is durable only once the directory entry is. The directory
    // is opened before it: once the rename is done the change is on file,
    // and a failure after it would report as lost a change that a restart
    // brings back.
    const int dfd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) fail("open its directory to sync it");
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail_open(dfd, "rename");
    // The rename is the commit. A directory that cannot be synced now could
    // not have been synced before it either; the entry reaches the disk with
    // the file system's next commit.
    (void)::fsync(dfd);
    ::close(dfd);
}

}  // namespace vkey
