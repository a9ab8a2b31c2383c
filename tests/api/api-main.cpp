/*
 * Registers the locale environment, then runs the tests.
 */
#include "api-env.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	AddLocaleEnvironment();
	return RUN_ALL_TESTS();
}
