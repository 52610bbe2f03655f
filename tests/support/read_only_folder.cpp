/*
 * Runs a program with a folder made unwritable and reports how the run went. The parent opens the
 * output files and a pipe, then forks. As root, the child unshares its mount namespace and
 * remounts the folder read-only; it then checks with a probe file that writing really fails, and
 * execs the program. Any reason the setup failed comes back through the close-on-exec pipe, so an
 * empty read means the exec succeeded. For a user other than root, the folder's mode is narrowed
 * before the fork and restored after the child ends.
 */
#include "support/read_only_folder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/temp_dir.h"

namespace kestrin::test {
namespace {

// In the child: makes `folder` read-only for this process alone; empty when
// done, else why not.
std::string MountReadOnly(const std::string& folder) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  // Private, so that the mounts below are not seen outside.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  // Binding the folder onto itself makes it a mount point, which the next call can then remount
  // read-only.
  if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return std::string("mount --bind: ") + std::strerror(errno);
  if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return std::string("mount -o remount,bind,ro: ") + std::strerror(errno);
  return {};
}

// A file cannot be made in the folder.
bool Unwritable(const std::string& folder) {
  const std::string probe = folder + "/.write-probe";
  // O_EXCL refuses a file that already exists under that name; a probe file that was made is
  // removed, so the folder is left as it was.
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  close(fd);
  unlink(probe.c_str());
  return false;
}

}  // namespace

ReadOnlyRun RunWithReadOnlyFolder(const std::string& folder, const std::vector<std::string>& argv,
                                  const std::string& scratch) {
  ReadOnlyRun run;
  const bool root = geteuid() == 0;
  struct stat before {};
  if (stat(folder.c_str(), &before) != 0) {
    run.why = "no folder " + folder;
    return run;
  }
  // Masking with 0555 clears only the write bits, so 0755 becomes 0555 and reading and searching
  // still work.
  if (!root) chmod(folder.c_str(), before.st_mode & 0555);
  const std::string out_path = scratch + "/read-only-run.out", err_path = scratch + "/read-only-run.err";
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int why[2];
  // Each early return restores the folder's original mode first.
  if (out < 0 || err < 0 || pipe2(why, O_CLOEXEC) != 0) {
    run.why = std::string("cannot capture the output: ") + std::strerror(errno);
    if (!root) chmod(folder.c_str(), before.st_mode);
    return run;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    std::string problem = root ? MountReadOnly(folder) : std::string();
    // The probe runs in the child after any mount, so it tests the same view of the folder the
    // program will get.
    if (problem.empty() && !Unwritable(folder)) problem = "the folder can still be written";
    if (problem.empty()) {
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      execv(args[0], args.data());
      problem = std::string("exec ") + args[0] + ": " + std::strerror(errno);
    }
    (void)!write(why[1], problem.data(), problem.size());
    _exit(125);
  }
  // The parent must close its own write end, or the read below would never see end of file.
  close(why[1]);
  close(out);
  close(err);
  char buffer[512];
  for (ssize_t n; (n = read(why[0], buffer, sizeof buffer)) > 0;) run.why.append(buffer, static_cast<size_t>(n));
  close(why[0]);
  int status = 0;
  // child < 0 means fork failed; the mode is still restored before that error is reported.
  if (child > 0) waitpid(child, &status, 0);
  if (!root) chmod(folder.c_str(), before.st_mode);
  if (child < 0) {
    run.why = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  if (!run.why.empty()) return run;
  run.ran = true;
  // A death by signal maps to 128 plus the signal number, as shells report it: SIGKILL (9) gives
  // 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  return run;
}

}  // namespace kestrin::test
