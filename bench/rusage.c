/* Runs one command and prints its own cost: wall seconds, minor faults and
 * peak RSS in KiB, then the exit status ("timeout" when it was stopped).
 * A small static parent matters: Linux carries the peak RSS of the forked
 * image across exec, so measuring from a large interpreter would report the
 * interpreter's size for every small child.
 *
 *   rusage TIMEOUT_SECONDS STDOUT_FILE COMMAND [ARGS...]
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: rusage TIMEOUT_SECONDS STDOUT_FILE COMMAND [ARGS...]\n");
    return 2;
  }
  double timeout = atof(argv[1]);
  double start = now();
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  int stopped = 0;
  for (;;) {
    pid_t r = wait4(pid, &status, WNOHANG, &ru);
    if (r == pid) break;
    if (r < 0) return 2;
    if (timeout > 0 && now() - start > timeout && !stopped) {
      kill(pid, SIGKILL);
      stopped = 1;
    }
    usleep(stopped ? 1000 : 200);
  }
  double wall = now() - start;
  /* CPU time hardly moves with other load on the machine; wall time does. */
  double cpu =
      (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  if (stopped) {
    printf("%.6f %ld %ld timeout %.6f\n", wall, ru.ru_minflt, ru.ru_maxrss, cpu);
  } else {
    printf("%.6f %ld %ld %d %.6f\n", wall, ru.ru_minflt, ru.ru_maxrss,
           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), cpu);
  }
  return 0;
}
