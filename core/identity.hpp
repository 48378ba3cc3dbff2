// Sign-in with the identity provider: DPoP proofs, token endpoint requests, the saved login
// with its renewal and sign-out, and the browser sign-in.
#pragma once

#include "core/identity/dpop.hpp"
#include "core/identity/login.hpp"
#include "core/identity/stored.hpp"
#include "core/identity/token.hpp"
