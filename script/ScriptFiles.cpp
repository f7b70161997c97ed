#include "script/ScriptFiles.h"

#include "app/untTiko.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

std::vector<std::string> FindScripts(const std::string &dir)
{
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    std::error_code error;
    for (fs::directory_iterator it(fs::path(dir) / "Scripts", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Hidden files start with a dot here; a folder named x.tks is no script.
        if (name.starts_with('.') || !it->is_regular_file(error))
            continue;
        if (name.size() > 4 && FoldAscii(std::string_view(name).substr(name.size() - 4)) == ".tks")
            paths.push_back(it->path().string());
    }
    // Directory listings come in no useful order on Linux file systems; the menu follows the names.
    std::sort(paths.begin(), paths.end());
    return paths;
}
