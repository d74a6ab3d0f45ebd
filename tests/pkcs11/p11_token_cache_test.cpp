// The objects the module keeps between calls: what another program changes
// on the key shows when this one opens the token afresh or logs in, and a search by
// class leaves the other kinds of object right for a later one. (The file's
// name puts it after the tests that start daemons of their own: the
// fixture's shared daemon must come up after theirs.)
#include <algorithm>

#include "p11_fixture.h"

namespace zeph::test::p11 {
namespace {

using P11Cache = P11Test;

std::vector<CK_OBJECT_HANDLE> find_all(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> t = {}) {
    EXPECT_EQ(f->C_FindObjectsInit(s, t.data(), t.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> out(256);
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjects(s, out.data(), out.size(), &n), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    out.resize(n);
    return out;
}

std::vector<CK_OBJECT_HANDLE> with_label(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& label) {
    return find_all(f, s, {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
}

// Another program on the same key: a container with a key pair and a file
// made, or both deleted, through SKF with the user's PIN.
void other_program(bool create) {
    char names[256] = {};
    ULONG size = sizeof names;
    ASSERT_EQ(SKF_EnumDev(TRUE, names, &size), SAR_OK);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(names, &dev), SAR_OK);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_OpenApplication(dev, const_cast<LPSTR>("APP"), &app), SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<LPSTR>(kUserPin), &retry), SAR_OK);
    char container[] = "elsewhere", file[] = "elsewhere-file";
    if (create) {
        HCONTAINER hc = nullptr;
        ASSERT_EQ(SKF_CreateContainer(app, container, &hc), SAR_OK);
        ECCPUBLICKEYBLOB blob{};
        EXPECT_EQ(SKF_GenECCKeyPair(hc, ZEPH_ECC192, &blob), SAR_OK);
        SKF_CloseContainer(hc);
        EXPECT_EQ(SKF_CreateFile(app, file, 4, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
    } else {
        EXPECT_EQ(SKF_DeleteContainer(app, container), SAR_OK);
        EXPECT_EQ(SKF_DeleteFile(app, file), SAR_OK);
    }
    SKF_ClearSecureState(app);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(dev);
}

TEST_F(P11Cache, AnotherProgramsChangesShowAtTheNextLoginOrFirstSession) {
    const std::size_t before = find_all(f, session).size();  // the cache is filled
    const auto reopen = [&] {
        ASSERT_EQ(f->C_CloseAllSessions(slots[0]), CKR_OK);
        ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(f->C_Login(session, CKU_USER, pin(kUserPin), pin_len(kUserPin)), CKR_OK);
    };
    // A login is a look too, for programs that keep their session open.
    ASSERT_EQ(f->C_Logout(session), CKR_OK);
    other_program(true);
    ASSERT_EQ(f->C_Login(session, CKU_USER, pin(kUserPin), pin_len(kUserPin)), CKR_OK);
    EXPECT_EQ(find_all(f, session).size(), before + 3);
    EXPECT_EQ(with_label(f, session, "elsewhere").size(), 2u);  // the private and the public key
    EXPECT_EQ(with_label(f, session, "elsewhere-file").size(), 1u);

    f->C_CloseAllSessions(slots[0]);
    other_program(false);
    reopen();
    EXPECT_EQ(find_all(f, session).size(), before);
    EXPECT_TRUE(with_label(f, session, "elsewhere").empty());
}

TEST_F(P11Cache, ASearchByClassLeavesTheOtherKindsForALaterOne) {
    const auto [pub, priv] = generate("rsa", "kinds");
    (void)priv;
    const Bytes cert = certificate_for(attribute(pub, CKA_PUBLIC_KEY_INFO), 7);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_VALUE, const_cast<CK_BYTE*>(cert.data()), cert.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(f->C_CreateObject(session, t, 3, &h), CKR_OK);
    const std::size_t all = find_all(f, session).size();

    // A fresh module: each kind read on its own, certificates first.
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    SetUp();
    const auto certs = find_all(f, session, {{CKA_CLASS, &cls, sizeof cls}});
    ASSERT_FALSE(certs.empty());
    const auto mine = std::find_if(certs.begin(), certs.end(), [&](CK_OBJECT_HANDLE c) {
        return attribute(c, CKA_VALUE) == cert;
    });
    ASSERT_NE(mine, certs.end());
    // Its container holds a private key: destroying it would take that too.
    EXPECT_EQ(attribute(*mine, CKA_DESTROYABLE), Bytes{CK_FALSE});
    EXPECT_EQ(f->C_DestroyObject(session, *mine), CKR_ACTION_PROHIBITED);
    EXPECT_EQ(find_all(f, session).size(), all);
}

}  // namespace
}  // namespace zeph::test::p11
