// SPDX-License-Identifier: MIT
#include "script/ScriptFiles.h"

#include "app/EditedText.h"
#include "app/untTiko.h"

#include <filesystem>
#include <map>
#include <system_error>

std::vector<std::string> FindScripts(const std::vector<std::string> &folders, std::vector<std::string> *leftOut)
{
    namespace fs = std::filesystem;
    // Directory listings come in no useful order on Linux file systems; the menu follows the names.
    std::map<std::string, std::string> byName;
    for (const std::string &folder : folders) {
        std::error_code error;
        for (fs::directory_iterator it(fs::path(folder), error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            // Hidden files start with a dot here; a folder named x.tks is no script.
            if (name.starts_with('.') || name.size() <= 4 ||
                FoldAscii(std::string_view(name).substr(name.size() - 4)) != ".tks")
                continue;
            std::error_code kind;
            if (it->is_regular_file(kind))
                byName.try_emplace(name, it->path().string());
            else if (leftOut)
                leftOut->push_back(it->path().string());
        }
    }
    std::vector<std::string> paths;
    for (auto &[name, path] : byName)
        paths.push_back(std::move(path));
    return paths;
}

ScriptText LoadScript(const std::string &path)
{
    ScriptText script;
    std::optional<std::string> bytes = ReadWholeFile(path, &script.error, MaxScriptBytes);
    if (!bytes)
        return script;
    script.convertedFromUtf8 = BringEditedTextToSjis(*bytes);
    script.lines = SplitLines(*bytes);
    return script;
}
