// Containers and certificates on the scripted key: the commands as sent, the
// list format and the size conventions, the chunking.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "container_fixture.h"

namespace zeph::test {
namespace {

// Checks the container and certificate calls by the exact bytes they send, the code they return
// and what they leave in the caller's memory. A test queues answers, makes the call and compares
// hex strings. Two-byte values travel low byte first, so the application 0x0201 reads 0102 and the
// container 0x0403 reads 0304. The first 16 hex digits of a command are its eight header bytes,
// with the data length in bytes 4 and 5 and the wanted answer length in bytes 6 and 7.
class ContainerTest : public KeysFixture {};

TEST_F(ContainerTest, CreateAndOpenSendTheNameAndFillTheHandle) {
    struct Case {
        bool create;
        std::string name;
        std::string want_header;
    };
    // The data length counts the two identifier bytes as well as the name: "A" gives 3, sent as
    // 0300, and 258 is 0x0102, sent as 0201. The closing 0200 asks for a two-byte answer, the new
    // object's identifier.
    const Case cases[] = {
        {true, "A", "8040000003000200"},
        {false, "A", "8042000003000200"},
        {true, "", "8040000002000200"},                   // an empty name goes like any other
        {true, std::string(256, 'n'), "8040000002010200"},  // 256 characters: Lc 258
    };
    for (const Case& c : cases) {
        fake.bus->written.clear();
        // The identifier comes low byte first as well: 78 56 must end up as 0x5678 in the handle
        // record.
        answer_ok(1, hex("7856"));
        HCONTAINER h = nullptr;
        const ULONG rc = c.create ? SKF_CreateContainer(app, s(c.name.c_str()), &h)
                                  : SKF_OpenContainer(app, s(c.name.c_str()), &h);
        ASSERT_EQ(rc, 0u) << c.name.size();
        EXPECT_EQ(header(0), c.want_header);
        EXPECT_EQ(sent(0).substr(16), "0102" + to_hex(reinterpret_cast<const std::uint8_t*>(c.name.data()), c.name.size()));
        const HandleRecord* r = process().handles.find(h, HandleKind::container);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->object_id, 0x5678);
        EXPECT_EQ(r->parent_id, 0x0201);
        EXPECT_EQ(r->dev, dev);
        EXPECT_EQ(SKF_CloseContainer(h), 0u);
    }
}

TEST_F(ContainerTest, RefusalsLeaveNothingAllocatedAndTheOutputUntouched) {
    // Taken before the first refusal and compared at the end, so a record left behind by any call
    // in between shows up, including the two calls that fail only after the key has answered.
    const std::size_t live = process().handles.live();
    // A value that is only compared, not dereferenced. It differs from null, so a refused call
    // that cleared the output would be noticed too.
    HCONTAINER h = reinterpret_cast<HCONTAINER>(0x1);
    const std::string long_name(257, 'n');

    EXPECT_EQ(SKF_CreateContainer(app, s(long_name.c_str()), &h), 0x0A000006u);
    EXPECT_TRUE(debug_names("SKF_CreateContainer"));
    EXPECT_EQ(SKF_OpenContainer(app, nullptr, &h), 0x0A000006u);
    EXPECT_TRUE(debug_names("SKF_OpenContainer"));
    EXPECT_EQ(SKF_DeleteContainer(app, s(long_name.c_str())), 0x0A000006u);
    EXPECT_EQ(sent_count(), 0u);

    // A stack address was not handed out by the handle table. It gets the code for a wrong
    // application handle, not the one for a null or overlong argument.
    int not_an_app = 0;
    EXPECT_EQ(SKF_CreateContainer(&not_an_app, s("A"), &h), 0x0A00002Bu);
    EXPECT_EQ(SKF_EnumContainer(container, nullptr, nullptr), 0x0A00002Bu);  // a container is no application
    EXPECT_EQ(sent_count(), 0u);

    // The key's status reappears in the low half of the return code: 0x002F becomes 0x0A00002F.
    answer_status(0x002F);
    EXPECT_EQ(SKF_CreateContainer(app, s("A"), &h), 0x0A00002Fu);
    answer_ok();  // success without the identifier
    EXPECT_EQ(SKF_OpenContainer(app, s("A"), &h), 0x0A000003u);
    EXPECT_EQ(h, reinterpret_cast<HCONTAINER>(0x1));
    EXPECT_EQ(process().handles.live(), live);
}

TEST_F(ContainerTest, DeleteSendsTheName) {
    answer_ok();
    EXPECT_EQ(SKF_DeleteContainer(app, s("BC")), 0u);
    // Length 4 is the two identifier bytes plus the two characters 42 43. The last header field is
    // 0 because no answer data is wanted.
    EXPECT_EQ(sent(0), "8048000004000000" "0102" "4243");
}

TEST_F(ContainerTest, CloseFreesOnceWithoutTalkingToTheKey) {
    EXPECT_EQ(SKF_CloseContainer(container), 0u);
    // The first call removed the record, so the same handle value is no longer found and is
    // refused as invalid.
    EXPECT_EQ(SKF_CloseContainer(container), 0x0A000005u);
    EXPECT_EQ(SKF_CloseContainer(app), 0x0A000005u);  // an application handle is not freed here
    EXPECT_NE(process().handles.find(app, HandleKind::application), nullptr);
    EXPECT_EQ(sent_count(), 0u);
}

TEST_F(ContainerTest, ListFormatsAndSizes) {
    struct Case {
        const char* name;
        std::vector<Bytes> names;  // answers before the end mark
        const char* list;
    };
    // One zero follows each name and one more closes the list: 41 00 42 43 00 00 makes six bytes.
    // With no names the closing zero remains, so the size is 1 and not 0.
    const Case cases[] = {
        {"A and BC", {hex("41"), hex("4243")}, "410042430000"},
        {"none", {}, "00"},
        {"an answer without data is an empty name", {hex("41"), {}, hex("42")}, "4100004200" "00"},
    };
    for (const Case& c : cases) {
        // Size query, then a copy into a buffer of exactly that size.
        for (int round = 0; round < 2; ++round) {
            fake.bus->written.clear();
            for (const Bytes& n : c.names) answer_ok(1, n);
            // Status 0x0031 is the end mark. It turns into success for the caller, not into an
            // error code.
            answer_status(0x0031);
            char buf[64];
            std::memset(buf, 0x5A, sizeof buf);
            // The expected list is written in hex, two digits to a byte, so half its string length
            // is the size in bytes.
            ULONG size = round == 0 ? 0 : static_cast<ULONG>(std::strlen(c.list) / 2);
            ASSERT_EQ(SKF_EnumContainer(app, round == 0 ? nullptr : buf, &size), 0u) << c.name;
            EXPECT_EQ(size, std::strlen(c.list) / 2) << c.name;
            // One command goes out for each name and one more to draw the end mark. The size query
            // walks the list just as the copy does, which is why both rounds need the full set of
            // answers.
            ASSERT_EQ(sent_count(), c.names.size() + 1) << c.name;
            // The third header byte is 00 in the first command of a call and 02 in those after it,
            // so a new call starts again with 00. The wanted length 0001 is 0x0100, 256 bytes.
            for (std::size_t i = 0; i < sent_count(); ++i)
                EXPECT_EQ(sent(i), std::string("804600") + (i == 0 ? "00" : "02") + "020000010102") << c.name;
            if (round == 1) {
                EXPECT_EQ(to_hex(reinterpret_cast<std::uint8_t*>(buf), size), c.list) << c.name;
                // The byte right behind the list must still hold the fill value, which shows that
                // the copy stops at the stated size.
                EXPECT_EQ(static_cast<std::uint8_t>(buf[size]), 0x5A) << c.name;
            }
        }
    }
}

TEST_F(ContainerTest, ListIntoAShortBufferGivesTheSizeAndCopiesNothing) {
    answer_ok(1, hex("41"));
    answer_ok(1, hex("4243"));
    answer_status(0x0031);
    char buf[8];
    std::memset(buf, 0x5A, sizeof buf);
    // One byte less than the six that the two names and their zeros need.
    ULONG size = 5;
    EXPECT_EQ(SKF_EnumContainer(app, buf, &size), 0x0A000020u);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(buf[0], 0x5A);

    EXPECT_EQ(SKF_EnumContainer(app, buf, nullptr), 0x0A000006u);  // a buffer of unknown size
}

TEST_F(ContainerTest, ListErrorOtherThanTheEndMarkWritesNothing) {
    answer_ok(1, hex("41"));
    answer_status(0x0003);
    // A start value that no list here would give, so an unchanged 99 shows that the partial list
    // was dropped without reporting a size.
    ULONG size = 99;
    EXPECT_EQ(SKF_EnumContainer(app, nullptr, &size), 0x0A000003u);
    EXPECT_EQ(size, 99u);
}

// A key that never says the list is over (here: empty names, which do not
// end a container list) must not keep the caller looping and growing.
TEST_F(ContainerTest, ListThatNeverEndsIsRefused) {
    fake.bus->written.clear();
    // Each write queues its own answer, so the script cannot run dry and only the library's own
    // limit can end the loop.
    fake.bus->on_write = [&](const Bytes&) { fake.bus->script.push_back(ok_answer()); };
    ULONG size = 99;
    EXPECT_EQ(SKF_EnumContainer(app, nullptr, &size), 0x0A00000Eu);
    fake.bus->on_write = nullptr;
    EXPECT_EQ(size, 99u);
    // 64 KiB: 65535 one-byte entries and the final zero; the next one overflows.
    EXPECT_EQ(sent_count(), 65536u);
}

TEST_F(ContainerTest, TypeQueryWritesTheTypeAndRemembersIt) {
    for (std::uint8_t type : {1, 2}) {
        fake.bus->written.clear();
        // Seven bytes, as many as the command asks for with 0700. The type is read from the first
        // of them.
        answer_ok(1, Bytes{type, 0, 0, 0, 0, 0, 0});
        ULONG t = 0;
        ASSERT_EQ(SKF_GetContainerType(container, &t), 0u);
        EXPECT_EQ(t, type);
        // The type is remembered once for the whole process, not in the container's handle record,
        // so a later query replaces it.
        EXPECT_EQ(process().last_container_type, type);
        EXPECT_EQ(sent(0), "80e6000004000700" "0102" "0304");
    }
    ULONG t = 7;
    EXPECT_EQ(SKF_GetContainerType(app, &t), 0x0A000005u);
    EXPECT_EQ(SKF_GetContainerType(container, nullptr), 0x0A000006u);
}

// ---- certificates

class CertificateTest : public KeysFixture {
protected:
    // Gives the low 16 bits as four hex digits, low byte first: 5000 is 0x1388 and becomes 8813.
    // Higher bits are dropped, so it suits values up to 65535.
    static std::string u16(std::size_t v) {
        return to_hex(Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    }
};

TEST_F(CertificateTest, ImportIsCutInto2031ByteChunks) {
    struct Case {
        std::size_t len;
        std::vector<std::size_t> chunks;
    };
    // Six bytes go ahead of each chunk, so 2031 + 6 = 2037 fills a command to its limit. 5000
    // leaves 5000 - 2 * 2031 = 938 for the last chunk, an exact 2031 is not followed by an empty
    // chunk, and length 0 sends the opening command alone.
    const Case cases[] = {{5000, {2031, 2031, 938}}, {2031, {2031}}, {0, {}}};
    Bytes cert(5000);
    // The pattern repeats after 256 bytes and 2031 is no multiple of 256, so a chunk read from the
    // start again instead of from its offset would not match.
    for (std::size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<std::uint8_t>(i * 7);
    for (const Case& c : cases) {
        fake.bus->written.clear();
        answer_ok(1 + c.chunks.size());
        ASSERT_EQ(SKF_ImportCertificate(container, 0x101, cert.data(), static_cast<ULONG>(c.len)), 0u) << c.len;
        ASSERT_EQ(sent_count(), 1 + c.chunks.size()) << c.len;
        EXPECT_EQ(sent(0), "803c010006000000" "0102" "0304" + u16(c.len));  // sign flag: its low byte
        std::size_t off = 0;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            // Counted in hex digits: 0 to 15 are the header, 16 to 27 the application, the
            // container and the offset, and from 28 on comes the chunk itself.
            const std::string s = sent(i + 1);
            EXPECT_EQ(s.substr(0, 16), "804c0100" + u16(6 + c.chunks[i]) + "0000") << c.len;
            EXPECT_EQ(s.substr(16, 12), "0102" "0304" + u16(off)) << c.len;
            EXPECT_EQ(s.substr(28), to_hex(cert.data() + off, c.chunks[i])) << c.len;
            off += c.chunks[i];
        }
    }
}

TEST_F(CertificateTest, ImportRefusesWhatSixteenBitsCannotCarry) {
    // One more than the two-byte length field can hold; cut to 16 bits, 65536 would go out as 0.
    Bytes cert(65536);
    EXPECT_EQ(SKF_ImportCertificate(container, 1, cert.data(), 65536), 0x0A000006u);
    EXPECT_TRUE(debug_names("SKF_ImportCertificate"));
    EXPECT_EQ(sent_count(), 0u);
}

TEST_F(CertificateTest, ImportStopsAtTheFirstRefusedChunk) {
    Bytes cert(5000);
    // The opening command and the first chunk are accepted and the second chunk is refused, so
    // three commands go out and the last chunk is not tried.
    answer_ok(2);
    answer_status(0x0030);
    EXPECT_EQ(SKF_ImportCertificate(container, 0, cert.data(), 5000), 0x0A000030u);
    EXPECT_EQ(sent_count(), 3u);
    EXPECT_EQ(header(0), "803c000006000000");
}

TEST_F(CertificateTest, ExportReadsIn2032ByteChunks) {
    Bytes cert(5000);
    for (std::size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<std::uint8_t>(i * 13);
    answer_ok(1, hex("8813"));
    // The last request is cut to what is left: 5000 - 2 * 2032 = 936.
    const std::size_t chunks[] = {2032, 2032, 936};
    std::size_t off = 0;
    for (std::size_t n : chunks) {
        answer_ok(1, Bytes(cert.begin() + static_cast<long>(off), cert.begin() + static_cast<long>(off + n)));
        off += n;
    }
    Bytes out(5000);
    ULONG len = 5000;
    ASSERT_EQ(SKF_ExportCertificate(container, 1, out.data(), &len), 0u);
    EXPECT_EQ(len, 5000u);
    EXPECT_EQ(out, cert);
    EXPECT_EQ(sent(0), "803e010004000000" "0102" "0304");
    off = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // The chunk size stands in the wanted-length field here, because the certificate bytes
        // come back in the answer. The data is a fixed six bytes: application, container and
        // offset.
        EXPECT_EQ(sent(i + 1), "804e01000600" + u16(chunks[i]) + "0102" "0304" + u16(off));
        off += chunks[i];
    }
}

TEST_F(CertificateTest, ExportLengthOnlyAndShortBuffers) {
    // No buffer: the length command alone.
    answer_ok(1, hex("8813"));
    ULONG len = 0;
    EXPECT_EQ(SKF_ExportCertificate(container, 0, nullptr, &len), 0u);
    EXPECT_EQ(len, 5000u);
    EXPECT_EQ(sent_count(), 1u);

    // A buffer said to be too small: the length, nothing read or copied.
    fake.bus->written.clear();
    answer_ok(1, hex("8813"));
    Bytes out(4999, 0x5A);
    len = 4999;
    EXPECT_EQ(SKF_ExportCertificate(container, 0, out.data(), &len), 0x0A000020u);
    EXPECT_EQ(len, 5000u);
    EXPECT_EQ(sent_count(), 1u);
    EXPECT_EQ(out[0], 0x5A);

    // A buffer of unknown size: the key's length cannot be checked against it.
    fake.bus->written.clear();
    EXPECT_EQ(SKF_ExportCertificate(container, 0, out.data(), nullptr), 0x0A000006u);
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(out[0], 0x5A);

    // No certificate: the key's error, and 0 for the length.
    answer_status(0x001C);
    len = 77;
    EXPECT_EQ(SKF_ExportCertificate(container, 0, out.data(), &len), 0x0A00001Cu);
    EXPECT_EQ(len, 0u);
}

// A length answer without its two bytes is no empty certificate.
TEST_F(CertificateTest, ExportLengthAnswerShorterThanTwoBytesIsMalformed) {
    for (const Bytes& a : {Bytes{}, hex("05")}) {
        for (const bool with_buffer : {false, true}) {
            // Removes anything left from the round before, so that the malformed answer is the one
            // the length command receives.
            fake.bus->script.clear();
            answer_ok(1, a);
            Bytes out(16, 0x5A);
            ULONG len = 16;
            EXPECT_EQ(SKF_ExportCertificate(container, 0, with_buffer ? out.data() : nullptr, &len), 0x0A000003u)
                << a.size() << (with_buffer ? " with a buffer" : " length only");
            EXPECT_EQ(out[0], 0x5A);
        }
    }
}

TEST_F(CertificateTest, ExportChunkOfTheWrongLengthIsAReadError) {
    // One byte less and one byte more than the 2032 asked for. A longer answer is refused like a
    // shorter one, not cut to fit.
    for (std::size_t got : {2031u, 2033u}) {
        fake.bus->script.clear();
        answer_ok(1, hex("8813"));
        answer_ok(1, Bytes(got, 1));
        Bytes out(5000);
        ULONG len = 5000;
        EXPECT_EQ(SKF_ExportCertificate(container, 0, out.data(), &len), 0x0A000007u) << got;
    }
}

}  // namespace
}  // namespace zeph::test
