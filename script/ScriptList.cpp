// SPDX-License-Identifier: MIT
#include "script/ScriptList.h"

#include "script/ScriptFiles.h"
#include "script/kiroruscript.h"

#include <algorithm>
#include <system_error>

std::vector<ScriptListNote> ScriptList::Build(const std::vector<std::string> &folders)
{
    std::vector<ScriptListNote> notes;
    std::vector<std::string> leftOut;
    const std::vector<std::string> paths = FindScripts(folders, &leftOut);
    for (std::string &path : leftOut)
        notes.push_back({ScriptListNote::NotAFile, std::move(path)});
    std::vector<ScriptEntry> entries;
    for (const std::string &path : paths) {
        ScriptEntry entry;
        entry.path = path;
        std::error_code ignored; // an unknown time only makes the script count as edited
        entry.written = std::filesystem::last_write_time(path, ignored);
        const ScriptText script = LoadScript(path);
        if (script.error) {
            notes.push_back({ScriptListNote::Unreadable, path, script.error});
            continue;
        }
        if (script.convertedFromUtf8)
            notes.push_back({ScriptListNote::SavedAsUtf8, path});
        entry.caption = ReadScriptKey(script.lines, "caption");
        entry.namesPage = !ReadScriptKey(script.lines, "address").empty();
        if (const ScriptEntry *before = find(path); before && before->written == entry.written)
            entry.failures = before->failures;
        entries.push_back(std::move(entry));
    }
    m_entries = std::move(entries);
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
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&path](const ScriptEntry &entry) { return entry.path == path; });
    return it == m_entries.end() ? nullptr : &*it;
}
