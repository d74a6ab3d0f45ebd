// zephskf-pkcs11.dll as a Windows application loads it: LoadLibrary, then
// C_GetFunctionList, then the general functions through the list.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include <p11-kit/pkcs11.h>

// Loads the DLL named by the first argument and takes it through one module lifetime, from
// function list to C_Finalize, stopping at the first answer that is not as expected. The exit
// status is 2 without an argument, 1 for a failed step and 0 when all pass.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) {
        std::printf("LoadLibrary failed: %lu\n", GetLastError());
        return 1;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void (*)()>(GetProcAddress(dll, "C_GetFunctionList")));
    CK_FUNCTION_LIST* f = nullptr;
    if (get == nullptr || get(&f) != CKR_OK || f == nullptr) return 1;
    if (f->version.major != 2 || f->version.minor != 40) return 1;
    if (f->C_GetInfo == nullptr || f->C_WaitForSlotEvent == nullptr) return 1;
    CK_INFO info;
    // Must come before C_Initialize: the module has to refuse the call while uninitialised.
    if (f->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) return 1;
    if (f->C_Initialize(nullptr) != CKR_OK || f->C_GetInfo(&info) != CKR_OK) return 1;
    // PKCS#11 pads this field with blanks and adds no terminator, so just the prefix is compared.
    if (std::memcmp(info.manufacturerID, "zephskf", 7) != 0) return 1;
    if (f->C_Finalize(nullptr) != CKR_OK) return 1;
    std::printf("zephskf-pkcs11.dll: C_GetFunctionList, C_Initialize, C_GetInfo and C_Finalize answer\n");
    FreeLibrary(dll);
    return 0;
}
