// skftool cert import|export: a container's certificates (PEM or DER).
#include <iostream>
#include <memory>

#include "io.h"
#include "keyfmt.h"
#include "tool.h"

namespace skftool {

namespace {

struct Opts {
    Where where;
    std::string usage = "sign", format = "pem", path;
    bool no_check = false, force = false;
};

// The container's key pair of that usage against the certificate's key: a
// certificate for another pair would vouch for a key the container does not
// hold. Returns a warning to show, or throws unless forced.
std::string check_match(const Container& c, const Opts& o, const Bytes& der) {
    PublicKey pair;
    try {
        pair = export_public_key(c.get(), c.type(), sign_flag(o.usage));
    } catch (const std::runtime_error&) {
        return "the container has no " + o.usage + " key pair to match the certificate against";
    }
    std::string why = "the certificate's public key does not match the container's " + o.usage + " key pair";
    try {
        if (same_public_key(certificate_public_key(der), pair)) return "";
    } catch (const ToolError& e) {
        why += std::string(" (") + e.what() + ")";
    }
    if (!o.force) throw ToolError(why + "; give --force to store it anyway");
    return why;
}

// Whether the container holds a certificate of that usage already.
bool has_certificate(const Container& c, const Opts& o) {
    ULONG len = 0;
    return skf().SKF_ExportCertificate(c.get(), sign_flag(o.usage), nullptr, &len) == SAR_OK && len > 0;
}

void run_import(Context& ctx, const Opts& o) {
    const Bytes in = read_input(o.path, kKeyInput);
    Bytes der = from_pem(in, "CERTIFICATE");
    std::string subject;
    if (!o.no_check) subject = certificate_subject(der);
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    Container c(app.get(), o.where.container);
    const std::string warning = o.no_check ? "" : check_match(c, o, der);
    if (!warning.empty()) std::cerr << "skftool: warning: " << warning << "\n";
    const bool replaced = has_certificate(c, o);
    check("SKF_ImportCertificate", skf().SKF_ImportCertificate(c.get(), sign_flag(o.usage), der.data(),
                                                         static_cast<ULONG>(der.size())));
    ctx.result["replaced"] = replaced;
    if (!warning.empty()) ctx.result["warning"] = warning;
    ctx.result["container"] = o.where.container;
    ctx.result["usage"] = o.usage;
    ctx.result["size"] = der.size();
    if (!subject.empty()) ctx.result["subject"] = subject;
    ctx.line("certificate " + (subject.empty() ? std::string() : subject + " ") + "imported into " +
             o.where.container + " (" + std::to_string(der.size()) + " bytes)" +
             (replaced ? "; replaced the certificate stored before" : ""));
}

void run_export(Context& ctx, const Opts& o) {
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    Container c(app.get(), o.where.container);
    ULONG len = 0;
    check("SKF_ExportCertificate", skf().SKF_ExportCertificate(c.get(), sign_flag(o.usage), nullptr, &len));
    Bytes der(len);
    check("SKF_ExportCertificate", skf().SKF_ExportCertificate(c.get(), sign_flag(o.usage), der.data(), &len));
    der.resize(std::min<std::size_t>(len, der.size()));
    ctx.result["container"] = o.where.container;
    ctx.result["usage"] = o.usage;
    ctx.result["size"] = der.size();
    const std::string pem = to_pem(der, "CERTIFICATE");
    if (o.path == "-") {
        if (ctx.opt.json)
            ctx.result["certificate_pem"] = pem;
        else
            write_output("-", o.format == "der" ? der : Bytes(pem.begin(), pem.end()), Content::plain);
        return;
    }
    write_output(o.path, o.format == "der" ? der : Bytes(pem.begin(), pem.end()), Content::plain);
    ctx.result["written"] = o.path;
    ctx.line("certificate written to " + o.path);
}

}  // namespace

void register_cert(CLI::App& app, Context& ctx) {
    auto* grp = app.add_subcommand("cert", "Certificates of a container: import, export, request, selfsign");
    grp->require_subcommand(1);
    register_cert_provisioning(grp, ctx);

    auto io = std::make_shared<Opts>();
    auto* imp = grp->add_subcommand("import", "Store a certificate (PEM or DER) in a container");
    add_common(imp, ctx);
    add_where(imp, io->where, true);
    add_usage_option(imp, io->usage);
    imp->add_option("FILE", io->path, "the certificate ('-': standard input)")->required();
    imp->add_flag("--no-check", io->no_check, "store the bytes even if they are not one X.509 certificate");
    imp->add_flag("--force", io->force, "store a certificate whose public key is not the container's");
    imp->callback([&ctx, io] { run_import(ctx, *io); });

    auto eo = std::make_shared<Opts>();
    eo->path = "-";
    auto* exp = grp->add_subcommand("export", "Read a certificate back from a container");
    add_common(exp, ctx);
    add_where(exp, eo->where, true);
    add_usage_option(exp, eo->usage);
    exp->add_option("--format", eo->format, "output encoding")->check(CLI::IsMember({"pem", "der"}))->default_str("pem");
    exp->add_option("-o,--out", eo->path, "where to write it ('-': standard output)")->type_name("FILE")->default_str("-")->type_name("FILE");
    exp->callback([&ctx, eo] { run_export(ctx, *eo); });
}

}  // namespace skftool
