// SPDX-License-Identifier: MIT
#include "app/FileReplace.h"

#include "app/untTiko.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::function<int(ReplaceStep)> &seam()
{
    static std::function<int(ReplaceStep)> instance;
    return instance;
}

/// 0 to go on, else what the seam made of the step.
int atStep(ReplaceStep step)
{
    return seam() ? seam()(step) : 0;
}

std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// The temporary files are hidden and carry the file's name: ".setting.ini.XXXXXX".
std::string temporaryPrefix(const std::string &path)
{
    return "." + nameOf(path) + ".";
}

constexpr std::size_t temporarySuffixLength = 6; // mkstemp's XXXXXX

int writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

mode_t modeForNewFile()
{
    // The mode a plain create would get; mkstemp alone would make the file private.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

int errorOf(int result)
{
    return result == 0 ? 0 : errno;
}

} // namespace

void SetReplaceSeam(std::function<int(ReplaceStep)> newSeam)
{
    seam() = std::move(newSeam);
}

FileResult ReplaceFile(const std::string &path, std::string_view bytes)
{
    struct stat existing {};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : modeForNewFile();
    const std::string folder = folderOf(path);

    if (const int error = atStep(ReplaceStep::CreateTemporary))
        return {error == StopReplace ? ECANCELED : error};
    std::string temp = folder + "/" + temporaryPrefix(path) + std::string(temporarySuffixLength, 'X');
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return {errno};
    // What a killed process leaves: the temporary file, closed by the system.
    const auto killed = [fd] {
        ::close(fd);
        return FileResult{ECANCELED};
    };
    const auto failed = [&temp](int error) {
        ::unlink(temp.c_str());
        return FileResult{error};
    };

    int error = atStep(ReplaceStep::Write);
    if (error == StopReplace)
        return killed();
    if (error == 0)
        error = writeAll(fd, bytes);
    if (error == 0)
        error = errorOf(::fchmod(fd, mode));
    if (error == 0)
        error = atStep(ReplaceStep::SyncFile);
    if (error == StopReplace)
        return killed();
    if (error == 0)
        error = errorOf(::fsync(fd));
    // close reports a write that a network file system could not make.
    const int closed = errorOf(::close(fd));
    if (error == 0)
        error = closed;
    if (error == 0)
        error = atStep(ReplaceStep::Rename);
    if (error == StopReplace)
        return {ECANCELED};
    if (error == 0)
        error = errorOf(::rename(temp.c_str(), path.c_str()));
    if (error != 0)
        return failed(error);

    // Makes the rename itself survive a crash. The file is in place by now: a folder that
    // cannot be opened or flushed (some file systems have no way to) is no failure.
    if (atStep(ReplaceStep::SyncFolder) == 0) {
        if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return {};
}

std::vector<std::string> RemoveStrayTemporaries(const std::string &path, std::chrono::seconds age)
{
    std::vector<std::string> removed;
    const std::string prefix = temporaryPrefix(path);
    const auto oldest = std::filesystem::file_time_type::clock::now() - age;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folderOf(path), error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + temporarySuffixLength)
            continue;
        std::error_code ignored;
        // A link or a folder of that name is not one of the program's files.
        if (entry.is_symlink(ignored) || !entry.is_regular_file(ignored))
            continue;
        const auto written = entry.last_write_time(ignored);
        if (ignored || written > oldest)
            continue;
        if (std::filesystem::remove(entry.path(), ignored))
            removed.push_back(entry.path().string());
    }
    return removed;
}

FileResult ReadFileIfPresent(const std::string &path, std::string &bytes)
{
    if (std::optional<std::string> read = ReadWholeFile(path)) {
        bytes = std::move(*read);
        return {};
    }
    const int why = errno;
    bytes.clear();
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error)
        return {};
    return {why != 0 ? why : EIO};
}
