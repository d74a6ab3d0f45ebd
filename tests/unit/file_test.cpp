// Files on the scripted key: the commands, chunking of reads and writes, the
// offset range, the information and the list.
#include <cstring>
#include <string>
#include <vector>

#include "application_fixture.h"

namespace zeph {
namespace {

using test::Bytes;
using test::hex;
using test::ok_answer;
using test::status_answer;
using test::to_hex;

// Answers file information with its size and rights, and reads with the
// file's bytes (byte i is i mod 251); read answers can be cut short.
struct FileKey {
    // Goes into the first four bytes of the information answer, so it decides where the library
    // ends a read. The callback looks at it on each information command, so a test may change it
    // at any time before sending.
    std::uint32_t size = 1000;
    // Compared with the read count before that goes up, so 1 shortens the second read. At -1 no
    // read matches, since the count starts at 0.
    int short_read_at = -1;  // the read (0-based) answered one byte short
    int reads = 0;

    // The callback keeps a pointer to this object, so the key must outlive the commands it
    // answers. Attaching replaces the callback of an earlier key, which gives each table case a
    // fresh read count.
    void attach(test::ScriptedBus* bus) {
        bus->on_write = [this, bus](const Bytes& report) {
            // A report has four bytes ahead of the command, so the indexes here are four higher
            // than in command(i): the instruction is at 5 instead of 1, Le at 10 instead of 6, the
            // data at 12 instead of 8.
            const std::uint8_t ins = report[5];
            const std::uint16_t le = static_cast<std::uint16_t>(report[10] | (report[11] << 8));
            const std::uint8_t* data = report.data() + 12;
            if (ins == 0x36) {
                // Three 32-bit fields, low byte first: the size at 0, the read rights at 4, the
                // write rights at 8.
                Bytes a(12, 0);
                std::memcpy(a.data(), &size, 4);
                a[4] = 0xFF;
                a[8] = 0x10;
                bus->script.push_back(ok_answer(a));
            } else if (ins == 0x38) {
                // The two-byte application id opens the data, so the offset sits at bytes 2 and 3.
                const std::uint16_t off = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
                Bytes a;
                const int n = reads++ == short_read_at ? le - 1 : le;
                // Made from the offset that was sent, so a chunk asked for at the wrong place
                // brings wrong bytes. With 251 the pattern does not restart at a chunk boundary:
                // byte 256 is 5, not 0.
                for (int i = 0; i < n; ++i) a.push_back(static_cast<std::uint8_t>((off + i) % 251));
                bus->script.push_back(ok_answer(a));
            } else {
                bus->script.push_back(ok_answer());
            }
        };
    }
};

// Each test starts with one application open. That open counts as one lock acquisition, while
// sent_count() still starts at 0.
class FileTest : public test::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        // The id travels low byte first, hence the "0102" in the expected commands.
        app = open_app(0x0201);
    }
    // Le and offset of the i-th command.
    std::pair<int, int> le_offset(std::size_t i) const {
        // Le is at bytes 6 and 7 and the application id at 8 and 9, so the offset of a read or
        // write starts at 10.
        const Bytes c = fake.bus->command(i);
        return {c[6] | (c[7] << 8), c[10] | (c[11] << 8)};
    }
    HAPPLICATION app = nullptr;
};

