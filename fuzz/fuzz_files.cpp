// A malicious key behind files: create, list, information, chunked reads
// and writes, delete.
#include <string>
#include <vector>

#include "fuzz_session.h"

using namespace zeph;

// Drives file calls under one application handle, with a current file name shared by create,
// delete, information, read and write. Because that name persists between steps, an input can
// create a file, write it and read it back, or rename midway and address another one. Return codes
// are mostly ignored; a read that succeeds is held to the length it asked for, and s.check()
// follows each step.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Session s(data, size);
    HAPPLICATION app = s.app();
    std::string name = "FILE";

    for (int call = 0; call < fuzz::kMaxCalls && s.more(); ++call) {
        switch (s.u8() % 8) {
            case 0:
                (void)SKF_CreateFile(app, name.data(), static_cast<ULONG>(s.len(4096)), s.u8(), s.u8());
                break;
            case 1:
                (void)SKF_DeleteFile(app, name.data());
                break;
            case 2: {
                ULONG cap = static_cast<ULONG>(s.len(600));
                if (s.u8() & 1) {
                    (void)SKF_EnumFiles(app, nullptr, &cap);
                } else {
                    fuzz::Out list(cap);
                    (void)SKF_EnumFiles(app, list.str(), &cap);
                }
                break;
            }
            case 3: {
                auto info = std::make_unique<FILEATTRIBUTE>();
                (void)SKF_GetFileInfo(app, name.data(), info.get());
                break;
            }
            case 4: {
                // Offset and length are drawn independently, so a range may run past the file's
                // end: offset 1000 with want 1400 asks for bytes 1000 to 2399.
                const ULONG offset = static_cast<ULONG>(s.len(1024));
                const ULONG want = static_cast<ULONG>(s.len(1500));
                fuzz::Out out(want);
                ULONG got = want;
                // A good read never claims more than asked.
                if (SKF_ReadFile(app, name.data(), offset, want, out.get(), &got) == SAR_OK && got > want)
                    __builtin_trap();
                break;
            }
            case 5: {
                // A read without a buffer, with the stated room at zero although 16 bytes are
                // wanted.
                ULONG got = 0;
                (void)SKF_ReadFile(app, name.data(), 0, 16, nullptr, &got);
                break;
            }
            case 6: {
                const ULONG offset = static_cast<ULONG>(s.len(1024));
                std::vector<BYTE> bytes(s.len(1500), 0x42);
                (void)SKF_WriteFile(app, name.data(), offset, bytes.data(), static_cast<ULONG>(bytes.size()));
                break;
            }
            case 7:
                // Changes only the local name, not a file on the key; the added 1 keeps it from
                // being empty.
                name.assign(1 + s.len(47), 'F');
                break;
        }
        s.check();
    }
    return 0;
}
