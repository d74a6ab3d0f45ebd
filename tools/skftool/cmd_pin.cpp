// skftool pin verify|change|unblock|info: the PINs of an application.
#include <memory>

#include "tool.h"

namespace skftool {

namespace {

// Backs four subcommands that open the device and an application, read the PINs they need, call
// the key and fill ctx.result with the outcome. Each subcommand binds its options to a PinOpts of
// its own, which its callback keeps alive through a shared_ptr until parsing is done and the
// matching run function is called. Failures leave as exceptions; those of change and unblock carry
// the tries left when a PIN was wrong or locked.
struct PinOpts {
    std::string app;
    std::string type = "user";
    // verify reads pin; change reads pin as the current PIN, then new_pin; unblock reads
    // admin_pin, then new_pin; info reads none of them.
    SecretSource pin, new_pin, admin_pin;
};

// A type other than ADMIN_TYPE is labelled as the user PIN.
const char* type_label(ULONG type) { return type == ADMIN_TYPE ? "Administrator PIN" : "User PIN"; }

void add_app(CLI::App* sub, PinOpts& o) {
    sub->add_option("-a,--app", o.app, "the application")->type_name("NAME")->required();
}

void add_type(CLI::App* sub, PinOpts& o) {
    sub->add_option("--type", o.type, "which PIN")->check(CLI::IsMember({"user", "admin"}))->default_str("user");
}

void run_verify(Context& ctx, const PinOpts& o) {
    const ULONG type = pin_type(o.type);
    Device dev(ctx.opt);
    Application app(dev.get(), o.app);
    const Secret pin = o.pin.read(type_label(type));
    ctx.result["application"] = o.app;
    ctx.result["type"] = o.type;
    // Set before the attempt, so the result already says false if verify_pin throws.
    ctx.result["verified"] = false;
    verify_pin(app.get(), type, pin);
    ctx.result["verified"] = true;
    ctx.line(std::string(type_label(type)) + " verified");
}

void run_change(Context& ctx, const PinOpts& o) {
    const ULONG type = pin_type(o.type);
    Device dev(ctx.opt);
    Application app(dev.get(), o.app);
    Secret old_pin = o.pin.read(std::string("Current ") + type_label(type));
    Secret new_pin = o.new_pin.read(std::string("New ") + type_label(type), true);
    ULONG retries = 0;
    // Not passed through check, because the tries left have to travel with the error.
    const ULONG rc = skf().SKF_ChangePIN(app.get(), type, old_pin.c_str(), new_pin.c_str(), &retries);
    if (rc != SAR_OK) {
        SkfError e("SKF_ChangePIN", rc);
        // retries starts at 0 and is passed on for these two codes alone; attached to an unrelated
        // failure, that 0 would read as no tries left.
        if (rc == SAR_PIN_INCORRECT || rc == SAR_PIN_LOCKED) e.retries = retries;
        throw e;
    }
    ctx.result["application"] = o.app;
    ctx.result["type"] = o.type;
    ctx.result["changed"] = true;
    ctx.line(std::string(type_label(type)) + " changed");
}

// Acts on the user PIN alone, so o.type is not read: the administrator PIN authorises the call and
// new_pin becomes the user PIN.
void run_unblock(Context& ctx, const PinOpts& o) {
    Device dev(ctx.opt);
    Application app(dev.get(), o.app);
    Secret admin = o.admin_pin.read("Administrator PIN");
    Secret user = o.new_pin.read("New user PIN", true);
    ULONG retries = 0;
    const ULONG rc = skf().SKF_UnblockPIN(app.get(), admin.c_str(), user.c_str(), &retries);
    if (rc != SAR_OK) {
        SkfError e("SKF_UnblockPIN", rc);
        // Same rule as in run_change: other errors carry no count.
        if (rc == SAR_PIN_INCORRECT || rc == SAR_PIN_LOCKED) e.retries = retries;
        throw e;
    }
    ctx.result["application"] = o.app;
    ctx.result["unblocked"] = true;
    ctx.line("user PIN unblocked and set");
}

// With both set, o.type is ignored and the user PIN is listed before the administrator PIN;
// otherwise the list has the one entry o.type names. The array goes into the result after the last
// query has succeeded.
void run_info(Context& ctx, const PinOpts& o, bool both) {
    Device dev(ctx.opt);
    Application app(dev.get(), o.app);
    ctx.result["application"] = o.app;
    json pins = json::array();
    for (const ULONG type : both ? std::vector<ULONG>{USER_TYPE, ADMIN_TYPE} : std::vector<ULONG>{pin_type(o.type)}) {
        ULONG max = 0, left = 0;
        BOOL is_default = FALSE;
        check("SKF_GetPINInfo", skf().SKF_GetPINInfo(app.get(), type, &max, &left, &is_default));
        const std::string name = type == ADMIN_TYPE ? "admin" : "user";
        pins.push_back({{"type", name}, {"max_retries", max}, {"retries_left", left}, {"default", is_default != 0}});
        ctx.line(std::string(type_label(type)) + ": " + std::to_string(left) + " of " + std::to_string(max) +
                 " tries left" + (is_default != 0 ? ", still the initial PIN" : ""));
    }
    ctx.result["pins"] = pins;
}

}  // namespace

void register_pin(CLI::App& app, Context& ctx) {
    auto* grp = app.add_subcommand("pin", "PINs: verify, change, unblock, info");
    // The group does nothing by itself: one of its subcommands must follow.
    grp->require_subcommand(1);

    auto v = std::make_shared<PinOpts>();
    auto* verify = grp->add_subcommand("verify", "Verify (log in with) a PIN; on refusal, tell the tries left");
    add_common(verify, ctx);
    add_app(verify, *v);
    add_type(verify, *v);
    add_secret_options(verify, v->pin, "pin", "PIN", "PIN (asked on the terminal when no option gives it)");
    verify->callback([&ctx, v] { run_verify(ctx, *v); });

    auto c = std::make_shared<PinOpts>();
    auto* change = grp->add_subcommand("change", "Change a PIN: the current one, then the new one");
    add_common(change, ctx);
    add_app(change, *c);
    add_type(change, *c);
    add_secret_options(change, c->pin, "pin", "current PIN", "PINs (asked on the terminal when no option gives them)");
    add_secret_options(change, c->new_pin, "new-pin", "new PIN", "PINs (asked on the terminal when no option gives them)");
    change->callback([&ctx, c] { run_change(ctx, *c); });

    auto u = std::make_shared<PinOpts>();
    auto* unblock = grp->add_subcommand("unblock", "Unblock the user PIN with the administrator PIN, setting a new user PIN");
    add_common(unblock, ctx);
    add_app(unblock, *u);
    add_secret_options(unblock, u->admin_pin, "admin-pin", "administrator PIN",
                       "PINs (asked on the terminal when no option gives them)");
    add_secret_options(unblock, u->new_pin, "new-pin", "new user PIN",
                       "PINs (asked on the terminal when no option gives them)");
    unblock->callback([&ctx, u] { run_unblock(ctx, *u); });

    auto i = std::make_shared<PinOpts>();
    auto* info = grp->add_subcommand("info", "Show the tries left of the PINs (both, or the one --type names)");
    add_common(info, ctx);
    add_app(info, *i);
    // The option pointer is kept because type defaults to "user", so its value cannot tell an
    // absent --type from --type user. With count() at 0 both PINs are shown; with --type user,
    // just that one.
    auto* type_opt = info->add_option("--type", i->type, "only this PIN")->check(CLI::IsMember({"user", "admin"}));
    info->callback([&ctx, i, type_opt] { run_info(ctx, *i, type_opt->count() == 0); });
}

}  // namespace skftool
