/* Runs one command single-stepped under ptrace and writes every distinct
 * instruction address it executed, in hex, one per line, to OUT. A tool for
 * scripts/request-text.py: unlike an emulator it sees what the real process
 * runs on this processor (the string functions the C library picks for it,
 * the vDSO set-up), which is what decides the pages a request touches.
 *
 *   trace-text OUT COMMAND [ARGS...]      (standard output and error discarded)
 *
 * About 60 microseconds a step on a virtual machine: a typical request of
 * 600,000 instructions takes half a minute.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: trace-text OUT COMMAND [ARGS...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) _exit(127);
    dup2(null, 1);
    dup2(null, 2);
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) return 2;
  /* Open addressing over a power-of-two table, kept under half full. */
  size_t cap = (size_t)1 << 20, count = 0;
  uint64_t* seen = calloc(cap, sizeof *seen);
  if (seen == NULL) return 2;
  for (;;) {
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, 0, &regs) == 0 && regs.rip != 0) {
      uint64_t a = regs.rip;
      size_t h = (size_t)((a * 0x9E3779B97F4A7C15ull) >> 20) & (cap - 1);
      while (seen[h] != 0 && seen[h] != a) h = (h + 1) & (cap - 1);
      if (seen[h] == 0) {
        seen[h] = a;
        if (++count * 2 > cap) {
          fprintf(stderr, "trace-text: more than %zu distinct addresses\n", cap / 2);
          kill(pid, SIGKILL);
          return 2;
        }
      }
    }
    if (ptrace(PTRACE_SINGLESTEP, pid, 0, 0) != 0) break;
    if (waitpid(pid, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
  }
  FILE* out = fopen(argv[1], "w");
  if (out == NULL) return 2;
  for (size_t i = 0; i < cap; ++i) {
    if (seen[i] != 0) fprintf(out, "%llx\n", (unsigned long long)seen[i]);
  }
  return fclose(out) == 0 ? 0 : 2;
}
