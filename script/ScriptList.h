// SPDX-License-Identifier: MIT
#pragma once
// The scripts of the menu, each read once when the menu is built: what the menu shows, what
// idle draws may pick, and how often each has failed at idle.

#include <filesystem>
#include <string>
#include <vector>

struct ScriptEntry
{
    std::string path;
    /// The @caption entry, as the menu shows it.
    std::string caption;
    /// The @address entry is not empty: a script without one is for the menu only.
    bool namesPage = false;
    /// Failures in a row of its idle runs: a fetch that failed, a script error, a broken result.
    int failures = 0;
    /// When the file was last written, so that a rebuilt list tells an edited script.
    std::filesystem::file_time_type written{};
};

/// Something the build of the list has to say about one file.
struct ScriptListNote
{
    enum Kind {
        NotAFile,  ///< a folder, or a link to nothing, named *.tks: left out
        Unreadable, ///< cannot be read now: left out
        SavedAsUtf8 ///< read, and converted each time it runs
    };
    Kind kind;
    std::string path;
    /// The errno of a failed read.
    int error = 0;
};

class ScriptList
{
public:
    /// Idle draws leave a script out once its idle runs failed this many times in a row.
    static constexpr int FailuresToLeaveOut = 3;

    /// Reads the scripts of the folders (FindScripts) in their order. A script read before
    /// and not written since keeps its count of failures; an edited one starts again.
    std::vector<ScriptListNote> Build(const std::vector<std::string> &folders);

    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    const ScriptEntry &operator[](std::size_t index) const { return m_entries.at(index); }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }
    void clear() { m_entries.clear(); }

    /// The positions of the scripts idle draws may pick: they name a page and have not been
    /// left out.
    std::vector<std::size_t> IdleCandidates() const;
    /// One more idle failure of the script at path; true when this one leaves it out.
    bool Failed(const std::string &path);
    /// A run that came to a result: the count starts again, unless the script is left out
    /// already (it stays out until the next start, or until it is edited).
    void Succeeded(const std::string &path);

private:
    ScriptEntry *find(const std::string &path);

    std::vector<ScriptEntry> m_entries;
};
