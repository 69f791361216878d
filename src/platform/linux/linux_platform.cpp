#include "platform/linux/linux_platform.h"
