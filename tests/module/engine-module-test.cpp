// The shipped module, built on LiveKit's engine, as OBS loads it: the engine
// starts with the module and is disposed of at unload without holding OBS up.
#include "obs-test-host.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <cstdint>
#include <fstream>
#include <set>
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

std::set<std::string> Threads()
{
	std::set<std::string> ids;
	if (DIR *dir = opendir("/proc/self/task")) {
		while (dirent *entry = readdir(dir))
			if (entry->d_name[0] != '.')
				ids.insert(entry->d_name);
		closedir(dir);
	}
	return ids;
}

std::set<std::string> Without(const std::set<std::string> &all, const std::set<std::string> &some)
{
	std::set<std::string> rest;
	for (const std::string &id : all)
		if (!some.count(id))
			rest.insert(id);
	return rest;
}

// What the backend the module brought in says of the engine, through its
// testing hooks (engine_testing.h); fallback when the backend is no longer
// mapped or lacks the hook.
template<typename Result>
Result AskBackend(const char *symbol, Result fallback)
{
	void *backend = dlopen("liblivekit-engine.so", RTLD_NOW | RTLD_NOLOAD);
	if (!backend)
		return fallback;
	auto hook = reinterpret_cast<Result (*)()>(dlsym(backend, symbol));
	const Result result = hook ? hook() : fallback;
	dlclose(backend);
	return result;
}

// -1: the backend went altogether.
std::int64_t EngineHandles()
{
	return AskBackend<std::int64_t>("_ZN7livekit14engine_testing18outstandingHandlesEv", -1);
}

bool EngineRunning()
{
	return AskBackend<bool>("_ZN7livekit14engine_testing7runningEv", false);
}

} // namespace

TEST(EngineModuleTest, LoadsWithTheEngineAndUnloadsCleanly)
{
	const std::set<std::string> before = Threads();
	const long allocations = bnum_allocs();
	ObsTestHost host;
	ASSERT_TRUE(host.started());
	const std::set<std::string> with_libobs = Threads();
	ASSERT_NE(host.LoadModule(), nullptr);
	EXPECT_EQ(host.Count("nerla-livekit loaded"), 1u);
	EXPECT_TRUE(EngineMapped()) << "the module did not start LiveKit's engine";
	EXPECT_TRUE(EngineRunning());
	EXPECT_EQ(host.CountContaining("LiveKit engine not available"), 0u);
	// The engine's runtime threads, started with the module.
	const std::set<std::string> engine = Without(Threads(), with_libobs);
	EXPECT_FALSE(engine.empty());

	obs_source_t *source = obs_source_create("nerla_livekit_source", "fresh", nullptr, nullptr);
	ASSERT_NE(source, nullptr);
	ASSERT_TRUE(ReleaseAndAwaitDestroyed({source}));
	const size_t lines = host.Lines().size();

	// OBS's end unloads the module, which disposes of the engine.
	host.Shutdown();
	EXPECT_FALSE(EngineRunning());
	// Every libobs allocation of the module is freed (what OBS reports as
	// its memory leaks at exit).
	EXPECT_EQ(bnum_allocs(), allocations);
	// The engine's runtime stays with its library, which is never unloaded;
	// no other thread is left, and none was started by the unload.
	const std::set<std::string> left = Without(Threads(), before);
	EXPECT_EQ(Without(left, engine).size(), 0u)
		<< left.size() << " threads left, " << engine.size() << " of them the engine's";
	// Nothing held in the engine; -1 would mean the backend went altogether.
	const std::int64_t handles = EngineHandles();
	EXPECT_TRUE(handles == 0 || handles == -1) << handles;
	// The unload says nothing of the module's or the engine's.
	const std::vector<std::string> all = host.Lines();
	for (size_t i = lines; i < all.size(); ++i)
		EXPECT_EQ(all[i].find("livekit"), std::string::npos) << all[i];
}
