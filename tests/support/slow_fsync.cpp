// Loaded into a quillbox-serve under test with LD_PRELOAD: every fsync(2) first
// sleeps QUILLBOX_TEST_FSYNC_DELAY_MS milliseconds, as on a slow disk.
#include <cstdlib>
#include <dlfcn.h>
#include <time.h>

extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    if (const char *delay = std::getenv("QUILLBOX_TEST_FSYNC_DELAY_MS")) {
        const long ms = std::atol(delay);
        timespec pause{ms / 1000, (ms % 1000) * 1'000'000};
        while (nanosleep(&pause, &pause) != 0) {}
    }
    return real(fd);
}
