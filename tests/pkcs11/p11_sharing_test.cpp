// The token as several programs share it: what deleting and creating
// objects leaves behind, logins that another program or the key itself
// ends, a key pulled and plugged between two looks, and the login and
// visibility rules of sessions.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "p11_fixture.h"

namespace zeph::test::p11 {
namespace {

using P11Sharing = P11Test;

// All bits set, a value that equals none of the standard user types. It marks the pass without a
// login and is not handed to C_Login.
constexpr CK_USER_TYPE kNobody = ~CK_USER_TYPE{0};

// Returns the module's result instead of asserting it, because one test expects a refusal. The
// template points into locals and into cert, which need to live only until C_CreateObject returns.
CK_RV create_certificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const Bytes& cert, CK_OBJECT_HANDLE& out) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_VALUE, const_cast<CK_BYTE*>(cert.data()), cert.size()}};
    return f->C_CreateObject(s, t, 3, &out);
}

// A failed call is recorded by EXPECT_EQ but does not stop the test; the zeroed info then yields
// state 0, which is CKS_RO_PUBLIC_SESSION and differs from the read-write states compared here.
CK_STATE state_of(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
    return info.state;
}

// A null value pointer asks for the attribute's length only, so no buffer is needed. Each object
// has a class, which makes CKR_OK mean that the handle is valid and visible to this session.
bool exists(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    CK_ATTRIBUTE probe{CKA_CLASS, nullptr, 0};
    return f->C_GetAttributeValue(s, h, &probe, 1) == CKR_OK;
}

// The certificate is made from the public key's own CKA_PUBLIC_KEY_INFO, which is what ties it to
// the pair. Both companions must say they are not destroyable and also refuse the attempt.
TEST_F(P11Sharing, ACertificateOrPublicKeyBesideAPrivateKeyIsNotDestroyable) {
    const auto [pub, priv] = generate("rsa", "keep-me");
    CK_OBJECT_HANDLE cert = 0;
    ASSERT_EQ(create_certificate(f, session, certificate_for(attribute(pub, CKA_PUBLIC_KEY_INFO), 1), cert), CKR_OK);
    for (CK_OBJECT_HANDLE h : {cert, pub}) {
        EXPECT_EQ(attribute(h, CKA_DESTROYABLE), Bytes{CK_FALSE});
        EXPECT_EQ(f->C_DestroyObject(session, h), CKR_ACTION_PROHIBITED);
    }
    EXPECT_EQ(attribute(priv, CKA_DESTROYABLE), Bytes{CK_TRUE});
    const Bytes msg(20, 1);
    // Signing and verifying after the two refused deletions shows that they did not damage the
    // pair on the way.
    EXPECT_EQ(verify(CKM_RSA_PKCS, pub, msg, sign(CKM_RSA_PKCS, priv, msg)), CKR_OK);
    // The private key still takes the whole container with it.
    ASSERT_EQ(f->C_DestroyObject(session, priv), CKR_OK);
    EXPECT_FALSE(exists(f, session, cert));
    EXPECT_FALSE(exists(f, session, pub));
}

// Both certificates carry the same public key and differ in the number given to certificate_for.
// Reading back the value of h1 shows that the refused second one did not overwrite the first.
TEST_F(P11Sharing, ASecondCertificateForAKeyPairIsRefusedAndTheFirstKept) {
    const auto [pub, priv] = generate("rsa", "one-cert");
    (void)priv;
    const Bytes spki = attribute(pub, CKA_PUBLIC_KEY_INFO);
    const Bytes first = certificate_for(spki, 1), second = certificate_for(spki, 2);
    CK_OBJECT_HANDLE h1 = 0, h2 = 0;
    ASSERT_EQ(create_certificate(f, session, first, h1), CKR_OK);
    EXPECT_EQ(create_certificate(f, session, second, h2), CKR_ACTION_PROHIBITED);
    EXPECT_EQ(attribute(h1, CKA_VALUE), first);
}

