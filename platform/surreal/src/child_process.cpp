/*
 * Starts a child process with pipes on its standard input and output, and later collects its exit.
 * spawn_child hands the work to one lasting thread and blocks until the new program is running or
 * has failed to start. A third pipe carries the failure back across the fork. The caller then owns
 * the pid and two descriptors, and passes the pid to reap_child when done.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform::surreal::detail {

namespace {

// PR_SET_PDEATHSIG fires when the *thread* that forked ends, not the process. Forking from a
// pool thread that later retires would kill the host early, so every fork happens on this one
// thread, which lives as long as the process.
class ForkThread {
public:
    static ForkThread& instance() {
        static ForkThread* thread = new ForkThread();  // never destroyed: it must outlive everything
        return *thread;
    }

    // Blocks until the job has run, which is why the queue may hold a mere reference to the local
    // task, and why a job may capture the caller's locals by reference. An exception from the job
    // reaches the caller through the future. Calling run from inside a job would wait for itself
    // forever.
    template <class F>
    auto run(F job) -> decltype(job()) {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace_back([&task] { task(); });
        }
        wake_.notify_one();
        return result.get();
    }

private:
    ForkThread() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [this] { return !jobs_.empty(); });
                    // Taken out under the lock but run after it is released, so other callers can
                    // queue while a fork is under way.
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// Returns once exec has succeeded or failed. execve does not search PATH, so program must be a
// path to the file.
std::expected<Child, Error> fork_and_exec(const std::string& program, const std::vector<std::string>& args,
                                          const std::vector<std::pair<std::string, std::string>>& extra_env) {
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : extra_env) {
            // The '=' test makes the whole name match: for PATH, "PATH=/bin" is dropped but
            // "PATHS=x" stays.
            if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=') replaced = true;
        }
        if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into env_text, which must not grow or change from here until exec; the
    // same holds for argv and argv_text.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps the pipes' own descriptors out of the new program; the copies dup2 makes
    // on standard input and output lack the flag and survive.
    int in_pipe[2], out_pipe[2], status_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::connection(std::string("pipe: ") + std::strerror(errno)));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        close_quietly(in_pipe[0]), close_quietly(in_pipe[1]);
        return std::unexpected(Error::connection(std::string("pipe: ") + std::strerror(errno)));
    }
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close_quietly(fd);
        return std::unexpected(Error::connection(std::string("pipe: ") + std::strerror(errno)));
    }
    // Taken before the fork, so the child can tell whether it has already been given another
    // parent.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
        ::dup2(in_pipe[0], STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        int error = errno;
        [[maybe_unused]] auto n = ::write(status_pipe[1], &error, sizeof error);
        ::_exit(127);
    }
    // Saved first, because the closes below may overwrite errno.
    int fork_errno = errno;
    close_quietly(in_pipe[0]);
    close_quietly(out_pipe[1]);
    // With this end left open here, the read below would never see end of file after a successful
    // exec.
    close_quietly(status_pipe[1]);
    if (pid < 0) {
        close_quietly(in_pipe[1]), close_quietly(out_pipe[0]), close_quietly(status_pipe[0]);
        return std::unexpected(Error::connection(std::string("fork: ") + std::strerror(fork_errno)));
    }
    // The status pipe closes on exec (nothing read) or carries exec's errno.
    int exec_errno = 0;
    ssize_t n;
    do {
        n = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    close_quietly(status_pipe[0]);
    // Zero bytes mean that exec closed the pipe; otherwise the child has written its errno and is
    // exiting, so it is reaped here to leave no zombie.
    if (n > 0) {
        close_quietly(in_pipe[1]), close_quietly(out_pipe[0]);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(Error::connection("Cannot start the database host " + program + ": " +
                                                 std::strerror(exec_errno)));
    }
    return Child{pid, in_pipe[1], out_pipe[0]};
}

}  // namespace

std::expected<Child, Error> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<std::pair<std::string, std::string>>& extra_env) {
    // Capturing by reference is sound because run returns only after the job is done.
    return ForkThread::instance().run([&] { return fork_and_exec(program, args, extra_env); });
}

// Returns at once; the detached thread takes over the pid, so nobody else should wait for it.
void reap_child(pid_t pid) {
    std::thread([pid] {
        using namespace std::chrono_literals;
        // The host exits when its input closes; give it a moment before forcing it.
        for (auto waited = 0ms; waited < 5s; waited += 10ms) {
            // Zero means still running. The pid means it was reaped just now, and -1 that there is
            // nothing to wait for; both end the polling.
            if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }).detach();
}

std::string dbhost_program() {
    // A variable set to the empty string counts as unset.
    if (const char* path = std::getenv("VELKA_DBHOST"); path && *path) return path;
    return VELKA_DBHOST_DEFAULT;
}

}  // namespace platform::surreal::detail
