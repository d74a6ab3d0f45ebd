// skftool: a thin main; each subcommand is in its own cmd_<name>.cpp.
#include <iostream>

#include "tool.h"

using namespace skftool;

namespace {

constexpr int kExitFailure = 1;
// CLI11 has many non-zero codes of its own; main() folds them into this one.
constexpr int kExitUsage = 2;
// As a shell reports a command ended by SIGINT.
constexpr int kExitInterrupted = 130;

// The first word that is not an option, nor an option's value, when it names
// no subcommand.
const char* unknown_command(CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // After "--" words are positional, so their judgement is left to the parser.
        if (a == "--") return nullptr;
        // A lone "-" is not an option here and is looked up as a subcommand name.
        if (a.size() > 1 && a[0] == '-') {
            // Only a value in a word of its own has to be skipped: in "-d B2 info", B2 is passed
            // over and info is looked up, while "--device=B2" is one word and matches none of
            // these. A new common option that takes a value must be added here, or its value would
            // be reported as an unknown command.
            const bool takes_value = a == "-d" || a == "--device" || a == "--lib" || a == "--device-label";
            if (takes_value) ++i;
            continue;
        }
        // get_subcommand throws for a name it does not have. The first known name ends the scan,
        // so the words after it are left to that subcommand's own parsing.
        try {
            (void)app.get_subcommand(a);
            return nullptr;
        } catch (const CLI::OptionNotFound&) {
            return argv[i];
        }
    }
    // Options alone, as in "skftool --version", or no words at all: the parser decides.
    return nullptr;
}

// An empty string means there is no hint, and report() then leaves the line out.
std::string hint_for(ULONG code) {
    switch (code) {
    case SAR_USER_NOT_LOGGED_IN:
        return "log in first (--login, or skftool pin verify); application changes need device authentication "
               "(--auth, or skftool auth)";
    case SAR_APPLICATION_NOT_EXISTS: return "see skftool app list";
    case SAR_FILE_NOT_EXIST: return "no such file or container (see skftool file list, skftool container list)";
    case SAR_PIN_LOCKED: return "the PIN is locked: skftool pin unblock, with the administrator PIN";
    default: return "";
    }
}

// People read standard error, scripts read standard output: the JSON goes only to the latter. It
// starts from a copy of ctx.result, so what the command had gathered before it failed stays beside
// "error".
int report(const Context& ctx, const SkfError& e) {
    if (e.function == "SKF_ECCVerify" || e.function == "SKF_RSAVerify")
        std::cerr << "skftool: the signature does NOT verify\n";
    std::string name = sar_name(e.code);
    std::string text = error_text(e.code);
    // The library answers 0x0A000004 for a service it does not offer, not for
    // a file error (the standard's name for the code), as its own text says.
    if (e.code == SAR_FILEERR && !text.empty()) {
        name.clear();
        text = "unsupported service: " + text;
    }
    std::cerr << "skftool: " << e.function << " failed: " << code_hex(e.code);
    if (!name.empty()) std::cerr << " " << name;
    if (!text.empty()) std::cerr << " (" << text << ")";
    std::cerr << "\n";
    // This tests whether a count is there, not its value, so a count of 0 is still printed.
    if (e.retries) std::cerr << "skftool: " << *e.retries << " tries left\n";
    const std::string hint = hint_for(e.code);
    if (!hint.empty()) std::cerr << "skftool: hint: " << hint << "\n";
    if (ctx.opt.json) {
        json out = ctx.result;
        json err = {{"function", e.function}, {"code", code_hex(e.code)}, {"name", name}, {"text", text}};
        if (e.retries) err["retries_left"] = *e.retries;
        out["error"] = err;
        // By default dump() throws on a string that is not valid UTF-8. With replace, such bytes
        // become the replacement character and the report still comes out.
        std::cout << out.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    }
    return kExitFailure;
}