TEST_F(P11Sharing, PrivateSessionObjectsGoAtLogout) {
    const CK_OBJECT_HANDLE sm4 = sm4_key(Bytes(16, 7));
    // CKA_TOKEN is false for both halves, so the pair lives in the session and not on the key.
    CK_MECHANISM gen{CKM_ZEPH_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &no, sizeof no}}, qt[] = {{CKA_TOKEN, &no, sizeof no}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(session, &gen, pt, 1, qt, 1, &pub, &priv), CKR_OK);
    // Logging in again right away matters: without it the refusals below could be put down to the
    // missing login. With the user back, CKR_KEY_HANDLE_INVALID can only mean that the objects
    // themselves are gone.
    ASSERT_EQ(f->C_Logout(session), CKR_OK);
    ASSERT_EQ(f->C_Login(session, CKU_USER, pin(kUserPin), pin_len(kUserPin)), CKR_OK);
    CK_MECHANISM ecb{CKM_ZEPH_SM4_ECB, nullptr, 0}, sm2{CKM_ZEPH_SM2, nullptr, 0};
    EXPECT_EQ(f->C_EncryptInit(session, &ecb, sm4), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(f->C_SignInit(session, &sm2, priv), CKR_KEY_HANDLE_INVALID);
    // The public half is no secret: it stays for the session.
    EXPECT_TRUE(exists(f, session, pub));
}

