// Tests of the emulated expanded-memory driver.
#include "platform/ems.h"

#include <gtest/gtest.h>
