// The shipped module, built on LiveKit's engine, as OBS loads it: the engine
// starts with the module and is disposed of at unload without holding OBS up.
#include "obs-test-host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

bool EngineMapped()
{
	std::ifstream maps("/proc/self/maps");
	std::string line;
	while (std::getline(maps, line))
		if (line.find("/liblivekit_ffi.so") != std::string::npos)
			return true;
	return false;
}

} // namespace

TEST(EngineModuleTest, LoadsWithTheEngineAndUnloadsCleanly)
{
	{
		ObsTestHost host;
		ASSERT_TRUE(host.started());
		ASSERT_NE(host.LoadModule(), nullptr);
		EXPECT_EQ(host.Count("nerla-livekit loaded"), 1u);
		EXPECT_TRUE(EngineMapped()) << "the module did not start LiveKit's engine";
		EXPECT_EQ(host.CountContaining("LiveKit engine not available"), 0u);

		obs_source_t *source = obs_source_create("nerla_livekit_source", "fresh", nullptr, nullptr);
		ASSERT_NE(source, nullptr);
		obs_source_release(source);
		WaitForDestroyQueue();
		// The host's end unloads the module, which disposes of the engine.
	}
	SUCCEED();
}
