// SM4 with a session key on the key: the parameters encrypt and decrypt share.
#pragma once

#include <optional>
#include <string>

#include "ops.h"

namespace skftool {

struct Sm4Options {
    SecretSource key;
    std::string mode = "cbc", iv, in = "-";
    std::optional<std::string> out;
    bool no_padding = false;
};

void add_sm4_options(CLI::App* sub, Sm4Options& o);

// Runs the whole input through SKF_EncryptUpdate/Final or SKF_DecryptUpdate/Final.
Bytes sm4_run(Context& ctx, const Sm4Options& o, bool encrypt, const Bytes& data);

}  // namespace skftool