// For errors without an SKF code: "error" then holds only a message. The caller picks the status,
// so cancelling and wrong usage keep their own exit codes.
int report(const Context& ctx, const std::string& message, int status = kExitFailure) {
    std::cerr << "skftool: " << message << "\n";
    if (ctx.opt.json) {
        json out = ctx.result;
        out["error"] = {{"message", message}};
        std::cout << out.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"skftool: look at, set up and script the maker's USB keys through the GM/T 0016 interface.\n"
                 "Exit status: 0 on success, 1 when the key or the tool refused, 2 on a usage error.",
                 "skftool"};
    app.require_subcommand(1);
    // An option that a subcommand does not know is an error there and is not tried on the main
    // app.
    app.fallthrough(false);
    app.set_version_flag("--version", "skftool " SKFTOOL_VERSION);
    // The options below are bound to fields of this object and filled in during parse(), so it
    // must stay alive and in place until then.
    Context ctx;
    // The common options are taken before the subcommand too, as in skftool -d B2 info.
    const std::string g = "Common options (before or after the subcommand)";
    app.add_flag("--json", ctx.opt.json, "write the result as JSON on standard output")->group(g);
    app.add_option("-d,--device", ctx.opt.device, "the key to use, by name (its serial number)")
        ->type_name("NAME")
        ->group(g);
    app.add_flag("--no-progress", ctx.opt.no_progress, "never draw a progress bar")->group(g);
    app.add_option("--device-label", ctx.opt.device_label,
                   "the key to use, by label name (its label followed by its position, from 1)")
        ->type_name("LABEL")
        ->group(g);
    add_library_option(&app, g);

    register_list(app, ctx);
    register_info(app, ctx);
    register_label(app, ctx);
    register_wait(app, ctx);
    register_auth(app, ctx);
    register_change_auth_key(app, ctx);
    register_app(app, ctx);
    register_pin(app, ctx);
    register_file(app, ctx);
    register_container(app, ctx);
    register_keygen(app, ctx);
    register_pubkey(app, ctx);
    register_cert(app, ctx);
    register_key(app, ctx);
    register_sign(app, ctx);
    register_verify(app, ctx);
    register_encrypt(app, ctx);
    register_decrypt(app, ctx);
    register_digest(app, ctx);
    register_mac(app, ctx);
    register_random(app, ctx);
    register_transmit(app, ctx);
    register_cd(app, ctx);
    register_errstr(app, ctx);
    // Set after the subcommands, which would otherwise each repeat it.
    app.footer(
        "Examples:\n"
        "  skftool list                                   the keys attached\n"
        "  skftool info -d SERIAL                         one key's information\n"
        "  skftool --lib libzephskf-virtual.so list       the keys of a running vkeyd\n"
        "  skftool app create APP --auth --admin-pin-file A --user-pin-file U\n"
        "  skftool keygen sm2 -a APP -c CON --create --login --pin-file U\n"
        "  skftool sign -a APP -c CON -i data -o data.sig --login --pin-file U\n"
        "  skftool random 16 -o key.bin                   made 0600\n"
        "  skftool errstr 0x0A000024                      what a code means\n"
        "Each subcommand's --help lists its options.");

    // CLI11 takes an unknown word for a stray argument and only says a
    // subcommand is required.
    if (const char* bad = unknown_command(app, argc, argv)) {
        // This has to come before parse(), whose own message would not name the wrong word.
        std::cerr << "skftool: unknown command '" << bad << "' (see skftool --help)\n";
        return kExitUsage;
    }
    // The subcommands do their work inside parse(), which is why errors from the key are caught
    // here along with those of the command line.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions too; exit() prints their text and
        // returns 0, and that 0 is passed on.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : kExitUsage;
    } catch (const SkfError& e) {
        return report(ctx, e);
    } catch (const Cancelled& e) {
        // Cancelled and UsageError are caught ahead of the general ToolError and std::exception,
        // which would give them status 1 instead of 130 and 2.
        return report(ctx, e.what(), kExitInterrupted);
    } catch (const UsageError& e) {
        return report(ctx, e.what(), kExitUsage);
    } catch (const ToolError& e) {
        return report(ctx, e.what());
    } catch (const std::exception& e) {
        return report(ctx, e.what());
    }
    // Reached only on success. The failure paths print their own JSON and return, so one run does
    // not print two results here.
    if (ctx.opt.json) std::cout << ctx.result.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    // A full disk or a closed output may show only when the buffer is written out, so the flush
    // comes before the test. Without it the tool could exit with 0 although output was lost.
    std::cout.flush();
    return std::cout.fail() ? kExitFailure : 0;
}
