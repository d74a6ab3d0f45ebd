// No secret in any log or trace: a full session (PIN verify, change and
// unblock, device initialisation, a device-authentication key change, plain
// session keys, refused calls) with the bus trace and the library's debug
// output scanned for every PIN, PIN hash and key value, in text and in hex.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "reliability/rig.h"
#include "zephskf_settings.h"

namespace zeph::rel {
namespace {

Bytes pin_hash(const std::string& pin) {
    std::uint8_t padded[16] = {};
    std::memcpy(padded, pin.data(), pin.size());
    std::uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(padded, sizeof padded, md, &n, EVP_sha1(), nullptr);
    return Bytes(md, md + 16);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

TEST(Secrets, NoPinPinHashOrKeyAppearsInTheTraceOrTheDebugOutput) {
    Rig rig;
    rig.setup();
    std::vector<std::string> trace;
    rig.bus->set_trace([&](std::size_t pos, const vkey::HistoryEntry& e) { trace.push_back(vkey::trace_line(pos, e)); });

    const std::string pins[] = {Rig::kUserPin, Rig::kAdminPin, "654321", "778899", "SECRET9"};
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(rig.app, 1, s("123456"), &retry), 0u);
    EXPECT_NE(SKF_VerifyPIN(rig.app, 1, s("SECRET9"), &retry), 0u);  // a wrong PIN is a secret too
    EXPECT_EQ(SKF_VerifyPIN(rig.app, 1, s("123456"), &retry), 0u);
    EXPECT_EQ(SKF_ChangePIN(rig.app, 1, s("123456"), s("654321"), &retry), 0u);
    EXPECT_EQ(SKF_UnblockPIN(rig.app, s("ADMIN1"), s("778899"), &retry), 0u);
    EXPECT_EQ(SKF_VerifyPIN(rig.app, 0, s("ADMIN1"), &retry), 0u);
    // Refused calls write their debug lines.
    EXPECT_EQ(SKF_VerifyPIN(nullptr, 1, s("123456"), &retry), 0x0A000006u);
    EXPECT_EQ(SKF_ChangePIN(rig.app, 1, nullptr, s("654321"), &retry), 0x0A000006u);

    const Bytes session_values[] = {Bytes(16, 0x5C), {0xC0, 0xFF, 0xEE, 0x01, 0x23, 0x45, 0x67, 0x89, 0x9A, 0xBC, 0xDE, 0xF0, 0x13, 0x57, 0x9B, 0xDF}};
    for (const Bytes& v : session_values) {
        HANDLE k = nullptr;
        Bytes value = v;
        EXPECT_EQ(SKF_SetSymmKey(rig.dev, value.data(), SGD_SM4_ECB, &k), 0u);
        BLOCKCIPHERPARAM p{};
        EXPECT_EQ(SKF_EncryptInit(k, p), 0u);
        Bytes in(32, 0), out(48);
        ULONG n = 48;
        EXPECT_EQ(SKF_Encrypt(k, in.data(), 32, out.data(), &n), 0u);
        EXPECT_EQ(SKF_CloseHandle(k), 0u);
    }
    const Bytes new_auth_key = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
    {
        Bytes k = new_auth_key;
        EXPECT_EQ(SKF_ChangeDevAuthKey(rig.dev, k.data(), 16), 0u);
    }
    // The PIN and key changes left their keys as this process's secure-messaging
    // key; initialisation speaks under the factory one, as a fresh process does.
    process().sm_key = Key16(settings::secure_messaging_key);
    BYTE record[228] = {};
    std::memcpy(record + 130, "LBL", 3);
    EXPECT_EQ(DevInit(rig.dev, record), 0u);
    ASSERT_GT(trace.size(), 20u);

    std::vector<std::pair<std::string, Bytes>> secrets;
    for (const std::string& pin : pins) {
        secrets.emplace_back("PIN " + pin, Bytes(pin.begin(), pin.end()));
        secrets.emplace_back("hash of PIN " + pin, pin_hash(pin));
        Bytes padded(16, 0);
        std::copy(pin.begin(), pin.end(), padded.begin());
        secrets.emplace_back("padded PIN " + pin, padded);
    }
    for (const Bytes& v : session_values) secrets.emplace_back("session key", v);
    secrets.emplace_back("new device-authentication key", new_auth_key);
    secrets.emplace_back("secure-messaging key",
                         Bytes(settings::secure_messaging_key.begin(), settings::secure_messaging_key.end()));
    secrets.emplace_back("default device-authentication key",
                         Bytes(settings::default_dev_auth_key.begin(), settings::default_dev_auth_key.end()));

    std::string all = "\n";
    for (const auto& l : trace) all += lower(l) + "\n";
    for (const auto& l : rig.debug->lines) all += lower(l) + "\n";
    std::string squeezed;  // hex with separators gone, for values split by spaces
    for (char ch : all)
        if (std::isxdigit(static_cast<unsigned char>(ch))) squeezed += ch;
    // The scan sees the data the trace does carry: the label of the initialisation record.
    EXPECT_NE(squeezed.find(test::vk::to_hex(Bytes{'L', 'B', 'L'})), std::string::npos);
    for (const auto& [what, value] : secrets) {
        SCOPED_TRACE(what);
        const std::string text = lower(std::string(value.begin(), value.end()));
        const std::string hex = test::vk::to_hex(value);
        // The first half of a value is as good as a leak; 6-character PINs whole.
        const std::string half = hex.substr(0, std::max<std::size_t>(12, hex.size() / 2));
        if (value.size() >= 6 && std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return std::isprint(b); }))
            EXPECT_EQ(all.find(text), std::string::npos) << "as text";
        EXPECT_EQ(squeezed.find(hex), std::string::npos) << "in hex";
        if (value.size() >= 16) EXPECT_EQ(squeezed.find(half), std::string::npos) << "half of it in hex";
    }
    std::printf("secrets: %zu trace lines and %zu debug lines scanned for %zu values\n", trace.size(),
                rig.debug->lines.size(), secrets.size());
}

}  // namespace
}  // namespace zeph::rel
