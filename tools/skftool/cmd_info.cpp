// skftool info: the key's device information.
#include <cstdio>

#include "tool.h"

namespace skftool {

namespace {

// Shows the device information of one key, fetched with a single SKF_GetDevInfo call. run first
// fills the JSON result, turning capability masks into name lists with cap_names, and then prints
// the same facts as aligned text rows. Many rows take their text back from the result, so the two
// forms agree.
struct CapName {
    ULONG bits;
    const char* name;
};

// Returns the names whose bits are all present in the mask, in the order of the table. With
// entries 0x0100 and 0x0400 a mask of 0x0500 gives both, while an entry of 0x0300 would not match
// 0x0100.
json cap_names(ULONG cap, std::initializer_list<CapName> names) {
    json out = json::array();
    for (const CapName& n : names)
        if ((cap & n.bits) == n.bits) out.push_back(n.name);
    return out;
}

// The parts are joined without padding: major 1 and minor 5 read "1.5".
std::string version(const VERSION& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }

// Joins the names with commas for the text rows; an empty array gives an empty string.
std::string joined(const json& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ", ") + n.get<std::string>();
    return s;
}

void run(Context& ctx) {
    Device dev(ctx.opt);
    DEVINFO info{};
    check("SKF_GetDevInfo", skf().SKF_GetDevInfo(dev.get(), &info));
    json& r = ctx.result;
    r["name"] = dev.name();
    r["version"] = version(info.Version);
    r["manufacturer"] = devinfo_text(info.Manufacturer, sizeof info.Manufacturer);
    r["issuer"] = devinfo_text(info.Issuer, sizeof info.Issuer);
    r["label"] = devinfo_text(info.Label, sizeof info.Label);
    r["serial_number"] = devinfo_text(info.SerialNumber, sizeof info.SerialNumber);
    r["hardware_version"] = version(info.HWVersion);
    r["firmware_version"] = version(info.FirmwareVersion);
    // The & 0xff00 drops the low byte of the ECB identifier, so the match rests on the algorithm's
    // bits and not on the ECB mode bit.
    r["symmetric"] = {{"mask", code_hex(info.AlgSymCap)},
                      {"names", cap_names(info.AlgSymCap, {{SGD_SM1_ECB & 0xff00, "SM1"},
                                                            {SGD_SSF33_ECB & 0xff00, "SSF33"},
                                                            {SGD_SM4_ECB & 0xff00, "SM4"}})}};
    r["asymmetric"] = {{"mask", code_hex(info.AlgAsymCap)},
                       {"names", cap_names(info.AlgAsymCap, {{SGD_RSA, "RSA"}, {0x00020000, "SM2"},
                                                              {ZEPH_ECC192, "ECC192"}})}};
    r["hash"] = {{"mask", code_hex(info.AlgHashCap)},
                 {"names", cap_names(info.AlgHashCap, {{SGD_SM3, "SM3"}, {SGD_SHA1, "SHA1"}, {SGD_SHA256, "SHA256"}})}};
    r["device_auth_algorithm"] = code_hex(info.DevAuthAlgId);
    r["total_space"] = ULONG{info.TotalSpace};  // a copy: the field is packed
    r["free_space"] = ULONG{info.FreeSpace};  // a copy: the field is packed
    r["max_ecc_buffer"] = ULONG{info.MaxECCBufferSize};  // a copy: the field is packed
    r["max_buffer"] = ULONG{info.MaxBufferSize};  // a copy: the field is packed

    // Pads the label to 22 columns; the longest ones here have 21 characters, which leaves a space
    // before the value. The value is appended outside buf, so its length is not bound by the 64
    // bytes.
    const auto row = [&](const char* label, const std::string& value) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%-22s", label);
        ctx.line(buf + value);
    };
    row("Name", dev.name());
    row("Manufacturer", r["manufacturer"]);
    row("Issuer", r["issuer"]);
    row("Label", r["label"]);
    row("Serial number", r["serial_number"]);
    row("Version", r["version"]);
    row("Hardware version", r["hardware_version"]);
    row("Firmware version", r["firmware_version"]);
    // The mask is printed beside the names, so bits that the table has no name for remain visible.
    row("Symmetric algorithms", code_hex(info.AlgSymCap) + "  " + joined(r["symmetric"]["names"]));
    row("Asymmetric algorithms", code_hex(info.AlgAsymCap) + "  " + joined(r["asymmetric"]["names"]));
    row("Hash algorithms", code_hex(info.AlgHashCap) + "  " + joined(r["hash"]["names"]));
    row("Device authentication", code_hex(info.DevAuthAlgId));
    row("Total space", std::to_string(info.TotalSpace) + " bytes");
    row("Free space", std::to_string(info.FreeSpace) + " bytes");
    row("Max ECC buffer", std::to_string(info.MaxECCBufferSize) + " bytes");
    row("Max buffer", std::to_string(info.MaxBufferSize) + " bytes");
}

}  // namespace

void register_info(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand("info", "Show the key's device information");
    add_common(sub, ctx);
    sub->callback([&ctx] { run(ctx); });
}

}  // namespace skftool
