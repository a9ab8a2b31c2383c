#include "test_support.h"
#include <gtest/gtest.h>
