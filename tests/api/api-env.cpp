/*
 * Starts one libobs host for the whole test run, opens the built module in it and hands that
 * module to the binary's locale functions.
 */
#include "api-env.h"

#include "obs-test-host.h"

#include <gtest/gtest.h>

#include <memory>

// Provided by the binary: the core's own exports, or a test-side lookup.
void UseModuleLocale(obs_module_t *module);
void ReleaseModuleLocale();

namespace {

class LocaleEnvironment : public ::testing::Environment {
public:
	void SetUp() override
	{
		host_ = std::make_unique<ObsTestHost>();
		ASSERT_TRUE(host_->started());
		obs_module_t *module = nullptr;
		ASSERT_EQ(obs_open_module(&module, NERLA_TEST_MODULE_PATH, NERLA_TEST_DATA_DIR), MODULE_SUCCESS);
		UseModuleLocale(module);
	}
	void TearDown() override
	{
		// The locale is released while the host that owns the module still exists.
		ReleaseModuleLocale();
		host_.reset();
	}

private:
	std::unique_ptr<ObsTestHost> host_;
};

} // namespace

// GoogleTest takes ownership of the environment and deletes it.
void AddLocaleEnvironment()
{
	::testing::AddGlobalTestEnvironment(new LocaleEnvironment);
}