// A read asks for the file information first, cuts the request to what the file still holds, then
// goes in steps of 256. From offset 900 of 1000 bytes, 600 becomes one chunk of 100. An offset
// exactly at the end, or a size of 0, succeeds with length 0 after the information command alone.
TEST_F(FileTest, ReadsAreCutInto256ByteChunksWithinTheFile) {
    struct Case {
        ULONG offset, size;
        std::vector<std::pair<int, int>> chunks;  // Le, offset
        ULONG out_len;
    };
    const Case cases[] = {
        {0, 600, {{256, 0}, {256, 256}, {88, 512}}, 600},
        {900, 600, {{100, 900}}, 100},
        {0, 512, {{256, 0}, {256, 256}}, 512},
        {1000, 10, {}, 0},
        {5, 0, {}, 0},
    };
    for (const Case& c : cases) {
        FileKey key;
        key.attach(fake.bus);
        // Makes sent(0) this case's information command, so that chunk k is command k + 1.
        fake.bus->written.clear();
        std::vector<BYTE> out(1024, 0xEE);
        ULONG out_len = 1024;
        ASSERT_EQ(SKF_ReadFile(app, s("F1"), c.offset, c.size, out.data(), &out_len), 0u) << c.offset;
        EXPECT_EQ(out_len, c.out_len);
        ASSERT_EQ(sent_count(), c.chunks.size() + 1) << c.offset;
        EXPECT_EQ(sent(0), "80360000" "0400" "0c00" "0102" "4631");
        for (std::size_t k = 0; k < c.chunks.size(); ++k) {
            EXPECT_EQ(le_offset(k + 1), c.chunks[k]) << c.offset << " chunk " << k;
            const Bytes cmd = fake.bus->command(k + 1);
            // Lc is 8: application id, offset, name length and "F1", two bytes each. Le is left
            // out of the comparison because it differs by chunk.
            EXPECT_EQ(to_hex(cmd.data(), 6), "803800000800");
            EXPECT_EQ(to_hex(cmd.data() + 8, 2), "0102");
            EXPECT_EQ(to_hex(cmd.data() + 12, 4), "02004631");
        }
        for (ULONG i = 0; i < c.out_len; ++i) ASSERT_EQ(out[i], (c.offset + i) % 251) << i;
        // The buffer is longer than any case reads, so there is a byte after the data; it must
        // keep its fill.
        EXPECT_EQ(out[c.out_len], 0xEE);
    }
}

// The size answer is worked out from the request alone, with 256 as its floor: 10 gives 256 and
// 1000 gives 1000. It may therefore exceed what the file holds.
TEST_F(FileTest, ReadWithoutABufferGivesASizeEnoughForTheRead) {
    ULONG out_len = 0;
    EXPECT_EQ(SKF_ReadFile(app, s("F1"), 0, 10, nullptr, &out_len), 0u);
    EXPECT_EQ(out_len, 256u);
    EXPECT_EQ(SKF_ReadFile(app, s("F1"), 0, 1000, nullptr, &out_len), 0u);
    EXPECT_EQ(out_len, 1000u);
    EXPECT_EQ(sent_count(), 0u);
}

// How many bytes will come depends on the file's size, so the information is fetched before the
// buffer is judged. The refusal comes ahead of the first read command and leaves the length to
// retry with.
TEST_F(FileTest, ReadIntoABufferTooSmallWritesNothing) {
    FileKey key;
    key.attach(fake.bus);
    std::vector<BYTE> buf(1000, 0xEE);
    ULONG out_len = 256;  // the old size answer, for a 1000-byte read
    EXPECT_EQ(SKF_ReadFile(app, s("F1"), 0, 1000, buf.data(), &out_len), 0x0A000020u);
    EXPECT_EQ(out_len, 1000u);
    EXPECT_EQ(sent_count(), 1u);  // the information only
    EXPECT_EQ(buf, std::vector<BYTE>(1000, 0xEE));
}

