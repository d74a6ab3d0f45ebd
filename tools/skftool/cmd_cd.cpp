// skftool cd write IMAGE: a disc image into the key's CD area.
#include <sys/stat.h>

#include <memory>

#include "io.h"
#include "tool.h"

namespace skftool {

void register_cd(CLI::App& app, Context& ctx) {
    auto* grp = app.add_subcommand("cd", "The key's CD area");
    grp->require_subcommand(1);
    auto* sub = grp->add_subcommand("write", "Write a disc image into the CD area (2048-byte sectors)");
    add_common(sub, ctx);
    auto image = std::make_shared<std::string>();
    sub->add_option("IMAGE", *image, "the image file")->required()->check(CLI::ExistingFile);
    sub->callback([&ctx, image] {
        struct stat st{};
        if (::stat(image->c_str(), &st) != 0) throw ToolError("cannot read " + *image);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // The key takes the CD area only in whole sectors, and the library
        // sends nothing for less than one: say so rather than report a write.
        if (size > 0 && size < 2048)
            throw ToolError("nothing written: " + *image + " (" + std::to_string(size) +
                            " bytes) holds no whole 2048-byte sector");
        Device dev(ctx.opt);
        // One library call writes every sector; the bar shows it start and end.
        Progress bar("cd " + *image, size, !ctx.opt.no_progress);
        std::string path = *image;
        check("SKF_FormatCD", skf().SKF_FormatCD(dev.get(), path.data()));
        bar.finish();
        ctx.result["image"] = *image;
        ctx.result["size"] = size;
        ctx.result["sectors"] = size / 2048;
        ctx.line(size == 0 ? std::string("the image is empty: 0 sectors to write")
                           : "wrote " + std::to_string(size) + " bytes (" + std::to_string(size / 2048) +
                                 " sectors) into the CD area");
    });
}

}  // namespace skftool
