// SPDX-License-Identifier: MIT
#pragma once
// The built-in functions that script call statements name.

#include "script/kiroruscript.h"

#include <string>
#include <string_view>

/// Carries out one call on slot `slot` (0 to 19) with its evaluated argument (empty when the
/// call has none). `name` is already lowercased. False for a name that is no built-in, which
/// the runner reports as a script error; the built-ins themselves never fail.
bool CallBuiltin(std::string_view name, int slot, const std::string &argument, SlotArray &slotArray,
                 const ScriptContext &context);
