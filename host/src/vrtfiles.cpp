/*
 * Reads a regular file of limited size into memory and tells the reasons for refusal apart. It
 * opens first and then checks the descriptor, so the file examined is the one read even if the
 * name is changed meanwhile.
 */
#include "vrtfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

namespace vrt {
namespace files {

SmallFile readSmallFile(const QString& path, qint64 maxBytes, QByteArray* content, int* error,
                        bool followLinks)
{
    // O_NONBLOCK keeps open from waiting on a FIFO without a writer, which then ends as
    // NotRegular.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    const int fd = ::open(QFile::encodeName(path).constData(), flags);
    if (fd < 0) {
        if (error)
            *error = errno;
        return errno == ENOENT ? SmallFile::Missing : SmallFile::Unreadable;
    }
    struct stat st;
    SmallFile result = SmallFile::Read;
    if (::fstat(fd, &st) != 0) {
        if (error)
            *error = errno;
        result = SmallFile::Unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        result = SmallFile::NotRegular;
    } else if (st.st_size > maxBytes) {
        result = SmallFile::TooLarge;
    }
    if (result == SmallFile::Read) {
        content->resize(int(st.st_size));
        size_t done = 0;
        while (done < size_t(st.st_size)) {
            const ssize_t n = ::read(fd, content->data() + done, size_t(st.st_size) - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A file that shrank after fstat ends early; the resize below cuts content to the
            // bytes that arrived.
            if (n <= 0)
                break;
            done += size_t(n);
        }
        content->resize(int(done));
    }
    ::close(fd);
    return result;
}

}  // namespace files
}  // namespace vrt
