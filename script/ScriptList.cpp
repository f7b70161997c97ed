// SPDX-License-Identifier: MIT
#include "script/ScriptList.h"

#include "script/ScriptFiles.h"
#include "script/kiroruscript.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

// Keeps the script list across rebuilds. Build compares each file's stamp with the record held for
// that path, carries the record over when they match and loads the file otherwise. Failed and
// Succeeded change the failure count inside those records, which IdleCandidates reads, so a count
// lasts only while the stamp stays the same.
std::optional<ScriptStamp> stampOf(const std::string &path)
{
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    // Seconds are widened to 64 bits before multiplying, which a 32-bit type could not hold; 2 s
    // and 5 ns give 2000000005.
    return ScriptStamp{std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec,
                       static_cast<std::uintmax_t>(status.st_size), static_cast<std::uintmax_t>(status.st_ino)};
}

} // namespace

std::vector<ScriptListNote> ScriptList::Build(const std::vector<std::string> &folders)
{
    std::vector<ScriptListNote> notes;
    std::vector<std::string> leftOut;
    const std::vector<std::string> paths = FindScripts(folders, &leftOut);
    for (std::string &path : leftOut)
        notes.push_back({ScriptListNote::NotAFile, std::move(path)});
    std::vector<ScriptEntry> entries;
    std::unordered_map<std::string, std::size_t> index;
    for (const std::string &path : paths) {
        // Taken before the read: a write that lands in between leaves an older stamp here, so the
        // next build reads the file again.
        const std::optional<ScriptStamp> stamp = stampOf(path);
        // find still searches the previous list, since the new one stays local until the end. Two
        // empty stamps compare equal, so the test of stamp itself is what forces a read when stat
        // failed.
        if (const ScriptEntry *before = find(path); before && stamp && before->stamp == stamp) {
            if (before->savedAsUtf8)
                notes.push_back({ScriptListNote::SavedAsUtf8, path});
            index.emplace(path, entries.size());
            entries.push_back(*before);
            continue;
        }
        const ScriptText script = LoadScript(path);
        if (script.error) {
            notes.push_back({script.error == EFBIG ? ScriptListNote::TooLarge : ScriptListNote::Unreadable, path,
                             script.error});
            continue;
        }
        if (script.convertedFromUtf8)
            notes.push_back({ScriptListNote::SavedAsUtf8, path});
        ScriptEntry entry;
        entry.path = path;
        entry.stamp = stamp;
        entry.savedAsUtf8 = script.convertedFromUtf8;
        entry.caption = ReadScriptKey(script.lines, "caption");
        entry.namesPage = !ReadScriptKey(script.lines, "address").empty();
        index.emplace(path, entries.size());
        entries.push_back(std::move(entry));
    }
    // List and index are replaced together, as the positions in one are valid only for the other.
    // Records of paths no longer found go here.
    m_entries = std::move(entries);
    m_index = std::move(index);
    return notes;
}

std::vector<std::size_t> ScriptList::IdleCandidates() const
{
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].namesPage && m_entries[i].failures < FailuresToLeaveOut)
            candidates.push_back(i);
    return candidates;
}

bool ScriptList::Failed(const std::string &path)
{
    // Equality, not >=, makes the third failure in a row the only one to return true; a fourth
    // counts 4 and returns false.
    ScriptEntry *entry = find(path);
    // A script taken out of the folder while its page was on the way counts no more.
    return entry && ++entry->failures == FailuresToLeaveOut;
}

void ScriptList::Succeeded(const std::string &path)
{
    if (ScriptEntry *entry = find(path); entry && entry->failures < FailuresToLeaveOut)
        entry->failures = 0;
}

ScriptEntry *ScriptList::find(const std::string &path)
{
    // The pointer goes into m_entries, so it must not be kept past the next Build or clear.
    const auto it = m_index.find(path);
    return it == m_index.end() ? nullptr : &m_entries[it->second];
}
