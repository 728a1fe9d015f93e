/*
 * Runs a program with standard error on the slave side of a raw-mode pseudo-terminal, standard
 * output on a pipe and standard input from /dev/null. It gathers both streams until each reaches
 * end of file. The parent polls the two descriptors together, so neither fills up while the other
 * is being read. It then reaps the child and reports its exit code, or -1 when the child did not
 * exit normally.
 */
#include "tests/support/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

TerminalRun run_on_terminal(const std::vector<std::string>& argv, const std::string& cwd, unsigned short columns) {
  TerminalRun result;
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  // With columns 0 no window size is passed, so the program finds no width on the terminal.
  if (openpty(&master, &slave, nullptr, nullptr, columns ? &size : nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return result;
  }
  termios mode{};
  tcgetattr(slave, &mode);
  // Raw mode stops the terminal from translating newlines, so terminal holds the bytes exactly as
  // standard error wrote them.
  cfmakeraw(&mode);
  tcsetattr(slave, TCSANOW, &mode);
  int out_pipe[2];
  if (pipe(out_pipe) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Exit code 126 marks a failed chdir and 127 a failed execv, so the two can be told apart.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, STDIN_FILENO);
    close(master);
    close(out_pipe[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes its copies of the slave and the pipe's write end. Otherwise neither stream
  // would ever reach end of file.
  close(slave);
  close(out_pipe[1]);
  pollfd fds[2] = {{master, POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
  bool open_fds[2] = {true, true};
  while (open_fds[0] || open_fds[1]) {
    // Sixty seconds with nothing on either descriptor is taken as a hang: the child is killed and
    // the loop ends.
    if (poll(fds, 2, 60000) <= 0) {
      ADD_FAILURE() << "the tool did not finish";
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open_fds[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      // A read of zero or an error ends that stream, as when the master reports the slave closed.
      // Setting fd to -1 makes poll skip it.
      if (n <= 0) {
        open_fds[i] = false;
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? result.terminal : result.out).append(buffer, static_cast<size_t>(n));
    }
  }
  close(master);
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace testsupport
