// A libobs host with the module's source type registered from the static
// core, a development access service and a stand-in LiveKit room, so that
// tests reach the instance record while everything around it is real.
#pragma once

#include "nerla-api.h"
#include "nerla-binding.h"
#include "nerla-gate.h"
#include "nerla-handover.h"
#include "nerla-instance.h"
#include "nerla-media.h"
#include "nerla-rejoin.h"
#include "nerla-room-events.h"
#include "nerla-sentences.h"
#include "nerla-workers.h"
#include "case-names.h"
#include "meetings.h"
#include "obs-test-host.h"
#include "panel.h"

#include <obs.hpp>

#include <dev-service.h>
#include <livekit/testing/local_server.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// What the link-time wrappers of the two output calls saw.
struct OutputRecord {
	std::atomic<uint64_t> video_calls{0};
	std::atomic<uint64_t> video_blanks{0}; // calls with a null frame
	std::atomic<bool> last_video_blank{false};
	std::atomic<uint64_t> audio_calls{0};
	// The last frame and audio, copied field by field under a lock.
	std::mutex mutex;
	obs_source_frame last_frame = {};
	obs_source_audio last_audio = {};
	std::vector<uint64_t> audio_stamps; // every audio call's, in order
	obs_source_t *last_source = nullptr;
};
OutputRecord &Outputs();

// The host clock as the module sees it: real unless a test sets it.
void SetFakeClock(uint64_t ns);
void UseRealClock();
// The next `callers` clock reads each wait (up to two seconds) until all of
// them have arrived: threads that read it have done everything before it.
// 0 turns it off.
void MeetAtClock(int callers);

class InstanceTest : public ::testing::Test {
protected:
	static constexpr const char *kRoomUrl = "ws://127.0.0.1:7880/instance-test";
	static constexpr const char *kToken = "watch-token";

	void SetUp() override;
	void TearDown() override;

	// Registers the stand-in room and a meeting "abc" of the access service
	// that hands out its address and token.
	std::shared_ptr<livekit::testing::ServerRoom> MakeRoom(const std::vector<NerlaWatchSource> &offered,
							       const std::string &room_name = "Studio");
	// The room made by MakeRoom again, now keeping each join or leave
	// waiting that long.
	void DelayRoom(std::chrono::milliseconds join_delay, std::chrono::milliseconds leave_delay);
	obs_source_t *NewSource(const char *name = "nerla", obs_data_t *settings = nullptr);
	static nerla_livekit *InstanceOf(obs_source_t *source);
	// No worker of the source runs: it is not connecting, leaving or
	// refreshing.
	static bool Idle(obs_source_t *source);
	// Waits until the source is connected and its connect run is over: the
	// run clears its busy flag last.
	static bool JoinedAndSettled(obs_source_t *source);
	std::string Link(const std::string &code = "abc") const;
	// Waits until the choice of the last Update has been taken and bound:
	// Update hands the binding to a thread of its own.
	static bool ChoiceApplied(obs_source_t *source);
	// Runs the connect worker on this thread, as the Connect button would on
	// the worker thread.
	void ConnectNow(obs_source_t *source);
	std::vector<SourceEntry> Sources(obs_source_t *source);
	int UpdatePropertiesSignals(obs_source_t *source);
	void TrackPanelRefreshes(obs_source_t *source);

	std::unique_ptr<ObsTestHost> host;
	std::unique_ptr<nerla_dev::DevService> service;
	std::vector<nerla_dev::Meeting> meetings;
	std::vector<obs_source_t *> created;
	std::shared_ptr<livekit::testing::ServerRoom> room;
	std::atomic<int> panel_refreshes{0};
	ObsTestHost::Options host_options{false, true};
};

// An InstanceTest over a table of cases.
template<typename Case>
class InstanceCaseTest : public InstanceTest, public ::testing::WithParamInterface<Case> {
};
