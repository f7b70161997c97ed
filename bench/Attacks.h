// SPDX-License-Identifier: MIT
#pragma once
// The mascot's side of the attack benchmarks, run in a child process of the benchmark
// program so that its peak resident memory is its own.

namespace bench {

/// The main form and talk window connected to the family server of the setting.ini in
/// --dir DIR; --talk PORT is the port a talk link goes to, --log opens the talk log page at
/// the end, --linger MS stays that long after the report. Prints its figures; 0 once done.
int MascotAttack(int argc, char **argv);

} // namespace bench
