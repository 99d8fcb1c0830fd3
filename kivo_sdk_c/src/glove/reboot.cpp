// The device reboot: one entry point under the names of the families that
// offer it (kivo_hand_2_reboot is an alias of kivo_glove_reboot, the same
// address, so the two can never drift apart).
#include "kivo_sdk_c.h"

extern "C" {

int32_t kivo_glove_reboot(KivoDevice* dev) noexcept { return kivo_dev_execute(dev, "reboot"); }

int32_t kivo_hand_2_reboot(KivoDevice* dev) noexcept __attribute__((alias("kivo_glove_reboot")));

}  // extern "C"
