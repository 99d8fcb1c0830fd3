/*
 * Connect family: finding devices on every transport, connecting one by
 * serial number or address, and the connection options.
 */
#ifndef KIVO_SDK_C_CONNECT_H
#define KIVO_SDK_C_CONNECT_H

#include <stdbool.h>

#include "kivo_sdk_c/common.h"

KIVO_C_BEGIN

/*
 * What kivo_connect connects to. 16 bytes, alignment 8.
 */
typedef struct KivoConnectTarget {
  uint8_t kind;      /* 0 = serial number, 1 = address (any other value is refused) */
  const char* value; /* the serial number or the address, NUL-terminated UTF-8; read during the call only */
} KivoConnectTarget;

/*
 * How kivo_connect connects. 32 bytes, alignment 8. Fill it with
 * kivo_connect_options_default and change what you need.
 */
typedef struct KivoConnectOptions {
  uint32_t request_timeout_ms;         /* per request attempt, ms (default 1000; above 65535 means 65535) */
  uint32_t request_retries;            /* retries after a timeout (default 3; above 65535 means 65535) */
  bool enable_bridge;                  /* share a directly connected device with other processes over Zenoh
                                          (default true; Zenoh scouts by multicast on the machine's network
                                          interfaces); false keeps every packet on the device's own link */
  uint64_t auto_time_sync_interval_ms; /* period of the automatic time sync, ms (default 30000; 100 at least) */
  bool auto_time_sync;                 /* true: periodic time sync at the interval above (default true);
                                          false: none, and the interval is ignored */
} KivoConnectOptions;

/*
 * One device a scan found. 162 bytes, alignment 1. Text fields are UTF-8,
 * cut at a character boundary to fit, NUL-terminated and zero-filled.
 */
typedef struct KivoDiscoveredDevice {
  char serial_number[64]; /* the device's serial number (empty when it reported none) */
  char model_name[32];    /* "Unknown", "KivoGlove", "ZuveZave2" or "ZuveZave" */
  uint8_t model;          /* 0 not identified, 1 glove, 2 second-generation hand, 3 first-generation hand */
  uint8_t transport;      /* 0 UDP, 1 USB (serial port, or the first-generation hand's own link), 2 Zenoh */
  char address[64];       /* where the scan found it: an IP socket address or "usb:0483:2000:" and the
                             serial number of a first-generation hand, usable as a target of kind 1;
                             "zenoh://..." for a device found over Zenoh, which is connected by its
                             serial number (kind 0): as a kind-1 target it is refused */
} KivoDiscoveredDevice;

/**
 * Writes the default options: request_timeout_ms 1000, request_retries 3,
 * enable_bridge true, auto_time_sync_interval_ms 30000, auto_time_sync true.
 * kivo_connect with these behaves as kivo_connect with NULL options.
 *
 * @param out the record to fill; owned by the caller. NULL writes nothing and
 *        stores a last error.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_connect_options_default(KivoConnectOptions* out) KIVO_NOEXCEPT;

/**
 * Connects a device and registers it under an alias; blocks until connected
 * or failed. Before any traffic: the alias must be a valid device name and,
 * with auto_time_sync, the interval must be 100 ms or more.
 *
 * @param target what to connect to; read during the call only.
 * @param alias the device's name in this process: not empty, no '/', no '.'.
 *        NULL is refused. Valid UTF-8.
 * @param options NULL for the defaults (see kivo_connect_options_default);
 *        read during the call only.
 * @param out_dev receives the new handle on success (untouched on failure).
 *        The caller owns it and frees it with kivo_dev_release.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL pointer, a string that is
 *         not UTF-8, a target kind other than 0 or 1, or a call from a library
 *         runtime thread; KIVO_ERR_UNSUPPORTED for an address of
 *         kind 1 that is a path or has no port (a serial port, a "zenoh://"
 *         locator: connect those devices by serial number); KIVO_ERR_NOT_FOUND when no such device
 *         is found; KIVO_ERR_TIMEOUT when it does not answer;
 *         KIVO_ERR_INTERNAL for an invalid alias or interval, a device that
 *         already has a session, and other failures. kivo_last_error tells
 *         which.
 *
 * A device reached through another process's bridge (enable_bridge) can be
 * taken over by this process when that process goes away: the library
 * connects it again under the same alias, and the handle follows, so that
 * it reads, writes, subscribes and disconnects the new connection.
 * Subscriptions opened before the takeover end (status 2); open them again.
 *
 * Threads: any thread except the library's runtime threads, where it is
 * refused; a subscription callback may call it (that subscription receives
 * nothing while the call waits).
 */
KIVO_API int32_t kivo_connect(const KivoConnectTarget* target, const char* alias, const KivoConnectOptions* options,
                              KivoDevice** out_dev) KIVO_NOEXCEPT;

/**
 * Looks for devices on every transport (USB serial ports, UDP broadcast,
 * Zenoh, first-generation hands on USB); blocks for the length of the scan.
 * The scan broadcasts on the machine's networks.
 *
 * @param out receives the array of found devices, in the order found. When
 *        none is found it receives a non-NULL pointer that must not be read.
 *        Free it with kivo_discovered_free(*out, *out_count).
 * @param out_count receives the number of records.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL pointer or a call from a
 *         library runtime thread; another status when the scan
 *         fails (nothing is written then).
 *
 * Threads: any thread except the library's runtime threads, where it is
 * refused; a subscription callback may call it (that subscription receives
 * nothing while the call waits).
 */
KIVO_API int32_t kivo_scan(KivoDiscoveredDevice** out, size_t* out_count) KIVO_NOEXCEPT;

/**
 * Frees an array that kivo_scan returned.
 *
 * @param array the array, or NULL (nothing happens).
 * @param count the count that came with it; 0 does nothing.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_discovered_free(KivoDiscoveredDevice* array, size_t count) KIVO_NOEXCEPT;

KIVO_C_END

#endif /* KIVO_SDK_C_CONNECT_H */
