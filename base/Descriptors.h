#ifndef TARN_BASE_DESCRIPTORS_H
#define TARN_BASE_DESCRIPTORS_H

#include <unistd.h>

#include <vector>

// File descriptors a step holds for a moment: each one kept is closed when the step ends,
// on every path out of it.
class Descriptors {
public:
    Descriptors() = default;
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    ~Descriptors() {
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
    }
    // Returns fd, so that an open can be kept where it is made.
    int keep(int fd) {
        m_fds.push_back(fd);
        return fd;
    }

private:
    std::vector<int> m_fds;
};

#endif
