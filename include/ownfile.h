/* The service library's way of opening a file that the system writes (a
 * trace, perfdat.log, a chart or catalogue a user names): the file written
 * is always one of this process's user, never one reached through another
 * user's link. */
#ifndef OWNFILE_H
#define OWNFILE_H

#include "os2def.h"

OS2_EXTERN_C_BEGIN

#define OWNFILE_APPEND 0x0001u   /* every write goes to the end of the file */
#define OWNFILE_TRUNCATE 0x0002u /* an existing file is emptied, once it has been accepted */
#define OWNFILE_LINKS 0x0004u    /* the last component may be a symbolic link of this user or root */

/* Opens pszPath (absolute, or relative to the current directory) for
 * writing, with close-on-exec; a file that is not there is created with
 * mode 0600. Every symbolic link on the way must belong to the effective
 * user or to root; the last component must not be a link at all unless
 * OWNFILE_LINKS is given. What is opened must be a regular file of the
 * effective user with one name (a hard link elsewhere would write through
 * to that name). The descriptor, or -1 with a message of at most cbWhy
 * bytes in pszWhy that begins with the path ("perfdat.log: a symbolic
 * link; it is not followed"). */
int OpenOwnFile(PCSZ pszPath, ULONG flOpen, PSZ pszWhy, ULONG cbWhy);

OS2_EXTERN_C_END

#endif /* OWNFILE_H */