// Offsets travel as 16 bits: a range beyond 65536 bytes would wrap onto the
// wrong bytes, so it is refused before anything is sent.
TEST_F(FileTest, RangesTheOffsetFieldCannotCarryAreRefusedUnsent) {
    std::vector<BYTE> buf(512);
    ULONG out_len = 7;
    // 65836 cut to 16 bits would be 300, a valid place in many files.
    EXPECT_EQ(SKF_ReadFile(app, s("F1"), 65536 + 300, 10, buf.data(), &out_len), 0x0A000006u);
    // 65000 + 537 is 65537, one byte past the range.
    EXPECT_EQ(SKF_ReadFile(app, s("F1"), 65000, 537, buf.data(), &out_len), 0x0A000006u);
    // In 32 bits this offset plus 0x20 wraps to 0x10, so a check on the plain sum would let it
    // pass.
    EXPECT_EQ(SKF_ReadFile(app, s("F1"), 0xFFFFFFF0u, 0x20, buf.data(), &out_len), 0x0A000006u);
    EXPECT_EQ(SKF_WriteFile(app, s("F1"), 65536 + 300, buf.data(), 10), 0x0A000006u);
    EXPECT_EQ(SKF_WriteFile(app, s("F1"), 65280, buf.data(), 257), 0x0A000006u);
    // These refusals leave the length cell alone, whereas a refusal after the information command
    // stores the size answer in it.
    EXPECT_EQ(out_len, 7u);
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(fake.lock->acquisitions, 1);  // only the open in SetUp

    FileKey key;
    // 65280 + 256 is exactly 65536, the last range that fits. The file is made that long so that
    // the read is not cut.
    key.size = 0x10000;
    key.attach(fake.bus);
    out_len = 256;
    EXPECT_EQ(SKF_ReadFile(app, s("F1"), 65280, 256, buf.data(), &out_len), 0u);
    EXPECT_EQ(le_offset(1), (std::pair<int, int>{256, 65280}));
    EXPECT_EQ(SKF_WriteFile(app, s("F1"), 65280, buf.data(), 256), 0u);
}

// Offset 1001 is one past the end, while 1000 would succeed with nothing read. The stated length
// of 0 is too small as well, yet the offset error is the one returned.
TEST_F(FileTest, ReadFromBeyondTheFileIsRefused) {
    FileKey key;
    key.attach(fake.bus);
    std::vector<BYTE> buf(16);
    ULONG out_len = 0;
    EXPECT_EQ(SKF_ReadFile(app, s("F1"), 1001, 10, buf.data(), &out_len), 0x0A000006u);
    EXPECT_EQ(sent_count(), 1u);  // the information only
    EXPECT_EQ(out_len, 256u);
}

TEST_F(FileTest, AChunkOfTheWrongLengthFailsTheRead) {
    FileKey key;
    // The second chunk comes back with 255 bytes instead of 256. The three commands are the
    // information and two reads; the last 88 bytes are not asked for.
    key.short_read_at = 1;
    key.attach(fake.bus);
    std::vector<BYTE> buf(1024);
    ULONG out_len = 1024;
    EXPECT_EQ(SKF_ReadFile(app, s("F1"), 0, 600, buf.data(), &out_len), 0x0A000007u);
    EXPECT_EQ(sent_count(), 3u);
    EXPECT_EQ(out_len, 600u);  // what the size query gives for this read

    // From here the answers come from the script alone; the key's callback would queue its own
    // beside them.
    fake.bus->on_write = nullptr;
    fake.bus->written.clear();
    Bytes info(12, 0);
    info[0] = 0x00;
    info[1] = 0x04;  // 1024 bytes
    fake.bus->script.push_back(ok_answer(info));
    fake.bus->script.push_back(ok_answer(Bytes(257, 1)));  // longer than asked
    EXPECT_EQ(SKF_ReadFile(app, s("F1"), 0, 256, buf.data(), &out_len), 0x0A000007u);

    fake.bus->script.push_back(ok_answer(info));
    // A status from the key is returned on top of 0x0A000000, so 0x2D is reported as itself and
    // not as a length error.
    fake.bus->script.push_back(status_answer(0x2D));
    EXPECT_EQ(SKF_ReadFile(app, s("F1"), 0, 256, buf.data(), &out_len), 0x0A00002Du);
}

