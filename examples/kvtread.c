/* kvtread: a monitoring application on the client library. It starts the
 * collector for the groups named on its command line, reads COUNT buffers
 * under the semaphore handshake, prints each one, and stops.
 *   kvtread SECONDS COUNT [GROUP...]      e.g. kvtread 1 5 CPU MEM "DISK 01"
 *   kvtread --version */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kvtapi.h"
#include "kvtversion.h"
#include "os2sem.h"

/* The buffer's integers are little-endian. */
static ULONG GetU32(const BYTE *pb) {
  return (ULONG)pb[0] | (ULONG)pb[1] << 8 | (ULONG)pb[2] << 16 | (ULONG)pb[3] << 24;
}

int main(int argc, char **argv) {
  PVOID pDeltaDataBuf = NULL;
  HEV hevClient = 0, hevServer = 0;
  ULONG ulPosts, cb, i;
  long lCount;
  int n;
  USHORT rc;

  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("kvtread %s\n", KVT_VERSION);
    return fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc < 3 || atoi(argv[1]) <= 0 || (lCount = atol(argv[2])) <= 0) {
    fprintf(stderr, "usage: kvtread SECONDS COUNT [GROUP...]\n       kvtread --version\n");
    return 2;
  }
  rc = KvtApiInit();
  if (rc != 0) {
    fprintf(stderr, "kvtread: KvtApiInit failed with %u\n", (unsigned)rc);
    return 1;
  }
  rc = KvtApiStart(argv + 3, (USHORT)(argc - 3), (USHORT)atoi(argv[1]), &pDeltaDataBuf, &hevClient, &hevServer, 0);
  if (rc != 0) {
    fprintf(stderr, "kvtread: KvtApiStart failed with %u\n", (unsigned)rc);
    return 1;
  }
  for (n = 1; n <= lCount; n++) {
    const BYTE *pb = (const BYTE *)pDeltaDataBuf;
    if (DosWaitEventSem(hevClient, SEM_INDEFINITE_WAIT) != 0) break;
    DosResetEventSem(hevClient, &ulPosts);
    cb = GetU32(pb);
    if (cb < 10 || cb > 0x40000) cb = 10; /* never read past the buffer */
    printf("buffer %d: %lu bytes, %lu ticks:", n, (unsigned long)cb, (unsigned long)GetU32(pb + 4));
    for (i = 8; i < cb; i++) printf(" %02x", pb[i]);
    printf("\n");
    DosPostEventSem(hevServer);
  }
  rc = KvtApiStop();
  printf("stopped: %u\n", (unsigned)rc);
  return rc == 0 && n > lCount ? 0 : 1;
}
