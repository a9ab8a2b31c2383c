// Shared by the access client tests: a libobs host with the module's en-US
// texts loaded into the obs_module_text that the test binary links.
#pragma once

#include <obs-module.h>

#include "case-names.h"
#include "dev-service.h"
#include "nerla-sentences.h"

#include <memory>
#include <string>

// The looked-up text of a key, as the code under test sees it.
inline std::string Text(const char *key)
{
	const char *text = obs_module_text(key);
	return text ? text : "";
}

// Registers a GoogleTest environment that starts libobs, opens the built
// module with its data directory and loads its en-US locale.
void AddLocaleEnvironment();

// A development service holding meeting "hang", which reads each request and
// never answers it, started on a free loopback port; null if it cannot start.
inline std::unique_ptr<nerla_dev::DevService> StartNeverAnsweringService()
{
	std::vector<nerla_dev::Meeting> meetings;
	std::string error;
	if (!nerla_dev::ParseMeetings(R"({"meetings":[{"code":"hang","behaviour":"never-answer"}]})", meetings, error))
		return nullptr;
	auto service = std::make_unique<nerla_dev::DevService>(std::move(meetings));
	if (service->Start(0) <= 0)
		return nullptr;
	return service;
}