// A write sends no information command, so the commands equal the chunks. Lc is the chunk plus
// eight bytes of fields: 257 bytes go as 264 and 9. A size of 0 succeeds with nothing sent.
TEST_F(FileTest, WritesAreCutInto256ByteChunks) {
    struct Case {
        ULONG offset, size;
        std::vector<std::pair<int, int>> chunks;  // Lc, offset
    };
    const Case cases[] = {
        {0, 0, {}},
        {0, 257, {{264, 0}, {9, 256}}},
        {10, 600, {{264, 10}, {264, 266}, {96, 522}}},
    };
    std::vector<BYTE> data(600);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
    for (const Case& c : cases) {
        FileKey key;
        key.attach(fake.bus);
        fake.bus->written.clear();
        ASSERT_EQ(SKF_WriteFile(app, s("F1"), c.offset, data.data(), c.size), 0u);
        ASSERT_EQ(sent_count(), c.chunks.size()) << c.size;
        ULONG pos = 0;
        for (std::size_t k = 0; k < c.chunks.size(); ++k) {
            const Bytes cmd = fake.bus->command(k);
            EXPECT_EQ(cmd[4] | (cmd[5] << 8), c.chunks[k].first);
            EXPECT_EQ(cmd[10] | (cmd[11] << 8), c.chunks[k].second);
            EXPECT_EQ(to_hex(cmd.data(), 4), "803a0000");
            EXPECT_EQ(to_hex(cmd.data() + 6, 4), "00000102");
            EXPECT_EQ(to_hex(cmd.data() + 12, 4), "02004631");
            // The 8-byte header and 8 bytes of id, offset, name length and name come before the
            // data.
            const std::size_t n = cmd.size() - 16;
            EXPECT_EQ(Bytes(cmd.begin() + 16, cmd.end()), Bytes(data.begin() + pos, data.begin() + pos + n));
            pos += static_cast<ULONG>(n);
        }
        EXPECT_EQ(pos, c.size);
    }
    // A refused chunk ends the write.
    fake.bus->on_write = nullptr;
    fake.bus->written.clear();
    fake.bus->script.push_back(ok_answer());
    // 600 bytes need three commands; the status on the second is returned and the third is not
    // sent.
    fake.bus->script.push_back(status_answer(0x08));
    EXPECT_EQ(SKF_WriteFile(app, s("F1"), 0, data.data(), 600), 0x0A000008u);
    EXPECT_EQ(sent_count(), 2u);
}

// Create has Lc 0x2e, 46: the id, 32 bytes of name and three 4-byte numbers. Delete has 0x2a, 42:
// the id and the 40 name bytes, with no padding or length field.
TEST_F(FileTest, CreateCarriesAThirtyTwoByteNameFieldOthersTheWholeName) {
    const std::string name32(32, 'a'), name40 = std::string(32, 'a') + "bcdefghi";
    const std::string hex32 = to_hex(reinterpret_cast<const std::uint8_t*>(name32.data()), 32);
    const std::string hex40 = to_hex(reinterpret_cast<const std::uint8_t*>(name40.data()), 40);
    fake.bus->script.push_back(ok_answer());
    ASSERT_EQ(SKF_CreateFile(app, s(name32.c_str()), 10000, 0x10, 0x01), 0u);
    EXPECT_EQ(sent(0), "80300000" "2e00" "0000" "0102" + hex32 + "10270000" "10000000" "01000000");
    fake.bus->script.push_back(ok_answer());
    ASSERT_EQ(SKF_CreateFile(app, s("F1"), 1, 0xFF, 0xFF), 0u);
    EXPECT_EQ(sent(1), "80300000" "2e00" "0000" "0102" "4631" + std::string(60, '0') +
                           "01000000" "ff000000" "ff000000");
    fake.bus->script.push_back(ok_answer());
    ASSERT_EQ(SKF_DeleteFile(app, s(name40.c_str())), 0u);
    EXPECT_EQ(sent(2), "80320000" "2a00" "0000" "0102" + hex40);
}

