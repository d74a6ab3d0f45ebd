// skftool auth: device authentication, with a given key or the default one.
#include <memory>

#include "tool.h"

namespace skftool {

void register_auth(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand(
        "auth", "Authenticate to the key (device authentication) with its device-authentication key; "
                "without a key option the library's default key is used");
    add_common(sub, ctx);
    struct Opts {
        SecretSource key;
        bool ask = false;
    };
    auto o = std::make_shared<Opts>();
    add_secret_options(sub, o->key, "key", "device-authentication key (32 hex digits)", "Key");
    sub->add_flag("--ask", o->ask, "ask for the key (hex) on the terminal")->group("Key");
    sub->callback([&ctx, o] {
        Device dev(ctx.opt);
        device_auth(dev.get(), o->key, o->ask);
        ctx.result["name"] = dev.name();
        ctx.result["authenticated"] = true;
        ctx.line("device " + dev.name() + " authenticated");
    });
}

}  // namespace skftool
