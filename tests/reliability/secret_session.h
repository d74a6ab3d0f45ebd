// A full session touching every secret the library handles (PIN verify,
// change and unblock, a wrong PIN, plain session keys, a device-authentication
// key change, device initialisation, refused calls), and a scan of log text
// for those secrets in text and in hex. Used on the in-process trace and on
// a vkeyd's trace file.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frame/process.h"
#include "zephskf/skf.h"
#include "zephskf_settings.h"

namespace zeph::rel::secrets {

using Bytes = std::vector<std::uint8_t>;

inline LPSTR str(const char* t) { return const_cast<LPSTR>(t); }

inline Bytes pin_hash(const std::string& pin) {
    std::uint8_t padded[16] = {};
    std::memcpy(padded, pin.data(), pin.size());
    std::uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(padded, sizeof padded, md, &n, EVP_sha1(), nullptr);
    return Bytes(md, md + 16);
}

inline const std::vector<std::string>& pins() {
    static const std::vector<std::string> p = {"123456", "ADMIN1", "654321", "778899", "SECRET9"};
    return p;
}
inline const std::vector<Bytes>& session_values() {
    static const std::vector<Bytes> v = {
        Bytes(16, 0x5C),
        {0xC0, 0xFF, 0xEE, 0x01, 0x23, 0x45, 0x67, 0x89, 0x9A, 0xBC, 0xDE, 0xF0, 0x13, 0x57, 0x9B, 0xDF}};
    return v;
}
inline const Bytes& new_auth_key() {
    static const Bytes k = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                            0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
    return k;
}

// The session, on an application made with administrator PIN "ADMIN1" and
// user PIN "123456".
inline void run(DEVHANDLE dev, HAPPLICATION app) {
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(app, 1, str("123456"), &retry), 0u);
    EXPECT_NE(SKF_VerifyPIN(app, 1, str("SECRET9"), &retry), 0u);  // a wrong PIN is a secret too
    EXPECT_EQ(SKF_VerifyPIN(app, 1, str("123456"), &retry), 0u);
    EXPECT_EQ(SKF_ChangePIN(app, 1, str("123456"), str("654321"), &retry), 0u);
    EXPECT_EQ(SKF_UnblockPIN(app, str("ADMIN1"), str("778899"), &retry), 0u);
    EXPECT_EQ(SKF_VerifyPIN(app, 0, str("ADMIN1"), &retry), 0u);
    // Refused calls write their debug lines.
    EXPECT_EQ(SKF_VerifyPIN(nullptr, 1, str("123456"), &retry), 0x0A000006u);
    EXPECT_EQ(SKF_ChangePIN(app, 1, nullptr, str("654321"), &retry), 0x0A000006u);
    for (const Bytes& v : session_values()) {
        HANDLE k = nullptr;
        Bytes value = v;
        EXPECT_EQ(SKF_SetSymmKey(dev, value.data(), SGD_SM4_ECB, &k), 0u);
        BLOCKCIPHERPARAM p{};
        EXPECT_EQ(SKF_EncryptInit(k, p), 0u);
        Bytes in(32, 0), out(48);
        ULONG n = 48;
        EXPECT_EQ(SKF_Encrypt(k, in.data(), 32, out.data(), &n), 0u);
        EXPECT_EQ(SKF_CloseHandle(k), 0u);
    }
    Bytes key = new_auth_key();
    EXPECT_EQ(SKF_ChangeDevAuthKey(dev, key.data(), 16), 0u);
    // The PIN and key changes left their keys as this process's secure-messaging
    // key; initialisation speaks under the factory one, as a fresh process does.
    process().sm_key = Key16(settings::kSecureMessagingKey);
    BYTE record[228] = {};
    std::memcpy(record + 130, "LBL", 3);
    EXPECT_EQ(DevInit(dev, record), 0u);
}

inline std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

inline std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// Fails the test for every secret of the session found in the text; returns
// how many values were looked for.
inline std::size_t scan(const std::string& text) {
    std::vector<std::pair<std::string, Bytes>> secrets;
    for (const std::string& pin : pins()) {
        secrets.emplace_back("PIN " + pin, Bytes(pin.begin(), pin.end()));
        secrets.emplace_back("hash of PIN " + pin, pin_hash(pin));
        Bytes padded(16, 0);
        std::copy(pin.begin(), pin.end(), padded.begin());
        secrets.emplace_back("padded PIN " + pin, padded);
    }
    for (const Bytes& v : session_values()) secrets.emplace_back("session key", v);
    secrets.emplace_back("new device-authentication key", new_auth_key());
    secrets.emplace_back("secure-messaging key",
                         Bytes(settings::kSecureMessagingKey.begin(), settings::kSecureMessagingKey.end()));
    secrets.emplace_back("default device-authentication key",
                         Bytes(settings::kDefaultDevAuthKey.begin(), settings::kDefaultDevAuthKey.end()));

    const std::string all = lower(text);
    std::string squeezed;  // hex with separators gone, for values split by spaces
    for (char ch : all)
        if (std::isxdigit(static_cast<unsigned char>(ch))) squeezed += ch;
    // The scan sees the data the trace does carry: the label of the initialisation record.
    EXPECT_NE(squeezed.find(hex(Bytes{'L', 'B', 'L'})), std::string::npos);
    for (const auto& [what, value] : secrets) {
        SCOPED_TRACE(what);
        const std::string h = hex(value);
        // The first half of a key is as good as a leak.
        const std::string half = h.substr(0, std::max<std::size_t>(12, h.size() / 2));
        const bool printable =
            std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return std::isprint(b) != 0; });
        if (value.size() >= 6 && printable) {
            EXPECT_EQ(all.find(lower(std::string(value.begin(), value.end()))), std::string::npos) << "as text";
        }
        EXPECT_EQ(squeezed.find(h), std::string::npos) << "in hex";
        if (value.size() >= 16) {
            EXPECT_EQ(squeezed.find(half), std::string::npos) << "half of it in hex";
        }
    }
    return secrets.size();
}

}  // namespace zeph::rel::secrets