// A name the create field would cut could never be read, written, described
// or deleted again: every later command carries the whole name.
TEST_F(FileTest, CreateRefusesNamesItsFieldWouldCut) {
    // These lengths are within the general limit of 48 but over the field's 32, so they get a code
    // of their own, 0x0A000009 and not 0x0A000006.
    for (const std::size_t n : {33u, 40u, 48u}) {
        const std::string name(n, 'c');
        EXPECT_EQ(SKF_CreateFile(app, s(name.c_str()), 16, 0xFF, 0xFF), 0x0A000009u) << n;
    }
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(fake.lock->acquisitions, 1);  // only the open in SetUp
}

TEST_F(FileTest, NamesOverFortyEightCharactersAndNullsAreRefused) {
    const std::string n48(48, 'n'), n49(49, 'n');
    FILEATTRIBUTE info{};
    BYTE b = 0;
    EXPECT_EQ(SKF_CreateFile(app, s(n49.c_str()), 1, 0, 0), 0x0A000006u);
    EXPECT_EQ(SKF_DeleteFile(app, s(n49.c_str())), 0x0A000006u);
    EXPECT_EQ(SKF_GetFileInfo(app, s(n49.c_str()), &info), 0x0A000006u);
    EXPECT_EQ(SKF_ReadFile(app, s(n49.c_str()), 0, 1, &b, nullptr), 0x0A000006u);
    EXPECT_EQ(SKF_WriteFile(app, s(n49.c_str()), 0, &b, 1), 0x0A000006u);
    EXPECT_EQ(SKF_WriteFile(app, s("F"), 0, nullptr, 1), 0x0A000006u);
    EXPECT_EQ(SKF_GetFileInfo(app, s("F"), nullptr), 0x0A000006u);
    EXPECT_EQ(SKF_EnumFiles(nullptr, nullptr, nullptr), 0x0A000006u);
    // A list with no size cell could not say how long it is, or be checked against one.
    char list[16];
    EXPECT_EQ(SKF_EnumFiles(app, list, nullptr), 0x0A000006u);
    EXPECT_EQ(sent_count(), 0u);
    // One line for each refused call, those with too long a name included, so index 3 is the read
    // and 8 the last list call.
    ASSERT_EQ(fake.debug->lines.size(), 9u);
    EXPECT_EQ(fake.debug->lines[8], "SKF_EnumFiles, warning!! input pointer parameter is NULL, return!! \n");
    EXPECT_EQ(fake.debug->lines[3], "SKF_ReadFile, warning!! input pointer parameter is NULL, return!! \n");
    fake.bus->script.push_back(ok_answer());
    // 48 characters is still within the limit.
    EXPECT_EQ(SKF_DeleteFile(app, s(n48.c_str())), 0u);
}

// The answer carries just the size and rights, so the name in the structure is the caller's own,
// cut to 31 characters to leave a zero in the 32-byte field. The command still carries all 40.
TEST_F(FileTest, InformationZeroFillsTheNameAndKeepsItsTerminator) {
    const std::string name40(40, 'q');
    struct Case {
        std::string name;
        std::size_t copied;
    };
    const Case cases[] = {{"F1", 2}, {std::string(31, 'q'), 31}, {name40, 31}};
    for (const Case& c : cases) {
        fake.bus->script.push_back(ok_answer(hex("10270000" "ff000000" "01000000")));
        FILEATTRIBUTE info;
        std::memset(&info, 0x77, sizeof info);
        ASSERT_EQ(SKF_GetFileInfo(app, s(c.name.c_str()), &info), 0u);
        EXPECT_EQ(info.FileSize, 10000u);
        EXPECT_EQ(info.ReadRights, 0xFFu);
        EXPECT_EQ(info.WriteRights, 0x01u);
        EXPECT_EQ(std::string(info.FileName), c.name.substr(0, c.copied));
        for (std::size_t i = c.copied; i < 32; ++i) EXPECT_EQ(info.FileName[i], 0) << i;
    }
    EXPECT_EQ(sent(2), "80360000" "2a00" "0c00" "0102" +
                           to_hex(reinterpret_cast<const std::uint8_t*>(name40.data()), 40));

    // Five bytes instead of twelve. The size is complete in them, yet the structure must stay
    // unwritten.
    fake.bus->script.push_back(ok_answer(hex("1027000000")));  // short
    FILEATTRIBUTE info{};
    EXPECT_EQ(SKF_GetFileInfo(app, s("F1"), &info), 0x0A000003u);
    fake.bus->script.push_back(status_answer(0x31));
    EXPECT_EQ(SKF_GetFileInfo(app, s("F1"), &info), 0x0A000031u);
    EXPECT_EQ(info.FileSize, 0u);
}

