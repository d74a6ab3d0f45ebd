// Misuse of the module: every case gives the code PKCS#11 names for it, and
// the module stays usable afterwards.
#include <functional>

#include "p11_fixture.h"

namespace zeph::test::p11 {
namespace {

struct Case {
    const char* name;
    std::function<CK_RV()> call;
    CK_RV expected;
};

void run_table(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

CK_RV dummy_mutex(void**) { return CKR_OK; }

TEST(P11Initialisation, ArgumentsAndOrderGiveTheirCodes) {
    CK_FUNCTION_LIST* f = Environment::get().module().f;
    CK_C_INITIALIZE_ARGS reserved{};
    reserved.pReserved = &reserved;
    CK_C_INITIALIZE_ARGS os_locking{};
    os_locking.flags = CKF_OS_LOCKING_OK;
    CK_C_INITIALIZE_ARGS partial{};
    partial.CreateMutex = dummy_mutex;
    CK_ULONG n = 0;
    CK_INFO info;
    CK_SESSION_HANDLE s;
    run_table({
        {"C_GetInfo before C_Initialize", [&] { return f->C_GetInfo(&info); }, CKR_CRYPTOKI_NOT_INITIALIZED},
        {"C_GetSlotList before C_Initialize", [&] { return f->C_GetSlotList(CK_TRUE, nullptr, &n); },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"C_OpenSession before C_Initialize",
         [&] { return f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s); }, CKR_CRYPTOKI_NOT_INITIALIZED},
        {"C_Finalize before C_Initialize", [&] { return f->C_Finalize(nullptr); }, CKR_CRYPTOKI_NOT_INITIALIZED},
        {"pReserved set", [&] { return f->C_Initialize(&reserved); }, CKR_ARGUMENTS_BAD},
        {"some mutex callbacks only", [&] { return f->C_Initialize(&partial); }, CKR_ARGUMENTS_BAD},
        {"C_Initialize", [&] { return f->C_Initialize(nullptr); }, CKR_OK},
        {"C_Initialize again", [&] { return f->C_Initialize(nullptr); }, CKR_CRYPTOKI_ALREADY_INITIALIZED},
        {"C_GetInfo with a null pointer", [&] { return f->C_GetInfo(nullptr); }, CKR_ARGUMENTS_BAD},
        {"C_GetSlotList with a null count", [&] { return f->C_GetSlotList(CK_TRUE, nullptr, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"C_Finalize with pReserved", [&] { return f->C_Finalize(&reserved); }, CKR_ARGUMENTS_BAD},
        {"C_Finalize", [&] { return f->C_Finalize(nullptr); }, CKR_OK},
        {"C_Finalize twice", [&] { return f->C_Finalize(nullptr); }, CKR_CRYPTOKI_NOT_INITIALIZED},
        {"CKF_OS_LOCKING_OK without callbacks", [&] { return f->C_Initialize(&os_locking); }, CKR_OK},
        {"C_Finalize after it", [&] { return f->C_Finalize(nullptr); }, CKR_OK},
    });
    CK_FUNCTION_LIST* again = nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(Environment::get().module().handle, "C_GetFunctionList"));
    EXPECT_EQ(get(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(get(&again), CKR_OK);
    EXPECT_EQ(again, f);
}

using P11Misuse = P11Test;

TEST_F(P11Misuse, SessionsHandlesMechanismsAndTemplatesGiveTheirCodes) {
    const auto pair_ = generate("rsa", "misuse-rsa");
    const CK_OBJECT_HANDLE rsa_pub = pair_.first, rsa_priv = pair_.second;
    CK_SESSION_HANDLE other = 0, ro = 0;
    ASSERT_EQ(f->C_OpenSession(slots[1], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &other), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);

    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    CK_MECHANISM unknown{0x7FFFFFF0UL, nullptr, 0};
    CK_MECHANISM with_param{CKM_RSA_PKCS, &rsa, sizeof rsa};
    CK_MECHANISM null_param{CKM_RSA_PKCS, nullptr, 8};
    CK_MECHANISM rsa_gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BYTE data[32] = {1};
    CK_BYTE out[512];
    CK_ULONG out_len = sizeof out;
    CK_OBJECT_HANDLE h, h2;
    CK_ULONG count = 0;
    CK_ULONG bits = 2048;
    CK_ULONG odd_bits = 1000;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG word = 1;
    CK_OBJECT_CLASS data_class = CKO_DATA;
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    CK_ATTRIBUTE bits_only[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE bad_bits[] = {{CKA_MODULUS_BITS, &odd_bits, sizeof odd_bits}};
    CK_ATTRIBUTE short_bits[] = {{CKA_MODULUS_BITS, &bits, 2}};
    CK_ATTRIBUTE wide_bool[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &word, sizeof word}};
    CK_ATTRIBUTE strange[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {0x7FFF0000UL, &yes, 1}};
    CK_ATTRIBUTE twice[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_MODULUS_BITS, &odd_bits, sizeof odd_bits}};
    CK_ATTRIBUTE null_value[] = {{CKA_MODULUS_BITS, nullptr, sizeof bits}};
    CK_ATTRIBUTE no_class[] = {{CKA_LABEL, const_cast<char*>("x"), 1}};
    CK_ATTRIBUTE data_no_label[] = {{CKA_CLASS, &data_class, sizeof data_class}};
    CK_ATTRIBUTE cert_no_value[] = {{CKA_CLASS, &cert_class, sizeof cert_class}};
    CK_ATTRIBUTE unknown_attr{0x7FFF0000UL, out, sizeof out};
    CK_ATTRIBUTE secret_attr{CKA_PRIME_1, out, sizeof out};

    run_table({
        {"an unknown session", [&] { return f->C_SignInit(0x7777, &rsa, rsa_priv); }, CKR_SESSION_HANDLE_INVALID},
        {"an unknown slot",
         [&] { return f->C_OpenSession(0x7777, CKF_SERIAL_SESSION, nullptr, nullptr, &h); }, CKR_SLOT_ID_INVALID},
        {"a session without CKF_SERIAL_SESSION",
         [&] { return f->C_OpenSession(slots[0], 0, nullptr, nullptr, &h); }, CKR_SESSION_PARALLEL_NOT_SUPPORTED},
        {"a key of another slot's session", [&] { return f->C_SignInit(other, &rsa, rsa_priv); }, CKR_KEY_HANDLE_INVALID},
        {"an object of another slot's session", [&] { return f->C_DestroyObject(other, rsa_pub); },
         CKR_OBJECT_HANDLE_INVALID},
        {"an unknown key", [&] { return f->C_SignInit(session, &rsa, 0x7777); }, CKR_KEY_HANDLE_INVALID},
        {"attributes of an unknown object",
         [&] { return f->C_GetAttributeValue(session, 0x7777, &unknown_attr, 1); }, CKR_OBJECT_HANDLE_INVALID},
        {"C_Sign not initialised", [&] { return f->C_Sign(session, data, sizeof data, out, &out_len); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_SignFinal not initialised", [&] { return f->C_SignFinal(session, out, &out_len); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_Verify not initialised", [&] { return f->C_Verify(session, data, sizeof data, out, 256); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_DecryptUpdate not initialised",
         [&] { return f->C_DecryptUpdate(session, data, sizeof data, out, &out_len); }, CKR_OPERATION_NOT_INITIALIZED},
        {"C_DigestUpdate not initialised", [&] { return f->C_DigestUpdate(session, data, sizeof data); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"C_FindObjects not initialised", [&] { return f->C_FindObjects(session, &h, 1, &count); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"ECDSA with an RSA key", [&] { return f->C_SignInit(session, &ecdsa, rsa_priv); }, CKR_KEY_TYPE_INCONSISTENT},
        {"signing with a public key", [&] { return f->C_SignInit(session, &rsa, rsa_pub); }, CKR_KEY_TYPE_INCONSISTENT},
        {"decrypting with a public key", [&] { return f->C_DecryptInit(session, &rsa, rsa_pub); },
         CKR_KEY_TYPE_INCONSISTENT},
        {"a digest mechanism to sign", [&] { return f->C_SignInit(session, &sha, rsa_priv); }, CKR_MECHANISM_INVALID},
        {"an unknown mechanism", [&] { return f->C_SignInit(session, &unknown, rsa_priv); }, CKR_MECHANISM_INVALID},
        {"a parameter RSA takes none of", [&] { return f->C_SignInit(session, &with_param, rsa_priv); },
         CKR_MECHANISM_PARAM_INVALID},
        {"a null parameter with a length", [&] { return f->C_SignInit(session, &null_param, rsa_priv); },
         CKR_ARGUMENTS_BAD},
        {"a null mechanism", [&] { return f->C_SignInit(session, nullptr, rsa_priv); }, CKR_ARGUMENTS_BAD},
        {"C_SignInit twice",
         [&] {
             f->C_SignInit(session, &rsa, rsa_priv);
             return f->C_SignInit(session, &rsa, rsa_priv);
         },
         CKR_OPERATION_ACTIVE},
        {"C_Sign with a null length", [&] { return f->C_Sign(session, data, sizeof data, out, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"key pair without CKA_MODULUS_BITS",
         [&] { return f->C_GenerateKeyPair(session, &rsa_gen, nullptr, 0, nullptr, 0, &h, &h2); },
         CKR_TEMPLATE_INCOMPLETE},
        {"CKA_MODULUS_BITS of a size the key lacks",
         [&] { return f->C_GenerateKeyPair(session, &rsa_gen, bad_bits, 1, nullptr, 0, &h, &h2); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a CK_ULONG attribute two bytes long",
         [&] { return f->C_GenerateKeyPair(session, &rsa_gen, short_bits, 1, nullptr, 0, &h, &h2); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a CK_BBOOL attribute a word long",
         [&] { return f->C_GenerateKeyPair(session, &rsa_gen, wide_bool, 2, nullptr, 0, &h, &h2); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"an attribute type no key has",
         [&] { return f->C_GenerateKeyPair(session, &rsa_gen, strange, 2, nullptr, 0, &h, &h2); },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"one type given twice with two values",
         [&] { return f->C_GenerateKeyPair(session, &rsa_gen, twice, 2, nullptr, 0, &h, &h2); },
         CKR_TEMPLATE_INCONSISTENT},
        {"a null value with a length",
         [&] { return f->C_GenerateKeyPair(session, &rsa_gen, null_value, 1, nullptr, 0, &h, &h2); },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a null template with a count",
         [&] { return f->C_GenerateKeyPair(session, &rsa_gen, nullptr, 3, nullptr, 0, &h, &h2); }, CKR_ARGUMENTS_BAD},
        {"a key pair in a read-only session",
         [&] { return f->C_GenerateKeyPair(ro, &rsa_gen, bits_only, 1, nullptr, 0, &h, &h2); },
         CKR_SESSION_READ_ONLY},
        {"an object without a class", [&] { return f->C_CreateObject(session, no_class, 1, &h); },
         CKR_TEMPLATE_INCOMPLETE},
        {"a data object without a label", [&] { return f->C_CreateObject(session, data_no_label, 1, &h); },
         CKR_TEMPLATE_INCOMPLETE},
        {"a certificate without a value", [&] { return f->C_CreateObject(session, cert_no_value, 1, &h); },
         CKR_TEMPLATE_INCOMPLETE},
        {"an attribute the object lacks",
         [&] { return f->C_GetAttributeValue(session, rsa_priv, &unknown_attr, 1); }, CKR_ATTRIBUTE_TYPE_INVALID},
        {"a private key's prime", [&] { return f->C_GetAttributeValue(session, rsa_priv, &secret_attr, 1); },
         CKR_ATTRIBUTE_SENSITIVE},
        {"a wrong user PIN", [&] {
             f->C_Logout(session);
             return f->C_Login(session, CKU_USER, pin("000000"), 6);
         }, CKR_PIN_INCORRECT},
        {"a PIN longer than the key takes", [&] { return f->C_Login(session, CKU_USER, pin("12345678901234567"), 17); },
         CKR_PIN_LEN_RANGE},
        {"an unknown user type", [&] { return f->C_Login(session, 7, pin(kUserPin), pin_len(kUserPin)); },
         CKR_USER_TYPE_INVALID},
        {"the user PIN", [&] { return f->C_Login(session, CKU_USER, pin(kUserPin), pin_len(kUserPin)); }, CKR_OK},
        {"the user PIN again", [&] { return f->C_Login(session, CKU_USER, pin(kUserPin), pin_len(kUserPin)); },
         CKR_USER_ALREADY_LOGGED_IN},
        {"the SO while the user is in", [&] { return f->C_Login(session, CKU_SO, pin(kAdminPin), pin_len(kAdminPin)); },
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {"C_InitPIN without the SO", [&] { return f->C_InitPIN(session, pin("222222"), 6); }, CKR_USER_NOT_LOGGED_IN},
        {"a closed session", [&] {
             f->C_CloseSession(other);
             return f->C_GenerateRandom(other, out, 8);
         }, CKR_SESSION_HANDLE_INVALID},
    });
    EXPECT_EQ(unknown_attr.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(secret_attr.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // Still working after all that.
    const Bytes msg(20, 7);
    EXPECT_EQ(verify(CKM_RSA_PKCS, rsa_pub, msg, sign(CKM_RSA_PKCS, rsa_priv, msg)), CKR_OK);
}

TEST_F(P11Misuse, PrivateObjectsNeedTheUser) {
    const auto pair_ = generate("rsa", "private-rsa");
    const CK_OBJECT_HANDLE pub = pair_.first, priv = pair_.second;
    ASSERT_EQ(f->C_Logout(session), CKR_OK);
    EXPECT_EQ(f->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(f->C_SignInit(session, &rsa, priv), CKR_KEY_HANDLE_INVALID);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    ASSERT_EQ(f->C_FindObjectsInit(session, &t, 1), CKR_OK);
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 99;
    ASSERT_EQ(f->C_FindObjects(session, found, 8, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
    // The public half stays in view.
    EXPECT_EQ(attribute(pub, CKA_MODULUS).size(), 256u);
}

}  // namespace
}  // namespace zeph::test::p11
