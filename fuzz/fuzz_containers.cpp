// A malicious key behind containers and certificates: create, open, list,
// type, delete and close containers; chunked certificate writes and reads.
#include <string>
#include <vector>

#include "fuzz_session.h"

using namespace zeph;

// Drives container and certificate calls under a single application handle, which is obtained once
// and kept for the whole run. Container handles gather in cons from successful creates and opens
// and from s.container(), and the type, close and certificate calls pick one of them by an input
// byte. A step that finds no handle is skipped but still reaches s.check().
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Session s(data, size);
    HAPPLICATION app = s.app();
    std::vector<HCONTAINER> cons;
    if (s.u8() & 1) cons.push_back(s.container(app));
    auto some = [&]() -> HCONTAINER { return cons.empty() ? nullptr : cons[s.u8() % cons.size()]; };

    for (int call = 0; call < fuzz::kMaxCalls && s.more(); ++call) {
        HCONTAINER con = some();
        switch (s.u8() % 9) {
            case 0:
            case 1: {
                HCONTAINER h = nullptr;
                // The name is one repeated letter, so its length alone tells names apart: an open
                // that draws the same length as an earlier create asks for the same container.
                std::string name(1 + s.len(255), 'C');
                const ULONG rc =
                    (s.u8() & 1) ? SKF_CreateContainer(app, name.data(), &h) : SKF_OpenContainer(app, name.data(), &h);
                if (rc == SAR_OK) cons.push_back(h);
                break;
            }
            // Handles in cons are not removed here, so later steps can use one after the delete.
            case 2:
                (void)SKF_DeleteContainer(app, const_cast<LPSTR>("CON"));
                break;
            case 3: {
                ULONG cap = static_cast<ULONG>(s.len(600));
                if (s.u8() & 1) {
                    (void)SKF_EnumContainer(app, nullptr, &cap);
                } else {
                    fuzz::Out list(cap);
                    (void)SKF_EnumContainer(app, list.str(), &cap);
                }
                break;
            }
            case 4:
                // Forgets the handle only if the close succeeded; after a failed close it stays
                // available to later steps.
                if (con != nullptr && SKF_CloseContainer(con) == SAR_OK) std::erase(cons, con);
                break;
            case 5: {
                if (con == nullptr) break;
                ULONG type = 0;
                (void)SKF_GetContainerType(con, &type);
                break;
            }
            case 6: {
                if (con == nullptr) break;
                std::vector<BYTE> cert(s.len(5000), 0x30);
                (void)SKF_ImportCertificate(con, s.u8() & 1, cert.data(), static_cast<ULONG>(cert.size()));
                break;
            }
            case 7: {
                if (con == nullptr) break;
                // Asks the length first, as callers do, then reads into what it said.
                const BOOL sign = s.u8() & 1;
                ULONG len = 0;
                if (SKF_ExportCertificate(con, sign, nullptr, &len) != SAR_OK) break;
                // Half the time the buffer takes an independent size, which may be shorter or
                // longer than the length just reported; otherwise that reported length sizes it
                // directly.
                ULONG room = (s.u8() & 1) ? static_cast<ULONG>(s.len(70000)) : len;
                fuzz::Out cert(room);
                (void)SKF_ExportCertificate(con, sign, cert.get(), &room);
                break;
            }
            case 8:
                cons.push_back(s.container(app));
                break;
        }
        s.check();
    }
    return 0;
}
