// The built module as OBS sees it: opened from its file with
// obs_open_module and obs_init_module, and used through libobs only.

#include "obs-test-host.h"
#include "panel.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

constexpr const char *kId = "nerla_livekit_source";

template<typename Fn>
Fn Export(obs_module_t *module, const char *name)
{
	return reinterpret_cast<Fn>(dlsym(obs_get_module_lib(module), name));
}

std::string Status(obs_source_t *source, int *kind)
{
	const Panel panel = Read(source);
	*kind = panel.status_kind;
	return panel.status;
}

} // namespace

TEST(ModuleTest, RegistersTheSourceTypeAndLogsItsLoadLineOnce)
{
	ObsTestHost host;
	ASSERT_TRUE(host.started());
	obs_module_t *module = host.LoadModule();
	ASSERT_NE(module, nullptr);

	EXPECT_EQ(obs_get_source_output_flags(kId), 0x87u);
	EXPECT_EQ(obs_source_get_icon_type(kId), OBS_ICON_TYPE_MEDIA);
	EXPECT_STREQ(obs_get_module_description(module),
		     "nerla Playout - takes a source from a nerla room into the scene");
	EXPECT_EQ(host.Count("nerla-livekit loaded"), 1u);
	// The version of the libobs headers this build used, so that an OBS of
	// that version or newer takes it.
	auto ver = Export<uint32_t (*)()>(module, "obs_module_ver");
	ASSERT_NE(ver, nullptr);
	EXPECT_EQ(ver(), static_cast<uint32_t>(LIBOBS_API_VER));
	EXPECT_EQ(ver() >> 24, static_cast<uint32_t>(LIBOBS_API_MAJOR_VER));
	EXPECT_LE(ver(), obs_get_version());

	// The en-US text, not the key.
	const char *name = obs_source_get_display_name(kId);
	ASSERT_NE(name, nullptr);
	EXPECT_STRNE(name, "NerlaLivekit");
	EXPECT_GT(strlen(name), 0u);
}

TEST(ModuleTest, WithoutLocaleFilesTextsAreTheirKeys)
{
	ObsTestHost host;
	ASSERT_TRUE(host.started());
	obs_module_t *module = host.LoadModule(NERLA_TEST_SOURCE_DIR "/no-such-data-dir");
	ASSERT_NE(module, nullptr);
	EXPECT_STREQ(obs_source_get_display_name(kId), "NerlaLivekit");

	obs_source_t *source = obs_source_create(kId, "fresh", nullptr, nullptr);
	ASSERT_NE(source, nullptr);
	int kind = -1;
	EXPECT_EQ(Status(source, &kind), "Nerla.Playout.Disconnected");
	EXPECT_EQ(kind, 2);
	ASSERT_TRUE(ReleaseAndAwaitDestroyed({source}));
}

TEST(ModuleTest, FreshSourceIsDisconnectedWithAnEmptyList)
{
	ObsTestHost host;
	ASSERT_TRUE(host.started());
	ASSERT_NE(host.LoadModule(), nullptr);
	obs_source_t *source = obs_source_create(kId, "fresh", nullptr, nullptr);
	ASSERT_NE(source, nullptr);

	const ConnectedAnswer fresh = AskConnected(source);
	ASSERT_TRUE(fresh.answered);
	EXPECT_FALSE(fresh.connected);

	int kind = -1;
	const std::string status = Status(source, &kind);
	EXPECT_EQ(kind, 2);
	EXPECT_NE(status, "Nerla.Playout.Disconnected"); // the en-US text

	obs_properties_t *props = obs_source_properties(source);
	obs_property_t *list = obs_properties_get(props, "source_identity");
	ASSERT_NE(list, nullptr);
	ASSERT_EQ(obs_property_list_item_count(list), 1u);
	EXPECT_STREQ(obs_property_list_item_name(list, 0), "");
	EXPECT_STREQ(obs_property_list_item_string(list, 0), "");
	EXPECT_NE(obs_properties_get(props, "connect"), nullptr);
	obs_properties_destroy(props);

	ASSERT_TRUE(ReleaseAndAwaitDestroyed({source}));
	EXPECT_EQ(host.CountContaining("nerla-livekit: "), 0u); // never connected: nothing to leave
}

TEST(ModuleTest, LocaleCanBeReloadedAndFreed)
{
	ObsTestHost host;
	ASSERT_TRUE(host.started());
	obs_module_t *module = host.LoadModule();
	ASSERT_NE(module, nullptr);
	auto set_locale = Export<void (*)(const char *)>(module, "obs_module_set_locale");
	auto free_locale = Export<void (*)()>(module, "obs_module_free_locale");
	auto get_string = Export<bool (*)(const char *, const char **)>(module, "obs_module_get_string");
	ASSERT_TRUE(set_locale && free_locale && get_string);

	set_locale("en-US");
	set_locale("de-DE");
	const char *text = nullptr;
	EXPECT_TRUE(get_string("NerlaLivekit", &text));
	EXPECT_NE(text, nullptr);

	free_locale();
	text = nullptr;
	EXPECT_FALSE(get_string("NerlaLivekit", &text));
	EXPECT_STREQ(obs_source_get_display_name(kId), "NerlaLivekit");
	// libobs frees the locale again when it frees the module; that must be
	// harmless after the module's own free.
}
