// The state file: what survives a restart, when it reaches the disk, and the
// files that are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/vk_inprocess.h"
#include "vkey/dispatch.h"
#include "vkey/key.h"
#include "vkey/status.h"
#include "vkey/virtual_key.h"

namespace {

namespace fs = std::filesystem;
using namespace zeph::test::vk;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sets the label from the data: a command that changes the key's memory.
vkey::Response set_label(vkey::Key& key, const vkey::Command& cmd) {
    key.state().device.label.assign(cmd.data.begin(), cmd.data.end());
    key.changed();
    return vkey::Sw::ok;
}

const vkey::Dispatch& commands() {
    static const vkey::Dispatch d = [] {
        vkey::Dispatch t;
        vkey::register_frame(t);
        t.add({.ins = 0xF2, .fn = set_label, .name = "set label"});
        return t;
    }();
    return d;
}

class VkeyStateFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vkey-state-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = dir + "/key.json";
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string label_on_disk() const {
        return nlohmann::json::parse(read_file(path))["device"]["label"].get<std::string>();
    }

    std::string dir, path;
};

vkey::KeyPair ec_pair() {
    vkey::KeyPair k;
    k.alg = vkey::KeyAlg::sm2;
    k.bits = 256;
    k.ec_private = Bytes(32, 0x11);
    k.ec_x = Bytes(32, 0x22);
    k.ec_y = Bytes(32, 0x33);
    return k;
}

void fill(vkey::State& s) {
    s.device.label = "\xb1\xea\xc7\xa9";  // GBK, kept byte for byte
    vkey::Application app;
    app.name = "APP";
    app.id = s.new_app_id();
    app.pins[vkey::admin_pin] = vkey::Pin{block("fe5567e8d769550852182cdf69d74bb1"), 10, 7, false};
    app.pins[vkey::user_pin] = vkey::Pin{block("f41b44dbecccaccfbb4ccf6a7fc4921c"), 5, 5, true};
    app.create_file_rights = 0xFF;
    app.files.push_back(vkey::File{"readme", 0xFF, 0x10, Bytes{1, 2, 3, 0, 0}});
    vkey::Container c;
    c.name = "con\x01";
    c.id = s.new_container_id();
    c.type = 2;
    c.sign = ec_pair();
    c.sign_cert = Bytes{0x30, 0x82};
    c.enc_cert = Bytes{};
    app.containers.push_back(c);
    vkey::Container r;
    r.name = "rsa";
    r.id = s.new_container_id();
    r.type = 1;
    r.enc.alg = vkey::KeyAlg::rsa;
    r.enc.bits = 1024;
    r.enc.rsa = Bytes(vkey::RsaImageLayout(1024).size(), 0x44);
    app.containers.push_back(r);
    app.ram.logged_in[vkey::user_pin] = true;
    app.ram.verified_hash[vkey::user_pin] = app.pins[vkey::user_pin].hash;
    s.apps.push_back(app);
    s.cd[300] = Bytes(vkey::kCdSectorSize, 0xCD);
    s.ram.dev_authenticated = true;
    s.ram.session_keys.push_back(vkey::SessionKey{1, 0x401, block("00112233445566778899aabbccddeeff"), 0, 0});
    s.ram.tmp_ecc = ec_pair();
    s.ram.digest.active = true;
    s.ram.challenge = block("a1a2a3a4a5a6a7a80000000000000000");
}

TEST_F(VkeyStateFile, EverythingButRamSurvivesARestart) {
    std::string before;
    {
        vkey::VirtualKey key(vkey::Config{}, path);
        key.modify(fill);
        key.inspect([&](const vkey::State& s) { before = vkey::serialize_state(s); });
    }
    vkey::VirtualKey again(vkey::Config{}, path);
    again.inspect([&](const vkey::State& s) {
        EXPECT_EQ(vkey::serialize_state(s), before);
        EXPECT_EQ(s.device.label, "\xb1\xea\xc7\xa9");
        ASSERT_EQ(s.apps.size(), 1u);
        EXPECT_EQ(s.apps[0].containers[0].name, "con\x01");
        EXPECT_TRUE(s.apps[0].containers[0].enc_cert && s.apps[0].containers[0].enc_cert->empty())
            << "an empty certificate is still a certificate";
        EXPECT_FALSE(s.apps[0].ram.logged_in[vkey::user_pin]);
        EXPECT_FALSE(s.apps[0].ram.verified_hash[vkey::user_pin]);
        EXPECT_FALSE(s.ram.dev_authenticated);
        EXPECT_TRUE(s.ram.session_keys.empty());
        EXPECT_TRUE(s.ram.tmp_ecc.empty());
        EXPECT_FALSE(s.ram.digest.active);
        EXPECT_FALSE(s.ram.challenge);
    });
    std::string text = read_file(path);
    EXPECT_EQ(text.find("00112233445566778899aabbccddeeff"), std::string::npos) << "session keys stay in RAM";
}

