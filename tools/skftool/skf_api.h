// The SKF library skftool drives, loaded at run time: --lib PATH, else
// ZEPHSKF_SKFTOOL_LIB, else the build's default. Any maker's GM/T 0016
// library will do; a function it lacks is refused by name when a command
// needs it, not when the library is loaded.
#pragma once

#include <string>
#include <utility>

#include "zephskf/skf.h"

namespace skftool {

// Throws ToolError naming the function and the library.
[[noreturn]] void missing_function(const char* name);

template <typename Sig>
class Fn;

// One function of the library: null when the library does not export it.
template <typename R, typename... A>
class Fn<R DEVAPI(A...)> {
public:
    using Ptr = R(DEVAPI*)(A...);
    explicit Fn(const char* name) : name_(name) {}
    R operator()(A... args) const {
        if (p_ == nullptr) missing_function(name_);
        return p_(std::forward<A>(args)...);
    }
    bool present() const { return p_ != nullptr; }
    const char* name() const { return name_; }
    void bind(void* p) { p_ = reinterpret_cast<Ptr>(p); }

private:
    const char* name_;
    Ptr p_ = nullptr;
};

// Every function skftool calls.
#define SKFTOOL_FUNCTIONS(X) \
    X(ExterAuth) \
    X(SKF_CancelWaitForDevEvent) \
    X(SKF_ChangeDevAuthKey) \
    X(SKF_ChangePIN) \
    X(SKF_CloseApplication) \
    X(SKF_CloseContainer) \
    X(SKF_CloseHandle) \
    X(SKF_ConnectDev) \
    X(SKF_ConnectSpecLabelDev) \
    X(SKF_CreateApplication) \
    X(SKF_CreateContainer) \
    X(SKF_CreateFile) \
    X(SKF_DecryptFinal) \
    X(SKF_DecryptInit) \
    X(SKF_DecryptUpdate) \
    X(SKF_DeleteApplication) \
    X(SKF_DeleteContainer) \
    X(SKF_DeleteFile) \
    X(SKF_DigestFinal) \
    X(SKF_DigestInit) \
    X(SKF_DigestUpdate) \
    X(SKF_DisConnectDev) \
    X(SKF_ECCSignData) \
    X(SKF_ECCVerify) \
    X(SKF_EncryptFinal) \
    X(SKF_EncryptInit) \
    X(SKF_EncryptUpdate) \
    X(SKF_EnumApplication) \
    X(SKF_EnumContainer) \
    X(SKF_EnumDev) \
    X(SKF_EnumFiles) \
    X(SKF_ExportCertificate) \
    X(SKF_ExportPublicKey) \
    X(SKF_ExtECCDecrypt) \
    X(SKF_ExtECCEncrypt) \
    X(SKF_FormatCD) \
    X(SKF_GenECCKeyPair) \
    X(SKF_GenRSAKeyPairMORV) \
    X(SKF_GenRandom) \
    X(SKF_GetContainerType) \
    X(SKF_GetDevInfo) \
    X(SKF_GetFileInfo) \
    X(SKF_GetPINInfo) \
    X(SKF_ImportECCKeyPair) \
    X(SKF_ImportRSAKeyPair) \
    X(SKF_ImportCertificate) \
    X(SKF_MacFinal) \
    X(SKF_MacInit) \
    X(SKF_MacUpdate) \
    X(SKF_OpenApplication) \
    X(SKF_OpenContainer) \
    X(SKF_RSASignData) \
    X(SKF_RSAVerify) \
    X(SKF_ReadFile) \
    X(SKF_SetLabel) \
    X(SKF_SetSymmKey) \
    X(SKF_Transmit) \
    X(SKF_UnblockPIN) \
    X(SKF_VerifyPIN) \
    X(SKF_WaitForDevEvent) \
    X(SKF_WriteFile) \
    X(ZEPH_GetErrorString)

struct Api {
#define SKFTOOL_MEMBER(name) Fn<decltype(::name)> name{#name};
    SKFTOOL_FUNCTIONS(SKFTOOL_MEMBER)
#undef SKFTOOL_MEMBER
};

// The library this build of skftool loads when not told otherwise.
std::string default_library();
// Where the library comes from; set from --lib before the first call.
void set_library_path(const std::string& path);
// The path skftool loads (or loaded).
std::string library_path();
// The loaded library, loaded on first use; throws ToolError when it cannot be.
const Api& skf();

}  // namespace skftool
