// skftool file list|create|read|write|delete: files inside an application.
#include <unistd.h>

#include <iostream>
#include <memory>

#include "io.h"
#include "tool.h"

namespace skftool {

namespace {

// Pieces of one library call each, small enough for the bar to move.
constexpr ULONG kPiece = 4096;

// Fetches a file's attributes; a failed call throws through check, so a caller never goes on with
// the zeroed struct. The name is copied because the library takes a non-const pointer.
FILEATTRIBUTE file_info(HAPPLICATION app, const std::string& name) {
    FILEATTRIBUTE a{};
    std::string n = name;
    check("SKF_GetFileInfo", skf().SKF_GetFileInfo(app, n.data(), &a));
    return a;
}

// One option set serves all five commands, and each reads only its part: path is the output of
// read and the input of write, size belongs to create and read, and the rights count only where a
// file is created.
struct FileOpts {
    Where where;
    std::string name;
    std::string path = "-";
    unsigned long long size = 0, offset = 0;
    bool size_given = false, create = false, force = false;
    std::string read_rights = "anyone", write_rights = "user";
};

void run_list(Context& ctx, const FileOpts& o) {
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    const auto names = read_name_list("SKF_EnumFiles", [&](char* buf, ULONG* size) {
        return skf().SKF_EnumFiles(app.get(), buf, size);
    });
    json files = json::array();
    for (const auto& n : names) {
        // The listing of names carries no attributes, so each file costs one more call; if one
        // fails, the whole command fails.
        const FILEATTRIBUTE a = file_info(app.get(), n);
        files.push_back({{"name", n},
                         {"size", ULONG{a.FileSize}},  // a copy: the field is packed
                         {"read_rights", rights_name(a.ReadRights)},
                         {"write_rights", rights_name(a.WriteRights)}});
        ctx.line(n + "\t" + std::to_string(a.FileSize) + " bytes\tread: " + rights_name(a.ReadRights) +
                 "\twrite: " + rights_name(a.WriteRights));
    }
    ctx.result["application"] = o.where.app;
    ctx.result["files"] = files;
}

// Offsets travel as 16 bits, so no byte past 64 KiB can be reached.
constexpr unsigned long long kMaxFile = 65536;

// Used by create and by write --create, which is why the size is a parameter of its own and not
// o.size. The limit is tested on the 64-bit value before the cast: 65536 passes and 65537 does
// not, while an unchecked 4294967297 would shrink to 1.
void create_file(HAPPLICATION app, const std::string& name, unsigned long long size, const FileOpts& o) {
    if (size > kMaxFile)
        throw UsageError("a file holds at most 64 KiB (65536 bytes), not " + std::to_string(size) +
                         "; nothing was created");
    std::string n = name;
    check("SKF_CreateFile", skf().SKF_CreateFile(app, n.data(), static_cast<ULONG>(size), parse_rights(o.read_rights),
                                           parse_rights(o.write_rights)));
}

void run_create(Context& ctx, const FileOpts& o) {
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    create_file(app.get(), o.name, o.size, o);
    ctx.result["file"] = o.name;
    ctx.result["size"] = o.size;
    ctx.result["created"] = true;
    ctx.line("file " + o.name + " created (" + std::to_string(o.size) + " bytes)");
}

// Collects the whole range in memory before writing any of it, so a failure halfway through leaves
// no partial output. The terminal test comes first, before the key is touched.
void run_read(Context& ctx, const FileOpts& o) {
    // Raw bytes on a terminal can set it into any state; --json gives hex.
    if (o.path == "-" && !ctx.opt.json && !o.force && ::isatty(STDOUT_FILENO) == 1)
        throw UsageError("file read would write raw bytes onto the terminal: give -o FILE, or --force");
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    const FILEATTRIBUTE a = file_info(app.get(), o.name);
    // An offset equal to the size is allowed and gives an empty result. A larger one must stop
    // here, or the unsigned subtraction below would wrap.
    if (o.offset > a.FileSize) throw ToolError("offset beyond the file's " + std::to_string(a.FileSize) + " bytes");
    const unsigned long long left = a.FileSize - o.offset;
    // A --size past the end is cut to what is left: 500 bytes from offset 900 of a 1000-byte file
    // give 100. size_given tells --size 0, which reads nothing, from no --size, which reads to the
    // end.
    const ULONG total = static_cast<ULONG>(o.size_given ? std::min(o.size, left) : left);
    Bytes data(total);
    Progress bar("read " + o.name, total, !ctx.opt.no_progress);
    std::string n = o.name;
    for (ULONG done = 0; done < total;) {
        // A range of 10000 bytes is asked for as 4096, 4096 and 1808.
        const ULONG piece = std::min(kPiece, total - done);
        ULONG got = piece;
        check("SKF_ReadFile", skf().SKF_ReadFile(app.get(), n.data(), static_cast<ULONG>(o.offset) + done, piece,
                                           data.data() + done, &got));
        // A short answer is fine, since the next request starts where it ended. Zero would make
        // the loop spin forever, and more than was asked for cannot be a valid count for this
        // piece.
        if (got == 0 || got > piece) throw ToolError("the key answered " + std::to_string(got) + " bytes for " +
                                                     std::to_string(piece));
        done += got;
        bar.advance(got);
    }
    bar.finish();
    ctx.result["file"] = o.name;
    ctx.result["size"] = total;
    // Under --json standard output carries the result object, so the bytes go into it as hex and
    // not out raw.
    if (ctx.opt.json && o.path == "-") {
        ctx.result["data"] = to_hex(data);
        return;
    }
    write_output(o.path, data, Content::secret);
    if (o.path != "-") ctx.line("read " + std::to_string(total) + " bytes of " + o.name + " into " + o.path);
}

// Reads all input first, then settles that the file exists and is large enough, and only then
// sends the pieces in order. The file's size is never changed by a write.
void run_write(Context& ctx, const FileOpts& o) {
    const Bytes data = read_input(o.path, kFileInput);
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    if (o.offset + data.size() > 0xFFFFFFFFull) throw UsageError("offset out of range");
    const unsigned long long end = o.offset + data.size();
    std::string n = o.name;
    FILEATTRIBUTE probe{};
    // The return code is kept instead of going straight to check, because a missing file is an
    // expected answer when --create is given.
    const ULONG rc = skf().SKF_GetFileInfo(app.get(), n.data(), &probe);
    if (rc == SAR_FILE_NOT_EXIST && o.create) {
        // The new file ends exactly where the data does: 50 bytes at offset 100 make a file of 150
        // bytes. The fit test in the other branch is therefore not needed here.
        create_file(app.get(), o.name, end, o);
        ctx.result["created"] = true;
    } else {
        // Any other failure throws here, as does a missing file without --create, so probe is
        // valid in the test that follows.
        check("SKF_GetFileInfo", rc);
        // A write is cut into pieces: one that cannot fit would leave the
        // file holding the start of the new data, so none is sent.
        if (end > probe.FileSize)
            throw ToolError(std::to_string(data.size()) + " bytes at offset " + std::to_string(o.offset) +
                             " do not fit in " + o.name + " (" + std::to_string(ULONG{probe.FileSize}) +
                             " bytes); nothing was written");
    }
    const ULONG total = static_cast<ULONG>(data.size());
    ctx.result["file"] = o.name;
    Progress bar("write " + o.name, total, !ctx.opt.no_progress);
    // Declared outside the try block so that the handler can still report it.
    ULONG done = 0;
    try {
        while (done < total) {
            const ULONG piece = std::min(kPiece, total - done);
            check("SKF_WriteFile", skf().SKF_WriteFile(app.get(), n.data(), static_cast<ULONG>(o.offset) + done,
                                                 const_cast<BYTE*>(data.data() + done), piece));
            // Counted only after the call has succeeded; SKF_WriteFile reports no count of its
            // own, so success stands for the whole piece.
            done += piece;
            bar.advance(piece);
        }
    } catch (const SkfError&) {
        // Pieces already sent stay in the file, so the user is told how far the write came: a
        // failure in the third piece reports 8192. The exception then goes on unchanged.
        ctx.result["written"] = done;
        std::cerr << "skftool: " << done << " of " << total << " bytes were written to " << o.name
                  << " (from offset " << o.offset << ") before the failure\n";
        throw;
    }
    bar.finish();
    // Empty input skips the loop and ends here with 0 written, though the file must still exist or
    // be created.
    ctx.result["written"] = total;
    ctx.line("wrote " + std::to_string(total) + " bytes to " + o.name);
}

// Deletes without asking and without looking the file up first; a name that does not exist shows
// up as the library's error.
void run_delete(Context& ctx, const FileOpts& o) {
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    std::string n = o.name;
    check("SKF_DeleteFile", skf().SKF_DeleteFile(app.get(), n.data()));
    ctx.result["file"] = o.name;
    ctx.result["deleted"] = true;
    ctx.line("file " + o.name + " deleted");
}

// Stores the rights as text; create_file parses them. On write they therefore have no effect when
// the file already exists.
void add_rights(CLI::App* sub, FileOpts& o) {
    sub->add_option("--read-rights", o.read_rights, "who may read: never, admin, user, either, anyone, or a number")
        ->default_str("anyone");
    sub->add_option("--write-rights", o.write_rights, "who may write: never, admin, user, either, anyone, or a number")
        ->default_str("user");
}

}  // namespace

void register_file(CLI::App& app, Context& ctx) {
    auto* grp = app.add_subcommand("file", "Files in an application: list, create, read, write, delete");
    grp->require_subcommand(1);
    using Run = void (*)(Context&, const FileOpts&);
    // Builds what the five commands have in common. Each call makes a fresh FileOpts, owned by the
    // callback as well, so the values outlive this function; the returned pair lets the caller
    // bind further options to the same object.
    const auto leaf = [&](const char* name, const char* help, Run run, bool named) {
        auto o = std::make_shared<FileOpts>();
        auto* sub = grp->add_subcommand(name, help);
        add_common(sub, ctx);
        add_where(sub, o->where, false);
        if (named) sub->add_option("NAME", o->name, "the file's name (at most 48 characters)")->required();
        sub->callback([&ctx, o, run] { run(ctx, *o); });
        return std::make_pair(sub, o);
    };

    leaf("list", "List the files with their sizes and rights", run_list, false);

    auto [create, co] = leaf("create", "Create a file of a fixed size, filled with zeros", run_create, true);
    create->add_option("--size", co->size, "its size in bytes")->required();
    add_rights(create, *co);

    auto [read, ro] = leaf("read", "Read a file (whole, or --size bytes from --offset)", run_read, true);
    read->add_option("-o,--out", ro->path, "where to write the bytes ('-': standard output)")->type_name("FILE")->default_str("-")->type_name("FILE");
    read->add_option("--offset", ro->offset, "first byte to read");
    // A function option, because it must also record that --size was given at all. The capture is
    // written ro = ro since C++17 does not let a lambda capture a structured binding directly.
    read->add_option_function<unsigned long long>(
        "--size", [ro = ro](unsigned long long v) {
            ro->size = v;
            ro->size_given = true;
        }, "bytes to read");
    read->add_flag("--force", ro->force, "write the raw bytes even onto a terminal");

    auto [write, wo] = leaf("write", "Write bytes into a file at --offset", run_write, true);
    write->add_option("-i,--in", wo->path, "the bytes to write ('-': standard input)")->type_name("FILE")->default_str("-");
    write->add_option("--offset", wo->offset, "first byte to write");
    write->add_flag("--create", wo->create, "create the file, just large enough, when it does not exist");
    add_rights(write, *wo);

    leaf("delete", "Delete a file", run_delete, true);
}

}  // namespace skftool
