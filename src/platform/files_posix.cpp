// The files being written, at POSIX: created beside their names, written
// in large blocks, their write-back started early, put on the disk by
// themselves or by one flush of their file system, renamed into place.
#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FileIdentity identity_of(const struct stat& st)
{
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

} // namespace

bool identify_file(const std::string& path, FileIdentity& identity, bool& regular)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    regular = S_ISREG(st.st_mode);
    identity = identity_of(st);
    return true;
}

bool identify_descriptor(int descriptor, FileIdentity& identity)
{
    struct stat st;
    if (fstat(descriptor, &st) != 0)
        return false;
    identity = identity_of(st);
    return true;
}

int create_new_file(const std::string& path, const std::string& like)
{
    int descriptor;
    while ((descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)) < 0 && errno == EINTR) {
    }
    struct stat st;
    if (descriptor >= 0 && !like.empty() && stat(like.c_str(), &st) == 0)
        fchmod(descriptor, st.st_mode & 07777);
    return descriptor;
}

bool write_all(int descriptor, const char* bytes, std::size_t count)
{
    while (count > 0) {
        ssize_t n = write(descriptor, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

void start_write_back(int descriptor, std::uint64_t offset, std::uint64_t length)
{
    // Advice only: a file system that cannot (EINVAL, ESPIPE) is flushed
    // as before, and errno is left as it was.
    const int before = errno;
    sync_file_range(descriptor, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
    errno = before;
}

bool finish_file(int descriptor, OnDisk when)
{
    // Started now, the write-back leaves the group's flush less to wait for.
    if (when == OnDisk::soon)
        sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    // A file system that cannot sync (EINVAL) has nothing more to put on disk.
    bool on_disk = when != OnDisk::now || fdatasync(descriptor) == 0 || errno == EINVAL;
    int cause = errno;
    bool closed = close(descriptor) == 0 || errno == EINTR;
    if (!on_disk)
        errno = cause;
    return on_disk && closed;
}

void close_file(int descriptor)
{
    close(descriptor);
}

bool flush_file_system(const std::string& folder)
{
    int descriptor;
    while ((descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (descriptor < 0)
        return false;
    // syncfs reports the file system's write-back errors (since Linux 5.8).
    const bool on_disk = syncfs(descriptor) == 0;
    const int cause = errno;
    close(descriptor);
    errno = on_disk ? 0 : cause;
    return on_disk;
}

bool grouped_flush_supported()
{
    return true;
}

bool replace_file(const std::string& from, const std::string& to)
{
    return rename(from.c_str(), to.c_str()) == 0;
}

std::string program_file()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

bool may_write(const std::string& path)
{
    return access(path.c_str(), W_OK) == 0;
}

void remove_file_now(const char* path)
{
    int saved_errno = errno;
    unlink(path);
    errno = saved_errno;
}
