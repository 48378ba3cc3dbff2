// The catalog state machine: one message in, the state changed in place, the effects out in
// the order they are to run. Pure: no I/O, no clock, no threads, no environment; its only
// outside calls are the text tables.
#pragma once

#include <string_view>

#include "catalog-core/effects.hpp"
#include "catalog-core/messages.hpp"
#include "catalog-core/shown.hpp"
#include "catalog-core/state.hpp"

namespace tarnhollow::catalog {

// Every rule of the catalog lives here, the executor only runs the effects: a catalog load
// moves its alias to the front of the recent workspaces (at most three, no duplicates), a
// delivered catalog asks for the icons it lacks, a browser sign-in that ends after a cancel is
// dropped.
Effects reduce(CatalogState& state, CatalogMessage message);

// The display language a language preference gives: Pt and En as they are, System as the
// state's system language.
tarnhollow::Language display_language(const CatalogState& state, tarnhollow::Language preference);

// A saved credential is chosen, or a user name (without surrounding white space) and a
// password are typed.
bool credential_can_submit(const CredentialDialogState& dialog);

}  // namespace tarnhollow::catalog
