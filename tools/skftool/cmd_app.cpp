// skftool app list|create|delete: the applications on the key.
#include <memory>

#include "tool.h"

namespace skftool {

namespace {

void run_list(Context& ctx) {
    Device dev(ctx.opt);
    const auto names = read_name_list("SKF_EnumApplication", [&](char* buf, ULONG* size) {
        return skf().SKF_EnumApplication(dev.get(), buf, size);
    });
    ctx.result["applications"] = names;
    for (const auto& n : names) ctx.line(n);
}

struct CreateOpts {
    std::string name;
    SecretSource admin_pin, user_pin;
    ULONG admin_retries = 10, user_retries = 10;
    std::string rights = "anyone";
    AuthOptions auth;
};

void run_create(Context& ctx, const CreateOpts& o) {
    const ULONG rights = parse_rights(o.rights);
    Device dev(ctx.opt);
    Secret admin = o.admin_pin.read("Administrator PIN for " + o.name, true);
    Secret user = o.user_pin.read("User PIN for " + o.name, true);
    if (o.auth.auth || o.auth.key.given()) device_auth(dev.get(), o.auth.key, false);
    std::string name = o.name;
    HAPPLICATION h = nullptr;
    check("SKF_CreateApplication", skf().SKF_CreateApplication(dev.get(), name.data(), admin.c_str(), o.admin_retries,
                                                         user.c_str(), o.user_retries, rights, &h));
    Application app(Application::Adopt{}, h, o.name);
    ctx.result["application"] = o.name;
    ctx.result["created"] = true;
    ctx.result["file_rights"] = rights_name(rights);
    ctx.line("application " + o.name + " created");
}

void run_delete(Context& ctx, const std::string& app, const AuthOptions& auth) {
    Device dev(ctx.opt);
    if (auth.auth || auth.key.given()) device_auth(dev.get(), auth.key, false);
    std::string name = app;
    check("SKF_DeleteApplication", skf().SKF_DeleteApplication(dev.get(), name.data()));
    ctx.result["application"] = app;
    ctx.result["deleted"] = true;
    ctx.line("application " + app + " deleted");
}

}  // namespace

void register_app(CLI::App& app, Context& ctx) {
    auto* grp = app.add_subcommand("app", "Applications: list, create, delete");
    grp->require_subcommand(1);

    auto* list = grp->add_subcommand("list", "List the applications");
    add_common(list, ctx);
    list->callback([&ctx] { run_list(ctx); });

    auto* create = grp->add_subcommand(
        "create", "Create an application with its administrator and user PINs (needs device authentication: "
                  "--auth, or skftool auth before)");
    add_common(create, ctx);
    auto co = std::make_shared<CreateOpts>();
    create->add_option("NAME", co->name, "the application's name (at most 47 characters)")->required();
    add_secret_options(create, co->admin_pin, "admin-pin", "administrator PIN", "PINs (asked twice on the terminal "
                                                                               "when no option gives them)");
    add_secret_options(create, co->user_pin, "user-pin", "user PIN", "PINs (asked twice on the terminal "
                                                                     "when no option gives them)");
    create->add_option("--admin-retries", co->admin_retries, "tries of the administrator PIN")
        ->default_str("10")
        ->check(CLI::Range(1, 15));
    create->add_option("--user-retries", co->user_retries, "tries of the user PIN")
        ->default_str("10")
        ->check(CLI::Range(1, 15));
    create->add_option("--file-rights", co->rights, "who may create files: never, admin, user, either, anyone, or a number")
        ->default_str("anyone");
    add_auth_options(create, co->auth);
    create->callback([&ctx, co] { run_create(ctx, *co); });

    auto* del = grp->add_subcommand("delete", "Delete an application with everything in it (needs device "
                                              "authentication: --auth, or skftool auth before)");
    add_common(del, ctx);
    auto dname = std::make_shared<std::string>();
    auto dauth = std::make_shared<AuthOptions>();
    del->add_option("NAME", *dname, "the application's name")->required();
    add_auth_options(del, *dauth);
    del->callback([&ctx, dname, dauth] { run_delete(ctx, *dname, *dauth); });
}

}  // namespace skftool
