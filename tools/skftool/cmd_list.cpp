// skftool list: the keys attached, by name, with their labels.
#include <iostream>

#include "tool.h"

namespace skftool {

namespace {

void run(Context& ctx) {
    json keys = json::array();
    const std::vector<std::string> names = attached_keys();
    // The library numbers the keys by their nodes; only when every node holds
    // a listed key is it certain which is whose (vkeyd's keys have none).
    std::vector<std::string> nodes = key_nodes();
    if (nodes.size() != names.size() || virtual_library()) nodes.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        json k = {{"name", name}};
        if (!nodes.empty()) k["node"] = nodes[i];
        DEVHANDLE h = nullptr;
        std::string n = name;
        DEVINFO info{};
        // A key that went away between the listing and the look is listed without its label.
        if (skf().SKF_ConnectDev(n.data(), &h) == SAR_OK) {
            if (skf().SKF_GetDevInfo(h, &info) == SAR_OK) {
                k["label"] = devinfo_text(info.Label, sizeof info.Label);
                k["manufacturer"] = devinfo_text(info.Manufacturer, sizeof info.Manufacturer);
            }
            skf().SKF_DisConnectDev(h);
        }
        ctx.line(name + (k.contains("label") ? "\t" + k["label"].get<std::string>() : "") +
                 (k.contains("node") ? "\t" + k["node"].get<std::string>() : ""));
        keys.push_back(k);
    }
    ctx.result["keys"] = keys;
    if (!keys.empty()) return;
    const NoKey none = no_key();
    json inaccessible = json::array();
    for (const auto& k : none.inaccessible) inaccessible.push_back({{"node", k.node}, {"reason", k.reason}});
    ctx.result["inaccessible"] = inaccessible;
    // An empty list is an answer under --json; a daemon out of reach, or a
    // key there that this user may not open, never is.
    if (ctx.opt.json && !none.unreachable && none.inaccessible.empty()) return;
    throw ToolError(none.why);
}

}  // namespace

void register_list(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand("list", "List the keys attached: name (serial number) and label");
    add_common(sub, ctx, false);
    sub->callback([&ctx] { run(ctx); });
}

}  // namespace skftool
