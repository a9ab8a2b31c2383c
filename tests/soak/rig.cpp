/*
 * Brings up the server stack and the in-process access service for a soak run, drives module
 * sources through their property panel, and turns log lines and timings into figures. Rig::Start
 * must succeed before Link is used, because the link carries the running service's port. Sources
 * made with that link then go through Connect, ChooseRow and Disconnect, which poll the panel with
 * time limits rather than assume that a click took effect.
 */
#include "rig.h"

#include <obs.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

nlohmann::json Publisher(const std::string &identity, int width, int height, int fps, bool flash)
{
	return {{"identity", identity}, {"name", "Guest " + identity},
		{"room", kSoakRoom},    {"video", true},
		{"audio", true},        {"width", width},
		{"height", height},     {"fps", fps},
		{"flash", flash}};
}

bool Rig::Start(const std::vector<nlohmann::json> &publishers, std::string *error,
		const std::vector<std::string> &viewers)
{
	// The stack comes first: its URL, key and secret are copied into the meeting and the service
	// options below.
	if (!stack.start(publishers, viewers, error))
		return false;
	nerla_dev::Meeting meeting;
	meeting.code = "soak";
	meeting.mint_token = true;
	meeting.ws_url = stack.url;
	meeting.has_room = true;
	meeting.room_name = kSoakRoom;
	nlohmann::json sources = nlohmann::json::array();
	// Both keys are read with at(), so a publisher without an identity or a name throws here.
	for (const auto &p : publishers)
		sources.push_back({{"identity", p.at("identity")}, {"name", p.at("name")}, {"isOnline", true}});
	meeting.has_sources = true;
	meeting.sources_json = sources.dump();
	nerla_dev::ServiceOptions options;
	options.keys = {stack.api_key, stack.api_secret};
	service = std::make_unique<nerla_dev::DevService>(std::vector<nerla_dev::Meeting>{meeting}, options);
	// A failure here leaves the stack running; the destructor stops it.
	if (service->Start(0) < 0) {
		*error = "the access service did not start";
		return false;
	}
	return true;
}

bool StartRig(Rig &rig, const char *program, const std::vector<nlohmann::json> &publishers,
	      const std::vector<std::string> &viewers)
{
	std::string error;
	if (rig.Start(publishers, &error, viewers))
		return true;
	std::fprintf(stderr, "%s: %s\n", program, error.c_str());
	return false;
}

int HostFailed(const char *program, const ObsTestHost &obs)
{
	std::fprintf(stderr, "%s: libobs or the module did not start\n", program);
	for (const auto &line : obs.Lines())
		std::fprintf(stderr, "%s\n", line.c_str());
	return 1;
}

void PrintLastLines(const ObsTestHost &obs, size_t count)
{
	const auto lines = obs.Lines();
	// The comparison keeps the unsigned subtraction from wrapping: with 100 lines and a count of
	// 40 printing starts at 60, with 10 lines at 0.
	for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); i++)
		std::fprintf(stderr, "%s\n", lines[i].c_str());
}

std::string Rig::Link() const
{
	return "http://127.0.0.1:" + std::to_string(service->port()) + "/meet/soak";
}

Rig::~Rig()
{
	// The service is null when the stack failed to start.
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

bool IsIdle(obs_source_t *source)
{
	// While a join runs, the button cancels it.
	const Panel panel = Read(source);
	return panel.button == "connect" && panel.button_enabled &&
	       panel.button_text.find("Cancel") == std::string::npos;
}

bool Connect(obs_source_t *source)
{
	// Each of the two waits has its own 30 s, so a call can take about a minute.
	if (!WaitWithUi([&] { return IsIdle(source); }, std::chrono::seconds(30)))
		return false;
	Click(source, "connect");
	return WaitWithUi([&] { return Connected(source); }, std::chrono::seconds(30));
}

bool Disconnect(obs_source_t *source)
{
	// A source that is not connected counts as left, so Arrange can call this on sources it never
	// connected.
	if (!Connected(source))
		return true;
	Click(source, "disconnect");
	return WaitWithUi([&] { return !Connected(source) && IsIdle(source); }, std::chrono::seconds(30));
}

void ChooseRow(obs_source_t *source, const std::string &identity)
{
	// Only the changed key is passed: obs_source_update merges it into the source's settings, so
	// link and name stay.
	OBSDataAutoRelease change = obs_data_create();
	obs_data_set_string(change, "source_identity", identity.c_str());
	obs_source_update(source, change);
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
		// Scanning starts at the prefix, whatever the log puts before it; a line that yields fewer
		// than four values is dropped.
		if (std::sscanf(line.c_str() + at, "nerla-livekit: %lf video/s (%dx%d), %lf audio/s", &rate.video,
				&rate.width, &rate.height, &rate.audio) == 4)
			rates.push_back(rate);
	}
	return rates;
}

// Interpolates linearly between the two nearest ranks; p must lie in 0 to 1. For 10, 20, 40 and p
// 0.9 the position is 1.8, giving 20 + 20 * 0.8 = 36.
double Percentile(std::vector<double> values, double p)
{
	if (values.empty())
		return 0;
	std::sort(values.begin(), values.end());
	const double at = p * static_cast<double>(values.size() - 1);
	const size_t lo = static_cast<size_t>(at);
	// At p 1 lo is already the last index, so hi is held there.
	const size_t hi = std::min(lo + 1, values.size() - 1);
	return values[lo] + (values[hi] - values[lo]) * (at - static_cast<double>(lo));
}

double Median(std::vector<double> values)
{
	return Percentile(std::move(values), 0.5);
}

void LibobsOutputVideo(obs_source_t *source, const struct obs_source_frame *frame)
{
	using Real = void (*)(obs_source_t *, const struct obs_source_frame *);
	// RTLD_NEXT looks past the object making this call, so a program's own definition is skipped;
	// calling the function by name would recurse into it.
	static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "obs_source_output_video"));
	real(source, frame);
}
