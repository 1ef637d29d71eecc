/* Preloaded into the daemon by kvtbench_client: notes the monotonic clock
 * of every post of \SEM32\KVTCLIENT, just before the post itself, in the
 * file that KVT_BENCH_POSTS names (a count, then one time in ns per post),
 * so that the benchmark can tell how long its wake-up took. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cfgpipe.h"
#include "os2sem.h"

typedef APIRET (*PFNPOST)(HEV);

typedef struct _POSTLOG {
  uint64_t cPosts;   /* posts noted so far */
  uint64_t aullNs[]; /* CLOCK_MONOTONIC of each, in ns */
} POSTLOG;

static PFNPOST pfnRealPost;
static HEV hevClientSem;
static POSTLOG *pLog;
static uint64_t cSlots;
static pthread_once_t SetUpOnce = PTHREAD_ONCE_INIT;

static void SetUp(void) {
  union {
    void *pv;
    PFNPOST pfn;
  } u;
  const char *pszPath = getenv("KVT_BENCH_POSTS");
  struct stat st;
  int fd;
  u.pv = dlsym(RTLD_NEXT, "DosPostEventSem");
  pfnRealPost = u.pfn;
  /* This process holds the semaphore already: the open returns its handle. */
  if (DosOpenEventSem(KVT_SEM_CLIENT, &hevClientSem) != NO_ERROR) hevClientSem = 0;
  if (pszPath == NULL || (fd = open(pszPath, O_RDWR | O_CLOEXEC)) < 0) return;
  if (fstat(fd, &st) == 0 && (size_t)st.st_size > sizeof(POSTLOG)) {
    void *pv = mmap(NULL, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pv != MAP_FAILED) {
      pLog = (POSTLOG *)pv;
      cSlots = ((uint64_t)st.st_size - sizeof(POSTLOG)) / sizeof(uint64_t);
    }
  }
  close(fd);
}

APIRET DosPostEventSem(HEV hev) {
  pthread_once(&SetUpOnce, SetUp);
  if (pfnRealPost == NULL) return ERROR_INVALID_HANDLE;
  /* Only the collector thread posts the client semaphore. */
  if (pLog != NULL && hev == hevClientSem && hev != 0) {
    struct timespec ts;
    uint64_t k = __atomic_load_n(&pLog->cPosts, __ATOMIC_RELAXED);
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (k < cSlots) {
      pLog->aullNs[k] = (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
      __atomic_store_n(&pLog->cPosts, k + 1, __ATOMIC_RELEASE);
    }
  }
  return pfnRealPost(hev);
}
