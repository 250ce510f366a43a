#pragma once
// Disks that misbehave on purpose, mounted for one test. A full disk: a small
// tmpfs mounted over the program's home folder, which a filler file then takes
// up to the last few pages; the log folder stays on the real disk (a link), so
// the test can read what was logged. A read-only folder: a folder bound onto
// itself read-only, as a home folder on a read-only file system is. Mounting
// needs root, as the tests have here and in CI (where permission bits would
// not stop root); elsewhere mounted() is false and error() says why, for the
// test to skip with.

#include <QString>

namespace corvane::test {

class TempHome;

class SmallDisk
{
public:
    static constexpr qint64 PAGE = 4096;

    explicit SmallDisk(const TempHome &home, int kib = 256);
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool mounted() const { return m_mounted; }
    QString error() const { return m_error; }
    // Leaves exactly `pages` pages free; answers false when it could not.
    bool fill_leaving(int pages);

private:
    QString m_folder;
    bool m_mounted = false;
    QString m_error;
};

class ReadOnlyMount
{
public:
    // Whatever the folder holds stays readable; nothing can be written in it.
    explicit ReadOnlyMount(const QString &folder);
    ~ReadOnlyMount();
    ReadOnlyMount(const ReadOnlyMount &) = delete;
    ReadOnlyMount &operator=(const ReadOnlyMount &) = delete;

    bool mounted() const { return m_mounted; }
    QString error() const { return m_error; }

private:
    QString m_folder;
    bool m_mounted = false;
    QString m_error;
};

} // namespace corvane::test
