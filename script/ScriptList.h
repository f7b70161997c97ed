// SPDX-License-Identifier: MIT
#pragma once
// The scripts of the menu, each read once when the menu is built: what the menu shows, what
// idle draws may pick, and how often each has failed at idle.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

/// What tells a file written since it was read: its write time, its size and the file itself
/// (an editor's save by rename makes a new one).
struct ScriptStamp
{
    std::int64_t writtenNs = 0;
    std::uintmax_t size = 0;
    std::uintmax_t inode = 0;
    bool operator==(const ScriptStamp &) const = default;
};

struct ScriptEntry
{
    std::string path;
    /// The @caption entry, as the menu shows it.
    std::string caption;
    /// The @address entry is not empty: a script without one is for the menu only.
    bool namesPage = false;
    /// Saved as UTF-8: each build notes it again, kept record or not.
    bool savedAsUtf8 = false;
    /// Failures in a row of its idle runs: a fetch that failed, a script error, a broken result.
    int failures = 0;
    /// The file as it was read; none when it could not be told, and then it is read at each build.
    std::optional<ScriptStamp> stamp;
};

/// Something the build of the list has to say about one file.
struct ScriptListNote
{
    enum Kind {
        NotAFile,   ///< a folder, or a link to nothing, named *.tks: left out
        Unreadable, ///< cannot be read now: left out
        TooLarge,   ///< more than MaxScriptBytes: left out, not read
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
    /// and not written since keeps its record, failures and all, and is not read again; an
    /// edited one is read and starts again.
    std::vector<ScriptListNote> Build(const std::vector<std::string> &folders);

    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    const ScriptEntry &operator[](std::size_t index) const { return m_entries.at(index); }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }
    void clear()
    {
        m_entries.clear();
        m_index.clear();
    }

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
    /// Position in m_entries by path.
    std::unordered_map<std::string, std::size_t> m_index;
};
