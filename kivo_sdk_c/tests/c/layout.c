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
