// The one place where errno values become result codes, and where the layer
// closes its descriptors.
#include "internal/errors.h"

#include <unistd.h>

#include "internal/diag.h"

namespace host {

// The caller passes the errno value, so it can be saved before a later call changes errno. Several
// causes share one code: EPIPE and ECONNRESET both give ERROR_BROKEN_PIPE.
APIRET FromErrno(int err, APIRET fallback) {
  switch (err) {
    case 0:
      return NO_ERROR;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
    case ENOSPC:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EINTR:
      return ERROR_INTERRUPT;
    case EPIPE:
    case ECONNRESET:
      return ERROR_BROKEN_PIPE;
    case EEXIST:
    case EADDRINUSE:
      return ERROR_DUPLICATE_NAME;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    case ESRCH:
      return ERROR_INVALID_PROCID;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    // With nobody listening behind an address, the caller sees the same code as for a missing name
    // (ENOENT).
    case ECONNREFUSED:
      return ERROR_FILE_NOT_FOUND;
    case EAGAIN:
      return ERROR_PIPE_BUSY;
    default:
      return fallback;
  }
}

void CloseFd(int fd, const char *pszWhere, bool bErrno) {
  if (fd < 0 || close(fd) == 0 || errno == EINTR) return;
  // Saved at once, because the calls made while reporting may change errno.
  int err = errno;
  // Chosen before pszWhere is replaced by an empty string; after that, a null prefix could no
  // longer be told apart.
  const char *pszSep = pszWhere != nullptr ? ": " : "";
  if (pszWhere == nullptr) pszWhere = "";
  if (bErrno)
    Diag(FromErrno(err), "%s%sclose(%d) failed (errno %d)", pszWhere, pszSep, fd, err);
  else
    Diag(FromErrno(err), "%s%sclose(%d) failed", pszWhere, pszSep, fd);
}

}  // namespace host
