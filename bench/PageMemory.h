// SPDX-License-Identifier: MIT
#pragma once
// The mascot's side of the page-memory benchmark, run in a child process of the benchmark
// program so that its peak resident memory is its own.

namespace bench {

/// Starts the main form over a folder with one script whose address is url, chooses the
/// script, and ends once the fetch has shown its balloon or its error report; prints what was
/// shown on standard error. 0 when something was shown within a minute.
int MascotFetch(const char *url);

} // namespace bench
