// skftool container list|create|delete|type: containers inside an application.
#include <memory>

#include "tool.h"

namespace skftool {

namespace {

std::string type_name(ULONG type) {
    switch (type) {
    case 0: return "empty";
    case 1: return "rsa";
    case 2: return "sm2";
    case 3: return "p192";
    default: return std::to_string(type);
    }
}

struct Opts {
    Where where;
    std::string name;
};

void run_list(Context& ctx, const Opts& o) {
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    const auto names = read_name_list("SKF_EnumContainer", [&](char* buf, ULONG* size) {
        return skf().SKF_EnumContainer(app.get(), buf, size);
    });
    json list = json::array();
    for (const auto& n : names) {
        Container c(app.get(), n);
        const ULONG t = c.type();
        list.push_back({{"name", n}, {"type", type_name(t)}});
        ctx.line(n + "\t" + type_name(t));
    }
    ctx.result["application"] = o.where.app;
    ctx.result["containers"] = list;
}

void run_create(Context& ctx, const Opts& o) {
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    std::string n = o.name;
    HCONTAINER h = nullptr;
    check("SKF_CreateContainer", skf().SKF_CreateContainer(app.get(), n.data(), &h));
    skf().SKF_CloseContainer(h);
    ctx.result["container"] = o.name;
    ctx.result["created"] = true;
    ctx.line("container " + o.name + " created");
}

void run_delete(Context& ctx, const Opts& o) {
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    std::string n = o.name;
    check("SKF_DeleteContainer", skf().SKF_DeleteContainer(app.get(), n.data()));
    ctx.result["container"] = o.name;
    ctx.result["deleted"] = true;
    ctx.line("container " + o.name + " deleted");
}

void run_type(Context& ctx, const Opts& o) {
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    Container c(app.get(), o.name);
    const ULONG t = c.type();
    ctx.result["container"] = o.name;
    ctx.result["type"] = type_name(t);
    ctx.result["type_code"] = t;
    ctx.line(type_name(t));
}

}  // namespace

void register_container(CLI::App& app, Context& ctx) {
    auto* grp = app.add_subcommand("container", "Containers in an application: list, create, delete, type");
    grp->require_subcommand(1);
    using Run = void (*)(Context&, const Opts&);
    const auto leaf = [&](const char* name, const char* help, Run run, bool named) {
        auto o = std::make_shared<Opts>();
        auto* sub = grp->add_subcommand(name, help);
        add_common(sub, ctx);
        add_where(sub, o->where, false);
        if (named) sub->add_option("NAME", o->name, "the container's name")->required();
        sub->callback([&ctx, o, run] { run(ctx, *o); });
    };
    leaf("list", "List the containers with their types", run_list, false);
    leaf("create", "Create an empty container", run_create, true);
    leaf("delete", "Delete a container with its key pairs and certificates", run_delete, true);
    leaf("type", "Tell what a container holds: empty, rsa, sm2 or p192", run_type, true);
}

}  // namespace skftool
