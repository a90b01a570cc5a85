// Runs a program as a user would from a shell: arguments as given, extra
// environment variables, standard input from a text, standard output and
// error captured whole.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Spawns a child with its three standard streams bound to temporary files, waits for it to end,
// then reads the two output files back and deletes all three. Files rather than pipes let the
// child write before anyone reads, so neither side blocks on a full pipe.
extern char** environ;

namespace palimbra::testsupport {

struct ProcessResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

inline std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline ProcessResult RunProcess(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env = {}, const std::string& input = "") {
  namespace fs = std::filesystem;
  static int counter = 0;
  // The process id keeps concurrent test processes apart and the counter successive calls: the
  // second run in process 71 uses palimbra-run-71-2 with .in, .out and .err.
  const fs::path base =
      fs::temp_directory_path() / ("palimbra-run-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  const fs::path in = base.string() + ".in", out = base.string() + ".out", err = base.string() + ".err";
  std::ofstream(in, std::ios::binary) << input;

  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Inherited entries that env overrides are dropped, so the child does not see both values.
    if (!env.contains(kv.substr(0, kv.find('=')))) envText.push_back(kv);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers refer into envText, so it must not grow or change from here until the spawn.
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (std::string& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ProcessResult r;
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    // An exit code of 3 gives 3; death by a signal gives -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  } else {
    r.err = "cannot start " + argv[0];
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = ReadWhole(out);
  // Appended, so that the message of a failed start survives.
  r.err += ReadWhole(err);
  std::error_code ec;
  fs::remove(in, ec);
  fs::remove(out, ec);
  fs::remove(err, ec);
  return r;
}

}  // namespace palimbra::testsupport
