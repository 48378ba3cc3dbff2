// What the window shows that follows from a snapshot's own fields: one rule each, compiled into
// both the catalog library (where its state machine needs the same answer) and the desktop
// application (which works the value out from the snapshot it is drawing). The interface's
// records carry only the fields the window cannot work out for itself.
#pragma once

#include <string>
#include <string_view>

#include "catalog-core/interface.hpp"

namespace tarnhollow::catalog {

// "DOMAIN\user", or the user alone when the domain is empty: how a credential is named in
// titles, the credential picker and the connecting-as notice.
std::string credential_identity(std::string_view domain, std::string_view username);

// The first character of a label, upper-cased (all of it, even outside the Basic Multilingual
// Plane: "ß" gives "SS"), for a workspace's avatar; empty for an empty label.
std::string label_initial(std::string_view label);

// A new key can be sent: a user name (without surrounding white space) is typed and, when the
// key is pasted, the key is not empty (white space counts; the passphrase may be empty).
bool new_key_can_submit(KeyDialogMode mode, std::string_view username,
                        std::string_view private_key);

}  // namespace tarnhollow::catalog
