// Stands in for fdatasync(2) when preloaded (LD_PRELOAD): every call fails with EIO, as it does
// when the disk could not take the data written. fsync(2) is left alone, so a program that
// ignored a failed fdatasync would still see its final fsync succeed.
#include <cerrno>

extern "C" int fdatasync(int) {
    errno = EIO;
    return -1;
}
