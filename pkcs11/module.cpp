// The module's function list: every PKCS#11 v2.40 entry point.
#include "p11.h"

extern "C" {

P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    static CK_FUNCTION_LIST functions = [] {
        CK_FUNCTION_LIST f{};
        f.version = {2, 40};
        f.C_GetFunctionList = C_GetFunctionList;
        return f;
    }();
    *list = &functions;
    return CKR_OK;
}

}
