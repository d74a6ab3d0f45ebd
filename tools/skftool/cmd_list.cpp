// skftool list: the keys attached, by name, with their labels.
#include <iostream>

#include "hidraw_access.h"
#include "tool.h"

namespace skftool {

namespace {

std::vector<std::string> key_names() {
    std::vector<char> list(256);
    ULONG size = static_cast<ULONG>(list.size());
    ULONG rc = SKF_EnumDev(TRUE, list.data(), &size);
    if (rc == SAR_BUFFER_TOO_SMALL) {
        list.assign(size, '\0');
        rc = SKF_EnumDev(TRUE, list.data(), &size);
    }
    if (rc == SAR_FAIL) return {};  // no key attached
    check("SKF_EnumDev", rc);
    return split_name_list(list.data(), std::min<std::size_t>(size, list.size()));
}

void run(Context& ctx) {
    json keys = json::array();
    for (const std::string& name : key_names()) {
        json k = {{"name", name}};
        DEVHANDLE h = nullptr;
        std::string n = name;
        DEVINFO info{};
        // A key that went away between the listing and the look is listed without its label.
        if (SKF_ConnectDev(n.data(), &h) == SAR_OK) {
            if (SKF_GetDevInfo(h, &info) == SAR_OK) {
                k["label"] = devinfo_text(info.Label, sizeof info.Label);
                k["manufacturer"] = devinfo_text(info.Manufacturer, sizeof info.Manufacturer);
            }
            SKF_DisConnectDev(h);
        }
        ctx.line(name + (k.contains("label") ? "\t" + k["label"].get<std::string>() : ""));
        keys.push_back(k);
    }
    if (keys.empty() && !ctx.opt.json) std::cerr << no_key_message();
    ctx.result["keys"] = keys;
}

}  // namespace

void register_list(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand("list", "List the keys attached: name (serial number) and label");
    add_common(sub, ctx, false);
    sub->callback([&ctx] { run(ctx); });
}

}  // namespace skftool
