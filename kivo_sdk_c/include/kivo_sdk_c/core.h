/*
 * Core family: start-up, shutdown, version, the last error, device error-code
 * descriptions and byte buffers.
 */
#ifndef KIVO_SDK_C_CORE_H
#define KIVO_SDK_C_CORE_H

#include "kivo_sdk_c/common.h"

KIVO_C_BEGIN

/*
 * The catalogue entry of a device error code. 852 bytes, alignment 2. Each
 * text field holds the English catalogue text and its NUL; a text that does
 * not fit in its field leaves the field empty (all zero) and is never cut.
 */
typedef struct KivoErrorInfo {
  uint16_t code;         /* the entry's 16-bit code */
  uint8_t is_test;       /* 1 for a test entry (raised only by injection), else 0 */
  char name[64];         /* the entry's name */
  char severity[24];     /* "Warning", "Error", "DeferredStop", "ImmediateStop" or "Fatal" */
  char clear_policy[24]; /* "AutoClear", "ManualClear" or "NonClearable" */
  char desc[160];        /* short description */
  char cause[320];       /* cause */
  char resolution[256];  /* what to do about it */
} KivoErrorInfo;

/**
 * Starts the library once per process: the SDK log file and its writer
 * thread at the given level, usage telemetry, and the SDK itself. Later
 * calls do nothing, so the first level stays in force. Calling it is
 * optional for the rest of the interface, but only this function starts the
 * SDK log file.
 *
 * Files: the library keeps its files under ~/.kivo, where ~ is $HOME, or the
 * account's home directory when HOME is unset or empty. The SDK log is
 * ~/.kivo/logs/sdk_YYYY-MM-DD.log (the local date of the start; the newest
 * seven such files are kept); its lines also go to standard error. The
 * environment variable KIVO_LOG, when set, filters the log by target in
 * place of the level. When the file cannot be opened, the log goes to
 * standard error alone.
 *
 * Telemetry: anonymous usage events are written as queue files under
 * ~/.kivo/telemetry and uploaded only by a build configured with an
 * analytics project key. KIVO_TELEMETRY_DISABLE=1 (or "true" in any case)
 * in the environment turns telemetry off for the process: no notice, no
 * files, no thread.
 *
 * @param log_level NULL for 3 (info), or a level: 0 off, 1 error, 2 warn,
 *        3 info, 4 debug, 5 trace; larger values mean 5. Read during the call
 *        only.
 * @return KIVO_OK, on every call.
 *
 * Threads: any thread; concurrent first calls start the library once and all
 * return when it has started.
 */
KIVO_API int32_t kivo_init(const uint32_t* log_level) KIVO_NOEXCEPT;

/**
 * Writes out what the writers hold: logs "kivo_shutdown called", then waits
 * for the telemetry writer to put the events queued so far into its queue
 * directory, then for the SDK log writer and then the error-code log writer
 * to write their queued lines, each for at most about one second, so it
 * returns within about three seconds even when a writer is stuck. Devices, subscriptions and
 * handles are not touched; the library stays usable afterwards.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_shutdown(void) KIVO_NOEXCEPT;

/**
 * The library version.
 *
 * @return a static text ("2026.10.26"); never free it.
 *
 * Threads: any thread.
 */
KIVO_API const char* kivo_version(void) KIVO_NOEXCEPT;

/**
 * The calling thread's most recent failure message.
 *
 * @return the message, or NULL when no failure has been recorded on this
 *         thread. The text belongs to the library: do not free or modify it.
 *         It stays valid until the next failure on the same thread replaces it
 *         or the thread ends; other threads never change it. Successful calls
 *         leave it in place, so read it only after a call has failed.
 *
 * Threads: any thread; each thread has its own slot. Inside a library
 * callback it returns what the library stored on the callback's thread.
 */
KIVO_API const char* kivo_last_error(void) KIVO_NOEXCEPT;

/**
 * Describes a device error code from the error-code catalogue.
 *
 * @param code the code as "AA-BB-CCCC" (AA two hexadecimal digits, BB the
 *        reporting component, CCCC four hexadecimal digits), optionally with
 *        one leading "E-" or "e-" and surrounding white space. Valid UTF-8.
 * @param out the record to fill; owned by the caller. It is zeroed first, so
 *        on failure it holds an empty record.
 * @return KIVO_OK with `out` filled; KIVO_ERR_INVALID_ARG for a NULL pointer,
 *         a string that is not UTF-8 or a text that is not a full code;
 *         KIVO_ERR_NOT_FOUND for code 0 (no active error) or a code the
 *         catalogue does not hold.
 *
 * Threads: any thread.
 */
KIVO_API int32_t kivo_describe_error(const char* code, KivoErrorInfo* out) KIVO_NOEXCEPT;

/**
 * Frees a byte buffer the library returned with its length.
 *
 * @param data the buffer, or NULL (nothing happens).
 * @param len the length that came with the buffer; 0 does nothing (an empty
 *        result is a static placeholder, not an allocation).
 *
 * Threads: any thread.
 */
KIVO_API void kivo_buffer_free(uint8_t* data, size_t len) KIVO_NOEXCEPT;

KIVO_C_END

#endif /* KIVO_SDK_C_CORE_H */
