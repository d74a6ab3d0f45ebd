// The status and length sweep: for every export that talks to the key, each
// command it sends is answered with every family of status word and with
// answers of the wrong length. Every refusal reaches the caller as an error,
// no byte lands outside a caller's buffer, and nothing stays locked.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "reliability/cases.h"

namespace zeph::rel {
namespace {

struct Family {
    std::uint16_t sw;
    const char* what;
};
// The key's own families (the standard's codes, the PIN family with the tries
// in bits 8..11, the end of a listing) and statuses no key of ours sends.
constexpr Family kFamilies[] = {
    {0x0001, "failed"},        {0x0004, "not supported"},    {0x0006, "malformed"},
    {0x000C, "no challenge"},  {0x0010, "data length"},      {0x0011, "MAC wrong"},
    {0x001B, "key not found"}, {0x0020, "buffer"},           {0x0324, "PIN wrong, 3 tries"},
    {0x0025, "PIN locked"},    {0x002D, "not logged in"},    {0x002E, "no application"},
    {0x0031, "end of list"},   {0x0F00, "tries bits alone"}, {0x6A82, "foreign ISO status"},
    {0x8000, "high bit"},      {0xFFFF, "all ones"},
};

constexpr std::uint8_t kRelease = 0xC4;
bool is_enumeration(std::uint8_t ins) { return ins == 0x22 || ins == 0x34 || ins == 0x46; }

// Where the interface says a refusal is not the caller's error.
bool refusal_may_pass(const std::string& fn, std::uint8_t ins, std::uint16_t sw) {
    // The key's "no further name" ends a listing.
    if (is_enumeration(ins) && sw == 0x0031) return true;
    // The internal session key is released whatever happened, its answer unread.
    if (ins == kRelease && (fn == "SKF_ImportRSAKeyPair" || fn == "SKF_ImportECCKeyPair")) return true;
    // The state of a key that does not answer is "absent", and that is the answer.
    return fn == "SKF_GetDevState";
}

class Sweep : public ::testing::TestWithParam<std::size_t> {
protected:
    static void SetUpTestSuite() {
        rig = new Rig;
        rig->setup();
        cases = new std::vector<Case>(export_cases());
    }
    static void TearDownTestSuite() {
        delete cases;
        delete rig;
    }

    // One run of the case after a fresh restore, with the faults given.
    ULONG run(const Case& c, const vkey::Faults& faults, Guards& g) {
        rig->restore();
        if (c.prepare) c.prepare(*rig);
        rig->key().clear_history();
        rig->key().set_faults(faults);
        const ULONG rc = c.call(*rig, g);
        rig->key().set_faults(vkey::Faults{});
        return rc;
    }

    static Rig* rig;
    static std::vector<Case>* cases;
};
Rig* Sweep::rig = nullptr;
std::vector<Case>* Sweep::cases = nullptr;

TEST_P(Sweep, EveryStatusIsAnErrorAndEveryLengthStaysInTheBuffers) {
    ASSERT_FALSE(HasFatalFailure());
    const Case& c = (*cases)[GetParam()];
    SCOPED_TRACE(c.name);

    // The sound run: it succeeds, and tells which commands the call sends.
    Guards g;
    rig->recorder->first_n.clear();
    rig->recorder->armed = true;
    const ULONG ok = run(c, {}, g);
    rig->recorder->armed = false;
    ASSERT_EQ(ok, 0u) << "the sound run of " << c.name << " fails";
    EXPECT_EQ(g.broken(), -1);
    std::vector<std::uint8_t> sent;
    for (const auto& e : rig->key().history())
        if (std::find(sent.begin(), sent.end(), e.ins) == sent.end()) sent.push_back(e.ins);
    ASSERT_FALSE(sent.empty());
    const std::map<std::uint8_t, std::size_t> answer_n = rig->recorder->first_n;

    int runs = 0;
    for (const std::uint8_t ins : sent) {
        for (const Family& f : kFamilies) {
            ++runs;
            SCOPED_TRACE(::testing::Message()
                         << "INS 0x" << std::hex << int(ins) << " status 0x" << f.sw << " (" << f.what << ")");
            vkey::Faults faults;
            faults.forced_status[ins] = f.sw;
            Guards fg;
            const ULONG rc = run(c, faults, fg);
            if (!refusal_may_pass(c.name, ins, f.sw)) {
                EXPECT_NE(rc, 0u);
            }
            EXPECT_EQ(fg.broken(), -1);
            EXPECT_TRUE(rig->lock_free());
        }
        // Answer lengths N: none, one byte, one less and one more than the
        // key's, the most a report carries, one more than that, and a length
        // field far past the report.
        const auto found = answer_n.find(ins);
        ASSERT_NE(found, answer_n.end());
        const long n = static_cast<long>(found->second);
        std::set<long> lengths = {0, 1, n + 1, 2042, 2043, 0xFFFF};
        if (n >= 1) lengths.insert(n - 1);
        for (const long len : lengths) {
            if (len == n) continue;
            ++runs;
            SCOPED_TRACE(::testing::Message()
                         << "INS 0x" << std::hex << int(ins) << std::dec << " answer N " << len << " instead of " << n);
            vkey::Faults faults;
            faults.answer_delta = static_cast<int>(len - n);
            faults.answer_delta_ins = ins;
            Guards fg;
            const ULONG rc = run(c, faults, fg);
            // No status word, or more than a report holds: never a success.
            if ((len < 2 || len > 2042) && !refusal_may_pass(c.name, ins, 0x0001)) {
                EXPECT_NE(rc, 0u);
            }
            EXPECT_EQ(fg.broken(), -1);
            EXPECT_TRUE(rig->lock_free());
        }
    }
    std::printf("sweep: %s: %zu commands, %d faulty answers\n", c.name.c_str(), sent.size(), runs);
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) { return export_cases()[info.param].name; }

INSTANTIATE_TEST_SUITE_P(Exports, Sweep, ::testing::Range<std::size_t>(0, export_cases().size()), case_name);

}  // namespace
}  // namespace zeph::rel
