/* Runs a piece of a test in a forked child with its standard error
 * captured: the guard switch cannot be turned off once on, and a hang or an
 * abort must fail the test, not the suite. */
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

struct child_result {
    int status;      /* as from waitpid */
    std::string err; /* everything written to descriptor 2 */
};

/* Failures of EXPECT/ASSERT inside body are printed by the child and turn
 * into its exit status 3. A body still running after timeout seconds is
 * killed by SIGALRM. */
template <typename Body>
child_result run_in_child(Body body, unsigned timeout = 30)
{
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {-1, {}};
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        alarm(timeout);
        body();
        std::fflush(nullptr);
        _exit(testing::Test::HasFailure() ? 3 : 0);
    }
    close(fds[1]);
    child_result result{-1, {}};
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        result.err.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

inline bool exited_cleanly(const child_result &r)
{
    return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