TEST_F(VkeyStateFile, IdentityOfAnExistingFileWinsOverTheConfig) {
    vkey::Config first;
    first.serial = "FIRST";
    { vkey::VirtualKey key(first, path); }
    vkey::Config second;
    second.serial = "SECOND";
    vkey::VirtualKey key(second, path);
    key.inspect([](const vkey::State& s) { EXPECT_EQ(s.device.serial, "FIRST"); });
}

TEST_F(VkeyStateFile, AChangeIsOnDiskBeforeItsAnswer) {
    vkey::VirtualKey key(vkey::Config{}, path, &commands());
    Bytes cmd = command_report(0x80, 0xF2, 0, 0, {'N', 'E', 'W'}, 0);
    ASSERT_TRUE(key.receive_report(cmd.data(), cmd.size()));
    EXPECT_EQ(label_on_disk(), "NEW") << "written before the answer is read";
    Bytes buf(2048, 0);
    buf[0] = 32;
    ASSERT_EQ(key.read_answer(buf.data(), buf.size()), zeph::ReadStatus::ok);
    EXPECT_EQ(buf[6] | buf[7] << 8, 0);
}

TEST_F(VkeyStateFile, AChangeThatCannotBeSavedIsRefusedAndUndone) {
    vkey::VirtualKey key(vkey::Config{}, path, &commands());
    ASSERT_EQ(transact(key, 0x80, 0xF2, 0, 0, {'O', 'L', 'D'}, 0).sw, 0);
    key.set_challenge(block("a1a2a3a4a5a6a7a80000000000000000"));
    fs::create_directory(path + ".tmp");  // the temporary file cannot be made
    EXPECT_EQ(transact(key, 0x80, 0xF2, 0, 0, {'N', 'E', 'W'}, 0).sw, vkey::code(vkey::Sw::failed));
    key.inspect([](const vkey::State& s) {
        EXPECT_EQ(s.device.label, "OLD");
        EXPECT_TRUE(s.ram.challenge) << "RAM is kept";
    });
    EXPECT_EQ(label_on_disk(), "OLD");
    fs::remove(path + ".tmp");
    EXPECT_EQ(transact(key, 0x80, 0xF2, 0, 0, {'N', 'E', 'W'}, 0).sw, 0);
    EXPECT_EQ(label_on_disk(), "NEW");
}

