// Runs a program with a folder that cannot be written, root included. File
// mode bits do not stop root (which the tests run as), so as root the program
// runs in a private mount namespace of its own where the folder is a
// read-only bind mount of itself: nothing changes outside it. As any other
// user the folder's write permission is taken away for the run.
#pragma once

#include <string>
#include <vector>

namespace kestrin::test {

struct ReadOnlyRun {
  bool ran = false;
  std::string why;  // when !ran: why no read-only folder could be made (for the skip)
  int status = -1;  // the program's exit status
  std::string out, err;
};

// argv[0] is the program's path. `scratch` is a writable folder for the
// captured output.
ReadOnlyRun RunWithReadOnlyFolder(const std::string& folder, const std::vector<std::string>& argv,
                                  const std::string& scratch);

}  // namespace kestrin::test