// Another program's login and logout on the same key: the key's login is
// shared, so it ends this program's too.
TEST_F(P11Sharing, ALoginEndedByAnotherProgramCanBeTakenAgain) {
    const auto [pub, priv] = generate("rsa", "shared-login");
    const Bytes msg(20, 2);
    // A successful signature before the fork proves that the login was good, so the later failure
    // is due to the child.
    ASSERT_EQ(verify(CKM_RSA_PKCS, pub, msg, sign(CKM_RSA_PKCS, priv, msg)), CKR_OK);
    // The child is the other program. PKCS#11 requires it to call C_Initialize for itself, since
    // the state inherited through fork is not usable there.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each failing step sets a bit of its own, so the exit status names the step: a failed
        // login alone gives 8, login and close together 24. Test assertions would be lost here, as
        // they would be recorded only in the child's copy of the process.
        int code = 0;
        CK_SESSION_HANDLE s = 0;
        if (f->C_Initialize(nullptr) != CKR_OK) code |= 1;
        CK_SLOT_ID slot[4];
        CK_ULONG n = 4;
        if (f->C_GetSlotList(CK_TRUE, slot, &n) != CKR_OK || n == 0) code |= 2;
        if (f->C_OpenSession(slot[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) code |= 4;
        if (f->C_Login(s, CKU_USER, pin(kUserPin), pin_len(kUserPin)) != CKR_OK) code |= 8;
        // This is the step that matters: closing the child's last session ends its login, and with
        // it the login on the key that the parent relies on.
        if (f->C_CloseSession(s) != CKR_OK) code |= 16;
        f->C_Finalize(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only after a normal exit, so a child killed by a signal must
    // be ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    // Init still succeeds because the module has not yet met the lost login; that surfaces in
    // C_Sign, when the key is used. Only then does the session state fall back to public, so the
    // check of the state has to come after the signature.
    ASSERT_EQ(f->C_SignInit(session, &rsa, priv), CKR_OK);
    Bytes sig(256);
    CK_ULONG n = sig.size();
    EXPECT_EQ(f->C_Sign(session, const_cast<CK_BYTE*>(msg.data()), msg.size(), sig.data(), &n), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(state_of(f, session), CKS_RW_PUBLIC_SESSION);
    ASSERT_EQ(f->C_Login(session, CKU_USER, pin(kUserPin), pin_len(kUserPin)), CKR_OK);
    // The handles from before the loss still work after the new login, so a program need not
    // search for its key again.
    EXPECT_EQ(verify(CKM_RSA_PKCS, pub, msg, sign(CKM_RSA_PKCS, priv, msg)), CKR_OK);
}

// A PIN the key refuses ends its login of that user.
TEST_F(P11Sharing, AWrongPinThatEndsTheKeysLoginEndsTheSessions) {
    const char wrong[] = "999999";
    // The calls are wrapped so that they run inside the loop, one at a time, and not while the
    // table is built. A wrong PIN used up front would end the login before the first case is
    // looked at.
    struct Case {
        const char* name;
        std::function<CK_RV()> call;
    } cases[] = {
        {"C_Login(CKU_CONTEXT_SPECIFIC)",
         [&] { return f->C_Login(session, CKU_CONTEXT_SPECIFIC, pin(wrong), pin_len(wrong)); }},
        {"C_SetPIN",
         [&] { return f->C_SetPIN(session, pin(wrong), pin_len(wrong), pin(kUserPin), pin_len(kUserPin)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), CKR_PIN_INCORRECT);
        EXPECT_EQ(state_of(f, session), CKS_RW_PUBLIC_SESSION);
        // Logging in again is both a check and the starting point of the next case, which needs a
        // logged-in session to lose. It also shows that the right PIN is still accepted after the
        // wrong one.
        EXPECT_EQ(f->C_Login(session, CKU_USER, pin(kUserPin), pin_len(kUserPin)), CKR_OK);
        EXPECT_EQ(state_of(f, session), CKS_RW_USER_FUNCTIONS);
    }
}

TEST_F(P11Sharing, AKeyPulledAndPluggedBetweenTwoLooksComesBack) {
    CK_SLOT_ID event;
    // Events left over from earlier are drained first, since the count below must cover only this
    // unplug and plug.
    while (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr) == CKR_OK) {
    }
    // No module call stands between the two steps, so the module gets no chance to see the key
    // absent. It has to work out afterwards that the key it finds is not the same connection.
    Environment::get().daemon().unplug(0);
    Environment::get().daemon().plug(0);
    // The same slot IDs in the same order must come back, so an ID a program has kept stays
    // usable.
    EXPECT_EQ(slot_list(f), slots);
    // Each slot went and came back: two events each.
    std::vector<CK_SLOT_ID> seen;
    while (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr) == CKR_OK) seen.push_back(event);
    // With the two slots of the fixture this makes four events, one removal and one arrival for
    // each.
    EXPECT_EQ(seen.size(), 2 * slots.size());
    // The old session went with the key; a new one works.
    CK_BYTE r[4];
    // The slot listing above has already dealt with the removal, so the old handle is plainly
    // invalid here. When a session call is the first to notice, it answers CKR_DEVICE_REMOVED, as
    // the next test shows.
    EXPECT_EQ(f->C_GenerateRandom(session, r, sizeof r), CKR_SESSION_HANDLE_INVALID);
    // The new handle replaces the fixture's session, so the calls that follow use it.
    ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(f->C_GenerateRandom(session, r, sizeof r), CKR_OK);
    // CKR_OK, and not an answer that the user is already logged in, shows that the old login did
    // not outlive the unplugging.
    EXPECT_EQ(f->C_Login(session, CKU_USER, pin(kUserPin), pin_len(kUserPin)), CKR_OK);
}

TEST_F(P11Sharing, AKeyPulledUnderASessionIsReportedRemoved) {
    Environment::get().daemon().unplug(0);
    CK_BYTE r[4];
    // The first call after the removal reports why the session died; the second finds only an
    // unknown handle. A caller therefore learns of the removal once per session.
    EXPECT_EQ(f->C_GenerateRandom(session, r, sizeof r), CKR_DEVICE_REMOVED);
    EXPECT_EQ(f->C_GenerateRandom(session, r, sizeof r), CKR_SESSION_HANDLE_INVALID);
    CK_SLOT_INFO info;
    // While the key is out its slot ID is invalid, not merely empty. Once it is plugged in again
    // the same ID works and reports a token present.
    EXPECT_EQ(f->C_GetSlotInfo(slots[0], &info), CKR_SLOT_ID_INVALID);
    Environment::get().daemon().plug(0);
    ASSERT_EQ(f->C_GetSlotInfo(slots[0], &info), CKR_OK);
    EXPECT_TRUE(info.flags & CKF_TOKEN_PRESENT);
}

// Applications are opened as their tokens are used, so one that another
// program deleted after the listing shows as a token gone, not as a session
// whose every call fails.
TEST_F(P11Sharing, AnApplicationDeletedAfterTheListingTakesItsTokenAway) {
    // These SKF calls go to the key directly and bypass the module, in place of another program.
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<LPSTR>("P11KEY"), &dev), SAR_OK);
    // The device has to be authenticated before it lets an application be created.
    ASSERT_EQ(ExterAuth(dev, nullptr), 1);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_CreateApplication(dev, const_cast<LPSTR>("GONE"), const_cast<LPSTR>(kAdminPin), 10,
                                    const_cast<LPSTR>(kUserPin), 10, SECURE_ANYONE_ACCOUNT, &app), SAR_OK);
    SKF_CloseApplication(app);
    // The listing must fall between creation and deletion: it gives the module a slot for an
    // application that is gone by the time it is first used.
    const std::vector<CK_SLOT_ID> three = slot_list(f);
    ASSERT_EQ(three.size(), 3u);
    // The fixture's two applications come first, so the third entry is the new one.
    const CK_SLOT_ID gone = three[2];
    EXPECT_EQ(SKF_DeleteApplication(dev, const_cast<LPSTR>("GONE")), SAR_OK);
    SKF_DisConnectDev(dev);
    CK_SESSION_HANDLE s = 0;
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f->C_OpenSession(gone, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(f->C_GetTokenInfo(gone, &info), CKR_TOKEN_NOT_PRESENT);
    // After the failed open the stale slot drops out of the list, leaving the original two. The
    // other application on the same key must go on answering.
    EXPECT_EQ(slot_list(f), slots);
    EXPECT_EQ(f->C_GetTokenInfo(slots[1], &info), CKR_OK);
}

// Rules that hold today and are easy to break: the login ends with the last
// session, the SO sees no private object of the user, private objects stay
// out of sight without a login, and SO logins do not mix with read-only
// sessions.
TEST_F(P11Sharing, TheLoginEndsWithTheLastSession) {
    // There is no C_Logout here: closing the only session has to end the login by itself, or the
    // next session would start in the user state.
    ASSERT_EQ(f->C_CloseSession(session), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(state_of(f, session), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f->C_Login(session, CKU_USER, pin(kUserPin), pin_len(kUserPin)), CKR_OK);
}

// The label's bytes serve as the value too. On failure the test is marked as failed and the
// returned handle stays 0.
CK_OBJECT_HANDLE data_object(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& label, bool is_private) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL priv = is_private ? CK_TRUE : CK_FALSE;
    Bytes value(label.begin(), label.end());
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_PRIVATE, &priv, sizeof priv}, {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(f->C_CreateObject(s, t, 4, &h), CKR_OK);
    return h;
}

// An empty template matches every object the session may see, so what is missing from the result
// is hidden or gone. One call fetches at most 64 handles, ample for these tests, and the search
// must be closed before another can start.
std::vector<CK_OBJECT_HANDLE> find_all(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    EXPECT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> out(64);
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjects(s, out.data(), out.size(), &n), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    out.resize(n);
    return out;
}

bool contains(const std::vector<CK_OBJECT_HANDLE>& v, CK_OBJECT_HANDLE h) {
    return std::find(v.begin(), v.end(), h) != v.end();
}

TEST_F(P11Sharing, PrivateObjectsStayOutOfSightWithoutTheUser) {
    const CK_OBJECT_HANDLE open = data_object(f, session, "open-notes", false);
    const CK_OBJECT_HANDLE closed = data_object(f, session, "closed-notes", true);
    const auto [pub, priv] = generate("rsa", "user-key");
    ASSERT_EQ(f->C_Logout(session), CKR_OK);
    // The order is fixed: the pass without a login relies on the logout above, and the SO login
    // made in the second pass is not undone inside the loop.
    for (CK_USER_TYPE who : {kNobody, CKU_SO}) {
        SCOPED_TRACE(who == CKU_SO ? "SO" : "nobody");
        if (who == CKU_SO) {
            ASSERT_EQ(f->C_Login(session, CKU_SO, pin(kAdminPin), pin_len(kAdminPin)), CKR_OK);
        }
        const auto found = find_all(f, session);
        EXPECT_TRUE(contains(found, open));
        EXPECT_TRUE(contains(found, pub));
        EXPECT_FALSE(contains(found, closed));
        EXPECT_FALSE(contains(found, priv));
        EXPECT_EQ(attribute(open, CKA_PRIVATE), Bytes{CK_FALSE});
        CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
        // The handle was obtained while the user was logged in, yet holding it does not help. The
        // answer is that of an unknown object, not of a protected one, so it does not reveal that
        // the object exists.
        EXPECT_EQ(f->C_GetAttributeValue(session, closed, &value, 1), CKR_OBJECT_HANDLE_INVALID);
        CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(f->C_SignInit(session, &rsa, priv), CKR_KEY_HANDLE_INVALID);
    }
}

TEST_F(P11Sharing, SoLoginsAndReadOnlySessionsExcludeEachOther) {
    // The user's login must end first, since a token does not accept an SO login while the user is
    // logged in, and that would mask the error expected below.
    ASSERT_EQ(f->C_Logout(session), CKR_OK);
    CK_SESSION_HANDLE ro = 0;
    ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
    // The session used here is read-write itself; the mere existence of ro on the same token
    // blocks the login. Closing ro is enough to let the same call succeed.
    EXPECT_EQ(f->C_Login(session, CKU_SO, pin(kAdminPin), pin_len(kAdminPin)), CKR_SESSION_READ_ONLY_EXISTS);
    ASSERT_EQ(f->C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(f->C_Login(session, CKU_SO, pin(kAdminPin), pin_len(kAdminPin)), CKR_OK);
    // The rule in the other direction: leaving out CKF_RW_SESSION asks for a read-only session,
    // which is refused for as long as the SO is logged in.
    EXPECT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_SESSION_READ_WRITE_SO_EXISTS);
}

}  // namespace
}  // namespace zeph::test::p11
