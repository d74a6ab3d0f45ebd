#include "zephskf/skf.h"

#include "application/files.h"
#include "exports/export_frame.h"

using namespace zeph;

ZEPH_EXPORT ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                                 ULONG ulWriteRights) {
    if (hApplication == nullptr || szFileName == nullptr || !file_name_fits(szFileName))
        return refuse("SKF_CreateFile");
    if (!create_name_fits(szFileName)) return err::kNameLength;
    return locked([&](Process& p) {
        return create_file(p, hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights);
    });
}

ZEPH_EXPORT ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    if (hApplication == nullptr || szFileName == nullptr || !file_name_fits(szFileName))
        return refuse("SKF_DeleteFile");
    return locked([&](Process& p) { return delete_file(p, hApplication, szFileName); });
}

ZEPH_EXPORT ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    // A buffer without its size cannot be checked.
    if (hApplication == nullptr || (szFileList != nullptr && pulSize == nullptr)) return refuse("SKF_EnumFiles");
    return locked([&](Process& p) { return enum_files(p, hApplication, szFileList, pulSize); });
}

ZEPH_EXPORT ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
    if (hApplication == nullptr || szFileName == nullptr || pFileInfo == nullptr || !file_name_fits(szFileName))
        return refuse("SKF_GetFileInfo");
    return locked([&](Process& p) { return SKF_GetFileInfo_NoMutex(p, hApplication, szFileName, pFileInfo); });
}

ZEPH_EXPORT ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                               BYTE* pbOutData, ULONG* pulOutLen) {
    if (hApplication == nullptr || szFileName == nullptr || !file_name_fits(szFileName) ||
        !file_range_fits(ulOffset, ulSize))
        return refuse("SKF_ReadFile");
    return locked([&](Process& p) {
        return read_file(p, hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
    });
}

ZEPH_EXPORT ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                                ULONG ulSize) {
    if (hApplication == nullptr || szFileName == nullptr || pbData == nullptr || !file_name_fits(szFileName) ||
        !file_range_fits(ulOffset, ulSize))
        return refuse("SKF_WriteFile");
    return locked([&](Process& p) { return write_file(p, hApplication, szFileName, ulOffset, pbData, ulSize); });
}
