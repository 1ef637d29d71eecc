// Runs a program in a process that the kernel refuses memory both writable
// and executable (PR_SET_MDWE with PR_MDWE_REFUSE_EXEC_GAIN, what a
// service's MemoryDenyWriteExecute= does on new kernels); its children
// inherit the refusal.
//   nowx PROGRAM [ARG...]
// Exit 77 where the kernel has no such setting, 126 when it refuses it.
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: nowx PROGRAM [ARG...]\n");
    return 2;
  }
  if (prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0L, 0L, 0L) != 0) {
    fprintf(stderr, "nowx: PR_SET_MDWE: %s\n", strerror(errno));
    return errno == EINVAL ? 77 : 126;
  }
  execv(argv[1], argv + 1);
  fprintf(stderr, "nowx: %s: %s\n", argv[1], strerror(errno));
  return 127;
}