TEST_F(VkeyStateFile, ModeIs0600) {
    ::umask(0);
    { vkey::VirtualKey key(vkey::Config{}, path, &commands()); }
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    vkey::VirtualKey key(vkey::Config{}, path, &commands());
    ASSERT_EQ(transact(key, 0x80, 0xF2, 0, 0, {'X'}, 0).sw, 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a save tightens a file made looser";
}

TEST_F(VkeyStateFile, LeftoverTemporaryFileDoesNotMatter) {
    { vkey::VirtualKey key(vkey::Config{}, path, &commands()); }
    write_file(path + ".tmp", "half a state fi");
    vkey::VirtualKey key(vkey::Config{}, path, &commands());
    EXPECT_EQ(transact(key, 0x80, 0xF2, 0, 0, {'X'}, 0).sw, 0);
    EXPECT_EQ(label_on_disk(), "X");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(VkeyStateFile, CorruptOrForeignFilesAreRefusedWholeAndLeftAlone) {
    { vkey::VirtualKey key(vkey::Config{}, path); }
    const auto good = nlohmann::ordered_json::parse(read_file(path));
    auto with = [&](const std::function<void(nlohmann::ordered_json&)>& change) {
        auto j = good;
        change(j);
        return j.dump();
    };
    auto app = [](nlohmann::ordered_json& j, int id) {
        j["applications"].push_back({{"name", "A" + std::to_string(id)}, {"id", id},
                                     {"pins", {{{"hash", std::string(32, '0')}, {"max_retries", 10}, {"remaining", 10}, {"default", true}},
                                               {{"hash", std::string(32, '0')}, {"max_retries", 10}, {"remaining", 10}, {"default", true}}}},
                                     {"create_file_rights", 255}, {"files", nlohmann::json::array()},
                                     {"containers", nlohmann::json::array()}});
    };
    // A container of type t in application 0, with a sign pair of alg, bits
    // and the given fields; change() then spoils one of them.
    auto pair = [&](int type, const char* alg, int bits, std::size_t rsa, std::size_t ec) {
        return [=, &app](nlohmann::ordered_json& j) {
            app(j, 1);
            j["applications"][0]["containers"].push_back(
                {{"name", "C"}, {"id", 1}, {"type", type},
                 {"sign", {{"alg", alg}, {"bits", bits}, {"rsa", std::string(2 * rsa, 'a')},
                           {"ec_private", std::string(2 * ec, 'b')}, {"ec_x", std::string(2 * ec, 'c')},
                           {"ec_y", std::string(2 * ec, 'd')}}},
                 {"enc", nullptr}, {"sign_cert", nullptr}, {"enc_cert", nullptr}});
        };
    };
    auto spoilt = [&](auto base, const std::function<void(nlohmann::ordered_json&)>& change) {
        return with([=](auto& j) {
            base(j);
            change(j["applications"][0]["containers"][0]["sign"]);
        });
    };
    const std::size_t rsa1024 = vkey::RsaImageLayout(1024).size();
    auto rsa = pair(1, "rsa", 1024, rsa1024, 0);
    auto sm2 = pair(2, "sm2", 256, 0, 32);
    ASSERT_NO_THROW(vkey::parse_state(with([&](auto& j) { app(j, 1); }), "ok")) << "the case builder is sound";
    ASSERT_NO_THROW(vkey::parse_state(with(rsa), "ok")) << "the RSA case builder is sound";
    ASSERT_NO_THROW(vkey::parse_state(with(sm2), "ok")) << "the SM2 case builder is sound";
    ASSERT_NO_THROW(vkey::parse_state(with(pair(3, "ecc192", 192, 0, 24)), "ok"));
    ASSERT_NO_THROW(vkey::parse_state(spoilt(sm2, [](auto& k) { k["ec_private"] = ""; }), "ok")) << "a public key alone";

    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    } cases[] = {
        {"empty", "", "not valid JSON"},
        {"cut short", read_file(path).substr(0, 40), "not valid JSON"},
        {"another program's JSON", R"({"name": "x"})", "not a virtual key state file"},
        {"another format", with([](auto& j) { j["format"] = "other"; }), "not a virtual key state file"},
        {"a later version", with([](auto& j) { j["version"] = 2; }), "unsupported state file version 2"},
        {"a short key", with([](auto& j) { j["device"]["sm_key"] = "0011"; }), "$.device.sm_key: not 16 bytes"},
        {"bad hex", with([](auto& j) { j["device"]["chip_serial"] = "zz"; }), "$.device.chip_serial: not a hex string"},
        {"a missing part", with([](auto& j) { j.erase("applications"); }), "missing \"applications\""},
        {"an application twice", with([&](auto& j) { app(j, 1); app(j, 1); }), "$.applications[1].id: zero or used twice"},
        {"more tries left than allowed", with([&](auto& j) { app(j, 1); j["applications"][0]["pins"][1]["remaining"] = 11; }),
         "$.applications[0].pins[1].remaining: not a number from 0 to 10"},
        // Fields that disagree with each other: the key would read past the image.
        {"an RSA key image shorter than its bits", spoilt(rsa, [](auto& k) { k["bits"] = 2048; }), ".sign.rsa: the signature key of container \"C\": 580 bytes, not the 1156"},
        {"RSA bits no key has", spoilt(rsa, [](auto& k) { k["bits"] = 65535; }), ".sign.bits: the signature key of container \"C\""},
        {"an empty RSA key image", spoilt(rsa, [](auto& k) { k["rsa"] = ""; }), ".sign.rsa: the signature key of container \"C\": 0 bytes"},
        {"an RSA pair with EC fields", spoilt(rsa, [](auto& k) { k["ec_x"] = "00"; }), ".sign.ec_x"},
        {"an SM2 point too short", spoilt(sm2, [](auto& k) { k["ec_y"] = "00"; }), ".sign.ec_y: the signature key of container \"C\": 1 bytes, not the 32"},
        {"an SM2 private key too long", spoilt(sm2, [](auto& k) { k["ec_private"] = std::string(66, '1'); }), ".sign.ec_private"},
        {"SM2 bits of the other curve", spoilt(sm2, [](auto& k) { k["bits"] = 192; }), ".sign.bits"},
        {"a pair of another alg than its container", with(pair(2, "rsa", 1024, rsa1024, 0)), ".sign.alg: the signature key of container \"C\": rsa in a container of type 2"},
        {"a pair in an empty container", with(pair(0, "sm2", 256, 0, 32)), ".sign.alg"},
        {"a short CD sector", with([](auto& j) { j["cd"].push_back({{"index", 1}, {"data", "00"}}); }), "$.cd[0].data: not 2048 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.text);
        try {
            vkey::VirtualKey key(vkey::Config{}, path);
            ADD_FAILURE() << "loaded";
        } catch (const vkey::StateFileError& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find(path), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
        }
        EXPECT_EQ(read_file(path), c.text) << "a refused file is not overwritten";
    }
}

TEST_F(VkeyStateFile, BusRefusesAKeyWhoseFileIsCorrupt) {
    write_file(path, "{ not json");
    vkey::VirtualBus bus;
    vkey::DeviceSpec spec;
    spec.serial = "A";
    spec.state_file = path;
    EXPECT_THROW(bus.add(spec), vkey::StateFileError);
    EXPECT_EQ(bus.size(), 0u);
}

TEST_F(VkeyStateFile, UnreadablePathIsRefused) {
    fs::create_directory(path);
    EXPECT_THROW(vkey::VirtualKey(vkey::Config{}, path), vkey::StateFileError);
    EXPECT_THROW(vkey::VirtualKey(vkey::Config{}, dir + "/missing-dir/key.json"), vkey::StateFileError)
        << "a file that cannot be created";
}

}  // namespace
