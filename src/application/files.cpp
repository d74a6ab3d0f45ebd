/*
 * Creates, deletes, lists, describes, reads and writes files inside an open application. Each
 * operation first turns the caller's handle into its record through the open-application table,
 * then sends commands carrying that record's application id to its device. Reads and writes are
 * split into chunks, each sent as a command of its own with its own offset, and a read first asks
 * for the file's information to limit itself to the file's end.
 */
#include "application/files.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "application/app_table.h"
#include "application/name_list.h"
#include "channel/caller_memory.h"
#include "channel/exchange.h"

namespace zeph {
namespace {

constexpr std::size_t kCreateNameField = 32;
constexpr std::size_t kInfoAnswer = 12;

// id, offset (its low 16 bits), name length, name: the head of a read or write.
void transfer_head(Command& cmd, const HandleRecord& app, std::uint32_t offset, const char* name, std::size_t n) {
    // The name has no terminator, so its length goes ahead of it to mark where a write's data
    // begins. The head takes 6 bytes plus the name, at most 54 for a 48-character name.
    cmd.u16(app.object_id).u16(static_cast<std::uint16_t>(offset)).u16(static_cast<std::uint16_t>(n)).bytes(name, n);
}

}  // namespace

bool file_name_fits(const char* name) {
    // Counting stops at 49, so an overlong name is not walked to its end.
    std::size_t n = 0;
    while (n <= kMaxFileName && name[n] != '\0') ++n;
    return n <= kMaxFileName;
}

bool create_name_fits(const char* name) {
    std::size_t n = 0;
    while (n <= kCreateNameField && name[n] != '\0') ++n;
    return n <= kCreateNameField;
}

err::Code create_file(Process& p, const void* app, const char* name, std::uint32_t size, std::uint32_t read_rights,
                      std::uint32_t write_rights) {
    const HandleRecord* rec = find_open_application(p, app);
    if (rec == nullptr) return err::kAppNotOpen;
    // The name field holds 32 bytes, without a terminator when full; longer
    // names are refused by the caller (create_name_fits).
    const std::size_t n = std::min(std::strlen(name), kCreateNameField);
    Command cmd(kClaPlain, ins::kCreateFile, 0, 0, 0);
    // The fixed name field makes the data always 46 bytes: 2 for the id, 32 for the name and 12
    // for the three numbers.
    cmd.u16(rec->object_id).bytes(name, n).zeros(kCreateNameField - n);
    cmd.u32(size).u32(read_rights).u32(write_rights);
    return exchange(p, rec->dev, cmd);
}

err::Code delete_file(Process& p, const void* app, const char* name) {
    const HandleRecord* rec = find_open_application(p, app);
    if (rec == nullptr) return err::kAppNotOpen;
    Command cmd(kClaPlain, ins::kDeleteFile, 0, 0, 0);
    cmd.u16(rec->object_id).bytes(name, std::strlen(name));
    return exchange(p, rec->dev, cmd);
}

err::Code enum_files(Process& p, const void* app, char* out, ULONG* size) {
    const HandleRecord* rec = find_open_application(p, app);
    if (rec == nullptr) return err::kAppNotOpen;
    // Low byte first, the order Command::u16 gives: id 0x0102 becomes 02 01.
    const std::uint8_t id[2] = {static_cast<std::uint8_t>(rec->object_id),
                                static_cast<std::uint8_t>(rec->object_id >> 8)};
    std::string list;
    const err::Code rc = gather_names(p, rec->dev, ins::kEnumFiles, id, sizeof id, &list);
    if (rc != err::kOk) return rc;
    list.push_back('\0');
    return deliver_list(list, out, size);
}

err::Code SKF_GetFileInfo_NoMutex(Process& p, const void* app, const char* name, FILEATTRIBUTE* info) {
    // file_name_fits reads the name, so it must come after the null test.
    if (app == nullptr || name == nullptr || info == nullptr || !file_name_fits(name)) {
        p.debug_null("SKF_GetFileInfo_NoMutex");
        return err::kInvalidParam;
    }
    const HandleRecord* rec = find_open_application(p, app);
    if (rec == nullptr) return err::kAppNotOpen;
    const std::size_t n = std::strlen(name);
    Command cmd(kClaPlain, ins::kFileInfo, 0, 0, kInfoAnswer);
    cmd.u16(rec->object_id).bytes(name, n);
    Reply r;
    const err::Code rc = exchange(p, rec->dev, cmd, r);
    if (rc != err::kOk) return rc;
    ReplyReader in(r);
    const std::uint32_t size = in.u32();
    const std::uint32_t read_rights = in.u32();
    const std::uint32_t write_rights = in.u32();
    // One check covers the three reads above. *info is written only after it, so a short answer
    // leaves the caller's structure as it was.
    if (!in.ok()) return err::kTransport;
    std::memset(info->FileName, 0, sizeof info->FileName);
    // Copies at most one byte less than the field, and the memset has already put the terminator
    // there. A 40-character name is cut to 31 here, though the command carried it whole.
    std::memcpy(info->FileName, name, std::min(n, sizeof info->FileName - 1));
    info->FileSize = size;
    info->ReadRights = read_rights;
    info->WriteRights = write_rights;
    return err::kOk;
}

err::Code read_file(Process& p, const void* app, const char* name, std::uint32_t offset, std::uint32_t size,
                    std::uint8_t* out, ULONG* out_len) {
    const HandleRecord* rec = find_open_application(p, app);
    if (rec == nullptr) return err::kAppNotOpen;
    // The query promises room for the whole read asked; the file's end can only make it shorter.
    const std::uint32_t promised = std::max<std::uint32_t>(size, static_cast<std::uint32_t>(kFileChunk));
    // With a buffer the cell states its capacity; without a cell the buffer
    // is taken to hold what the query promises.
    CallerOut dest(out, out_len != nullptr ? static_cast<std::size_t>(*out_len) : promised);
    if (out_len != nullptr) *out_len = promised;
    if (out == nullptr) return err::kOk;

    FILEATTRIBUTE info{};
    const err::Code irc = SKF_GetFileInfo_NoMutex(p, app, name, &info);
    if (irc != err::kOk) return irc;
    // This test keeps the subtraction below from wrapping. An offset equal to the file's size
    // passes and gives a successful read of 0 bytes.
    if (offset > info.FileSize) return err::kInvalidParam;
    // With a file of 1000 bytes, offset 900 and size 300, size becomes 100.
    if (size > info.FileSize - offset) size = info.FileSize - offset;
    // Tested against the shortened size, so a buffer smaller than the request is enough when the
    // file ends early.
    if (!dest.fits(size)) {
        if (out_len != nullptr) *out_len = size;
        return err::kBufferTooSmall;
    }

    const std::size_t n = std::strlen(name);
    for (std::uint32_t done = 0; done < size;) {
        // A read of 600 bytes goes as 256, 256 and 88, with done at 0, 256 and 512. The chunk is
        // also the answer length the command asks for.
        const auto chunk = static_cast<std::uint16_t>(std::min<std::uint32_t>(size - done, kFileChunk));
        Command cmd(kClaPlain, ins::kReadFile, 0, 0, chunk);
        transfer_head(cmd, *rec, offset + done, name, n);
        Reply r;
        const err::Code rc = exchange(p, rec->dev, cmd, r);
        if (rc != err::kOk) return rc;
        // A chunk of any other length would leave a gap or run past the buffer.
        if (r.len != chunk) return err::kReadFile;
        if (const err::Code put = dest.put(r.data.data(), chunk, done); put != err::kOk) return put;
        done += chunk;
    }
    if (out_len != nullptr) *out_len = size;
    return err::kOk;
}

err::Code write_file(Process& p, const void* app, const char* name, std::uint32_t offset, const std::uint8_t* data,
                     std::uint32_t size) {
    const HandleRecord* rec = find_open_application(p, app);
    if (rec == nullptr) return err::kAppNotOpen;
    const std::size_t n = std::strlen(name);
    // A size of 0 sends nothing and returns kOk. The chunks are separate commands, so when one
    // fails, those before it have already been accepted by the key and are not undone.
    for (std::uint32_t done = 0; done < size;) {
        const std::uint32_t chunk = std::min<std::uint32_t>(size - done, kFileChunk);
        Command cmd(kClaPlain, ins::kWriteFile, 0, 0, 0);
        transfer_head(cmd, *rec, offset + done, name, n);
        cmd.bytes(data + done, chunk);
        const err::Code rc = exchange(p, rec->dev, cmd);
        if (rc != err::kOk) return rc;
        done += chunk;
    }
    return err::kOk;
}

}  // namespace zeph
