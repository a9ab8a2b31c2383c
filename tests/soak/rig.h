// What the soak and whole-path measurements share: a real LiveKit server with
// publishers (stack.py), the development access service minting tokens for
// it in this process, libobs with the shipped module on LiveKit's engine, and
// the process's own figures from /proc.
#pragma once

#include "obs-test-host.h"
#include "panel.h"
#include "process-figures.h"
#include "stack.h"

#include <dev-service.h>
#include <nlohmann/json.hpp>
#include <obs.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

constexpr const char *kSoakRoom = "Soak";

// A publisher as stack.py takes it, in the soak's room.
nlohmann::json Publisher(const std::string &identity, int width, int height, int fps, bool flash = false);

struct Rig {
	Stack stack;
	std::unique_ptr<nerla_dev::DevService> service;

	// Starts the server with the publishers, and the service with a meeting
	// that lists them and mints tokens for it.
	// viewers: IDENTITY@ROOM, each with a token of its own from the stack.
	bool Start(const std::vector<nlohmann::json> &publishers, std::string *error,
		   const std::vector<std::string> &viewers = {});
	std::string Link() const;
	~Rig();
};

// What every program of the rig does first and last, each fault said on
// stderr under the program's name.
// Starts the rig (Rig::Start); false, said, when it did not.
bool StartRig(Rig &rig, const char *program, const std::vector<nlohmann::json> &publishers,
	      const std::vector<std::string> &viewers = {});
// Says that libobs or the module did not start, with the host's log for the
// cause; returns the programs' failure status, 1.
int HostFailed(const char *program, const ObsTestHost &obs);
// The host's last `count` log lines: the module's and the engine's last
// words, for the cause of a failure.
void PrintLastLines(const ObsTestHost &obs, size_t count);

// A source of the module, as OBS makes one from saved settings; identity
// empty leaves the list's row unset.
obs_source_t *MakeSource(const std::string &name, const std::string &link, const std::string &identity);
// The connect button is there and enabled: no run is connecting or leaving.
bool IsIdle(obs_source_t *source);
// Clicks Connect once the source is idle and waits for the connected panel;
// false if either wait runs out.
bool Connect(obs_source_t *source);
// Clicks Disconnect on a connected source and waits until it is idle again.
bool Disconnect(obs_source_t *source);
// Chooses a row of the source's list as the dialog does (the update runs on
// libobs's graphics thread).
void ChooseRow(obs_source_t *source, const std::string &identity);

// The module's once-a-second frame-rate lines among the host's log lines
// from index from on.
struct RateLine {
	double video = 0, audio = 0;
	int width = 0, height = 0;
};
std::vector<RateLine> RateLines(const std::vector<std::string> &lines, size_t from = 0);

// libobs's own obs_source_output_video. A program that defines its own, to
// watch the module's frames on their way (its definition comes before
// libobs's in the module's symbol lookup), passes each frame on with this.
void LibobsOutputVideo(obs_source_t *source, const struct obs_source_frame *frame);

double Median(std::vector<double> values);
double Percentile(std::vector<double> values, double p);
