/*
 * Shared ground of every family header: linkage and export markers and the
 * status codes.
 */
#ifndef KIVO_SDK_C_COMMON_H
#define KIVO_SDK_C_COMMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KIVO_C_BEGIN extern "C" {
#define KIVO_C_END }
/* No function of the library throws; C++ hosts may rely on it. */
#define KIVO_NOEXCEPT noexcept
#else
#define KIVO_C_BEGIN
#define KIVO_C_END
#define KIVO_NOEXCEPT
#endif

/* Marks the functions the shared library exports; everything else is hidden. */
#if defined(__GNUC__)
#define KIVO_API __attribute__((visibility("default")))
#else
#define KIVO_API
#endif

/*
 * Status codes. Functions that report success or failure return one of these
 * as an int32_t; only the values listed here are ever returned.
 */
enum {
  KIVO_OK = 0,                    /* success */
  KIVO_ERR_INVALID_ARG = -1,      /* NULL pointer, bad C string, value out of range, refused call */
  KIVO_ERR_NOT_INITIALIZED = -2,  /* reserved; no function returns it */
  KIVO_ERR_NOT_FOUND = -3,        /* no such device, path, parameter or error code */
  KIVO_ERR_TIMEOUT = -4,          /* connection or operation timeout */
  KIVO_ERR_PROTOCOL = -5,         /* serialization or payload decode failure */
  KIVO_ERR_DISCONNECTED = -6,     /* device disconnected, stream closed */
  KIVO_ERR_BUFFER_TOO_SMALL = -7, /* caller buffer shorter than the text plus its NUL */
  KIVO_ERR_UNSUPPORTED = -8,      /* not available for this device, path or kind */
  KIVO_ERR_CANCELLED = -9,        /* a calibration that was cancelled */
  KIVO_ERR_INVALID_DATA = -10,    /* invalid data */
  KIVO_ERR_ALGORITHM = -11,       /* algorithm failure */
  KIVO_ERR_NODE_OFFLINE = -12,    /* the addressed bus node is not online */
  KIVO_ERR_IO = -13,              /* file write failure, disk full */
  /*
   * Any other failure, including internal faults. Among them: the SDK user
   * registry's refusals (an unknown user, a display name already taken), an
   * export without calibration data, a device that already has a session,
   * and link failures such as a refused connection. kivo_last_error tells
   * which.
   */
  KIVO_ERR_INTERNAL = -99
};

/* The type of a status code. */
typedef int32_t KivoStatus;

/*
 * Opaque handles. The host holds them by pointer only. Each kind of handle,
 * and each record the library allocates for the host, has one release
 * function, declared in the header of the function that makes it
 * (kivo_dev_release, kivo_sub_close and kivo_pub_close for the three below);
 * every release function accepts NULL.
 */
typedef struct KivoDevice KivoDevice;             /* a connected device */
typedef struct KivoSubscription KivoSubscription; /* a topic subscription with its callback */
typedef struct KivoPublisher KivoPublisher;       /* a raw topic publisher */

#endif /* KIVO_SDK_C_COMMON_H */
