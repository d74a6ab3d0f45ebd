// A malicious key behind the device functions: listing and connecting,
// device information, label and serial number, raw commands,
// initialisation, device authentication, the maker's functions and the wait
// for a device event.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_session.h"

using namespace zeph;

namespace {

// A small disc image, made once: two sectors, the second one partial.
const char* cd_image() {
    static const std::string path = [] {
        char name[] = "/tmp/zephskf-fuzz-cd-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            std::string bytes(3000, 'c');
            (void)!write(fd, bytes.data(), bytes.size());
            close(fd);
        }
        return std::string(name);
    }();
    return path.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Session s(data, size);
    // Sometimes a second key, a foreign device first, or a key that cannot be opened.
    const std::uint8_t layout = s.u8();
    if (layout & 1) s.bus().devices.push_back(test::ScriptedBus::Device{});
    if (layout & 2) s.bus().devices.insert(s.bus().devices.begin(), test::ScriptedBus::Device{0x046D, 0xC52B});
    if (layout & 4) s.bus().devices.back().openable = false;
    if (layout & 8) s.bus().devices.front().feature_length = 0;

    std::string name = "VKEY0001";
    DEVHANDLE dev = s.dev();
    for (int call = 0; call < fuzz::kMaxCalls && s.more(); ++call) {
        switch (s.u8() % 22) {
            case 0: {
                ULONG cap = static_cast<ULONG>(s.len(300));
                fuzz::Out list(cap);
                if (SKF_EnumDev(s.u8() & 1, list.str(), &cap) == SAR_OK && cap > 0 && cap <= list.size())
                    name.assign(list.str(), strnlen(list.str(), cap));
                break;
            }
            case 1: {
                ULONG cap = 0;
                (void)SKF_EnumDev(1, nullptr, &cap);
                break;
            }
            case 2: {
                DEVHANDLE h = nullptr;
                if (SKF_ConnectDev(name.data(), &h) == SAR_OK) dev = h;
                break;
            }
            case 3: {
                DEVHANDLE h = nullptr;
                std::string label = "VKEY1";
                if (SKF_ConnectSpecLabelDev(label.data(), &h) == SAR_OK) dev = h;
                break;
            }
            case 4: {
                ULONG state = 0;
                (void)SKF_GetDevState(name.data(), &state);
                break;
            }
            case 5: {
                auto info = std::make_unique<DEVINFO>();
                (void)SKF_GetDevInfo(dev, info.get());
                break;
            }
            case 6: {
                std::string text(s.len(34), 'L');
                (void)(s.u8() & 1 ? SKF_SetLabel(dev, text.data()) : SKF_SetSN(dev, text.data()));
                break;
            }
            case 7: {
                // A raw command record whose last two bytes give the answer room.
                // Up to what the record may hold, past what one command carries.
                const std::size_t lc = s.len(3990);
                const std::size_t room = s.len(300);
                std::vector<BYTE> cmd(8 + lc + 2, 0);
                cmd[0] = 0x80;
                cmd[1] = s.u8();
                cmd[4] = static_cast<BYTE>(lc);
                cmd[5] = static_cast<BYTE>(lc >> 8);
                cmd[6] = s.u8();
                cmd[8 + lc] = static_cast<BYTE>(room);
                cmd[9 + lc] = static_cast<BYTE>(room >> 8);
                fuzz::Out answer(room);
                ULONG got = room;
                (void)SKF_Transmit(dev, cmd.data(), static_cast<ULONG>(cmd.size()), answer.get(), &got);
                break;
            }
            case 8: {
                fuzz::Out record(228);
                (void)DevInit(dev, record.get());
                break;
            }
            case 9: {
                BYTE key[16] = {};
                s.fill(key, sizeof key);
                (void)ExterAuth(dev, s.u8() & 1 ? key : nullptr);
                break;
            }
            case 10: {
                BYTE crypt[32] = {};
                (void)SKF_DevAuth(dev, crypt, (s.u8() & 1) ? 16 : 32);
                break;
            }
            case 11: {
                BYTE key[16] = {};
                (void)SKF_ChangeDevAuthKey(dev, key, 16);
                break;
            }
            case 12: {
                const ULONG n = static_cast<ULONG>(s.len(300));
                fuzz::Out prime(n);
                (void)ZEPH_GenPrime(dev, prime.get(), n);
                break;
            }
            case 13: {
                fuzz::Out serial(32);
                (void)ZP_ReadChipSN(dev, serial.get());
                break;
            }
            case 14:
                (void)ZP_TestAlg(dev);
                break;
            case 15:
                (void)ZEPH_Clear(dev, s.u8());
                break;
            case 16:
                (void)ZEPH_RandXN(dev, static_cast<ULONG>(s.len(2100)));
                break;
            case 17:
                (void)SKF_FormatCD(dev, const_cast<LPSTR>(cd_image()));
                break;
            case 18: {
                // The key goes or comes after a number of polls chosen by the input.
                const unsigned polls = s.u8() % 8;
                unsigned slept = 0;
                s.clock().on_sleep = [&](std::uint32_t) {
                    if (++slept == polls + 1) s.bus().devices.back().present = !s.bus().devices.back().present;
                    // A change the wait cannot see (another position) ends in a cancel.
                    if (slept > polls + 20) process().cancel_wait = true;
                };
                char event_name[128];
                ULONG len = sizeof event_name, event = 0;
                (void)SKF_WaitForDevEvent(event_name, &len, &event);
                s.clock().on_sleep = nullptr;
                s.bus().devices.back().present = true;
                break;
            }
            case 19: {
                // A lock without a time limit would stall every other handle of this
                // single-threaded session for good, as the device lock is meant to.
                (void)SKF_LockDev(dev, 1u + s.u8());
                if (s.u8() & 1) (void)SKF_UnlockDev(dev);
                break;
            }
            case 20: {
                fuzz::Out text(21);
                (void)ZEPH_GetErrorString(0x0A000000u + s.u8(), text.str());
                break;
            }
            case 21:
                if (dev != s.dev()) (void)SKF_DisConnectDev(dev);
                dev = s.dev();
                break;
        }
        s.check();
    }
    return 0;
}
