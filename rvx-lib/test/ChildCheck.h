#pragma once

// Checks that run in a forked child process: set-ups the test process must not get (resource
// limits, mounts), and permission errors, which root never meets. The tests run as root in CI, so
// a permission check drops the child to the user nobody instead of skipping.

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>

// Exit status of a child whose set-up the machine does not allow.
constexpr int cannotSetUpChild = 77;

// Runs `check` in a child after `setUp`. The child's exit status: 0 when its expectations held,
// 1 when one failed (the child reports it in the test's output), cannotSetUpChild when `setUp`
// answered false, 128 plus the signal number when a signal ended it.
inline int runInChild(const std::function<bool()>& setUp, const std::function<void()>& check)
{
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!setUp())
            ::_exit(cannotSetUpChild);
        check();
        std::cout.flush();
        ::_exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `check` in a child without root's privileges: as root, `folder` and everything in it is
// handed to the user nobody first and the child becomes nobody; any other user is unprivileged
// already. Skips only when the machine has no such user or the child cannot reach `folder`.
inline void runUnprivileged(const boost::filesystem::path& folder, const std::function<void()>& check)
{
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr)
            GTEST_SKIP() << "no user nobody to drop to";
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
        ::lchown(folder.c_str(), uid, gid);
        for (boost::filesystem::recursive_directory_iterator entry(folder), end; entry != end; ++entry)
            ::lchown(entry->path().c_str(), uid, gid);
    }
    const auto dropPrivileges = [&] {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            return false;
        return ::access(folder.c_str(), R_OK | W_OK | X_OK) == 0;
    };
    const int status = runInChild(dropPrivileges, check);
    if (status == cannotSetUpChild)
        GTEST_SKIP() << "the child cannot become an unprivileged user that may use " << folder;
    EXPECT_EQ(status, 0) << "the unprivileged child failed";
}
