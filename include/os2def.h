/* Base types, handles and result codes of the platform layer.
 * Every service header includes this one. Integers are little-endian and
 * fixed-width, as the stream, the pipe messages and the shared areas need. */
#ifndef OS2DEF_H
#define OS2DEF_H

#include <stdint.h>

/* The C-linkage calls are the only symbols the libraries export. */
#ifdef __cplusplus
#define OS2_EXTERN_C_BEGIN \
  extern "C" {             \
  _Pragma("GCC visibility push(default)")
#define OS2_EXTERN_C_END        \
  _Pragma("GCC visibility pop") \
  }
#else
#define OS2_EXTERN_C_BEGIN _Pragma("GCC visibility push(default)")
#define OS2_EXTERN_C_END _Pragma("GCC visibility pop")
#endif

typedef uint32_t ULONG;  /* unsigned 32-bit */
typedef int32_t LONG;    /* signed 32-bit */
typedef uint16_t USHORT; /* unsigned 16-bit */
typedef int16_t SHORT;
typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef char CHAR;
typedef uint32_t BOOL; /* 32-bit flag: 0 false, nonzero true */

typedef char *PSZ;        /* NUL-terminated byte string */
typedef const char *PCSZ; /* the same, read only */
typedef char *PCHAR;
typedef BYTE *PBYTE;
typedef void *PVOID;
typedef ULONG *PULONG;
typedef USHORT *PUSHORT;
typedef BOOL *PBOOL;

typedef ULONG APIRET; /* result of every call: 0 success */

/* Handles are 32-bit values, meaningful in the process that holds them
 * (an unnamed shared semaphore's handle is meaningful machine-wide). */
typedef ULONG HEV, *PHEV;
typedef ULONG HPIPE, *PHPIPE;
typedef ULONG HFILE, *PHFILE;
typedef ULONG HMODULE, *PHMODULE;
typedef ULONG PID;
typedef PID *PPID;
typedef ULONG TID;

/* A 64-bit timer reading split into two 32-bit halves. */
typedef struct _QWORD {
  ULONG ulLo; /* low 32 bits */
  ULONG ulHi; /* high 32 bits */
} QWORD, *PQWORD;

/* An entry point found by name; callers cast it to the entry's real type. */
typedef void (*PFN)(void);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Result codes. */
#define NO_ERROR 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INTERRUPT 95
#define ERROR_BROKEN_PIPE 109
#define ERROR_WAIT_NO_CHILDREN 128 /* a watched process has ended */
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_INVALID_ORDINAL 182
#define ERROR_SEM_NOT_FOUND 187
#define ERROR_ENVVAR_NOT_FOUND 203
#define ERROR_BAD_PIPE 230
#define ERROR_PIPE_BUSY 231
#define ERROR_PIPE_NOT_CONNECTED 233
#define ERROR_MORE_DATA 234
#define ERROR_NO_MORE_ITEMS 259
/* The directory of this user's named objects cannot be used: its name is
 * taken by a file, a link or another user's directory, or it is open to
 * other users. Nothing named can be made or opened until that is fixed. */
#define ERROR_DIRECTORY 267
#define ERROR_DUPLICATE_NAME 285
#define ERROR_TOO_MANY_POSTS 298
#define ERROR_ALREADY_POSTED 299
#define ERROR_ALREADY_RESET 300
#define ERROR_SEM_BUSY 301
#define ERROR_INVALID_PROCID 303
#define ERROR_INVALID_ADDRESS 487
#define ERROR_TIMEOUT 640

#endif /* OS2DEF_H */
