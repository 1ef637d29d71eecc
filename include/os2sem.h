/* Event semaphores: named ("\SEM32\..."), unnamed shared, and private.
 * A semaphore is a post count: posted while the count is above 0. No call
 * holds a lock inside it, so a process that dies never leaves it wedged. */
#ifndef OS2SEM_H
#define OS2SEM_H

#include "os2def.h"

#define DC_SEM_SHARED 0x01              /* unnamed semaphore usable by other processes */
#define SEM_INDEFINITE_WAIT ((ULONG)-1) /* DosWaitEventSem: no time limit */
#define SEM_IMMEDIATE_RETURN 0UL        /* DosWaitEventSem: test only */

OS2_EXTERN_C_BEGIN

/* Creates an event semaphore, posted when fState is nonzero. pszName is
 * "\SEM32\..." (case-insensitive) or null for an unnamed one; a named one
 * is always shared. ERROR_DUPLICATE_NAME when the name exists and its
 * creator still runs (a stale one of a dead creator is replaced),
 * ERROR_INVALID_NAME for a malformed name. *phev receives the handle. */
APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL fState);

/* Opens an existing semaphore by name (then *phev must be 0), or an unnamed
 * shared one by its handle (pszName null, *phev the handle). Opening one
 * that this process holds already returns its handle again and counts the
 * open. ERROR_SEM_NOT_FOUND when absent. */
APIRET DosOpenEventSem(PCSZ pszName, PHEV phev);

/* Closes one open of the handle. The creator's last close removes the name. */
APIRET DosCloseEventSem(HEV hev);

/* Posts: adds one to the post count and wakes every waiter.
 * ERROR_ALREADY_POSTED (299, counted as success) when it was posted already;
 * ERROR_TOO_MANY_POSTS when the count stands at 65535. */
APIRET DosPostEventSem(HEV hev);

/* Resets: the post count goes to 0 and its old value to *pulPostCt.
 * ERROR_ALREADY_RESET (300, counted as success) when it was 0 already. */
APIRET DosResetEventSem(HEV hev, PULONG pulPostCt);

/* Waits until the semaphore is posted: 0 at once when it is. ulTimeout in
 * milliseconds, SEM_INDEFINITE_WAIT without limit, 0 to test.
 * ERROR_TIMEOUT (640) when the time ran out. The post count is unchanged. */
APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout);

/* The current post count, without changing it. */
APIRET DosQueryEventSem(HEV hev, PULONG pulPostCt);

OS2_EXTERN_C_END

#endif /* OS2SEM_H */
