// Applications on the scripted key: the create record, the open-application
// table and its ageing, closing, and the name list.
#include <cstring>
#include <string>
#include <vector>

#include "application/app_table.h"
#include "application_fixture.h"
#include "frame/process.h"

namespace zeph {
namespace {

using test::Bytes;
using test::hex;
using test::ok_answer;
using test::status_answer;

class ApplicationTest : public test::AppFixture {
protected:
    std::vector<int> ages() const {
        const OpenAppTable& t = process().apps;
        return std::vector<int>(t.age.begin(), t.age.end());
    }
    int slot_of(HAPPLICATION h) const {
        const OpenAppTable& t = process().apps;
        for (int i = 0; i < 16; ++i)
            if (t.slot[static_cast<std::size_t>(i)] == h) return i;
        return -1;
    }
    // An open-handle check that sends nothing when it refuses.
    ULONG check(HAPPLICATION h) {
        const std::size_t before = sent_count();
        fake.bus->script.push_back(ok_answer(hex("0102030405060708")));
        fake.bus->script.push_back(ok_answer());
        ULONG retry = 0;
        const ULONG rc = SKF_VerifyPIN(h, 1, s("1"), &retry);
        if (rc == 0x0A00002B) {
            EXPECT_EQ(sent_count(), before);
        }
        fake.bus->script.clear();
        return rc;
    }
};

TEST_F(ApplicationTest, CreateSendsTheRecordThenOpens) {
    fake.bus->script.push_back(ok_answer());
    fake.bus->script.push_back(ok_answer(open_answer(0x0102)));
    HAPPLICATION h = nullptr;
    ASSERT_EQ(SKF_CreateApplication(dev, s("APP1"), s("ADMIN"), 10, s("123456"), 6, 0xFF, &h), 0u);
    std::string record = "80200000" "6000" "0000";
    record += "41505031" + std::string(88, '0');            // name, 48 bytes
    record += "41444d494e" + std::string(22, '0');          // administrator PIN, 16 bytes
    record += "0a000000";
    record += "313233343536" + std::string(20, '0');        // user PIN, 16 bytes
    record += "06000000" "ff000000" "10101000";
    EXPECT_EQ(sent(0), record);
    EXPECT_EQ(sent(1), "80260000" "0400" "0a00" "41505031");
    const auto* rec = static_cast<const HandleRecord*>(h);
    EXPECT_EQ(rec->object_id, 0x0102);
    EXPECT_EQ(rec->dev, dev);
    EXPECT_EQ(slot_of(h), 0);
}

TEST_F(ApplicationTest, CreateRefusesWhatTheRecordCannotHold) {
    const std::string name47(47, 'n'), name48(48, 'n'), pin15(15, '1'), pin16(16, '1');
    struct Case {
        std::string name, admin, user;
        ULONG rc;
    };
    const Case cases[] = {
        {name48, "a", "u", 0x0A000009}, {"A", pin16, "u", 0x0A000027}, {"A", "a", pin16, 0x0A000027},
        {"", "a", "u", 0x0A000006},
    };
    for (const Case& c : cases) {
        HAPPLICATION h = nullptr;
        EXPECT_EQ(SKF_CreateApplication(dev, s(c.name.c_str()), s(c.admin.c_str()), 3, s(c.user.c_str()), 3, 0, &h),
                  c.rc)
            << c.name.size() << " " << c.admin.size() << " " << c.user.size();
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(fake.lock->acquisitions, 0);

    fake.bus->script.push_back(ok_answer());
    fake.bus->script.push_back(ok_answer(open_answer(1)));
    HAPPLICATION h = nullptr;
    EXPECT_EQ(SKF_CreateApplication(dev, s(name47.c_str()), s(pin15.c_str()), 3, s(pin15.c_str()), 3, 0, &h), 0u);
    EXPECT_EQ(fake.bus->command(0).size(), 8u + 96u);
}

TEST_F(ApplicationTest, NullArgumentsAreRefusedWithTheirMessage) {
    HAPPLICATION h = nullptr;
    ULONG size = 0;
    EXPECT_EQ(SKF_CreateApplication(dev, s("A"), nullptr, 3, s("u"), 3, 0, &h), 0x0A000006u);
    EXPECT_EQ(SKF_OpenApplication(dev, s("A"), nullptr), 0x0A000006u);
    EXPECT_EQ(SKF_DeleteApplication(nullptr, s("A")), 0x0A000006u);
    EXPECT_EQ(SKF_EnumApplication(nullptr, nullptr, &size), 0x0A000006u);
    EXPECT_EQ(SKF_CloseApplication(nullptr), 0x0A000006u);
    const std::vector<std::string> expected = {
        "SKF_CreateApplication, warning!! input pointer parameter is NULL, return!! \n",
        "SKF_OpenApplication, warning!! input pointer parameter is NULL, return!! \n",
        "SKF_DeleteApplication, warning!! input pointer parameter is NULL, return!! \n",
        "SKF_EnumApplication, warning!! input pointer parameter is NULL, return!! \n",
        "SKF_CloseApplication, warning!! input pointer parameter is NULL, return!! \n",
    };
    EXPECT_EQ(fake.debug->lines, expected);
    EXPECT_EQ(fake.lock->acquisitions, 0);
}

TEST_F(ApplicationTest, OpenAndDeleteOfAnEmptyNameSendNothing) {
    HAPPLICATION h = nullptr;
    EXPECT_EQ(SKF_OpenApplication(dev, s(""), &h), 0x0A000006u);
    EXPECT_EQ(SKF_DeleteApplication(dev, s("")), 0x0A000006u);
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_TRUE(fake.debug->lines.empty());
    fake.bus->script.push_back(ok_answer());
    EXPECT_EQ(SKF_DeleteApplication(dev, s("BC")), 0u);
    EXPECT_EQ(sent(0), "80240000" "0200" "0000" "4243");
}

TEST_F(ApplicationTest, FailedOrShortOpenAllocatesNothing) {
    fake.bus->script.push_back(status_answer(0x2E));
    fake.bus->script.push_back(ok_answer(hex("000000000000000001")));  // 9 bytes
    HAPPLICATION h = nullptr;
    EXPECT_EQ(SKF_OpenApplication(dev, s("X"), &h), 0x0A00002Eu);
    EXPECT_EQ(SKF_OpenApplication(dev, s("X"), &h), 0x0A000003u);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(process().handles.live(), 0u);
    EXPECT_EQ(slot_of(nullptr), 0);
}

TEST_F(ApplicationTest, SixteenOpensAgeTheSlotsAndTheSeventeenthReplacesTheOldest) {
    std::vector<HAPPLICATION> h;
    for (int i = 0; i < 16; ++i) h.push_back(open_app(static_cast<std::uint16_t>(i + 1)));
    EXPECT_EQ(ages(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(slot_of(h[static_cast<std::size_t>(i)]), i);

    HAPPLICATION h17 = open_app(17);
    EXPECT_EQ(slot_of(h17), 0);
    EXPECT_EQ(ages(), (std::vector<int>{16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(check(h[0]), 0x0A00002Bu);
    EXPECT_EQ(check(h17), 0u);
    HAPPLICATION h18 = open_app(18);
    EXPECT_EQ(slot_of(h18), 1);
    EXPECT_EQ(check(h[1]), 0x0A00002Bu);

    // Replaced handles keep their records until closed.
    EXPECT_EQ(SKF_CloseApplication(h[0]), 0u);
    EXPECT_EQ(SKF_CloseApplication(h[0]), 0x0A000005u);
}

TEST_F(ApplicationTest, ReopenAfterCloseFillsTheFreedSlotAndAgesOnlyThoseBefore) {
    std::vector<HAPPLICATION> h;
    for (int i = 0; i < 16; ++i) h.push_back(open_app(static_cast<std::uint16_t>(i + 1)));
    ASSERT_EQ(SKF_CloseApplication(h[3]), 0u);
    EXPECT_EQ(check(h[3]), 0x0A00002Bu);
    HAPPLICATION again = open_app(99);
    EXPECT_EQ(slot_of(again), 3);
    EXPECT_EQ(ages(), (std::vector<int>{0, 1, 2, 16, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

// Without an empty slot or one of age 0, the oldest is replaced, so the new
// handle is usable (it used to be left out of the table).
TEST_F(ApplicationTest, OpenWithNoEmptyAndNoAgeZeroSlotReplacesTheOldest) {
    std::vector<HAPPLICATION> h;
    for (int i = 0; i < 16; ++i) h.push_back(open_app(static_cast<std::uint16_t>(i + 1)));
    ASSERT_EQ(SKF_CloseApplication(h[0]), 0u);
    HAPPLICATION a = open_app(20);
    EXPECT_EQ(slot_of(a), 0);
    EXPECT_EQ(ages(), (std::vector<int>{16, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    HAPPLICATION b = open_app(21);
    EXPECT_EQ(slot_of(b), 1);
    EXPECT_EQ(ages(), (std::vector<int>{15, 16, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(check(b), 0u);
    EXPECT_EQ(check(h[1]), 0x0A00002Bu);
}

TEST_F(ApplicationTest, TableComparesWholeHandleValues) {
    HAPPLICATION h = open_app(1);
    const auto v = reinterpret_cast<std::uintptr_t>(h);
    // Same low 32 bits, another value: not open.
    auto* other = reinterpret_cast<void*>(v ^ (std::uintptr_t{1} << 40));
    EXPECT_EQ(find_open_application(process(), other), nullptr);
    EXPECT_NE(find_open_application(process(), h), nullptr);
}

TEST_F(ApplicationTest, CloseOfAnUnknownHandleFreesNothing) {
    HAPPLICATION h = open_app(1);
    int not_a_handle = 0;
    EXPECT_EQ(SKF_CloseApplication(&not_a_handle), 0x0A000005u);
    EXPECT_EQ(process().handles.live(), 1u);
    EXPECT_EQ(SKF_CloseApplication(h), 0u);
    EXPECT_EQ(SKF_CloseApplication(h), 0x0A000005u);
    EXPECT_EQ(process().handles.live(), 0u);
    EXPECT_EQ(sent_count(), 0u);
}

struct EnumCase {
    const char* what;
    std::vector<std::string> names;
    bool buffer;
    ULONG stated;
    ULONG rc;
    ULONG size;
    const char* list;  // hex of the copied bytes, or "" for nothing copied
};

TEST_F(ApplicationTest, EnumerationListsAndSizes) {
    const EnumCase cases[] = {
        {"no applications", {}, true, 100, 0, 0, ""},
        {"one-character name is listed", {"A"}, true, 100, 0, 3, "410000"},
        {"two names copied", {"A", "BC"}, true, 6, 0, 6, "410042430000"},
        {"size query", {"A", "BC"}, false, 0, 0, 6, ""},
        {"stated size too small", {"A", "BC"}, true, 5, 0x0A000020, 6, ""},
        {"large stated size copies", {"A", "BC"}, true, 4096, 0, 6, "410042430000"},
    };
    for (const EnumCase& c : cases) {
        fake.bus->written.clear();
        for (const auto& n : c.names) fake.bus->script.push_back(ok_answer(Bytes(n.begin(), n.end())));
        fake.bus->script.push_back(status_answer(0x31));
        char buf[64];
        std::memset(buf, 0x5A, sizeof buf);
        ULONG size = c.stated;
        EXPECT_EQ(SKF_EnumApplication(dev, c.buffer ? buf : nullptr, &size), c.rc) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
        const std::string list = c.list;
        if (list.empty()) {
            EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0x5A) << c.what;
        } else {
            EXPECT_EQ(test::to_hex(reinterpret_cast<std::uint8_t*>(buf), list.size() / 2), list) << c.what;
        }
        ASSERT_EQ(sent_count(), c.names.size() + 1) << c.what;
        for (std::size_t i = 0; i < sent_count(); ++i)
            EXPECT_EQ(sent(i), i == 0 ? "8022000000000001" : "8022000200000001") << c.what;
    }
}

// As for files and containers: a list buffer whose size is not given cannot be checked.
TEST_F(ApplicationTest, EnumerationIntoABufferWithoutItsSizeIsRefusedUnsent) {
    char buf[64];
    std::memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(SKF_EnumApplication(dev, buf, nullptr), 0x0A000006u);
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(buf[0], 0x5A);
}

TEST_F(ApplicationTest, EnumerationGrowsPastAnyFixedBufferAndStopsOnErrors) {
    const std::string name(40, 'x');
    for (int i = 0; i < 50; ++i) fake.bus->script.push_back(ok_answer(Bytes(name.begin(), name.end())));
    fake.bus->script.push_back(status_answer(0x31));
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumApplication(dev, nullptr, &size), 0u);
    EXPECT_EQ(size, 50u * 41u + 1u);
    std::vector<char> buf(size);
    fake.bus->script.assign({});
    for (int i = 0; i < 50; ++i) fake.bus->script.push_back(ok_answer(Bytes(name.begin(), name.end())));
    fake.bus->script.push_back(status_answer(0x31));
    ASSERT_EQ(SKF_EnumApplication(dev, buf.data(), &size), 0u);
    EXPECT_EQ(buf[size - 1], '\0');
    EXPECT_EQ(buf[size - 2], '\0');

    fake.bus->script.push_back(ok_answer(hex("41")));
    fake.bus->script.push_back(status_answer(0x06));
    size = 77;
    EXPECT_EQ(SKF_EnumApplication(dev, buf.data(), &size), 0x0A000006u);
    EXPECT_EQ(size, 77u);

    // But not without end: a key that never says the list is over is refused.
    const std::size_t before = sent_count();
    fake.bus->on_write = [&](const Bytes&) { fake.bus->script.push_back(ok_answer(hex("4142"))); };
    EXPECT_EQ(SKF_EnumApplication(dev, buf.data(), &size), 0x0A00000Eu);
    fake.bus->on_write = nullptr;
    EXPECT_EQ(size, 77u);
    // 21845 names of 3 bytes and the final zero fill 64 KiB; the next one overflows.
    EXPECT_EQ(sent_count() - before, 21846u);
}

}  // namespace
}  // namespace zeph
