/*
 * Puts the module inside a libobs host that a test can observe and steer. Calls that send video,
 * audio or clock reads to libobs pass through the wrappers here, which note the data in one
 * process-wide record or alter the time, while the fixture methods build rooms, create sources and
 * look into their instance records. A test normally calls MakeRoom before Link or ConnectNow,
 * since the link needs the running service's port. State that worker threads also touch is read
 * through atomics or under the instance's locks.
 */
#include "fixture.h"
#include "nerla-background.h"

#include <util/platform.h>

#include <chrono>
#include <mutex>
#include <thread>

// Neither SetUp nor TearDown resets this, so counts carry over between tests in one process;
// compare with a value read beforehand.
static OutputRecord outputs;
// Zero means the real clock, so a fake time of 0 ns cannot be set.
static std::atomic<uint64_t> fake_clock{0};
static std::atomic<int> rendezvous_callers{0};
static std::atomic<int> rendezvous_arrived{0};

OutputRecord &Outputs()
{
	return outputs;
}

void SetFakeClock(uint64_t ns)
{
	fake_clock.store(ns);
}

void UseRealClock()
{
	fake_clock.store(0);
	rendezvous_callers.store(0);
}

void MeetAtClock(int callers)
{
	// Waiting is switched off before the arrival count is cleared and switched on last, so a
	// reader that sees the new target never counts against old arrivals.
	rendezvous_callers.store(0);
	rendezvous_arrived.store(0);
	rendezvous_callers.store(callers);
}

// The module's calls into libobs, wrapped at link time: each records what
// libobs is handed, then hands it on to the real function.
extern "C" {
void __real_obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame);
void __real_obs_source_output_audio(obs_source_t *source, const struct obs_source_audio *audio);
uint64_t __real_os_gettime_ns(void);

void __wrap_obs_source_output_video(obs_source_t *source, const struct obs_source_frame *frame)
{
	if (frame) {
		std::lock_guard<std::mutex> lock(outputs.mutex);
		// This copies the struct but not the planes: its data pointers still refer to the caller's
		// memory.
		outputs.last_frame = *frame;
		outputs.last_source = source;
	} else {
		outputs.video_blanks.fetch_add(1);
	}
	outputs.last_video_blank.store(frame == nullptr);
	// Counted after the frame and blank flag are stored, so a test that sees the count rise finds
	// them in place, though libobs may not have the frame yet.
	outputs.video_calls.fetch_add(1);
	__real_obs_source_output_video(source, frame);
}

void __wrap_obs_source_output_audio(obs_source_t *source, const struct obs_source_audio *audio)
{
	{
		std::lock_guard<std::mutex> lock(outputs.mutex);
		outputs.last_audio = *audio;
		outputs.audio_stamps.push_back(audio->timestamp);
		outputs.last_source = source;
	}
	outputs.audio_calls.fetch_add(1);
	__real_obs_source_output_audio(source, audio);
}

uint64_t __wrap_os_gettime_ns(void)
{
	const int callers = rendezvous_callers.load();
	if (callers > 0) {
		// With two callers, the first raises this to 1 and spins, the second raises it to 2 and
		// both go on; a third makes it 3 and passes at once.
		rendezvous_arrived.fetch_add(1);
		const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
		while (rendezvous_arrived.load() < callers && std::chrono::steady_clock::now() < give_up)
			std::this_thread::yield();
	}
	// Read after the wait, so a fake time set while callers are held is the one they get.
	const uint64_t fake = fake_clock.load();
	return fake ? fake : __real_os_gettime_ns();
}
}

static void CountPanelRefresh(void *data, calldata_t *)
{
	static_cast<std::atomic<int> *>(data)->fetch_add(1);
}

void InstanceTest::SetUp()
{
	UseRealClock();
	host = std::make_unique<ObsTestHost>(host_options);
	ASSERT_TRUE(host->started()) << host->Log();
	obs_module_load();
}

