// A malicious key behind applications and PINs: create, open, list, delete
// and close applications; verify, change and unblock PINs and read their
// information, with the challenge and the secure messaging the key answers.
#include <string>
#include <vector>

#include "fuzz_session.h"

using namespace zeph;

// Turns the input bytes into a run of at most fuzz::kMaxCalls application and PIN calls on one
// session. Handles from successful creates and opens, and from s.app(), collect in apps, and the
// PIN and close calls draw from that list, so the input also decides which handle meets which
// operation. Return codes only steer the list; s.check() runs after each step.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Session s(data, size);
    std::vector<HAPPLICATION> apps;
    if (s.u8() & 1) apps.push_back(s.app());
    auto some_app = [&]() -> HAPPLICATION { return apps.empty() ? nullptr : apps[s.u8() % apps.size()]; };
    const char* pins[] = {"123456", "ADMIN1", "", "0123456789abcdef"};

    for (int call = 0; call < fuzz::kMaxCalls && s.more(); ++call) {
        // Drawn before the operation is chosen, so with a non-empty list a byte goes on the handle
        // even if the call ignores it. With three handles, a byte of 7 picks index 7 % 3 = 1.
        HAPPLICATION app = some_app();
        switch (s.u8() % 11) {
            case 0: {
                HAPPLICATION h = nullptr;
                std::string name(1 + s.len(46), 'A');
                if (SKF_CreateApplication(s.dev(), name.data(), const_cast<LPSTR>("ADMIN1"), s.u8(),
                                          const_cast<LPSTR>("123456"), s.u8(), s.u32(), &h) == SAR_OK)
                    apps.push_back(h);
                break;
            }
            case 1: {
                HAPPLICATION h = nullptr;
                if (SKF_OpenApplication(s.dev(), const_cast<LPSTR>("APP"), &h) == SAR_OK) apps.push_back(h);
                break;
            }
            // Leaves apps alone, so handles opened earlier can still be picked after the delete.
            case 2:
                (void)SKF_DeleteApplication(s.dev(), const_cast<LPSTR>("APP"));
                break;
            case 3: {
                ULONG cap = static_cast<ULONG>(s.len(600));
                if (s.u8() & 1) {
                    (void)SKF_EnumApplication(s.dev(), nullptr, &cap);
                } else {
                    // Sized before the call, because cap is also where the call reports its
                    // length.
                    fuzz::Out list(cap);
                    (void)SKF_EnumApplication(s.dev(), list.str(), &cap);
                }
                break;
            }
            case 4:
                // The handle leaves the list only after a successful close; std::erase drops each
                // equal copy, so a closed value cannot be picked again through a duplicate.
                if (app != nullptr && SKF_CloseApplication(app) == SAR_OK) std::erase(apps, app);
                break;
            case 5: {
                if (app == nullptr) break;
                ULONG retry = 0;
                (void)SKF_VerifyPIN(app, s.u8() % 3, const_cast<LPSTR>(pins[s.u8() % 4]), &retry);
                break;
            }
            case 6: {
                if (app == nullptr) break;
                ULONG retry = 0;
                (void)SKF_ChangePIN(app, s.u8() % 2, const_cast<LPSTR>(pins[s.u8() % 4]),
                                    const_cast<LPSTR>(pins[s.u8() % 4]), &retry);
                break;
            }
            case 7: {
                if (app == nullptr) break;
                ULONG retry = 0;
                (void)SKF_UnblockPIN(app, const_cast<LPSTR>(pins[1]), const_cast<LPSTR>(pins[s.u8() % 4]), &retry);
                break;
            }
            case 8: {
                if (app == nullptr) break;
                ULONG max = 0, left = 0;
                BOOL def = 0;
                (void)SKF_GetPINInfo(app, s.u8() % 3, &max, &left, &def);
                break;
            }
            case 9:
                if (app != nullptr) (void)SKF_ClearSecureState(app);
                break;
            case 10:
                // Pushed without a test, so the null checks above cover this handle as well as an
                // empty list.
                apps.push_back(s.app());
                break;
        }
        s.check();
    }
    return 0;
}
