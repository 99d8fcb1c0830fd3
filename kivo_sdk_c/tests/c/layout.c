/* The C records of the public header: size, alignment and the offset of
 * every member, as hosts in any language lay them out. Compiled as strict C11
 * and, through layout_cxx.cpp, as C++20. */
#include <stddef.h>

#include "kivo_sdk_c.h"

#ifdef __cplusplus
#define KIVO_LAYOUT(cond, what) static_assert(cond, what)
#define KIVO_ALIGNOF(type) alignof(type)
#else
#define KIVO_LAYOUT(cond, what) _Static_assert(cond, what)
#define KIVO_ALIGNOF(type) _Alignof(type)
#endif

KIVO_LAYOUT(sizeof(KivoErrorInfo) == 852, "KivoErrorInfo size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoErrorInfo) == 2, "KivoErrorInfo alignment");
KIVO_LAYOUT(offsetof(KivoErrorInfo, code) == 0, "KivoErrorInfo.code");
KIVO_LAYOUT(offsetof(KivoErrorInfo, is_test) == 2, "KivoErrorInfo.is_test");
KIVO_LAYOUT(offsetof(KivoErrorInfo, name) == 3, "KivoErrorInfo.name");
KIVO_LAYOUT(offsetof(KivoErrorInfo, severity) == 67, "KivoErrorInfo.severity");
KIVO_LAYOUT(offsetof(KivoErrorInfo, clear_policy) == 91, "KivoErrorInfo.clear_policy");
KIVO_LAYOUT(offsetof(KivoErrorInfo, desc) == 115, "KivoErrorInfo.desc");
KIVO_LAYOUT(offsetof(KivoErrorInfo, cause) == 275, "KivoErrorInfo.cause");
KIVO_LAYOUT(offsetof(KivoErrorInfo, resolution) == 595, "KivoErrorInfo.resolution");

KIVO_LAYOUT(sizeof(KivoConnectTarget) == 16, "KivoConnectTarget size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoConnectTarget) == 8, "KivoConnectTarget alignment");
KIVO_LAYOUT(offsetof(KivoConnectTarget, kind) == 0, "KivoConnectTarget.kind");
KIVO_LAYOUT(offsetof(KivoConnectTarget, value) == 8, "KivoConnectTarget.value");

KIVO_LAYOUT(sizeof(KivoConnectOptions) == 32, "KivoConnectOptions size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoConnectOptions) == 8, "KivoConnectOptions alignment");
KIVO_LAYOUT(offsetof(KivoConnectOptions, request_timeout_ms) == 0, "KivoConnectOptions.request_timeout_ms");
KIVO_LAYOUT(offsetof(KivoConnectOptions, request_retries) == 4, "KivoConnectOptions.request_retries");
KIVO_LAYOUT(offsetof(KivoConnectOptions, enable_bridge) == 8, "KivoConnectOptions.enable_bridge");
KIVO_LAYOUT(offsetof(KivoConnectOptions, auto_time_sync_interval_ms) == 16,
            "KivoConnectOptions.auto_time_sync_interval_ms");
KIVO_LAYOUT(offsetof(KivoConnectOptions, auto_time_sync) == 24, "KivoConnectOptions.auto_time_sync");
KIVO_LAYOUT(sizeof(bool) == 1, "bool is one byte");

KIVO_LAYOUT(sizeof(KivoDiscoveredDevice) == 162, "KivoDiscoveredDevice size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoDiscoveredDevice) == 1, "KivoDiscoveredDevice alignment");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, serial_number) == 0, "KivoDiscoveredDevice.serial_number");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, model_name) == 64, "KivoDiscoveredDevice.model_name");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, model) == 96, "KivoDiscoveredDevice.model");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, transport) == 97, "KivoDiscoveredDevice.transport");
KIVO_LAYOUT(offsetof(KivoDiscoveredDevice, address) == 98, "KivoDiscoveredDevice.address");

KIVO_LAYOUT(sizeof(KivoParamInfo) == 16, "KivoParamInfo size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoParamInfo) == 8, "KivoParamInfo alignment");
KIVO_LAYOUT(offsetof(KivoParamInfo, path) == 0, "KivoParamInfo.path");
KIVO_LAYOUT(offsetof(KivoParamInfo, readable) == 8, "KivoParamInfo.readable");
KIVO_LAYOUT(offsetof(KivoParamInfo, writable) == 9, "KivoParamInfo.writable");

KIVO_LAYOUT(sizeof(KivoTopicInfo) == 16, "KivoTopicInfo size");
KIVO_LAYOUT(KIVO_ALIGNOF(KivoTopicInfo) == 8, "KivoTopicInfo alignment");
KIVO_LAYOUT(offsetof(KivoTopicInfo, path) == 0, "KivoTopicInfo.path");
KIVO_LAYOUT(offsetof(KivoTopicInfo, is_global) == 8, "KivoTopicInfo.is_global");
