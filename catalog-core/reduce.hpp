// The catalog state machine: one message in, the state changed in place, at most one effect
// out. Pure: no I/O, no clock, no threads; its only outside calls are the text tables and the
// resolution of the display language.
#pragma once

#include <string_view>
#include <vector>

#include "catalog-core/effects.hpp"
#include "catalog-core/messages.hpp"
#include "catalog-core/state.hpp"

namespace tarnhollow::catalog {

Effect reduce(CatalogState& state, CatalogMessage message);

// `reduce`, then every catalog load moves its alias to the front of the recent workspaces
// (at most three, no duplicates). What the executor calls.
Effect reduce_with_recents(CatalogState& state, CatalogMessage message);

// The icon loads a delivered catalog asks for: one per access that has an icon address and no
// icon yet, in catalog order, in the current load generation.
std::vector<effect::LoadIcon> icon_loads(const CatalogState& state);

// "DOMAIN\user", or the user alone when the domain is empty.
std::string credential_identity(std::string_view domain, std::string_view username);

// A saved credential is chosen, or a user name (without surrounding white space) and a
// password are typed.
bool credential_can_submit(const CredentialDialogState& dialog);

}  // namespace tarnhollow::catalog
