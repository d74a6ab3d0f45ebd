#include "vkey/state.h"

#include <algorithm>
#include <cstring>

#include "vkey/crypto.h"

namespace vkey {
namespace {

template <class T, class Pred>
T* find_if_ptr(std::vector<T>& v, Pred pred) {
    auto it = std::find_if(v.begin(), v.end(), pred);
    return it == v.end() ? nullptr : &*it;
}

// Counts on from `next`, skipping 0 and identifiers in use; 0 when all are taken.
template <class InUse>
std::uint16_t allocate(std::uint16_t& next, InUse in_use) {
    for (std::uint32_t tries = 0; tries < 0x10000; ++tries) {
        std::uint16_t id = next;
        next = static_cast<std::uint16_t>(next + 1);
        if (id != 0 && !in_use(id)) return id;
    }
    return 0;
}

void put_text(Bytes& image, std::size_t offset, std::size_t width, const std::string& s) {
    // Zero-terminated within its field, so a full-width value is cut by one.
    std::size_t n = std::min(s.size(), width - 1);
    std::memcpy(image.data() + offset, s.data(), n);
}

void put_u32_at(Bytes& image, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

File* Application::find_file(std::string_view n) {
    return find_if_ptr(files, [&](const File& f) { return f.name == n; });
}

Container* Application::find_container(std::uint16_t container_id) {
    return find_if_ptr(containers, [&](const Container& c) { return c.id == container_id; });
}

Container* Application::find_container(std::string_view n) {
    return find_if_ptr(containers, [&](const Container& c) { return c.name == n; });
}

State State::factory(const Config& config) {
    State s;
    s.device.manufacturer = config.manufacturer;
    s.device.issuer = config.issuer;
    s.device.label = config.label;
    s.device.serial = config.serial;
    s.device.chip_serial.resize(16);
    crypto::random_bytes(s.device.chip_serial.data(), s.device.chip_serial.size());
    s.device.sm_key = config.sm_key;
    s.device.dev_auth_key = config.dev_auth_key;
    return s;
}

Application* State::find_app(std::uint16_t app_id) {
    return find_if_ptr(apps, [&](const Application& a) { return a.id == app_id; });
}

Application* State::find_app(std::string_view name) {
    return find_if_ptr(apps, [&](const Application& a) { return a.name == name; });
}

SessionKey* State::find_session_key(std::uint16_t key_id) {
    return find_if_ptr(ram.session_keys, [&](const SessionKey& k) { return k.id == key_id; });
}

std::uint16_t State::new_app_id() {
    return allocate(next_app_id, [&](std::uint16_t id) { return find_app(id) != nullptr; });
}

std::uint16_t State::new_container_id() {
    return allocate(next_container_id, [&](std::uint16_t id) {
        for (auto& a : apps)
            if (a.find_container(id) != nullptr) return true;
        return false;
    });
}

std::uint16_t State::new_session_key_id() {
    return allocate(ram.next_session_key_id, [&](std::uint16_t id) { return find_session_key(id) != nullptr; });
}

void State::power_off() {
    ram = Ram{};
    for (auto& a : apps) a.ram = Application::Ram{};
}

std::uint32_t used_space(const State& state) {
    std::uint64_t used = 0;
    for (const auto& a : state.apps) {
        used += 256;
        for (const auto& f : a.files) used += f.content.size();
        for (const auto& c : a.containers) {
            used += 512;
            if (c.sign_cert) used += c.sign_cert->size();
            if (c.enc_cert) used += c.enc_cert->size();
        }
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(used, 0xFFFFFFFFu));
}

std::uint32_t free_space(const State& state, const Config& config) {
    std::uint32_t used = used_space(state);
    return used >= config.total_space ? 0 : config.total_space - used;
}

Bytes devinfo_image(const State& state, const Config& config) {
    // DEVINFO without padding between fields; the 286 bytes end inside the
    // reserved area of the widest layout.
    Bytes image(kDevinfoSize, 0);
    image[0] = 1;  // Version 1.0
    image[1] = 0;
    put_text(image, 2, 64, state.device.manufacturer);
    put_text(image, 66, 64, state.device.issuer);
    put_text(image, 130, 32, state.device.label);
    put_text(image, 162, 32, state.device.serial);
    image[194] = config.hw_major;
    image[195] = config.hw_minor;
    image[196] = config.fw_major;
    image[197] = config.fw_minor;
    put_u32_at(image, 198, config.alg_sym_cap);
    put_u32_at(image, 202, config.alg_asym_cap);
    put_u32_at(image, 206, config.alg_hash_cap);
    put_u32_at(image, 210, config.dev_auth_alg_id);
    put_u32_at(image, 214, config.total_space);
    put_u32_at(image, 218, free_space(state, config));
    put_u32_at(image, 222, config.max_ecc_buffer_size);
    put_u32_at(image, 226, config.max_buffer_size);
    return image;
}

}  // namespace vkey
