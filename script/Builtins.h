// SPDX-License-Identifier: MIT
#pragma once
// The built-in functions that script call statements name.

#include "script/kiroruscript.h"

#include <optional>
#include <string>
#include <string_view>

/// The one slot a call wrote, and whether it holds something else now.
struct BuiltinWrite
{
    int slot;
    bool changed;
};

/// Carries out one call on slot `slot` (0 to 19) with its evaluated argument (empty when the
/// call has none). `name` is already lowercased. Nothing for a name that is no built-in, which
/// the runner reports as a script error; the built-ins themselves never fail.
std::optional<BuiltinWrite> CallBuiltin(std::string_view name, int slot, const std::string &argument,
                                        SlotArray &slotArray, const ScriptContext &context);
