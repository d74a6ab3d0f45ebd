#include "device/dev_auth.h"

#include <cstring>

#include "channel/exchange.h"
#include "channel/sm4.h"
#include "zephskf_settings.h"

namespace zeph {
namespace {

err::Code send_dev_auth(Process& p, DevHandle dev, const std::uint8_t* cryptogram, std::uint32_t len) {
    Command cmd(kClaPlain, ins::kDevAuth, 0, kDevAuthP2, 0);
    cmd.bytes(cryptogram, len);
    return exchange(p, dev, cmd);
}

}  // namespace

ULONG SKF_DevAuth_NoMutex(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    Process& p = process();
    if (hDev == nullptr || pbAuthData == nullptr) {
        p.debug_null("SKF_DevAuth_NoMutex");
        return err::kInvalidParam;
    }
    return send_dev_auth(p, hDev, pbAuthData, ulLen);
}

bool exter_auth(Process& p, DevHandle dev, const std::uint8_t* key) {
    LockScope scope(p.lock());
    if (!scope) return false;
    std::uint8_t block[16] = {};
    (void)get_challenge(p, dev, block);  // a failed challenge leaves zeros; the key then refuses
    Key16 k(settings::kDefaultDevAuthKey);
    if (key != nullptr) std::memcpy(k.data(), key, k.size());
    {
        const sm4::Schedule s(k.data());
        s.encrypt_block(block, block);
    }
    const bool accepted = SKF_DevAuth_NoMutex(dev, block, sizeof block) == err::kOk;
    wipe(block, sizeof block);
    return accepted;
}

err::Code dev_auth(Process& p, DevHandle dev, const std::uint8_t* cryptogram, std::uint32_t len) {
    return send_dev_auth(p, dev, cryptogram, len) == err::kOk ? err::kOk : err::kFail;
}

err::Code change_dev_auth_key(Process& p, DevHandle dev, const std::uint8_t key[16]) {
    Command cmd(kClaSecure, ins::kChangeDevAuthKey, 0, kDevAuthP2, 0);
    cmd.zeros(2).bytes(key, kDevAuthKeyLen);
    // The new key travels under the default key, which the process keeps as
    // its secure-messaging key from now on.
    std::memcpy(p.sm_key.data(), settings::kDefaultDevAuthKey.data(), p.sm_key.size());
    return secure_exchange(p, dev, cmd);
}

err::Code clear_secure_state(Process& p, const void* app) {
    const HandleRecord* r = p.handles.find(app, HandleKind::application);
    if (r == nullptr) return err::kInvalidHandle;
    Command cmd(kClaPlain, ins::kClearSecureState, 0, 0, 0);
    cmd.u16(r->object_id);
    return exchange(p, r->dev, cmd);
}

}  // namespace zeph
