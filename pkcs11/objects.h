// What the object files share: names as the SKF calls take them, the ids
// that give a token object the same handle at every load, the attributes of
// each kind of object, and the containers that new objects go in.
#pragma once

#include <string>
#include <vector>

#include "state.h"

namespace zeph::p11 {

constexpr std::size_t kSm4KeyBytes = 16;

// Zero-terminated, as the SKF calls take names.
std::vector<char> c_name(const std::string& s);
// Leading zero bytes dropped, but never the last byte.
Bytes strip_zeros(Bytes v);
// The name of a token object among the slot's, kept for its handle.
std::string id_string(CK_SLOT_ID slot, const char* kind, const std::string& a, bool flag = false);
Slot* slot_of(Module& m, const Session& session);
// Writing to the token takes a read-write session and the user.
CK_RV require_user_rw(const Slot& s, const Session& session);

// Attributes (object_attributes.cpp).
void key_attributes(Object& o);
// Whether the value parsed as a certificate.
bool certificate_attributes(Object& o, const Bytes& value);
void data_attributes(Object& o);
void secret_attributes(Object& o, const std::string& label, const Bytes& id);
// A session's SM4 key holding `value`, labelled as the template says; its handle.
CK_OBJECT_HANDLE add_session_secret(Module& m, const Session& session, const Slot& s, const std::uint8_t* value,
                                    std::size_t len, const Template& t);

// Containers.
std::vector<std::string> containers_of(Slot& s, CK_RV& rv);
// A container name not yet taken: the label, else the label with a number.
std::string fresh_container(Module& m, Slot& s, const std::string& label);
CK_RV create_container(Slot& s, const std::string& name, HCONTAINER& hc);
void delete_container(Slot& s, const std::string& name);
// The handle of a loaded object of the container, or 0.
CK_OBJECT_HANDLE loaded_handle(Module& m, Slot& s, Kind kind, const std::string& container, bool sign);

}  // namespace zeph::p11
