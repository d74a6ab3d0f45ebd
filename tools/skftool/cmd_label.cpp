// skftool label: sets the key's label.
#include <memory>

#include "tool.h"

namespace skftool {

// Converts the new label from UTF-8 to GBK, checks its length and stores it on the key, reporting
// the text as it was typed.
void register_label(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand("label", "Set the key's label (stored as GBK, at most 32 bytes)");
    add_common(sub, ctx);
    auto label = std::make_shared<std::string>();
    sub->add_option("LABEL", *label, "the new label")->required();
    sub->callback([&ctx, label] {
        std::string gbk = utf8_to_gbk(*label);
        // The limit counts GBK bytes and is tested before the device is opened: 16 Chinese
        // characters take 32 bytes and pass, 17 take 34.
        if (gbk.size() > 32)
            throw UsageError("a label is at most 32 bytes in GBK (a Chinese character takes 2); this one takes " +
                             std::to_string(gbk.size()));
        Device dev(ctx.opt);
        check("SKF_SetLabel", skf().SKF_SetLabel(dev.get(), gbk.data()));
        ctx.result["name"] = dev.name();
        ctx.result["label"] = *label;
        ctx.line("label of " + dev.name() + " set to " + *label);
    });
}

}  // namespace skftool
