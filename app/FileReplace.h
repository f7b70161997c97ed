// SPDX-License-Identifier: MIT
#pragma once
// Replacing a whole file so that readers only ever see the old or the new bytes.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

/// What a file operation came to: the errno of the step that failed, 0 when it was done.
struct FileResult
{
    int error = 0;
    explicit operator bool() const { return error == 0; }
};

/// Writes bytes to a temporary file beside path, flushes it to disk, renames it over path
/// and flushes the folder. On any failure path keeps its old bytes (or stays missing) and
/// the temporary file is removed. An existing file keeps its permission bits.
FileResult ReplaceFile(const std::string &path, std::string_view bytes);

/// Removes the temporary files that replaces of path left beside it when their process was
/// killed before the rename, once they are older than age (a replace under way is younger).
/// Returns the paths removed.
std::vector<std::string> RemoveStrayTemporaries(const std::string &path, std::chrono::seconds age);

/// The whole file; fails when it exists but cannot be read. A missing file is an empty text.
FileResult ReadFileIfPresent(const std::string &path, std::string &bytes);

/// The steps of ReplaceFile, in their order.
enum class ReplaceStep { CreateTemporary, Write, SyncFile, Rename, SyncFolder };

/// Test seam, called before each step of every replace: 0 lets the step run; an errno makes
/// the step fail with it; StopReplace ends the replace there as a kill would, leaving what
/// a killed process leaves. An empty function (the default) lets every step run.
inline constexpr int StopReplace = -1;
void SetReplaceSeam(std::function<int(ReplaceStep)> seam);