void InstanceTest::TearDown()
{
	// Sources go first, while the service, room and module they may use still exist.
	EXPECT_TRUE(ReleaseAndAwaitDestroyed(created));
	created.clear();
	// Rooms are left and abandoned joins finished in the background; the
	// rooms they use must still be registered.
	EXPECT_TRUE(NerlaFinishBackground(std::chrono::seconds(30)));
	if (service)
		service->Stop();
	service.reset();
	livekit::testing::resetServer();
	room.reset();
	obs_module_unload();
	host.reset();
}

std::shared_ptr<livekit::testing::ServerRoom> InstanceTest::MakeRoom(const std::vector<NerlaWatchSource> &offered,
								     const std::string &room_name)
{
	const livekit::testing::RoomConfig config = RoomConfigFor(kRoomUrl, kToken, room_name);
	room = livekit::testing::registerRoom(config);
	meetings.push_back(RoomMeeting("abc", config, offered));

	if (service)
		service->Stop();
	// The new service gets the whole list of meetings and a port of its own, so call Link again
	// after this.
	service = std::make_unique<nerla_dev::DevService>(meetings);
	EXPECT_GT(service->Start(0), 0);
	return room;
}

void InstanceTest::DelayRoom(std::chrono::milliseconds join_delay, std::chrono::milliseconds leave_delay)
{
	// Starts from the current room's settings, so MakeRoom must have run.
	livekit::testing::RoomConfig config = room->config();
	config.join_delay = join_delay;
	config.leave_delay = leave_delay;
	room = livekit::testing::registerRoom(config);
}

obs_source_t *InstanceTest::NewSource(const char *name, obs_data_t *settings)
{
	obs_source_t *source = obs_source_create("nerla_livekit_source", name, settings, nullptr);
	EXPECT_NE(source, nullptr);
	if (source)
		created.push_back(source);
	return source;
}

nerla_livekit *InstanceTest::InstanceOf(obs_source_t *source)
{
	return static_cast<nerla_livekit *>(obs_obj_get_data(source));
}

bool InstanceTest::Idle(obs_source_t *source)
{
	nerla_livekit *instance = InstanceOf(source);
	// One lock covers all three flags, so they describe the same moment.
	std::lock_guard<std::mutex> lock(instance->mutex);
	return !instance->connecting && !instance->disconnecting && !instance->refreshing;
}

bool InstanceTest::JoinedAndSettled(obs_source_t *source)
{
	nerla_livekit *instance = InstanceOf(source);
	return WaitUntil([&] {
		std::lock_guard<std::mutex> lock(instance->mutex);
		return instance->connected.load() && !instance->connecting;
	});
}

bool InstanceTest::ChoiceApplied(obs_source_t *source)
{
	nerla_livekit *instance = InstanceOf(source);
	const bool taken = WaitUntil([&] {
		std::lock_guard<std::mutex> lock(instance->choice_mutex);
		return !instance->choice_pending && !instance->binder_queued;
	});
	// The binder binds with the instance's lock held from the moment it took
	// the choice.
	std::lock_guard<std::mutex> lock(instance->mutex);
	return taken;
}

std::string InstanceTest::Link(const std::string &code) const
{
	// Without a service, port 1 keeps the link well formed.
	return "http://127.0.0.1:" + std::to_string(service ? service->port() : 1) + "/meet/" + code;
}

void InstanceTest::ConnectNow(obs_source_t *source)
{
	NerlaConnectWorker(InstanceOf(source), Link(), "", "Producer", "", InstanceOf(source)->connect_run);
}

std::vector<SourceEntry> InstanceTest::Sources(obs_source_t *source)
{
	nerla_livekit *instance = InstanceOf(source);
	std::lock_guard<std::mutex> lock(instance->mutex);
	return instance->sources;
}

void InstanceTest::TrackPanelRefreshes(obs_source_t *source)
{
	signal_handler_connect(obs_source_get_signal_handler(source), "update_properties", CountPanelRefresh,
			       &panel_refreshes);
}

int InstanceTest::UpdatePropertiesSignals(obs_source_t *)
{
	// The source is ignored: the total covers every source passed to TrackPanelRefreshes.
	return panel_refreshes.load();
}
