// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/process.hpp"

// Starts child processes with posix_spawn and tracks them by pid and pipe descriptors. Both
// run_process and ChildProcess::start go through spawn, which builds the pipes, arguments and
// environment. run_process then drains two separate pipes to their end and reaps the child, while
// a ChildProcess keeps the pid in handle_ and reads one merged, non-blocking pipe when output() is
// called. A handle_ of -1 means there is no child left to signal or reap.
extern char** environ;

namespace korvane::testing {
namespace {

std::vector<std::string> merged_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Applied after the inherited variables, so an option replaces or removes the parent's entry of
  // the same name.
  for (const auto& [k, v] : options.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

struct Spawned {
  pid_t pid;
  int out_fd;
  int err_fd;
};

// Where the child's standard output and error go.
enum class Streams { Inherit, Separate, Merged };

std::expected<Spawned, std::string> spawn(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                          const ProcessOptions& options, Streams streams) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (streams == Streams::Separate) {
    // O_CLOEXEC keeps the pipe's own descriptors out of the started program; the dup2 copies at 1
    // and 2 do not carry the flag. A stray write end held by some other child would delay end of
    // file.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  } else if (streams == Streams::Merged) {
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
  }
  // File actions run before the program is executed, so a relative exe is looked up from this
  // folder.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  std::vector<std::string> argv_s{exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must stay alive and unchanged until posix_spawn
  // returns; envp depends on env_s in the same way.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = merged_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the message below uses rc and not errno.
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Our copies of the child's ends (-1 where there is none).
  for (int fd : {out_pipe[1], err_pipe[1]})
    if (fd >= 0) close(fd);
  if (rc != 0) {
    for (int fd : {out_pipe[0], err_pipe[0]})
      if (fd >= 0) close(fd);
    return std::unexpected("posix_spawn " + exe.string() + ": " + std::strerror(rc));
  }
  return Spawned{pid, out_pipe[0], err_pipe[0]};
}

// A child that exits with 3 gives 3; one ended by a signal, such as the SIGKILL from kill(), gives
// -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

std::expected<ProcessResult, std::string> run_process(const std::filesystem::path& exe,
                                                      const std::vector<std::string>& args,
                                                      const ProcessOptions& options) {
  auto s = spawn(exe, args, options, Streams::Separate);
  if (!s) return std::unexpected(s.error());
  ProcessResult r;
  // Both pipes are watched together: reading one to its end first could hang once the child fills
  // the other and blocks. The loop ends when both reach end of file, so a grandchild that still
  // holds a write end prolongs it.
  pollfd fds[2] = {{s->out_fd, POLLIN, 0}, {s->err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      // A hang-up can arrive with data still buffered, so the pipe is closed only when read
      // returns no more bytes.
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream drops out while the other goes
        // on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = decode_status(status);
  return r;
}

std::expected<ChildProcess, std::string> ChildProcess::start(const std::filesystem::path& exe,
                                                             const std::vector<std::string>& args,
                                                             const ProcessOptions& options) {
  auto s = spawn(exe, args, options, options.capture_output ? Streams::Merged : Streams::Inherit);
  if (!s) return std::unexpected(s.error());
  // Read without blocking: output() takes what is there.
  if (s->out_fd >= 0) fcntl(s->out_fd, F_SETFL, fcntl(s->out_fd, F_GETFL) | O_NONBLOCK);
  return ChildProcess(s->pid, s->out_fd);
}

ChildProcess::~ChildProcess() {
  // Waiting after the kill reaps the child, which would otherwise remain a zombie.
  if (handle_ > 0) {
    kill();
    (void)wait();
  }
  close_output_pipe();
}

void ChildProcess::close_output_pipe() {
  // The exchange marks the pipe closed, so a second call does not close a descriptor number that
  // may have been reused.
  if (output_pipe_ >= 0) close(static_cast<int>(std::exchange(output_pipe_, -1)));
}

const std::string& ChildProcess::output() {
  char buf[4096];
  while (output_pipe_ >= 0) {
    const ssize_t n = read(static_cast<int>(output_pipe_), buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) close_output_pipe();  // every writer is gone
      break;                            // or nothing there right now
    }
  }
  return output_;
}

void ChildProcess::kill() {
  if (handle_ > 0) ::kill(static_cast<pid_t>(handle_), SIGKILL);
}

int ChildProcess::wait() {
  if (handle_ <= 0) return -1;
  int status = 0;
  while (waitpid(static_cast<pid_t>(handle_), &status, 0) < 0 && errno == EINTR) {
  }
  // The pid may be reused once reaped; forgetting it keeps a later kill() or the destructor from
  // hitting another process.
  handle_ = -1;
  return decode_status(status);
}

bool ChildProcess::running() {
  if (handle_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
  if (r == 0) return true;
  handle_ = -1;
  return false;
}

bool running_under_wine() { return false; }

std::filesystem::path host_path(std::string_view path) { return std::filesystem::path(std::string(path)); }

}  // namespace korvane::testing