// Each name ends with a zero and one more zero ends the list: "A" and "BC" take 2 + 3 + 1 = 6
// bytes, and no names take 1.
TEST_F(FileTest, EnumerationListsAndSizes) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        bool buffer;
        ULONG stated;
        ULONG rc;
        ULONG size;
        const char* list;
    };
    const Case cases[] = {
        {"no files", {}, true, 1, 0, 1, "00"},
        {"two names", {"A", "BC"}, true, 6, 0, 6, "410042430000"},
        {"size query", {"A", "BC"}, false, 0, 0, 6, ""},
        {"stated size too small", {"A", "BC"}, true, 5, 0x0A000020, 6, ""},
    };
    for (const Case& c : cases) {
        fake.bus->written.clear();
        for (const auto& n : c.names) fake.bus->script.push_back(ok_answer(Bytes(n.begin(), n.end())));
        // Status 0x31 ends the walk and counts as success here, though the same status makes
        // SKF_GetFileInfo fail.
        fake.bus->script.push_back(status_answer(0x31));
        char buf[16];
        std::memset(buf, 0x5A, sizeof buf);
        ULONG size = c.stated;
        EXPECT_EQ(SKF_EnumFiles(app, c.buffer ? buf : nullptr, &size), c.rc) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
        const std::string list = c.list;
        // An empty expected list means that the buffer must keep its fill.
        if (list.empty()) {
            EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0x5A) << c.what;
        } else {
            EXPECT_EQ(to_hex(reinterpret_cast<std::uint8_t*>(buf), list.size() / 2), list) << c.what;
        }
        // The last header byte is 0 for the first name and 2 for each one after it.
        for (std::size_t i = 0; i < sent_count(); ++i)
            EXPECT_EQ(sent(i), std::string(i == 0 ? "80340000" : "80340002") + "020000010102") << c.what;
    }
}

// A handle closed before the call gives 0x0A00002B, also for the size query of the list.
TEST_F(FileTest, HandlesNotOpenAreRefusedUnsent) {
    ASSERT_EQ(SKF_CloseApplication(app), 0u);
    FILEATTRIBUTE info{};
    BYTE b[4] = {};
    ULONG n = 0;
    EXPECT_EQ(SKF_CreateFile(app, s("F"), 1, 0, 0), 0x0A00002Bu);
    EXPECT_EQ(SKF_DeleteFile(app, s("F")), 0x0A00002Bu);
    EXPECT_EQ(SKF_EnumFiles(app, nullptr, &n), 0x0A00002Bu);
    EXPECT_EQ(SKF_GetFileInfo(app, s("F"), &info), 0x0A00002Bu);
    EXPECT_EQ(SKF_ReadFile(app, s("F"), 0, 4, b, &n), 0x0A00002Bu);
    EXPECT_EQ(SKF_WriteFile(app, s("F"), 0, b, 4), 0x0A00002Bu);
    EXPECT_EQ(sent_count(), 0u);
}

}  // namespace
}  // namespace zeph
