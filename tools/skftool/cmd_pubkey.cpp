// skftool pubkey: a container's public key as a SubjectPublicKeyInfo.
#include <memory>

#include "io.h"
#include "keyfmt.h"
#include "tool.h"

namespace skftool {

// Reads a public key out of a container and writes it as a SubjectPublicKeyInfo. The key fills a
// buffer with room for either blob, the container type tells how to decode it, and emit_public_key
// sends PEM or DER to a file, standard output or the JSON result. The command opens device,
// application and container in that order, with any login before the container. The sign, verify
// and certificate commands use the export step too, with sign set to TRUE for the signature pair.
PublicKey export_public_key(HCONTAINER container, ULONG container_type, BOOL sign) {
    // Room for the larger blob: the size a type reports is not always the size written.
    Bytes blob(sizeof(RSAPUBLICKEYBLOB));
    ULONG len = static_cast<ULONG>(blob.size());
    check("SKF_ExportPublicKey", skf().SKF_ExportPublicKey(container, sign, blob.data(), &len));
    // The reported length is clamped, so resize can cut the blob but not grow it past the buffer.
    blob.resize(std::min<std::size_t>(len, blob.size()));
    return public_key_from_blob(blob, container_type);
}

void emit_public_key(Context& ctx, const PublicKey& key, const std::string& format, const std::string& path) {
    const Bytes der = spki_der(key);
    const std::string pem = to_pem(der, "PUBLIC KEY");
    ctx.result["algorithm"] = algorithm_name(key);
    ctx.result["bits"] = key.bits();
    if (path == "-") {
        // JSON output takes the PEM text whatever the format, as DER bytes cannot be put in it.
        if (ctx.opt.json) {
            ctx.result["public_key_pem"] = pem;
        } else if (format == "der") {
            write_output("-", der, Content::plain);
        } else {
            write_output("-", pem, Content::plain);
        }
        return;
    }
    // A file gets the chosen format, JSON mode or not; the result then names the path instead of
    // holding the key.
    write_output(path, format == "der" ? der : Bytes(pem.begin(), pem.end()), Content::plain);
    ctx.result["written"] = path;
    ctx.line(algorithm_name(key) + " public key written to " + path);
}

void register_pubkey(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand("pubkey", "Export a container's public key (SubjectPublicKeyInfo, PEM or DER)");
    add_common(sub, ctx);
    struct Opts {
        Where where;
        std::string usage = "sign", format = "pem", out = "-";
    };
    auto o = std::make_shared<Opts>();
    add_where(sub, o->where, true);
    add_usage_option(sub, o->usage);
    sub->add_option("--format", o->format, "output encoding")->check(CLI::IsMember({"pem", "der"}))->default_str("pem");
    sub->add_option("-o,--out", o->out, "where to write it ('-': standard output)")->type_name("FILE")->default_str("-")->type_name("FILE");
    sub->callback([&ctx, o] {
        Device dev(ctx.opt);
        Application app(dev.get(), o->where.app);
        login_if_asked(app.get(), o->where.login);
        Container c(app.get(), o->where.container);
        const PublicKey key = export_public_key(c.get(), c.type(), sign_flag(o->usage));
        ctx.result["container"] = o->where.container;
        ctx.result["usage"] = o->usage;
        emit_public_key(ctx, key, o->format, o->out);
    });
}

}  // namespace skftool
