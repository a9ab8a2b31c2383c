#include "rig.h"

#include <obs.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

ProcSample SampleProcess()
{
	ProcSample sample;
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line)) {
		if (line.rfind("VmRSS:", 0) == 0)
			sample.rss_kb = std::stol(line.substr(6));
		else if (line.rfind("Threads:", 0) == 0)
			sample.threads = std::stoi(line.substr(8));
	}
	// Fields 14 and 15 of /proc/PID/stat, after the command's closing
	// parenthesis (the command may hold spaces).
	std::ifstream stat("/proc/self/stat");
	std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
	const size_t close = text.rfind(')');
	if (close != std::string::npos) {
		std::istringstream rest(text.substr(close + 2));
		std::string field;
		unsigned long long utime = 0, stime = 0;
		// After the parenthesis come fields 3 (state) onwards.
		for (int i = 3; i <= 15 && rest >> field; i++) {
			if (i == 14)
				utime = std::stoull(field);
			else if (i == 15)
				stime = std::stoull(field);
		}
		sample.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
	}
	return sample;
}

nlohmann::json Publisher(const std::string &identity, int width, int height, int fps, bool flash)
{
	return {{"identity", identity}, {"name", "Guest " + identity},
		{"room", kSoakRoom},    {"video", true},
		{"audio", true},        {"width", width},
		{"height", height},     {"fps", fps},
		{"flash", flash}};
}

bool Rig::Start(const std::vector<nlohmann::json> &publishers, std::string *error)
{
	if (!stack.start(publishers, {}, error))
		return false;
	nerla_dev::Meeting meeting;
	meeting.code = "soak";
	meeting.mint_token = true;
	meeting.ws_url = stack.url;
	meeting.has_room = true;
	meeting.room_name = kSoakRoom;
	nlohmann::json sources = nlohmann::json::array();
	for (const auto &p : publishers)
		sources.push_back({{"identity", p.at("identity")}, {"name", p.at("name")}, {"isOnline", true}});
	meeting.has_sources = true;
	meeting.sources_json = sources.dump();
	nerla_dev::ServiceOptions options;
	options.keys = {stack.api_key, stack.api_secret};
	service = std::make_unique<nerla_dev::DevService>(std::vector<nerla_dev::Meeting>{meeting}, options);
	if (service->Start(0) < 0) {
		*error = "the access service did not start";
		return false;
	}
	return true;
}

std::string Rig::Link() const
{
	return "http://127.0.0.1:" + std::to_string(service->port()) + "/meet/soak";
}

Rig::~Rig()
{
	if (service)
		service->Stop();
	stack.stop();
}

obs_source_t *MakeSource(const std::string &name, const std::string &link, const std::string &identity)
{
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, "meeting_link", link.c_str());
	obs_data_set_string(settings, "participant_name", name.c_str());
	if (!identity.empty())
		obs_data_set_string(settings, "source_identity", identity.c_str());
	return obs_source_create("nerla_livekit_source", name.c_str(), settings, nullptr);
}

bool PressButton(obs_source_t *source, const char *button)
{
	obs_properties_t *props = obs_source_properties(source);
	obs_property_t *p = obs_properties_get(props, button);
	const bool found = p != nullptr;
	if (p)
		obs_property_button_clicked(p, source);
	obs_properties_destroy(props);
	return found;
}

bool IsConnected(obs_source_t *source)
{
	calldata_t cd;
	calldata_init(&cd);
	bool connected = false;
	if (proc_handler_call(obs_source_get_proc_handler(source), "connected", &cd))
		connected = calldata_bool(&cd, "connected");
	calldata_free(&cd);
	return connected;
}

bool IsIdle(obs_source_t *source)
{
	obs_properties_t *props = obs_source_properties(source);
	obs_property_t *p = obs_properties_get(props, "connect");
	const bool idle = p && obs_property_enabled(p);
	obs_properties_destroy(props);
	return idle;
}

void ChooseRow(obs_source_t *source, const std::string &identity)
{
	OBSDataAutoRelease change = obs_data_create();
	obs_data_set_string(change, "source_identity", identity.c_str());
	obs_source_update(source, change);
}

bool WaitWithUi(const std::function<bool()> &cond, std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		ObsTestHost::RunUiTasks();
		if (cond())
			return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

std::vector<RateLine> RateLines(const std::vector<std::string> &lines, size_t from)
{
	std::vector<RateLine> rates;
	for (size_t i = from; i < lines.size(); i++) {
		const std::string &line = lines[i];
		const size_t at = line.find("nerla-livekit: ");
		if (at == std::string::npos || line.find("video/s") == std::string::npos)
			continue;
		RateLine rate;
		if (std::sscanf(line.c_str() + at, "nerla-livekit: %lf video/s (%dx%d), %lf audio/s", &rate.video,
				&rate.width, &rate.height, &rate.audio) == 4)
			rates.push_back(rate);
	}
	return rates;
}

double Percentile(std::vector<double> values, double p)
{
	if (values.empty())
		return 0;
	std::sort(values.begin(), values.end());
	const double at = p * static_cast<double>(values.size() - 1);
	const size_t lo = static_cast<size_t>(at);
	const size_t hi = std::min(lo + 1, values.size() - 1);
	return values[lo] + (values[hi] - values[lo]) * (at - static_cast<double>(lo));
}

double Median(std::vector<double> values)
{
	return Percentile(std::move(values), 0.5);
}
