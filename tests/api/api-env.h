// Shared by the access client tests: a libobs host with the module's en-US
// texts loaded into the obs_module_text that the test binary links.
#pragma once

#include <obs-module.h>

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
