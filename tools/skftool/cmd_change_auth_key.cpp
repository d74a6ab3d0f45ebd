// skftool change-auth-key: gives the key a new device-authentication key.
#include <memory>

#include "tool.h"

namespace skftool {

void register_change_auth_key(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand(
        "change-auth-key", "Authenticate with the current device-authentication key (default: the library's "
                           "default key), then set a new one (32 hex digits)");
    add_common(sub, ctx);
    struct Opts {
        SecretSource current, next;
        bool ask = false;
    };
    auto o = std::make_shared<Opts>();
    add_secret_options(sub, o->current, "key", "current device-authentication key (hex)", "Current key");
    sub->add_flag("--ask", o->ask, "ask for the current key on the terminal")->group("Current key");
    add_secret_options(sub, o->next, "new-key", "new device-authentication key (hex; asked twice on the terminal "
                                                "when no option gives it)",
                       "New key");
    sub->callback([&ctx, o] {
        Device dev(ctx.opt);
        Secret next = o->next.read("New device-authentication key (hex)", true).hex_key();
        device_auth(dev.get(), o->current, o->ask);
        check("SKF_ChangeDevAuthKey", skf().SKF_ChangeDevAuthKey(dev.get(), next.bytes(), static_cast<ULONG>(next.size())));
        ctx.result["name"] = dev.name();
        ctx.result["changed"] = true;
        ctx.line("device-authentication key of " + dev.name() + " changed");
    });
}

}  // namespace skftool
